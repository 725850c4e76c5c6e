// How much a document may make us decode. A few bytes of a PDF can announce
// gigabytes (a Flate stream of zeros, an image dictionary stating 100,000 x
// 100,000 pixels), so every decode of data from a document is bounded here:
// one limit for decoded content (a page's content streams, a form, a tiling
// pattern, a glyph procedure) and one for a decoded image. Code that decodes
// stream data from a document goes through these helpers instead of qpdf's
// unbounded getStreamData/pipeContents, and refuses with the German errors
// below, which name the limit.
#pragma once

#include <qpdf/Constants.h>

#include <cstdint>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>

#include "folvane/base/error.h"

namespace folvane::limits {

// The bounds in force. The program keeps the defaults; tests and the fuzz
// target lower them so that a bomb of a few kilobytes passes them at once.
struct Bounds {
  // Decoded content stream (the streams of one page's /Contents count
  // together: they are joined before they are read), and every form,
  // pattern, glyph procedure and appearance on its own.
  std::uint64_t content_bytes = std::uint64_t{256} << 20;
  // Decoded image, in pixels (the page renderer's bitmap budget as well).
  std::uint64_t image_pixels = 100'000'000;
  // Streams besides content and images that PDFium decodes whole: the XMP
  // packet of the catalog (on every document load), an embedded font
  // program (when a page using the font is loaded) and an embedded file
  // (when its data or size is asked for). Honest XMP stays below a megabyte
  // and the largest CJK fonts below 30 MB.
  std::uint64_t metadata_bytes = std::uint64_t{16} << 20;
  std::uint64_t font_program_bytes = std::uint64_t{64} << 20;
  std::uint64_t embedded_file_bytes = std::uint64_t{256} << 20;
  // Every other stream a page reaches that PDFium decodes whole and then
  // parses: colour profiles, CMaps and ToUnicode maps, PostScript
  // functions, JBIG2 globals. Honest ones stay far below; PDFium's parsed
  // form of a PostScript function takes many times its text.
  std::uint64_t data_bytes = std::uint64_t{16} << 20;
};

// The bounds in force (safe to read from any thread).
Bounds bounds();

// Puts `b` in force for the whole process while it lives, and the bounds
// before back when it goes. For tests and the fuzz target: set before work
// starts, never while a document is being checked.
class ScopedBounds {
 public:
  explicit ScopedBounds(const Bounds& b);
  ~ScopedBounds();
  ScopedBounds(const ScopedBounds&) = delete;
  ScopedBounds& operator=(const ScopedBounds&) = delete;

