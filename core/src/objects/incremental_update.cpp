#include "objects/incremental_update.h"

#include <algorithm>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/cipher.h"
#include "folvane/base/hex.h"
#include "objects/xref_table.h"

namespace folvane {

namespace {

// The offset written after the last "startxref" near the end of the file,
// as the one reader of cross-reference data finds it, and whether the
// section there is a classic table rather than a cross-reference stream.
struct LastSection {
  std::uint64_t offset = 0;
  bool classic = false;
};
LastSection last_section(std::span<const std::uint8_t> bytes) {
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
  const auto start = XrefTable::last_start(file);
  if (!start) throw std::runtime_error("kein startxref am Dateiende");
  if (start->offset >= bytes.size())
    throw std::runtime_error("startxref zeigt hinter das Dateiende");
  const auto classic = XrefTable::classic_at(file, start->offset);
  if (!classic)
    throw std::runtime_error("startxref zeigt auf keinen Querverweisabschnitt");
  return {start->offset, *classic};
}

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_signature_dictionary(QPDFObjectHandle h) {
  if (!h.isDictionary()) return false;
  QPDFObjectHandle type = h.getKey("/Type");
  return type.isName() &&
         (type.getName() == "/Sig" || type.getName() == "/DocTimeStamp");
}

// Seals strings and streams of appended objects with the file's key, the
// way a reader of the file decrypts them; a file without encryption gets
// its objects as they are.
class Sealer {
 public:
  explicit Sealer(QPDF& q) {
    int r = 0, p = 0;
    QPDF::encryption_method_e file_method{};
    if (!q.isEncrypted(r, p, v_, stream_, string_, file_method)) return;
    key_ = q.getEncryptionKey();
    if (key_.empty())
      throw std::runtime_error(
          "verschlüsseltes Dokument ohne bekannten Schlüssel");
    r_ = r;
    encrypted_ = true;
    // Crypt filters name the methods from V 4 on; before, RC4 is implied.
    if (v_ < 4) stream_ = string_ = QPDF::e_rc4;
    QPDFObjectHandle e = q.getTrailer().getKey("/Encrypt");
    QPDFObjectHandle meta = e.isDictionary() ? e.getKey("/EncryptMetadata")
                                             : QPDFObjectHandle::newNull();
    encrypt_metadata_ = !meta.isBool() || meta.getBoolValue();
  }
  bool encrypted() const { return encrypted_; }

  std::string seal(QPDFObjGen og, std::string_view data,
                   QPDF::encryption_method_e method) const {
    if (!encrypted_ || method == QPDF::e_none) return std::string(data);
    const bool aes = method == QPDF::e_aes || method == QPDF::e_aesv3;
    const std::string key =
        QPDF::compute_data_key(key_, og.getObj(), og.getGen(), aes, v_, r_);
    return aes ? cipher::aes_cbc_seal<std::string>(bytes_of(key),
                                                   bytes_of(data))
               : cipher::rc4<std::string>(bytes_of(key), bytes_of(data));
  }

  std::string string_text(QPDFObjGen og, const std::string& value) const {
    if (!encrypted_) return QPDFObjectHandle::newString(value).unparse();
    return hex::pdf_string(seal(og, value, string_));
  }

  // A value as PDF text with every string sealed for object `og`; a
  // signature dictionary's /Contents stays as it is, as readers expect.
  std::string value(QPDFObjectHandle h, QPDFObjGen og, bool top) const {
    if (!top && h.isIndirect()) return h.unparse();
    if (h.isString()) return string_text(og, h.getStringValue());
    if (h.isArray()) {
      std::string out = "[";
      for (QPDFObjectHandle item : h.aitems()) {
        if (out.size() > 1) out += ' ';
        out += value(item, og, false);
      }
      return out + "]";
    }
    if (h.isDictionary()) {
      const bool sig = is_signature_dictionary(h);
      std::string out = "<<";
      for (auto [key, v] : h.ditems()) {
        if (v.isNull()) continue;
        out += ' ' + QPDFObjectHandle::newName(key).unparse() + ' ';
        out += sig && key == "/Contents" ? v.unparse() : value(v, og, false);
      }
      return out + " >>";
    }
    return h.unparse();
  }

