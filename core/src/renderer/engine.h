// PdfEngine: the document library of the program. It loads PDFium once and
// from then on every operation receives the complete PDF as bytes, loads it,
// works, and returns new bytes or plain records. Nothing of a document stays
// loaded between two calls.
//
// Errors are thrown as FolvaneError. Every operation that calls PDFium holds
// the engine lock from load to close; the lock is not re-entrant, so an
// operation built from other public operations takes no lock itself.
//
// The methods are implemented in several files by topic: engine_core.cpp
// (creation, loading styles, counting, sizes), engine_render.cpp (rendering,
// difference image, image export, incremental save), and further files for
// text, pages, merging, attachments and so on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document.h"
#include "error.h"
#include "renderer/geometry.h"
#include "renderer/pdfium/binding.h"

namespace folvane {

using ByteView = std::span<const std::uint8_t>;

// (width, height) in points, as displayed (rotation applied).
using PageSize = std::pair<double, double>;

// Area record headers, included here so that one include gives the whole
// engine interface.
}  // namespace folvane
#include "renderer/engine_types.h"
namespace folvane {

class PdfEngine {
 public:
  // Tries, in order: the path itself, path/libpdfium.so, ./libpdfium.so and
  // the bare name through the loader's search. Throws Render when none opens
  // and binds. Initialises PDFium once per process.
  static std::unique_ptr<PdfEngine> create(const std::string& path);

  PdfEngine(const PdfEngine&) = delete;
  PdfEngine& operator=(const PdfEngine&) = delete;

  const pdfium::Api& api() const { return binding_->api(); }
  const std::string& library_file() const { return binding_->file(); }
  // The engine lock; held by every loading scope (see session.h). It belongs
  // to the bound library, so two engines built on the same PDFium (tests
  // build several) still never use it from two threads at once.
  std::unique_lock<std::mutex> lock() const {
    return std::unique_lock<std::mutex>(binding_->mutex());
  }

  // ---- core (engine_core.cpp) ----
  std::size_t page_count(ByteView doc) const;
  PageSize page_dimensions(ByteView doc, std::size_t page_index) const;
  // One size per page; a page that cannot be loaded gets kFallbackPageSize
  // (and a warning in the log), so one damaged page does not hide the sizes
  // of all the others.
  std::vector<PageSize> all_page_dimensions(ByteView doc) const;
  // A4 portrait in points, the size the viewer also assumes for a page it
  // knows nothing of.
  static constexpr PageSize kFallbackPageSize{595.28, 841.89};

  // ---- rendering (engine_render.cpp) ----
  Bytes render_page_to_png(ByteView doc, std::size_t page_index,
                           std::uint32_t width) const;
  Bytes render_page_diff(ByteView a, ByteView b, std::size_t page_index,
                         std::uint32_t width) const;
  Bytes extract_page_image(ByteView doc, std::size_t page_index,
                           std::size_t object_index) const;
  Bytes save_bytes_incremental(ByteView doc) const;

  // Largest bitmap render_page_to_png will allocate, in pixels.
  static constexpr std::uint64_t kMaxRenderPixels = 100'000'000;

  // ---- text, layout, links, comparison (engine_text.cpp) ----
#include "renderer/engine_text.inc"

  // ---- page operations, splitting, bookmarks (engine_pages.cpp) ----
#include "renderer/engine_pages.inc"

  // ---- merging (engine_merge.cpp) ----
#include "renderer/engine_merge.inc"

  // ---- attachments, metadata, decryption (engine_attachments.cpp) ----
#include "renderer/engine_attachments.inc"

  // ---- visible signature stamp (engine_signature.cpp) ----
#include "renderer/engine_signature.inc"

  // ---- page objects (engine_objects.cpp and neighbours) ----
#include "renderer/engine_objects.inc"

  // ---- drawing and stamps (engine_drawing.cpp) ----
#include "renderer/engine_drawing.inc"

  // ---- annotation report and XFDF (engine_annotations.cpp) ----
#include "renderer/engine_annotations.inc"

  // ---- form fields (engine_forms.cpp) ----
#include "renderer/engine_forms.inc"
  // ---- redaction and compression (engine_redact.cpp, engine_compress.cpp) ----
#include "renderer/engine_redact.inc"

 private:
  explicit PdfEngine(pdfium::Binding* binding) : binding_(binding) {}
  pdfium::Binding* binding_;  // loaded until the process ends
};

}  // namespace folvane
