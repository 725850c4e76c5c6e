// PdfEngine: the document library of the program. It loads PDFium once and
// from then on every operation receives the complete PDF as bytes, loads it,
// works, and returns new bytes or plain records. Nothing of a document stays
// loaded between two calls, with one exception: inside a ParsedReuse scope
// (see below) one parsed copy of the open document is kept, so that reading
// operations on a large document do not parse it again for every command.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "folvane/base/bytes.h"
#include "folvane/base/error.h"
#include "folvane/objects/document.h"
#include "folvane/objects/forms.h"

namespace folvane {

// The bound PDFium library (engine/pdfium/binding.h inside the core).
namespace pdfium {
struct Api;
class Binding;
}  // namespace pdfium

// (width, height) in points, as displayed (rotation applied).
using PageSize = std::pair<double, double>;

// Area record headers, included here so that one include gives the whole
// engine interface.
}  // namespace folvane
#include "folvane/engine/engine_types.h"
namespace folvane {

class PdfEngine {
 public:
  // Tries, in order: the path itself, path/libpdfium.so, ./libpdfium.so and
  // the bare name through the loader's search. Throws Render when none opens
  // and binds. Initialises PDFium once per process.
  static std::unique_ptr<PdfEngine> create(const std::string& path);

  PdfEngine(const PdfEngine&) = delete;
  PdfEngine& operator=(const PdfEngine&) = delete;

  const pdfium::Api& api() const;
  const std::string& library_file() const;
  // The engine lock; held by every loading scope (see session.h). It belongs
  // to the bound library, so two engines built on the same PDFium (tests
  // build several) still never use it from two threads at once.
  std::unique_lock<std::mutex> lock() const;

  // ---- core (engine_core.cpp) ----
  std::size_t page_count(ByteView doc) const;
  // Sizes come from the page tree (PDFium's size-by-index): no page content
  // is parsed, so reading every size of a large document stays cheap.
  PageSize page_dimensions(ByteView doc, std::size_t page_index) const;
  // A page whose size cannot be read (a damaged page-tree entry) gets
  // kFallbackPageSize; the rest of the list is unaffected.
  std::vector<PageSize> all_page_dimensions(ByteView doc) const;

  // A4 portrait, the size the viewer assumes for a page without one.
  static constexpr PageSize kFallbackPageSize{595.28, 841.89};

  // ---- reuse of one parsed document (parsed_copy.cpp) ----
  // While a ParsedReuse lives on a thread, every loading scope of this engine
  // on that thread (LoadedDocument without a password, RawDocument) whose
  // bytes are exactly the scope's bytes (same address and length) works on
  // one parsed copy kept between calls, instead of parsing the bytes again.
  // The copy belongs to `version`; another version parses afresh. Whoever
  // owns the bytes calls drop_parsed() before they change or are freed.
  // Operations inside the scope must not change the loaded document (an
  // operation that changes a loaded document only to read a result from it
  // loads its own copy, see LoadedDocument::kOwnCopy).
  class ParsedReuse {
   public:
    ParsedReuse(const ParsedReuse&) = delete;
    ParsedReuse& operator=(const ParsedReuse&) = delete;
    ~ParsedReuse();

