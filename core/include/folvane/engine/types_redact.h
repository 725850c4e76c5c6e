// Engine records of redaction and compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "folvane/base/held_bytes.h"
#include "folvane/objects/document.h"

namespace folvane {

// One area to redact or check, in view coordinates (points, origin at the
// lower-left corner of the displayed page).
struct RedactionArea {
  std::uint64_t page = 0;  // 0-based page index
  double x = 0, y = 0;     // lower-left corner
  double width = 0, height = 0;
};

// An area with the colour of the rectangle drawn over it.
struct RedactionRect {
  std::uint64_t page = 0;
  double x = 0, y = 0;
  double width = 0, height = 0;
  std::uint8_t r = 0, g = 0, b = 0;
};

// What verify_redaction found under the areas.
struct RedactionReport {
  std::uint64_t total_areas = 0;
  // Areas on examined pages where nothing readable is left under any area
  // of that page.
  std::uint64_t verified_clean = 0;
  // Text objects (at any depth) and text-bearing annotations that still
  // hold something under an area of their page, each counted once.
  std::uint64_t residual_text_objects = 0;
  // Nothing is left and every area lies on a page that could be examined.
  bool is_secure = true;
};

// Settings of one compression; the commands build them from a profile.
struct CompressOptions {
  std::uint16_t max_dpi = 200;      // 0: nothing is rasterised
  std::uint8_t image_quality = 75;  // JPEG quality, clamped to 1..100
  std::uint8_t compression_mode =
      1;                         // 0 lossless, 1 balanced, 2 maximum, 3 custom
  bool remove_unused = true;     // unreferenced objects, unused resources go
  bool compress_streams = true;  // Flate level 9, object streams
  bool deduplicate = true;       // identical streams shared
  bool strip_metadata = false;   // remove the information and its XMP copies
  bool linearize = true;         // write a linearized file
};

// A compressed document, and the pages (0-based) whose text may read
// differently from it than from the document before: those where resources
// found unused were removed. Recompressed streams, shared identical streams
// and re-encoded images change no text. nullopt where that may be any page:
// PDFium wrote the document anew (it rendered scan pages), qpdf repaired
// the file while reading it, or the two count the pages differently.
struct CompressedDocument {
  // A large result is held mapped from a file of its own (no name, gone
  // with the last holder), not in the process's memory.
  HeldBytes bytes;
  std::optional<std::vector<std::size_t>> changed_pages;
};

}  // namespace folvane