  std::string stream_data(QPDFObjectHandle h, QPDFObjGen og,
                          std::string_view raw) const {
    if (!encrypted_) return std::string(raw);
    QPDFObjectHandle type = h.getDict().getKey("/Type");
    if (!encrypt_metadata_ && type.isName() && type.getName() == "/Metadata")
      return std::string(raw);
    return seal(og, raw, stream_);
  }

 private:
  bool encrypted_ = false;
  bool encrypt_metadata_ = true;
  int v_ = 0, r_ = 0;
  QPDF::encryption_method_e stream_ = QPDF::e_none, string_ = QPDF::e_none;
  std::string key_;
};

// The body of a stored object: its value, or a stream's dictionary and
// data as stored (filters kept), sealed for the file.
std::string object_body(QPDFObjectHandle h, QPDFObjGen og,
                        const Sealer& sealer) {
  if (!h.isStream()) {
    if (!sealer.encrypted())
      return h.isIndirect() ? h.unparseResolved() : h.unparse();
    return sealer.value(h, og, true);
  }
  QPDFObjectHandle dict = h.getDict().shallowCopy();
  std::shared_ptr<Buffer> data = h.getRawStreamData();
  const std::string raw =
      data ? std::string(reinterpret_cast<const char*>(data->getBuffer()),
                         data->getSize())
           : std::string();
  const std::string sealed = sealer.stream_data(h, og, raw);
  dict.replaceKey("/Length", QPDFObjectHandle::newInteger(
                                 static_cast<long long>(sealed.size())));
  std::string body =
      sealer.encrypted() ? sealer.value(dict, og, true) : dict.unparse();
  body += "\nstream\n";
  body += sealed;
  body += "\nendstream";
  return body;
}

// Hands a stream's stored bytes on to `out` as qpdf pipes them, or counts
// them when `out` is null: the data of a large stream (an attachment) is
// never copied whole on its way into the update.
class AppendTo : public Pipeline {
 public:
  explicit AppendTo(Bytes* out) : Pipeline("append", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (out_) out_->insert(out_->end(), data, data + len);
    count_ += len;
  }
  void finish() override {}
  std::uint64_t count() const { return count_; }