   private:
    friend class PdfEngine;
    struct Key {
      const PdfEngine* engine;
      const std::uint8_t* data;
      std::size_t size;
      std::uint64_t version;
      bool borrow;  // whether loads work on the kept copy
      const Key* outer;
    };
    ParsedReuse(const PdfEngine& engine, ByteView bytes, std::uint64_t version,
                bool borrow);
    Key key_;
  };
  ParsedReuse reuse_parsed(ByteView bytes, std::uint64_t version) const {
    return ParsedReuse(*this, bytes, version, true);
  }
  // A scope for steps that change what they load (edits): each loads a
  // copy of its own, never the kept one, but reads the version's view.
  ParsedReuse reuse_view(ByteView bytes, std::uint64_t version) const {
    return ParsedReuse(*this, bytes, version, false);
  }
  // Within the same scope, every step also reads the view of the version
  // (parsed_copy.h: its cross-reference data, page index, page-check
  // verdicts and, where pages are copied from it, qpdf's model) instead of
  // reading the bytes again; the view stays with the version until
  // adopt_parsed() names another or drop_parsed() is called.
  //
  // Closes the kept copy, if any, and lets go of the view (takes the
  // engine lock).
  void drop_parsed() const;
  // Closes the kept copy and lets go of the page checks' readings, to free
  // what PDFium and the checks hold; the rest of the view (page index,
  // cross-reference data, page count, qpdf's model pages are copied from)
  // stays for the steps that follow on the same version.
  void drop_shown_parse() const;
  // Closes the kept copy alone: the whole view stays, the page checks'
  // verdicts included, for a step that loads the same version again page
  // by page (takes the engine lock).
  void close_kept_copy() const;
  // For a process about to end: lets go of the kept copy without freeing
  // what PDFium built for it (freeing a parsed document of 20,000 pages
  // object by object takes a tenth of a second that nobody waits for once
  // the window is gone; the system takes the memory back). The checks of
  // its pages stop as when it is closed. Takes the engine lock.
  void abandon_parsed() const;
  // The version of bytes that are about to become a stored document: a copy
  // parsed under it is only kept to be handed over by adopt_parsed().
  static constexpr std::uint64_t kIncomingVersion = ~std::uint64_t{0};
  // `bytes` are now stored as `version`: a copy parsed from exactly these
  // bytes under kIncomingVersion is kept as that version; any other copy is
  // closed. Call it before the bytes the old copy was parsed from go.
  void adopt_parsed(ByteView bytes, std::uint64_t version) const;
  // Closes a copy still kept under kIncomingVersion.
  void drop_incoming_parsed() const;
  // Makes the view of `bytes` now, under kIncomingVersion (in place of the
  // view kept so far): bytes an edit made, which the steps after it read
  // through that view (its cross-reference data and qpdf model read once)
  // until adopt_parsed keeps it or drop_incoming_parsed lets it go. The
  // bytes stay alive and unchanged meanwhile.
  void keep_incoming_view(ByteView bytes) const;
  // Shares what the steps read of `bytes` (their cross-reference data and
  // qpdf's model, read by the first) while the returned handle lives: for
  // bytes made on a thread beside another step's reading of the current
  // view, which keep_incoming_view would replace. The view made of them
  // later, while the handle lives, takes over what was read. Whether their
  // page tree lists a page twice, which an edit of their pages asks first,
  // is judged here too. The bytes stay alive and unchanged meanwhile.
  std::shared_ptr<const void> share_readings(ByteView bytes) const;
  // Whether a parsed copy is kept (for tests).
  bool holds_parsed() const;
  // Whether qpdf's reading of `doc` and PDFium's lead some reference the
  // document reaches to different definitions (folvane/objects/readings.h),
  // judged on a thread of its own so that the write it guards runs
  // meanwhile: get() waits for the verdict. On a version a ParsedReuse
  // scope names it is judged once and kept in the version's view, for the
  // next write of that version. `doc` stays alive and unchanged until the
  // verdict is in.
  std::shared_future<bool> judge_readings(ByteView doc) const;
  struct ParsedCopy;  // internal: engine/parsed_copy.h
  struct View;        // internal: engine/parsed_copy.h

  ~PdfEngine();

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
#include "folvane/engine/engine_text.inc"

  // ---- page operations, splitting, bookmarks (engine_pages.cpp) ----
#include "folvane/engine/engine_pages.inc"

  // ---- merging (engine_merge.cpp) ----
#include "folvane/engine/engine_merge.inc"

  // ---- attachments, metadata, decryption (engine_attachments.cpp) ----
#include "folvane/engine/engine_attachments.inc"

  // ---- visible signature stamp (engine_signature.cpp) ----
#include "folvane/engine/engine_signature.inc"

  // ---- page objects (engine_objects.cpp and neighbours) ----
#include "folvane/engine/engine_objects.inc"

  // ---- drawing and stamps (engine_drawing.cpp) ----
#include "folvane/engine/engine_drawing.inc"

  // ---- annotation report and XFDF (engine_annotations.cpp) ----
#include "folvane/engine/engine_annotations.inc"

  // ---- form fields (engine_forms.cpp) ----
#include "folvane/engine/engine_forms.inc"

  // ---- redaction and compression (engine_redact.cpp, engine_compress.cpp)
  // ----
#include "folvane/engine/engine_redact.inc"

 private:
  friend class LoadedDocument;
  friend class RawDocument;
  friend class SteppedDocument;
  friend class EditedBytes;
  friend class ViewLoad;
  explicit PdfEngine(pdfium::Binding* binding);
  // The kept copy for `bytes` when a ParsedReuse of this thread names exactly
  // these bytes, parsing them first when needed; null otherwise, and also
  // when the bytes do not load (the caller then loads them itself and reports
  // the failure its own way). Call with the engine lock held.
  const ParsedCopy* parsed_for(ByteView bytes) const;
  // The innermost ParsedReuse scope of this thread naming exactly `bytes`.
  const ParsedReuse::Key* scope_for(ByteView bytes) const;
  // The view of the version a ParsedReuse of this thread names for exactly
  // `bytes`, made when there is none yet; null outside such a scope. Call
  // with the engine lock held (view_of takes it).
  std::shared_ptr<View> view_for(ByteView bytes) const;
  std::shared_ptr<View> view_of(ByteView bytes) const;
  // Closes the kept copy, if any. Engine lock held.
  void close_parsed() const;

  pdfium::Binding* binding_;  // loaded until the process ends
  // The kept copy; read and changed only under the engine lock.
  mutable std::unique_ptr<ParsedCopy> parsed_;
  // The view of the kept copy's version (parsed_copy.h). It outlives the
  // copy: a later parse of the same version reads it. Read and replaced
  // under the engine lock.
  mutable std::shared_ptr<View> view_;
};

}  // namespace folvane
