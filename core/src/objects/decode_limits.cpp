#include "objects/decode_limits.h"

#include <atomic>
#include <qpdf/Pipeline.hh>
#include <stdexcept>
#include <vector>

namespace folvane::limits {

namespace {

// The bounds in force, one atomic each: a check on another thread reads
// them while a test's ScopedBounds is the only writer.
struct LiveBounds {
  std::atomic<std::uint64_t> content_bytes, image_pixels, metadata_bytes,
      font_program_bytes, embedded_file_bytes, data_bytes;
  explicit LiveBounds(const Bounds& b)
      : content_bytes(b.content_bytes),
        image_pixels(b.image_pixels),
        metadata_bytes(b.metadata_bytes),
        font_program_bytes(b.font_program_bytes),
        embedded_file_bytes(b.embedded_file_bytes),
        data_bytes(b.data_bytes) {}
  void store(const Bounds& b) {
    content_bytes = b.content_bytes;
    image_pixels = b.image_pixels;
    metadata_bytes = b.metadata_bytes;
    font_program_bytes = b.font_program_bytes;
    embedded_file_bytes = b.embedded_file_bytes;
    data_bytes = b.data_bytes;
  }
};

LiveBounds& live() {
  static LiveBounds b{Bounds{}};
  return b;
}

// "256 MiB", "64 KiB", "1000 Bytes": a bound as the user reads it, rounded
// down (what is larger than the bound is larger than that too).
std::string bytes_text(std::uint64_t n) {
  if (n >= (1u << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= (1u << 10)) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " Bytes";
}

std::string pixels_text(std::uint64_t n) {
  if (n >= 1'000'000) return std::to_string(n / 1'000'000) + " Megapixel";
  return std::to_string(n) + " Pixel";
}

// The end of a decoding chain: counts what arrives, keeps it in `out` when
// given, and stops the decoder by throwing once the budget is passed. qpdf
// swallows exceptions from a pipeline into a failed pipe, so the refusal is
// remembered here and reported by the caller.
class BoundedSink : public Pipeline {
 public:
  BoundedSink(std::uint64_t budget, std::string* out)
      : Pipeline("bounded", nullptr), budget_(budget), out_(out) {}

  void write(unsigned char const* data, size_t len) override {
    if (exceeded_ || len > budget_ - count_) {
      exceeded_ = true;
      throw std::length_error("decode budget exceeded");
    }
    count_ += len;
    if (out_) out_->append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

  std::uint64_t count() const { return count_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::uint64_t budget_;
  std::string* out_;
  std::uint64_t count_ = 0;
  bool exceeded_ = false;
};

// Pipes the stream through `sink`; true when qpdf undid every filter (or
// was asked for the stored bytes) without an error. When it cannot undo a
// filter at `level`, qpdf pipes the stored bytes instead: also false.
bool pipe(QPDFObjectHandle stream, BoundedSink& sink,
          qpdf_stream_decode_level_e level) {
  bool ok = false;
  bool attempted = false;
  try {
    ok = stream.pipeStreamData(&sink, &attempted, 0, level, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (sink.exceeded()) throw content_too_large();
  return ok && (attempted || level == qpdf_dl_none);
}

}  // namespace

Bounds bounds() {
  const LiveBounds& b = live();
  return Bounds{.content_bytes = b.content_bytes,
                .image_pixels = b.image_pixels,
                .metadata_bytes = b.metadata_bytes,
                .font_program_bytes = b.font_program_bytes,
                .embedded_file_bytes = b.embedded_file_bytes,
                .data_bytes = b.data_bytes};
}

ScopedBounds::ScopedBounds(const Bounds& b) : before_(bounds()) {
  live().store(b);
}
ScopedBounds::~ScopedBounds() { live().store(before_); }

FolvaneError content_too_large() {
  return FolvaneError::limit("Entpackter Inhalt größer als " +
                             bytes_text(bounds().content_bytes) +
                             " (Grenze für entpackte Content-Streams)");
}

FolvaneError image_too_large(std::uint64_t width, std::uint64_t height) {
  return FolvaneError::limit("Bild mit " + std::to_string(width) + " × " +
                             std::to_string(height) + " Pixeln größer als " +
                             pixels_text(bounds().image_pixels) +
                             " (Grenze für entpackte Bilder)");
}

FolvaneError metadata_too_large() {
  return FolvaneError::limit("Entpackte XMP-Metadaten größer als " +
                             bytes_text(bounds().metadata_bytes) +
                             " (Grenze für entpackte Metadaten)");
}

FolvaneError font_too_large(const std::string& font) {
  return FolvaneError::limit("Entpacktes Schriftprogramm der Schrift „" + font +
                             "“ größer als " +
                             bytes_text(bounds().font_program_bytes) +
                             " (Grenze für entpackte Schriftprogramme)");
}

FolvaneError attachment_too_large(const std::string& name) {
  return FolvaneError::limit("Entpackter Anhang „" + name + "“ größer als " +
                             bytes_text(bounds().embedded_file_bytes) +
                             " (Grenze für entpackte Anhänge)");
}

FolvaneError on_page(std::size_t page_index, const FolvaneError& reason) {
  return FolvaneError::limit("Seite " + std::to_string(page_index + 1) + ": " +
                             reason.display());
}

bool image_fits(std::uint64_t width, std::uint64_t height) {
  // Each side alone first, so that the product cannot overflow.
  const std::uint64_t most = bounds().image_pixels;
  return width <= most && height <= most && width * height <= most;
}

bool decode_stream(QPDFObjectHandle stream, std::string& out,
                   std::uint64_t budget, qpdf_stream_decode_level_e level) {
  BoundedSink sink(budget, &out);
  return pipe(stream, sink, level);
}

std::optional<std::uint64_t> decoded_size(QPDFObjectHandle stream,
                                          std::uint64_t budget,
                                          qpdf_stream_decode_level_e level) {
  BoundedSink sink(budget, nullptr);
  try {
    pipe(stream, sink, level);
  } catch (const FolvaneError&) {
    return std::nullopt;
  }
  return sink.count();
}

namespace {

// The filter names PDFium and qpdf accept, abbreviations spelt out.
std::string full_name(const std::string& f) {
  if (f == "/Fl") return "/FlateDecode";
  if (f == "/LZW") return "/LZWDecode";
  if (f == "/RL") return "/RunLengthDecode";
  if (f == "/A85") return "/ASCII85Decode";
  if (f == "/AHx") return "/ASCIIHexDecode";
  if (f == "/DCT") return "/DCTDecode";
  if (f == "/CCF") return "/CCITTFaxDecode";
  return f;
}

// How many bytes one stored byte can become at most through `filter` (one
// that qpdf undoes at the specialized level), or 0 for any other filter.
std::uint64_t expansion(const std::string& filter) {
  if (filter == "/FlateDecode") return 1032;
  // 12-bit codes, each at most one byte longer than a table entry before.
  if (filter == "/LZWDecode") return 2800;
  if (filter == "/RunLengthDecode") return 64;
  if (filter == "/ASCII85Decode") return 4;
  if (filter == "/ASCIIHexDecode") return 1;
  return 0;
}

struct Filter {
  std::string name;  // spelt out; empty for an entry that is no name
  QPDFObjectHandle parms;
};

std::vector<Filter> filters_of(QPDFObjectHandle dict) {
  std::vector<Filter> out;
  QPDFObjectHandle f = dict.getKey("/Filter");
  QPDFObjectHandle p = dict.getKey("/DecodeParms");
  if (f.isName()) {
    out.push_back({full_name(f.getName()), p.isArray() && p.getArrayNItems() > 0
                                               ? p.getArrayItem(0)
                                               : p});
  } else if (f.isArray()) {
    const int n = f.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle item = f.getArrayItem(i);
      out.push_back({item.isName() ? full_name(item.getName()) : std::string(),
                     p.isArray() && i < p.getArrayNItems()
                         ? p.getArrayItem(i)
                         : QPDFObjectHandle::newNull()});
    }
  }
  return out;
}

// Whether `n` decoded bytes may come from `stored` bytes through `filters`
// (each expanding by at most its factor) without passing `budget`.
bool cannot_pass(QPDFObjectHandle dict, const std::vector<Filter>& filters,
                 std::uint64_t budget) {
  QPDFObjectHandle length = dict.getKey("/Length");
  if (!length.isInteger() || length.getIntValue() < 0) return false;
  std::uint64_t bound = static_cast<std::uint64_t>(length.getIntValue());
  for (const Filter& f : filters) {
    const std::uint64_t x = expansion(f.name);
    if (x == 0) return false;
    if (bound > budget / x) return false;
    bound *= x;
  }
  return bound <= budget;
}

// The decoded size of the first `n` filters of `stream` (which qpdf all
// undoes), counted within `budget`; nullopt past it. The stored bytes pass
// through a stream of a scratch document that names only those filters,
// so nothing is copied.
std::optional<std::uint64_t> prefix_decoded_size(
    QPDFObjectHandle stream, const std::vector<Filter>& filters,
    std::uint64_t budget) {
  QPDF scratch;
  scratch.emptyPDF();
  QPDFObjectHandle part = QPDFObjectHandle::newStream(&scratch);
  QPDFObjectHandle names = QPDFObjectHandle::newArray();
  QPDFObjectHandle parms = QPDFObjectHandle::newArray();
  // Only what changes the amount decoded is carried over: a predictor
  // makes the data smaller, and an entry of the document has no place in
  // the scratch one.
  for (Filter f : filters) {
    names.appendItem(QPDFObjectHandle::newName(f.name));
    QPDFObjectHandle early = f.parms.isDictionary()
                                 ? f.parms.getKey("/EarlyChange")
                                 : QPDFObjectHandle::newNull();
    QPDFObjectHandle p = QPDFObjectHandle::newDictionary();
    if (early.isInteger())
      p.replaceKey("/EarlyChange",
                   QPDFObjectHandle::newInteger(early.getIntValue()));
    parms.appendItem(p);
  }
  part.replaceStreamData(
      [stream](Pipeline* p, bool, bool) mutable {
        return stream.pipeStreamData(p, 0, qpdf_dl_none, true, false);
      },
      names, parms);
  return decoded_size(part, budget, qpdf_dl_specialized);
}

std::string name_text(QPDFObjectHandle h) {
  return h.isName() ? h.getName() : std::string();
}

}  // namespace

std::optional<StreamRole> role_by_dictionary(QPDFObjectHandle stream) {
  QPDFObjectHandle dict = stream.getDict();
  const std::string type = name_text(dict.getKey("/Type"));
  const std::string subtype = name_text(dict.getKey("/Subtype"));
  if (type == "/Metadata") return StreamRole::Metadata;
  if (type == "/EmbeddedFile") return StreamRole::EmbeddedFile;
  if (subtype == "/Image") return StreamRole::Image;
  if (subtype == "/Form" || dict.hasKey("/PatternType") ||
      (type == "/XObject" && subtype.empty()))
    return StreamRole::Content;
  if (dict.hasKey("/Length1") || dict.hasKey("/Length2") ||
      subtype == "/Type1C" || subtype == "/CIDFontType0C" ||
      subtype == "/OpenType")
    return StreamRole::FontProgram;
  if (dict.hasKey("/ShadingType") || dict.hasKey("/FunctionType"))
    return StreamRole::Data;
  return std::nullopt;
}

std::uint64_t bound_of(QPDFObjectHandle stream, StreamRole role) {
  const Bounds b = bounds();
  switch (role) {
    case StreamRole::Content:
    case StreamRole::Image:
      return b.content_bytes;
    case StreamRole::FontProgram:
      return b.font_program_bytes;
    case StreamRole::Metadata:
      return b.metadata_bytes;
    case StreamRole::EmbeddedFile:
      return b.embedded_file_bytes;
    case StreamRole::Data:
      break;
  }
  QPDFObjectHandle dict = stream.isStream() ? stream.getDict() : stream;
  QPDFObjectHandle function = dict.getKey("/FunctionType");
  if (dict.hasKey("/ShadingType") ||
      (function.isInteger() && function.getIntValue() == 0))
    return b.content_bytes;
  return b.data_bytes;
}

FolvaneError too_large(StreamRole role, const std::string& name,
                       std::uint64_t bound) {
  const std::string named = name.empty() ? std::string() : " " + name;
  switch (role) {
    case StreamRole::Content:
      return content_too_large();
    case StreamRole::Image:
      return FolvaneError::limit("Entpackte Bilddaten" + named +
                                 " größer als " + bytes_text(bound) +
                                 " (Grenze für entpackte Bilder)");
    case StreamRole::FontProgram:
      return font_too_large(name.empty() ? std::string("?") : name);
    case StreamRole::Metadata:
      return metadata_too_large();
    case StreamRole::EmbeddedFile:
      return attachment_too_large(name.empty() ? std::string("?") : name);
    case StreamRole::Data:
      break;
  }
  return FolvaneError::limit(
      "Entpackter Datenstrom" + named + " größer als " + bytes_text(bound) +
      " (Grenze für entpackte Hilfsdaten wie Farbprofile, Zeichentabellen "
      "und Funktionen)");
}

void judge(QPDFObjectHandle stream, StreamRole role, const std::string& name) {
  if (!stream.isStream()) return;
  QPDFObjectHandle dict = stream.getDict();
  if (role == StreamRole::Image) {
    QPDFObjectHandle w = dict.getKey("/Width");
    QPDFObjectHandle h = dict.getKey("/Height");
    if (w.isInteger() && h.isInteger() && w.getIntValue() > 0 &&
        h.getIntValue() > 0) {
      const auto width = static_cast<std::uint64_t>(w.getIntValue());
      const auto height = static_cast<std::uint64_t>(h.getIntValue());
      if (!image_fits(width, height)) throw image_too_large(width, height);
    }
  }
  // The filters PDFium undoes in memory: up to the first it leaves to an
  // image decoder (or does not know); a crypt filter is passed over.
  const std::vector<Filter> all = filters_of(dict);
  std::vector<Filter> undone;
  bool crypt = false;
  for (const Filter& f : all) {
    if (f.name == "/Crypt") {
      crypt = true;
      continue;
    }
    if (expansion(f.name) == 0) break;
    undone.push_back(f);
  }
  // An image's last Flate or RunLength is decoded row by row within its
  // stated size.
  if (role == StreamRole::Image && !undone.empty() &&
      undone.size() + (crypt ? 1 : 0) == all.size() &&
      (undone.back().name == "/FlateDecode" ||
       undone.back().name == "/RunLengthDecode"))
    undone.pop_back();
  if (undone.empty()) return;
  const std::uint64_t bound = bound_of(stream, role);
  if (cannot_pass(dict, undone, bound)) return;
  const bool whole = undone.size() == all.size();
  const auto n = whole ? decoded_size(stream, bound, qpdf_dl_specialized)
                       : prefix_decoded_size(stream, undone, bound);
  if (!n) throw too_large(role, name, bound);
}

void keep_oversized_metadata_stored(QPDF& q) {
  const std::uint64_t bound = bounds().metadata_bytes;
  for (QPDFObjectHandle obj : q.getAllObjects()) {
    if (!obj.isStream() || !obj.getFilterOnWrite()) continue;
    QPDFObjectHandle dict = obj.getDict();
    if (!dict.getKey("/Type").isNameAndEquals("/Metadata")) continue;
    if (cannot_pass(dict, filters_of(dict), bound)) continue;
    if (!decoded_size(obj, bound, qpdf_dl_generalized))
      obj.setFilterOnWrite(false);
  }
}

std::size_t keep_oversized_streams_stored(QPDF& q, bool recompress_flate) {
  std::size_t kept = 0;
  keep_oversized_metadata_stored(q);
  for (QPDFObjectHandle obj : q.getAllObjects()) {
    if (!obj.isStream() || !obj.getFilterOnWrite()) continue;
    QPDFObjectHandle dict = obj.getDict();
    const std::vector<Filter> filters = filters_of(dict);
    if (filters.empty()) continue;
    // The writer passes a lone Flate filter through unless told to
    // recompress it.
    if (!recompress_flate && filters.size() == 1 &&
        dict.getKey("/Filter").isName() && filters[0].name == "/FlateDecode")
      continue;
    // What the writer cannot undo entirely it writes as stored; what cannot
    // expand past the bound needs no look.
    bool decodable = true;
    for (const Filter& f : filters)
      if (expansion(f.name) == 0) decodable = false;
    if (!decodable) continue;
    const std::uint64_t bound =
        bound_of(obj, role_by_dictionary(obj).value_or(StreamRole::Content));
    if (cannot_pass(dict, filters, bound)) continue;
    if (!decoded_size(obj, bound, qpdf_dl_generalized)) {
      obj.setFilterOnWrite(false);
      ++kept;
    }
  }
  return kept;
}

bool content_fits(QPDFObjectHandle page_or_stream) {
  QPDFObjectHandle contents = page_or_stream.isDictionary()
                                  ? page_or_stream.getKey("/Contents")
                                  : page_or_stream;
  std::vector<QPDFObjectHandle> streams;
  if (contents.isArray()) {
    streams = contents.getArrayAsVector();
  } else {
    streams.push_back(contents);
  }
  std::uint64_t left = bounds().content_bytes;
  for (QPDFObjectHandle s : streams) {
    if (!s.isStream()) continue;
    const auto n = decoded_size(s, left, qpdf_dl_specialized);
    if (!n) return false;
    left -= *n;
  }
  return true;
}

std::string page_content(QPDFObjectHandle page) {
  QPDFObjectHandle contents = page.getKey("/Contents");
  std::vector<QPDFObjectHandle> streams;
  if (contents.isArray()) {
    for (int i = 0; i < contents.getArrayNItems(); ++i)
      streams.push_back(contents.getArrayItem(i));
  } else if (!contents.isNull()) {
    streams.push_back(contents);
  }
  const std::uint64_t most = bounds().content_bytes;
  std::string out;
  for (auto& s : streams) {
    if (!s.isStream())
      throw std::runtime_error("Eintrag von /Contents ist kein Stream");
    const std::size_t before = out.size();
    const std::uint64_t left = most - before;
    if (!decode_stream(s, out, left)) {
      // Undecodable: the stored bytes stand in for it, as a reader that
      // gives up on the filter would see them.
      out.resize(before);
      if (!decode_stream(s, out, left, qpdf_dl_none))
        throw std::runtime_error("Stream nicht lesbar");
    }
    if (out.size() >= most) throw content_too_large();
    out += '\n';
  }
  return out;
}

}  // namespace folvane::limits
