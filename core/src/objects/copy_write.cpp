#include "objects/copy_write.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/qpdf_memory.h"
#include "objects/decode_limits.h"
#include "objects/object_syntax.h"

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

// Where the stored text of a reached object is.
struct Found {
  int stream = 0;         // 0: in the file on its own; else its object stream
  std::size_t index = 0;  // its place in that object stream
  std::size_t start = 0;  // in the file ("n g obj") or the stream's data
  std::size_t end = 0;    // after "endobj", or after the value in a stream
  bool is_stream = false;
  // The value of an object stored on its own (its text in an object
  // stream when it is packed into one).
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

struct ObjectStream {
  std::string data;
  std::size_t first = 0;
  std::vector<std::pair<int, std::size_t>> members;
  bool length_direct = false;  // its /Length is a number, not a reference
  bool extends = false;
};

// What the written cross-reference section says of one object number.
struct Entry {
  int type = 0;              // 0 free, 1 stored on its own, 2 in a stream
  std::uint64_t field2 = 0;  // offset, or object stream number
  std::uint64_t field3 = 0;  // generation, or place in the stream
};

class Copier {
 public:
  Copier(QPDF& q, std::span<const std::uint8_t> held)
      : q_(q), file_(reinterpret_cast<const char*>(held.data()), held.size()) {
    for (const auto& [og, entry] : q.getXRefTable()) {
      xref_.emplace(key_of(og), entry);
      max_number_ = std::max(max_number_, og.getObj());
    }
  }

