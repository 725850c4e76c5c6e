#include "objects/copy_write.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/qpdf_memory.h"
#include "objects/object_syntax.h"
#include "objects/stored_objects.h"

namespace folvane::copy_write {

namespace {

// As many objects as qpdf puts into one object stream it makes.
constexpr std::size_t kPerObjectStream = 100;

std::uint64_t key_of(QPDFObjGen og) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(og.getObj()))
          << 16) |
         static_cast<std::uint16_t>(og.getGen());
}

std::string number(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

using Found = StoredObjects::Found;

// What the written cross-reference section says of one object number.
struct Entry {
  int type = 0;              // 0 free, 1 stored on its own, 2 in a stream
  std::uint64_t field2 = 0;  // offset, or object stream number
  std::uint64_t field3 = 0;  // generation, or place in the stream
};

class Copier {
 public:
  Copier(QPDF& q, std::span<const std::uint8_t> held)
      : q_(q),
        objects_(q, held),
        held_size_(held.size()),
        max_number_(objects_.highest_number()) {}

  // Finds every object `roots` reach; false where the stored text is not
  // what this writer copies.
  bool reach(const std::vector<QPDFObjGen>& roots) {
    std::vector<QPDFObjGen> todo = roots;
    std::vector<QPDFObjGen> refs;
    std::unordered_set<std::uint64_t> dangling;
    while (!todo.empty()) {
      const QPDFObjGen og = todo.back();
      todo.pop_back();
      max_number_ = std::max(max_number_, og.getObj());
      const std::uint64_t key = key_of(og);
      if (found_.count(key) || dangling.count(key)) continue;
      refs.clear();
      bool missing = false;
      const auto f = objects_.find(og, refs, missing);
      if (missing) return false;
      if (!f) {
        // A reference to nothing is null; the text keeps it.
        dangling.insert(key);
        continue;
      }
      found_.emplace(key, *f);
      auto [at, fresh] = numbers_.emplace(og.getObj(), og);
      if (!fresh) return false;  // one number, two generations
      for (const QPDFObjGen& r : refs)
        if (!found_.count(key_of(r))) todo.push_back(r);
    }
    return true;
  }

  // The whole file.
  std::optional<Bytes> write(const std::string& trailer_entries,
                             const std::string& first_id,
                             bool xref_stream_before) {
    // Object streams all of whose objects were reached in their newest
    // version are copied as they are; the reached objects of the others
    // are written anew.
    std::map<int, bool> whole;
    for (const auto& [s, os] : objects_.object_streams()) {
      bool all = os.length_direct && !os.extends;
      for (std::size_t i = 0; all && i < os.members.size(); ++i) {
        const auto f = found_.find(key_of(QPDFObjGen(os.members[i].first, 0)));
        all =
            f != found_.end() && f->second.stream == s && f->second.index == i;
      }
      whole[s] = all;
    }
    const bool streams_out =
        !objects_.object_streams().empty() || xref_stream_before;

    std::map<int, Entry> entries;
    std::string out;
    out.reserve(held_size_ + held_size_ / 8);
    {
      std::string version = q_.getPDFVersion();
      if (streams_out && version_below(version, 1, 5)) version = "1.5";
      out += "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    }

    // Stored on their own: streams always, other objects when the file
    // keeps no object streams or their generation is not 0.
    std::vector<std::pair<int, const Found*>> packed;
    std::vector<QPDFObjGen> copied;
    for (const auto& [n, og] : numbers_) {
      const Found& f = found_.at(key_of(og));
      if (f.stream != 0) {
        if (!whole.at(f.stream)) packed.emplace_back(n, &f);
        continue;
      }
      if (streams_out && !f.is_stream && og.getGen() == 0)
        packed.emplace_back(n, &f);
      else
        copied.push_back(og);
    }
    for (const QPDFObjGen& og : copied) {
      entries[og.getObj()] = {1, out.size(),
                              static_cast<std::uint64_t>(og.getGen())};
      out.append(objects_.stored(found_.at(key_of(og))));
      out += '\n';
    }
    for (const auto& [s, all] : whole) {
      if (!all) continue;
      const auto& os = objects_.object_streams().at(s);
      entries[s] = {1, out.size(), 0};
      out.append(objects_.stored(os.stored));
      out += '\n';
      for (std::size_t i = 0; i < os.members.size(); ++i)
        entries[os.members[i].first] = {2, static_cast<std::uint64_t>(s), i};
    }

    int next = max_number_ + 1;
    for (std::size_t from = 0; from < packed.size(); from += kPerObjectStream) {
      const std::size_t to = std::min(packed.size(), from + kPerObjectStream);
      std::string head;
      std::string body;
      const int s = next++;
      for (std::size_t i = from; i < to; ++i) {
        const auto& [n, f] = packed[i];
        head += number(static_cast<std::uint64_t>(n)) + ' ' +
                number(body.size()) + ' ';
        body.append(objects_.value(*f));
        body += '\n';
        entries[n] = {2, static_cast<std::uint64_t>(s), i - from};
      }
      head += '\n';
      const auto data = deflate(head + body);
      if (!data) return std::nullopt;
      entries[s] = {1, out.size(), 0};
      out += number(static_cast<std::uint64_t>(s)) +
             " 0 obj\n<< /Type /ObjStm /N " + number(to - from) + " /First " +
             number(head.size()) + " /Filter /FlateDecode /Length " +
             number(data->size()) + " >>\nstream\n";
      out += *data;
      out += "\nendstream\nendobj\n";
    }

    const std::string id = "[" + (first_id.empty() ? body_id(out) : first_id) +
                           " " + body_id(out) + "]";
    if (streams_out) {
      const int self = next++;
      const std::uint64_t at = out.size();
      entries[self] = {1, at, 0};
      const std::size_t size = static_cast<std::size_t>(self) + 1;
      const auto table = xref_fields(entries, size);
      const auto data = deflate(table.data);
      if (!data) return std::nullopt;
      out += number(static_cast<std::uint64_t>(self)) +
             " 0 obj\n<< /Type /XRef /Size " + number(size) + " /W [1 " +
             number(table.w2) + " " + number(table.w3) + "]" + trailer_entries +
             " /ID " + id + " /Filter /FlateDecode /Length " +
             number(data->size()) + " >>\nstream\n";
      out += *data;
      out += "\nendstream\nendobj\nstartxref\n" + number(at) + "\n%%EOF\n";
    } else {
      const std::uint64_t at = out.size();
      const std::size_t size = static_cast<std::size_t>(next);
      out += "xref\n0 " + number(size) + "\n";
      const auto free_after = free_list(entries, size);
      for (std::size_t n = 0; n < size; ++n) {
        const auto e = entries.find(static_cast<int>(n));
        if (e != entries.end())
          out += classic(e->second.field2, e->second.field3, 'n');
        else
          out += classic(free_after[n], n == 0 ? 65535 : 0, 'f');
      }
      out += "trailer\n<< /Size " + number(size) + trailer_entries + " /ID " +
             id + " >>\nstartxref\n" + number(at) + "\n%%EOF\n";
    }
    return Bytes(out.begin(), out.end());
  }

 private:
  static bool version_below(const std::string& v, int major, int minor) {
    int a = 0;
    int b = 0;
    const auto dot = v.find('.');
    std::from_chars(v.data(), v.data() + v.size(), a);
    if (dot != std::string::npos)
      std::from_chars(v.data() + dot + 1, v.data() + v.size(), b);
    return a < major || (a == major && b < minor);
  }

  static std::optional<std::string> deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
      return std::nullopt;
    out.resize(size);
    return out;
  }

  // For each free number below `size`, the next free one (0 after the
  // last): the list a cross-reference section keeps of unused numbers.
  static std::vector<std::uint64_t> free_list(const std::map<int, Entry>& e,
                                              std::size_t size) {
    std::vector<std::uint64_t> next(size, 0);
    std::uint64_t following = 0;
    for (std::size_t n = size; n-- > 0;) {
      if (n != 0 && e.count(static_cast<int>(n))) continue;
      next[n] = following;
      following = n;
    }
    return next;
  }

  struct Table {
    std::string data;
    int w2 = 1;
    int w3 = 2;
  };
  static Table xref_fields(const std::map<int, Entry>& e, std::size_t size) {
    Table t;
    std::uint64_t max2 = 0;
    std::uint64_t max3 = 65535;
    for (const auto& [n, v] : e) {
      max2 = std::max(max2, v.field2);
      max3 = std::max(max3, v.field3);
    }
    for (std::uint64_t m = max2; m > 0xFF; m >>= 8) ++t.w2;
    for (std::uint64_t m = max3; m > 0xFFFF; m >>= 8) ++t.w3;
    const auto free_after = free_list(e, size);
    t.data.reserve(size * static_cast<std::size_t>(1 + t.w2 + t.w3));
    auto field = [&t](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i)
        t.data += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (std::size_t n = 0; n < size; ++n) {
      const auto it = e.find(static_cast<int>(n));
      if (it == e.end()) {
        field(0, 1);
        field(free_after[n], t.w2);
        field(n == 0 ? 65535 : 0, t.w3);
      } else {
        field(static_cast<std::uint64_t>(it->second.type), 1);
        field(it->second.field2, t.w2);
        field(it->second.field3, t.w3);
      }
    }
    return t;
  }

  static std::string classic(std::uint64_t a, std::uint64_t b, char kind) {
    std::string s = number(a);
    std::string g = number(b);
    return std::string(10 - std::min<std::size_t>(10, s.size()), '0') + s +
           ' ' + std::string(5 - std::min<std::size_t>(5, g.size()), '0') + g +
           ' ' + kind + " \n";
  }

  // 16 bytes of the SHA-256 of what was written so far, as a hex string.
  static std::string body_id(const std::string& body) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "<";
    for (unsigned int i = 0; i < 16 && i < len; ++i) {
      s += kHex[md[i] >> 4];
      s += kHex[md[i] & 15];
    }
    return s + ">";
  }

  QPDF& q_;
  StoredObjects objects_;
  std::size_t held_size_;
  std::unordered_map<std::uint64_t, Found> found_;
  std::map<int, QPDFObjGen> numbers_;
  int max_number_ = 0;
};