 private:
  Bounds before_;
};

// "Entpackter Inhalt größer als 256 MiB" (Kind::Limit).
FolvaneError content_too_large();
// "Bild mit {w} × {h} Pixeln größer als 100 Megapixel" (Kind::Limit).
FolvaneError image_too_large(std::uint64_t width, std::uint64_t height);
// "Entpackte XMP-Metadaten größer als 16 MiB" (Kind::Limit).
FolvaneError metadata_too_large();
// "Entpacktes Schriftprogramm der Schrift „{font}“ größer als 64 MiB".
FolvaneError font_too_large(const std::string& font);
// "Entpackter Anhang „{name}“ größer als 256 MiB".
FolvaneError attachment_too_large(const std::string& name);
// The same refusals for one page (0-based index, shown 1-based).
FolvaneError on_page(std::size_t page_index, const FolvaneError& reason);

// What a stream is to whoever decodes it, which decides its bound.
enum class StreamRole {
  Content,       // page content, forms, patterns, glyph procedures, looks
  Image,         // an image XObject or mask: its pixels and encoded data
  FontProgram,   // /FontFile, /FontFile2, /FontFile3
  Metadata,      // an XMP packet
  EmbeddedFile,  // an attachment's data
  Data,          // anything else decoded whole (profiles, CMaps, functions)
};

// A stream's role as its own dictionary tells it (for a stream found
// without the path that leads to it): /Type, /Subtype, /PatternType and
// the lengths of a font program; nullopt when the dictionary leaves it open
// (page content states nothing of its own).
std::optional<StreamRole> role_by_dictionary(QPDFObjectHandle stream);

// The bound in bytes of a stream of `role`: an image's is that of its data
// before its image decoder (the content bound). Sampled functions and mesh
// shadings are data that PDFium keeps as it is, not parses: the content
// bound too.
std::uint64_t bound_of(QPDFObjectHandle stream, StreamRole role);

// The refusal for a stream of `role` past `bound` bytes. `name` names it:
// the font of a program, the file of an attachment, else the key it was
// found under with its object number (may be empty).
FolvaneError too_large(StreamRole role, const std::string& name,
                       std::uint64_t bound);

// Throws too_large() when PDFium, decoding `stream` as a stream of `role`,
// would produce more than bound_of(); an image also (image_too_large())
// when its dictionary states more pixels than the image bound. PDFium
// undoes the filters up to the first one it leaves to an image decoder
// (and for an image its last Flate or RunLength too): those are counted
// while decoding, nothing kept; a stream whose stored size cannot reach the
// bound through them is not decoded at all.
void judge(QPDFObjectHandle stream, StreamRole role, const std::string& name);

// Whether an image of width x height pixels may be decoded.
bool image_fits(std::uint64_t width, std::uint64_t height);

// Appends the decoded data of `stream` (the filters qpdf undoes at `level`)
// to `out`, which then grows by at most `budget` bytes: throws
// content_too_large() as soon as more would arrive, without holding more
// than that. Returns false when qpdf cannot undo the filters or the data is
// damaged; `out` then holds whatever was decoded before the failure.
bool decode_stream(QPDFObjectHandle stream, std::string& out,
                   std::uint64_t budget = bounds().content_bytes,
                   qpdf_stream_decode_level_e level = qpdf_dl_generalized);

// The decoded size of `stream`, counted without keeping the data; nullopt
// once it passes `budget` (decoding stops there).
std::optional<std::uint64_t> decoded_size(
    QPDFObjectHandle stream, std::uint64_t budget = bounds().content_bytes,
    qpdf_stream_decode_level_e level = qpdf_dl_generalized);

// The decoded data of all content streams of `page` (one stream or the
// array of /Contents), in order, each followed by a line feed so that the
// last token of one never merges with the first of the next; together at
// most the content bound, else content_too_large(). A stream whose filters
// cannot be undone contributes its stored bytes; an entry that is no stream
// throws std::runtime_error.
std::string page_content(QPDFObjectHandle page);

// Whether the content streams of `page` (a page dictionary, a stream or
// an array of streams) decode, together, within the content bound at the level
// qpdf's own content parser decodes them (RunLength included); counted, nothing
// kept.
bool content_fits(QPDFObjectHandle page_or_stream);

// Lets a whole-document write through qpdf decode nothing past the content
// limit. qpdf's writer decodes and recompresses every stream whose filters
// it can undo unless the filter is a single /FlateDecode (and, with
// `recompress_flate`, those too), whatever the decoded size: a few
// kilobytes of /FlateDecode /RunLengthDecode or an image whose data
// inflates far past its dimensions would run for minutes. Each such stream
// that decodes past its role's bound is marked to be written as it is
// stored (its filters and bytes unchanged), which loses nothing. Returns
// how many streams were marked.
std::size_t keep_oversized_streams_stored(QPDF& q, bool recompress_flate);

// XMP packets alone (streams of /Type /Metadata: the catalog's, a page's,
// an image's), which qpdf's writer writes decoded even when it is told to
// keep streams as they are: past the metadata bound they are written as
// stored. For writers that decode nothing else.
void keep_oversized_metadata_stored(QPDF& q);

}  // namespace folvane::limits