  // Finds every object `roots` reach; false where the stored text is not
  // what this writer copies.
  bool reach(const std::vector<QPDFObjGen>& roots) {
    std::vector<QPDFObjGen> todo = roots;
    std::vector<QPDFObjGen> refs;
    while (!todo.empty()) {
      const QPDFObjGen og = todo.back();
      todo.pop_back();
      max_number_ = std::max(max_number_, og.getObj());
      const std::uint64_t key = key_of(og);
      if (found_.count(key) || dangling_.count(key)) continue;
      const auto entry = xref_.find(key);
      if (entry == xref_.end()) {
        // A reference to nothing is null; the text keeps it.
        dangling_.emplace(key, true);
        continue;
      }
      refs.clear();
      const auto f = locate(og, entry->second, refs);
      if (!f) return false;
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
    for (const auto& [s, os] : streams_) {
      bool all = os.length_direct && !os.extends;
      for (std::size_t i = 0; all && i < os.members.size(); ++i) {
        const auto f = found_.find(key_of(QPDFObjGen(os.members[i].first, 0)));
        all =
            f != found_.end() && f->second.stream == s && f->second.index == i;
      }
      whole[s] = all;
    }
    const bool streams_out = !streams_.empty() || xref_stream_before;

    std::map<int, Entry> entries;
    std::string out;
    out.reserve(file_.size() + file_.size() / 8);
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
      const Found& f = found_.at(key_of(og));
      entries[og.getObj()] = {1, out.size(),
                              static_cast<std::uint64_t>(og.getGen())};
      out.append(file_.substr(f.start, f.end - f.start));
      out += '\n';
    }
    for (const auto& [s, all] : whole) {
      if (!all) continue;
      const Found& f = stream_objects_.at(s);
      entries[s] = {1, out.size(), 0};
      out.append(file_.substr(f.start, f.end - f.start));
      out += '\n';
      const ObjectStream& os = streams_.at(s);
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
        body.append(text_of(*f));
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

  std::string_view text_of(const Found& f) const {
    const std::string_view src =
        f.stream == 0 ? file_ : std::string_view(streams_.at(f.stream).data);
    if (f.stream != 0) return src.substr(f.start, f.end - f.start);
    // An object stored on its own, packed: its value only.
    return src.substr(f.value_start, f.value_end - f.value_start);
  }

  std::optional<Found> locate(QPDFObjGen og, const QPDFXRefEntry& entry,
                              std::vector<QPDFObjGen>& refs) {
    if (entry.getType() == 1) {
      const auto f =
          stored(og, static_cast<std::size_t>(entry.getOffset()), refs);
      return f;
    }
    if (entry.getType() != 2 || og.getGen() != 0) return std::nullopt;
    const int s = entry.getObjStreamNumber();
    const ObjectStream* os = object_stream(s);
    if (!os) return std::nullopt;
    const auto i = static_cast<std::size_t>(entry.getObjStreamIndex());
    if (i >= os->members.size() || os->members[i].first != og.getObj())
      return std::nullopt;
    const std::size_t at = os->first + os->members[i].second;
    if (at > os->data.size()) return std::nullopt;
    const auto v = object_syntax::read_value(os->data, at, refs);
    if (!v) return std::nullopt;
    return Found{s, i, v->start, v->end, false, v->start, v->end};
  }

  // An object stored on its own at `offset` of the file.
  std::optional<Found> stored(QPDFObjGen og, std::size_t offset,
                              std::vector<QPDFObjGen>& refs) {
    if (offset >= file_.size()) return std::nullopt;
    const auto s = object_syntax::read_stored(file_, offset, refs);
    if (!s || s->id != og) return std::nullopt;
    if (!s->stream)
      return Found{0, 0, s->start, s->end, false, s->value.start, s->value.end};
    std::optional<long long> length = s->value.length;
    if (!length && s->value.length_reference)
      length = integer_object(*s->value.length_reference);
    if (!length || *length < 0) return std::nullopt;
    const auto end = object_syntax::stream_end(
        file_, s->data, static_cast<std::uint64_t>(*length));
    if (!end) return std::nullopt;
    return Found{0, 0, s->start, *end, true, s->value.start, s->value.end};
  }

  // The value of an object that holds a bare integer (a stream's length).
  std::optional<long long> integer_object(QPDFObjGen og) {
    const auto entry = xref_.find(key_of(og));
    if (entry == xref_.end()) return std::nullopt;
    std::vector<QPDFObjGen> refs;
    if (entry->second.getType() == 1) {
      const auto offset = static_cast<std::size_t>(entry->second.getOffset());
      if (offset >= file_.size()) return std::nullopt;
      const auto s = object_syntax::read_stored(file_, offset, refs);
      if (!s || s->id != og || s->stream) return std::nullopt;
      return s->value.integer;
    }
    std::vector<QPDFObjGen> ignored;
    const auto f = locate(og, entry->second, ignored);
    if (!f) return std::nullopt;
    const auto v =
        object_syntax::read_value(streams_.at(f->stream).data, f->start, refs);
    return v ? v->integer : std::nullopt;
  }

  // The object stream numbered `s`, decoded once.
  const ObjectStream* object_stream(int s) {
    if (const auto it = streams_.find(s); it != streams_.end())
      return &it->second;
    const auto entry = xref_.find(key_of(QPDFObjGen(s, 0)));
    if (entry == xref_.end() || entry->second.getType() != 1) return nullptr;
    std::vector<QPDFObjGen> refs;
    const auto where =
        stored(QPDFObjGen(s, 0),
               static_cast<std::size_t>(entry->second.getOffset()), refs);
    if (!where || !where->is_stream) return nullptr;
    QPDFObjectHandle h = q_.getObject(s, 0);
    if (!h.isStream()) return nullptr;
    QPDFObjectHandle dict = h.getDict();
    QPDFObjectHandle n = dict.getKey("/N");
    QPDFObjectHandle first = dict.getKey("/First");
    if (!dict.getKey("/Type").isNameAndEquals("/ObjStm") || !n.isInteger() ||
        !first.isInteger() || n.getIntValue() < 0 || first.getIntValue() < 0)
      return nullptr;
    ObjectStream os;
    if (!limits::decode_stream(h, os.data)) return nullptr;
    os.first = static_cast<std::size_t>(first.getIntValue());
    if (os.first > os.data.size()) return nullptr;
    auto head = object_syntax::object_stream_head(
        std::string_view(os.data).substr(0, os.first),
        static_cast<std::size_t>(n.getIntValue()));
    if (!head) return nullptr;
    os.members = std::move(*head);
    os.length_direct = dict.getKey("/Length").isInteger() &&
                       !dict.getKey("/Length").isIndirect();
    os.extends = dict.hasKey("/Extends");
    stream_objects_.emplace(s, *where);
    return &streams_.emplace(s, std::move(os)).first->second;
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
  std::string_view file_;
  std::unordered_map<std::uint64_t, QPDFXRefEntry> xref_;
  std::unordered_map<std::uint64_t, Found> found_;
  std::unordered_map<std::uint64_t, bool> dangling_;
  std::map<int, QPDFObjGen> numbers_;
  std::map<int, ObjectStream> streams_;
  std::map<int, Found> stream_objects_;  // where each object stream is stored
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
