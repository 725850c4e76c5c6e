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
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/hex.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/stored_objects.h"

namespace folvane::copy_write {

namespace {

// As many objects as qpdf puts into one object stream it makes.
constexpr std::size_t kPerObjectStream = 100;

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

class Output {
 public:
  explicit Output(std::size_t expected) { bytes_.reserve(expected); }
  std::uint64_t size() const { return bytes_.size(); }
  Output& operator<<(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Output& operator<<(std::uint64_t v) { return *this << number(v); }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

class Copier {
 public:
  Copier(QPDF& q, std::span<const std::uint8_t> held)
      : q_(q),
        objects_(q, held),
        held_size_(held.size()),
        found_(objects_.count()),
        reached_(objects_.count(), 0),
        max_number_(objects_.highest_number()) {}

  // Finds every object `roots` reach; false where the stored text is not
  // what this writer copies.
  bool reach(const std::vector<QPDFObjGen>& roots) {
    // Objects keep their numbers, so the section lists every number up to
    // the highest: a table numbered far beyond its objects (a few objects
    // at numbers in the billions) goes through qpdf, which numbers anew.
    if (static_cast<std::uint64_t>(max_number_) >
        8 * static_cast<std::uint64_t>(objects_.count()) + 1024)
      return false;
    std::vector<QPDFObjGen> todo = roots;
    std::vector<QPDFObjGen> refs;
    while (!todo.empty()) {
      const QPDFObjGen og = todo.back();
      todo.pop_back();
      // A reference to nothing is null; the text keeps it (whatever its
      // number, no section lists it).
      const auto place = objects_.place_of(og);
      if (!place || reached_[*place]) continue;
      refs.clear();
      bool missing = false;
      const auto f = objects_.find(og, refs, missing);
      if (!f) return false;
      found_[*place] = *f;
      reached_[*place] = 1;
      for (const QPDFObjGen& r : refs) todo.push_back(r);
      if (f->stream != 0) complete_stream(f->stream);
    }
    // One number with two generations cannot be listed in one section.
    for (std::size_t i = 1; i < reached_.size(); ++i)
      if (reached_[i] && reached_[i - 1] &&
          objects_.at(i).getObj() == objects_.at(i - 1).getObj())
        return false;
    return true;
  }

  // An object stream of which every member is reached where the stream
  // holds it is copied whole (write()): its decoded data is needed no
  // longer, and let go at once. Kept until the write, the decoded streams
  // of a long manual weigh ten times its file.
  void complete_stream(int s) {
    const auto& streams = objects_.object_streams();
    const auto it = streams.find(s);
    if (it == streams.end() || it->second.data_gone) return;
    const std::size_t found = ++found_in_stream_[s];
    if (found == it->second.members.size() && it->second.length_direct &&
        !it->second.extends)
      objects_.let_go_of_data(s);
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
      // An object stream that something refers to as an object is not
      // what it should be.
      if (const auto place = objects_.place_of(QPDFObjGen(s, 0));
          place && reached_[*place])
        return std::nullopt;
      bool all = os.length_direct && !os.extends;
      for (std::size_t i = 0; all && i < os.members.size(); ++i) {
        const auto place =
            objects_.place_of(QPDFObjGen(os.members[i].first, 0));
        all = place && reached_[*place] && found_[*place].stream == s &&
              found_[*place].index == i;
      }
      whole[s] = all;
    }
    const bool streams_out =
        !objects_.object_streams().empty() || xref_stream_before;

    Output out(held_size_ + held_size_ / 8);
    {
      std::string version = q_.getPDFVersion();
      if (streams_out && version_below(version, 1, 5)) version = "1.5";
      out << "%PDF-" << version << "\n%\xE2\xE3\xCF\xD3\n";
    }

    // Stored on their own: streams always, other objects when the file
    // keeps no object streams or their generation is not 0.
    std::vector<Entry> entries(static_cast<std::size_t>(max_number_) + 1);
    std::vector<std::size_t> packed;
    for (std::size_t i = 0; i < reached_.size(); ++i) {
      if (!reached_[i]) continue;
      const QPDFObjGen og = objects_.at(i);
      const Found& f = found_[i];
      if (f.stream != 0) {
        if (!whole.at(f.stream)) packed.push_back(i);
        continue;
      }
      if (streams_out && !f.is_stream && og.getGen() == 0) {
        packed.push_back(i);
        continue;
      }
      entries[static_cast<std::size_t>(og.getObj())] = {
          1, out.size(), static_cast<std::uint64_t>(og.getGen())};
      out << objects_.stored(f) << "\n";
    }
    for (const auto& [s, all] : whole) {
      if (!all) continue;
      const auto& os = objects_.object_streams().at(s);
      entries[static_cast<std::size_t>(s)] = {1, out.size(), 0};
      out << objects_.stored(os.stored) << "\n";
      for (std::size_t i = 0; i < os.members.size(); ++i)
        entries[static_cast<std::size_t>(os.members[i].first)] = {
            2, static_cast<std::uint64_t>(s), i};
    }

    for (std::size_t from = 0; from < packed.size(); from += kPerObjectStream) {
      const std::size_t to = std::min(packed.size(), from + kPerObjectStream);
      std::string head;
      std::string body;
      const auto s = static_cast<std::uint64_t>(entries.size());
      entries.emplace_back();
      for (std::size_t i = from; i < to; ++i) {
        const auto n =
            static_cast<std::uint64_t>(objects_.at(packed[i]).getObj());
        head += number(n) + ' ' + number(body.size()) + ' ';
        body.append(objects_.value(found_[packed[i]]));
        body += '\n';
        entries[n] = {2, s, i - from};
      }
      head += '\n';
      const auto data = deflate(head + body);
      if (!data) return std::nullopt;
      entries[s] = {1, out.size(), 0};
      out << s << " 0 obj\n<< /Type /ObjStm /N " << (to - from) << " /First "
          << head.size() << " /Filter /FlateDecode /Length " << data->size()
          << " >>\nstream\n"
          << *data << "\nendstream\nendobj\n";
    }

    const std::string id =
        "[" + (first_id.empty() ? body_id(out.bytes()) : first_id) + " " +
        body_id(out.bytes()) + "]";
    if (streams_out) {
      const auto self = static_cast<std::uint64_t>(entries.size());
      const std::uint64_t at = out.size();
      entries.push_back({1, at, 0});
      const auto table = xref_fields(entries);
      const std::size_t columns =
          static_cast<std::size_t>(1 + table.w2 + table.w3);
      const auto data = deflate(up_predicted(table.data, columns));
      if (!data) return std::nullopt;
      out << self << " 0 obj\n<< /Type /XRef /Size " << entries.size()
          << " /W [1 " << table.w2 << " " << table.w3 << "]" << trailer_entries
          << " /ID " << id << " /Filter /FlateDecode /DecodeParms << /Columns "
          << columns << " /Predictor 12 >> /Length " << data->size()
          << " >>\nstream\n"
          << *data << "\nendstream\nendobj\nstartxref\n"
          << at << "\n%%EOF\n";
    } else {
      const std::uint64_t at = out.size();
      out << "xref\n0 " << entries.size() << "\n";
      const auto free_after = free_list(entries);
      for (std::size_t n = 0; n < entries.size(); ++n) {
        if (n != 0 && entries[n].type != 0)
          out << classic(entries[n].field2, entries[n].field3, 'n');
        else
          out << classic(free_after[n], n == 0 ? 65535 : 0, 'f');
      }
      out << "trailer\n<< /Size " << entries.size() << trailer_entries
          << " /ID " << id << " >>\nstartxref\n"
          << at << "\n%%EOF\n";
    }
    return out.take();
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
                  static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      return std::nullopt;
    out.resize(size);
    return out;
  }

  // Rows of `columns` bytes, each written as its difference to the row
  // before (PNG's Up predictor): a cross-reference table's rows differ in
  // a byte or two, so what is compressed is mostly zeros.
  static std::string up_predicted(const std::string& rows,
                                  std::size_t columns) {
    std::string out;
    out.reserve(rows.size() + rows.size() / columns + 1);
    for (std::size_t at = 0; at + columns <= rows.size(); at += columns) {
      out += '\x02';
      for (std::size_t i = 0; i < columns; ++i) {
        const auto above = static_cast<unsigned char>(
            at >= columns ? rows[at - columns + i] : 0);
        out +=
            static_cast<char>(static_cast<unsigned char>(rows[at + i]) - above);
      }
    }
    return out;
  }

  // For each free number, the next free one (0 after the last): the list a
  // cross-reference section keeps of unused numbers.
  static std::vector<std::uint64_t> free_list(const std::vector<Entry>& e) {
    std::vector<std::uint64_t> next(e.size(), 0);
    std::uint64_t following = 0;
    for (std::size_t n = e.size(); n-- > 0;) {
      if (n != 0 && e[n].type != 0) continue;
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
  static Table xref_fields(const std::vector<Entry>& e) {
    Table t;
    std::uint64_t max2 = 0;
    std::uint64_t max3 = 65535;
    for (const Entry& v : e) {
      max2 = std::max(max2, v.field2);
      max3 = std::max(max3, v.field3);
    }
    for (std::uint64_t m = max2; m > 0xFF; m >>= 8) ++t.w2;
    for (std::uint64_t m = max3; m > 0xFFFF; m >>= 8) ++t.w3;
    const auto free_after = free_list(e);
    t.data.reserve(e.size() * static_cast<std::size_t>(1 + t.w2 + t.w3));
    auto field = [&t](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i)
        t.data += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (std::size_t n = 0; n < e.size(); ++n) {
      if (n == 0 || e[n].type == 0) {
        field(0, 1);
        field(free_after[n], t.w2);
        field(n == 0 ? 65535 : 0, t.w3);
      } else {
        field(static_cast<std::uint64_t>(e[n].type), 1);
        field(e[n].field2, t.w2);
        field(e[n].field3, t.w3);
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
  static std::string body_id(const Bytes& body) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    const std::string_view digest(reinterpret_cast<const char*>(md),
                                  std::min(len, 16u));
    return hex::pdf_string(digest, hex::Digits::Lower);
  }

  QPDF& q_;
  StoredObjects objects_;
  std::size_t held_size_;
  std::vector<Found> found_;   // by place in the cross-reference data
  std::vector<char> reached_;  // the same
  std::map<int, std::size_t> found_in_stream_;  // members reached, by stream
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
    // The model its version's steps read, where one is kept; only read.
    kept_versions::Model model(held);
    QPDF& q = *model;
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
