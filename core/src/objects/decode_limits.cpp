#include "objects/decode_limits.h"

#include <qpdf/Pipeline.hh>
#include <stdexcept>

namespace folvane::limits {

namespace {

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

FolvaneError content_too_large() {
  return FolvaneError::limit(
      "Entpackter Inhalt größer als 256 MiB (Grenze für entpackte "
      "Content-Streams)");
}

FolvaneError image_too_large(std::uint64_t width, std::uint64_t height) {
  return FolvaneError::limit("Bild mit " + std::to_string(width) + " × " +
                             std::to_string(height) +
                             " Pixeln größer als 100 Megapixel (Grenze für "
                             "entpackte Bilder)");
}

FolvaneError metadata_too_large() {
  return FolvaneError::limit(
      "Entpackte XMP-Metadaten größer als 16 MiB (Grenze für entpackte "
      "Metadaten)");
}

FolvaneError font_too_large(const std::string& font) {
  return FolvaneError::limit("Entpacktes Schriftprogramm der Schrift „" + font +
                             "“ größer als 64 MiB (Grenze für entpackte "
                             "Schriftprogramme)");
}

FolvaneError attachment_too_large(const std::string& name) {
  return FolvaneError::limit("Entpackter Anhang „" + name +
                             "“ größer als 256 MiB (Grenze für entpackte "
                             "Anhänge)");
}

FolvaneError on_page(std::size_t page_index, const FolvaneError& reason) {
  return FolvaneError::limit("Seite " + std::to_string(page_index + 1) + ": " +
                             reason.display());
}

bool image_fits(std::uint64_t width, std::uint64_t height) {
  // Each side alone first, so that the product cannot overflow.
  return width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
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

// How many bytes one stored byte can become at most through `filter` (a
// filter qpdf undoes at the generalized level), or 0 for any other filter.
std::uint64_t expansion(const std::string& filter) {
  if (filter == "/FlateDecode" || filter == "/Fl") return 1032;
  // 12-bit codes, each at most one byte longer than a table entry before.
  if (filter == "/LZWDecode" || filter == "/LZW") return 2800;
  if (filter == "/RunLengthDecode" || filter == "/RL") return 64;
  if (filter == "/ASCII85Decode" || filter == "/A85") return 4;
  if (filter == "/ASCIIHexDecode" || filter == "/AHx") return 1;
  return 0;
}

}  // namespace

void keep_oversized_metadata_stored(QPDF& q) {
  QPDFObjectHandle packet = q.getRoot().getKey("/Metadata");
  if (packet.isStream() && packet.getFilterOnWrite() &&
      !decoded_size(packet, kMaxMetadataBytes, qpdf_dl_generalized))
    packet.setFilterOnWrite(false);
}

std::size_t keep_oversized_streams_stored(QPDF& q, bool recompress_flate) {
  std::size_t kept = 0;
  keep_oversized_metadata_stored(q);
  for (QPDFObjectHandle obj : q.getAllObjects()) {
    if (!obj.isStream() || !obj.getFilterOnWrite()) continue;
    QPDFObjectHandle filter = obj.getDict().getKey("/Filter");
    std::vector<std::string> filters;
    if (filter.isName()) {
      // The writer passes a lone Flate filter through unless told to
      // recompress it.
      if (!recompress_flate &&
          (filter.getName() == "/FlateDecode" || filter.getName() == "/Fl"))
        continue;
      filters.push_back(filter.getName());
    } else if (filter.isArray()) {
      for (QPDFObjectHandle f : filter.aitems())
        filters.push_back(f.isName() ? f.getName() : std::string());
    }
    if (filters.empty()) continue;
    // What the writer cannot undo entirely it writes as stored; what cannot
    // expand past the limit needs no look.
    std::uint64_t bound = 1;
    bool decodable = true;
    for (const std::string& f : filters) {
      const std::uint64_t x = expansion(f);
      if (x == 0) decodable = false;
      bound = bound > kMaxContentBytes ? bound : bound * x;
    }
    if (!decodable) continue;
    QPDFObjectHandle length = obj.getDict().getKey("/Length");
    if (length.isInteger() && length.getIntValue() >= 0 &&
        bound <= kMaxContentBytes &&
        static_cast<std::uint64_t>(length.getIntValue()) * bound <
            kMaxContentBytes)
      continue;
    if (!decoded_size(obj, kMaxContentBytes, qpdf_dl_generalized)) {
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
  std::uint64_t left = kMaxContentBytes;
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
  std::string out;
  for (auto& s : streams) {
    if (!s.isStream())
      throw std::runtime_error("Eintrag von /Contents ist kein Stream");
    const std::size_t before = out.size();
    const std::uint64_t left = kMaxContentBytes - before;
    if (!decode_stream(s, out, left)) {
      // Undecodable: the stored bytes stand in for it, as a reader that
      // gives up on the filter would see them.
      out.resize(before);
      if (!decode_stream(s, out, left, qpdf_dl_none))
        throw std::runtime_error("Stream nicht lesbar");
    }
    if (out.size() >= kMaxContentBytes) throw content_too_large();
    out += '\n';
  }
  return out;
}

}  // namespace folvane::limits
