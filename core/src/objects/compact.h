// The lossless part of compression and the re-encoding of scanned pages, on
// qpdf's object model: streams recompressed at the best Flate level (JPEG,
// JBIG2 and JPEG 2000 data left as it is), object streams and a
// cross-reference stream, unused objects and resources dropped, identical
// streams shared; a page that is one image covering the page gets that image
// downsampled to the target resolution and encoded anew in its own kind
// (colour and gray as JPEG, one-bit images as one-bit Flate). Also the size
// prediction of all this, from the document's structure and a trial
// re-encoding of a few scan images.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "folvane/objects/document.h"

class QPDF;

namespace folvane::compact {

struct Settings {
  bool compress_streams = true;  // Flate at level 9, object streams
  bool remove_unused = true;     // unreferenced objects and resources go
  bool deduplicate = true;       // byte-identical streams become one
  // Every document-information entry that could name a person, a program or
  // a date removed, with the packet's copies (metadata::strip).
  bool blank_info = false;
  bool linearize = false;
  // Target resolution of single-image scan pages; 0 leaves images alone.
  std::uint16_t max_dpi = 0;
  int quality = 75;  // JPEG quality of re-encoded images
};

// What a page is to the compression. Classified from the content stream's
// operators: text shown or a path painted makes a page `Other`; one image
// covering at least 90 % of the page box makes it `SingleImage`; images,
// forms or inline images drawing nothing else make it a page whose
// rendering may stand in for it (`MaybeScan`, PDFium's view decides).
enum class PageKind { Other, SingleImage, MaybeScan };
std::vector<PageKind> classify_pages(std::span<const std::uint8_t> pdf);

// The document written anew with the settings. Throws std::exception when
// qpdf cannot read or write it.
Bytes rewrite(std::span<const std::uint8_t> pdf, const Settings& settings);

// What a rewrite wrote, and the pages (0-based, as PDFium counts them) whose
// text may read differently from the result: those where resources found
// unused were removed from what the page draws. Streams recompressed,
// identical streams shared and images re-encoded change no page's text.
// nullopt where any page may differ: qpdf warned while reading or writing
// (a damaged file it repaired may read otherwise elsewhere), or it counts
// the pages otherwise than PDFium does.
struct Rewritten {
  Bytes bytes;
  std::optional<std::vector<std::size_t>> changed_pages;
};

// One document read once for compression: its pages classified, then
// written anew (classify_pages and rewrite on the one parse). The bytes must
// outlive the object. Throws std::exception when qpdf cannot read them.
class Rewrite {
 public:
  explicit Rewrite(std::span<const std::uint8_t> pdf);
  ~Rewrite();
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;

  std::vector<PageKind> page_kinds();
  // Whether page_kinds() lists the pages as PDFium counts them, so that an
  // index names the same page to both.
  bool lists_pages_as_counted();
  // Page `index` (in page_kinds()'s order) shows `jpeg` in place of what it
  // drew: a colour picture of `width` x `height` pixels drawn through
  // `matrix` (a b c d e f, from the unit square onto the page as displayed,
  // in the page's user space). Its boxes and annotations stay; what it drew
  // before is written only where something else still draws it. Call
  // before write().
  void draw_as_picture(std::size_t index, std::span<const std::uint8_t> jpeg,
                       std::uint32_t width, std::uint32_t height,
                       const std::array<double, 6>& matrix);
  // Call once; throws std::exception when qpdf cannot write the document.
  Rewritten write(const Settings& settings);

 private:
  std::span<const std::uint8_t> pdf_;
  // The data of the pictures drawn in (draw_as_picture), which q_ reads.
  std::vector<std::shared_ptr<void>> pictures_;
  std::unique_ptr<QPDF> q_;
};

struct Prediction {
  std::uint64_t size = 0;    // predicted length of the result, at least 1
  std::uint32_t images = 0;  // distinct images the pages draw
};

// Predicts the compression's result: rewrite() after the pages
// `rendered_pages` (indices, ascending; PDFium's view of which pages are
// scans) became one JPEG each at the target resolution. From stream lengths
// as the document states them; of the single-image scan pages a few of each
// kind are re-encoded for real (the others are expected to shrink alike),
// everything else is not decoded. `rendered_bytes_per_pixel` is what
// rendered pages measured as JPEG at the target resolution and quality take
// per pixel; 0 when none was measured (a typical scan's figure stands in).
// Throws std::exception when qpdf cannot read the document.
Prediction predict(std::span<const std::uint8_t> pdf, const Settings& settings,
                   std::span<const int> rendered_pages = {},
                   double rendered_bytes_per_pixel = 0);

}  // namespace folvane::compact