 private:
  Bytes* out_;
  std::uint64_t count_ = 0;
};

// The size of a stream's stored bytes, counted as they are piped.
std::uint64_t stored_size(QPDFObjectHandle stream) {
  AppendTo counter(nullptr);
  bool attempted = false;
  if (!stream.pipeStreamData(&counter, &attempted, 0, qpdf_dl_none))
    throw std::runtime_error("Stream-Daten nicht lesbar");
  return counter.count();
}

std::string classic_entry(std::uint64_t offset, int generation) {
  std::string o = std::to_string(offset);
  std::string g = std::to_string(static_cast<std::uint64_t>(generation));
  if (o.size() < 10) o.insert(0, 10 - o.size(), '0');
  if (g.size() < 5) g.insert(0, 5 - g.size(), '0');
  return o + " " + g + " n\r\n";
}

// Runs of consecutive object numbers: (first, count).
std::vector<std::pair<int, int>> runs_of(const std::vector<int>& numbers) {
  std::vector<std::pair<int, int>> runs;
  for (int n : numbers) {
    if (!runs.empty() && runs.back().first + runs.back().second == n)
      ++runs.back().second;
    else
      runs.emplace_back(n, 1);
  }
  return runs;
}

// The trailer entries an update carries over from the file.
std::string kept_trailer_entries(QPDF& q) {
  QPDFObjectHandle trailer = q.getTrailer();
  std::string out;
  for (const char* key : {"/Root", "/Info", "/ID", "/Encrypt"}) {
    QPDFObjectHandle v = trailer.getKey(key);
    if (v.isNull()) continue;
    out += ' ';
    out += key;
    out += ' ';
    out += v.unparse();
  }
  return out;
}

}  // namespace

NewObjects::NewObjects(QPDF& q) : q_(q), next_(1) {
  if (QPDFObjectHandle s = q.getTrailer().getKey("/Size"); s.isInteger())
    next_ =
        static_cast<int>(std::clamp<long long>(s.getIntValue(), 1, 1 << 30));
  const auto table = q.getXRefTable();
  if (!table.empty())
    next_ = std::max(next_, table.rbegin()->first.getObj() + 1);
}

QPDFObjectHandle NewObjects::add(QPDFObjectHandle value) {
  const QPDFObjGen og(next_++, 0);
  all_.push_back(og);
  q_.replaceObject(og, value);
  return q_.getObject(og);
}

QPDFObjectHandle NewObjects::reserve() {
  const QPDFObjGen og(next_++, 0);
  all_.push_back(og);
  // A placeholder that is no null: a reference to a null would be taken
  // for none and dropped from the dictionary that holds it.
  q_.replaceObject(og, QPDFObjectHandle::newDictionary());
  return q_.getObject(og);
}

IncrementalUpdate append_incremental_update(
    std::span<const std::uint8_t> original, QPDF& q,
    const std::vector<QPDFObjGen>& changed,
    const std::map<QPDFObjGen, std::string>& verbatim, bool only_listed,
    const std::map<QPDFObjGen, AppendedStream>& streams) {
  const Sealer sealer(q);
  const auto [prev, classic] = last_section(original);
  if (!q.getTrailer().getKey("/Root").isIndirect())
    throw std::runtime_error("Trailer ohne Katalogverweis");

  // Objects the file's own tables know, and the first unused number.
  std::set<int> stored;
  std::uint64_t size = 0;
  if (QPDFObjectHandle s = q.getTrailer().getKey("/Size"); s.isInteger())
    size = static_cast<std::uint64_t>(std::max<long long>(0, s.getIntValue()));
  // The table is ordered by number: its last entry has the highest. The
  // numbers themselves are needed only to tell new objects from stored ones.
  const auto table = q.getXRefTable();
  if (!table.empty())
    size = std::max<std::uint64_t>(
        size, static_cast<std::uint64_t>(table.rbegin()->first.getObj()) + 1);
  if (!only_listed)
    for (const auto& [og, entry] : table) stored.insert(og.getObj());

  // What to write, by object number (one generation per number).
  std::map<int, QPDFObjGen> to_write;
  for (const QPDFObjGen& og : changed)
    if (og.getObj() > 0) to_write[og.getObj()] = og;
  for (const auto& [og, text] : verbatim)
    if (og.getObj() > 0) to_write[og.getObj()] = og;
  if (!streams.empty() && sealer.encrypted())
    throw std::runtime_error("Neue Streams in verschlüsselter Datei");
  for (const auto& [og, stream] : streams)
    if (og.getObj() > 0) to_write[og.getObj()] = og;
  // Listing every object reads every object of the file first.
  if (!only_listed)
    for (QPDFObjectHandle& h : q.getAllObjects()) {
      const QPDFObjGen og = h.getObjGen();
      if (og.getObj() <= 0 || stored.count(og.getObj())) continue;
      if (h.isNull() && !verbatim.count(og)) continue;  // a dangling reference
      to_write.emplace(og.getObj(), og);
    }
  for (const auto& [n, og] : to_write)
    size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(n) + 1);

  // The stored sizes of the streams to write (unencrypted: their data goes
  // into the update as it is piped), so that the update is reserved once.
  std::map<int, std::uint64_t> stream_sizes;
  std::uint64_t streamed = 0;
  for (const auto& [og, stream] : streams) streamed += stream.data.size();
  // Bodies given as text (content written anew, most often) are as large.
  for (const auto& [og, text] : verbatim) streamed += text.size();
  if (!sealer.encrypted())
    for (const auto& [n, og] : to_write) {
      if (verbatim.count(og) || streams.count(og)) continue;
      QPDFObjectHandle h = q.getObject(og);
      if (!h.isStream()) continue;
      stream_sizes[n] = stored_size(h);
      streamed += stream_sizes[n];
    }

  IncrementalUpdate out;
  out.bytes.reserve(original.size() + streamed + 4096 + 256 * to_write.size());
  out.bytes.assign(original.begin(), original.end());
  auto append = [&out](std::string_view s) {
    out.bytes.insert(out.bytes.end(), s.begin(), s.end());
  };
  if (out.bytes.empty() ||
      (out.bytes.back() != '\n' && out.bytes.back() != '\r'))
    append("\n");