// Trailer entries that describe a cross-reference section, not the
// document: the written section has its own.
bool section_key(const std::string& k) {
  return k == "/Size" || k == "/Prev" || k == "/XRefStm" || k == "/Type" ||
         k == "/W" || k == "/Index" || k == "/Filter" || k == "/DecodeParms" ||
         k == "/Length" || k == "/ID" || k == "/DL";
}

}  // namespace

std::optional<Bytes> whole(std::span<const std::uint8_t> held) {
  try {
    QPDF q;
    read_bytes(q, held);
    if (q.isEncrypted() || q.anyWarnings()) return std::nullopt;
    QPDFObjectHandle trailer = q.getTrailer();
    if (!trailer.getKey("/Root").isIndirect()) return std::nullopt;

    // The roots: every entry of the trailer that belongs to the document,
    // written again as it is.
    std::string entries;
    std::vector<QPDFObjGen> roots;
    for (const std::string& k : trailer.getKeys()) {
      if (section_key(k)) continue;
      const std::string text = trailer.getKey(k).unparse();
      if (!object_syntax::read_value(text, 0, roots)) return std::nullopt;
      entries += ' ' + k + ' ' + text;
    }
    std::string first_id;
    if (QPDFObjectHandle id = trailer.getKey("/ID");
        id.isArray() && id.getArrayNItems() == 2 &&
        id.getArrayItem(0).isString())
      first_id = id.getArrayItem(0).unparse();

    Copier copier(q, held);
    if (!copier.reach(roots)) return std::nullopt;
    const bool xref_stream = trailer.getKey("/Type").isNameAndEquals("/XRef");
    auto out = copier.write(entries, first_id, xref_stream);
    if (!out) return std::nullopt;
    // Read back: a file qpdf warns about goes the object model's way.
    QPDF check;
    read_bytes(check, *out);
    if (check.anyWarnings() || !check.getRoot().isDictionary() ||
        q.anyWarnings())
      return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane::copy_write