  for (const auto& [n, og] : to_write) {
    AppendedObject where;
    where.offset = out.bytes.size();
    const std::string head = std::to_string(static_cast<std::uint64_t>(n)) +
                             " " + std::to_string(og.getGen()) + " obj\n";
    append(head);
    where.body_offset = out.bytes.size();
    const auto v = verbatim.find(og);
    if (const auto given = streams.find(og); given != streams.end()) {
      QPDFObjectHandle dict =
          QPDFObjectHandle(given->second.dictionary).shallowCopy();
      dict.replaceKey("/Length",
                      QPDFObjectHandle::newInteger(
                          static_cast<long long>(given->second.data.size())));
      append(dict.unparse() + "\nstream\n");
      out.bytes.insert(out.bytes.end(), given->second.data.begin(),
                       given->second.data.end());
      append("\nendstream");
    } else if (const auto sized = stream_sizes.find(n);
               sized != stream_sizes.end()) {
      QPDFObjectHandle h = q.getObject(og);
      QPDFObjectHandle dict = h.getDict().shallowCopy();
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(
                                     static_cast<long long>(sized->second)));
      append(dict.unparse() + "\nstream\n");
      AppendTo data(&out.bytes);
      bool attempted = false;
      if (!h.pipeStreamData(&data, &attempted, 0, qpdf_dl_none) ||
          data.count() != sized->second)
        throw std::runtime_error("Stream-Daten nicht lesbar");
      append("\nendstream");
    } else {
      append(v != verbatim.end() ? v->second
                                 : object_body(q.getObject(og), og, sealer));
    }
    where.body_size = out.bytes.size() - where.body_offset;
    append("\nendobj\n");
    out.objects.emplace(og, where);
  }

  std::vector<int> numbers;
  for (const auto& [n, og] : to_write) numbers.push_back(n);
  const std::string kept = kept_trailer_entries(q);
  out.xref_offset = out.bytes.size();
  out.xref_stream = !classic;

  if (classic) {
    std::string text = "xref\n";
    for (const auto& [first, count] : runs_of(numbers)) {
      text += std::to_string(first) + " " + std::to_string(count) + "\n";
      for (int n = first; n < first + count; ++n)
        text += classic_entry(out.objects.at(to_write.at(n)).offset,
                              to_write.at(n).getGen());
    }
    text += "trailer\n<< /Size " + std::to_string(size) + " /Prev " +
            std::to_string(prev) + kept + " >>\n";
    append(text);
  } else {
    // The stream takes the next number and lists itself as well.
    const int self = static_cast<int>(size);
    numbers.push_back(self);
    ++size;
    int width = 1;
    for (std::uint64_t max = out.xref_offset; max > 0xFF; max >>= 8) ++width;
    std::string data;
    auto field = [&data](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i)
        data += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string index;
    for (const auto& [first, count] : runs_of(numbers)) {
      index += (index.empty() ? "" : " ") + std::to_string(first) + " " +
               std::to_string(count);
      for (int n = first; n < first + count; ++n) {
        field(1, 1);
        if (n == self) {
          field(out.xref_offset, width);
          field(0, 2);
        } else {
          field(out.objects.at(to_write.at(n)).offset, width);
          field(static_cast<std::uint64_t>(to_write.at(n).getGen()), 2);
        }
      }
    }
    std::string text =
        std::to_string(static_cast<std::uint64_t>(self)) +
        " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /W [1 " +
        std::to_string(static_cast<std::uint64_t>(width)) + " 2] /Index [" +
        index + "] /Prev " + std::to_string(prev) + kept + " /Length " +
        std::to_string(data.size()) + " >>\nstream\n";
    text += data;
    text += "\nendstream\nendobj\n";
    append(text);
  }
  append("startxref\n" + std::to_string(out.xref_offset) + "\n%%EOF\n");
  return out;
}

std::string sealed_string(QPDF& q, QPDFObjGen og, const std::string& value) {
  return Sealer(q).string_text(og, value);
}

}  // namespace folvane
