// The two ways an engine operation loads, saves and closes a document.
//
// LoadedDocument (the document-object style): takes the engine lock, loads
// with the given password, maps load failures to PasswordRequired /
// WrongPassword / InvalidPdf, keeps a form-fill environment when the document
// has a form, and saves the edit appended to its source (Edit on failure).
//
// RawDocument (the raw-handle style): takes the engine lock, loads without a
// password (InvalidPdf "Dokument konnte nicht geladen werden" on failure) and
// saves with save_document_bytes (MergeSplit on failure).
//
// Both release, in reverse order of creation, everything they hold and then
// the lock, on every path. Inside a ParsedReuse scope for the same bytes (see
// engine.h) both work on the engine's kept copy instead of loading, and leave
// it open when they end.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "engine/pdfium/handles.h"
#include "folvane/engine/engine.h"

namespace folvane {

// The write callback of every save: appends each block to the vector that
// follows the FPDF_FILEWRITE record.
struct VecWriter {
  FPDF_FILEWRITE record;
  Bytes* out;
};
int write_block_to_vec(FPDF_FILEWRITE* self, const void* data,
                       unsigned long size);

// The block-read callback of an FPDF_FILEACCESS over a memory buffer whose
// m_Param points to a MemoryReader.
struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
};
int read_block_from_memory(void* param, unsigned long position,
                           unsigned char* buf, unsigned long size);

// Saves with FPDF_SaveAsCopy into `out`; returns PDFium's result. A whole
// save (not FPDF_INCREMENTAL) of a document holding an XMP packet past the
// metadata bound throws that bound's FolvaneError instead
// (document_guard::check_whole_save).
bool save_to_vec(const pdfium::Api& api, FPDF_DOCUMENT doc, unsigned long flags,
                 Bytes& out);

// The complete rewrite of a document loaded from `source` (FPDF_SaveAsCopy,
// flags 0) into `out`, laid out like the source (save_layout::like_source):
// a document that kept its objects in object streams keeps them. Returns
// PDFium's result.
bool save_whole(const pdfium::Api& api, FPDF_DOCUMENT doc, ByteView source,
                Bytes& out);

// The save of an edit between two saves of the file: FPDF_SaveAsCopy with
// FPDF_INCREMENTAL, so that the result is `source` with only what the edit
// changed appended (what the edit replaced stays in the bytes until the
// document is written for the user, save_layout::compact). Falls back to
// save_whole when PDFium cannot append to `source`. Returns PDFium's result.
bool save_edit(const pdfium::Api& api, FPDF_DOCUMENT doc, ByteView source,
               Bytes& out);

// Starts the form-fill environment of `doc` when it has a form (PDFium keeps
// `info`, which must outlive the environment); null otherwise.
FPDF_FORMHANDLE open_form_environment(const pdfium::Api& api, FPDF_DOCUMENT doc,
                                      FPDF_FORMFILLINFO& info);

// The bytes an edit of `pages` works on: `doc` itself, or, where the page
// tree reaches one of those pages through a page object or /Pages node it
// lists more than once, `doc` with that occurrence given objects of its own
// (page_occurrences), so that the edit changes only the page at the number
// it is made on. Bytes the object model cannot read, or whose tree it
// cannot number for certain, are worked on as they are.
// Where the engine keeps the page-tree index of exactly these bytes (the
// open document, see parsed_copy.h), that index tells whether anything is
// listed twice, and a document without such pages is not read again.
class EditedBytes {
 public:
  EditedBytes(const PdfEngine& engine, ByteView doc,
              std::span<const std::uint64_t> pages);
  EditedBytes(const PdfEngine& engine, ByteView doc, std::size_t page);
  ByteView view() const { return own_ ? ByteView(*own_) : doc_; }

 private:
  ByteView doc_;
  std::optional<Bytes> own_;
};

class LoadedDocument {
 public:
  LoadedDocument(const PdfEngine& engine, ByteView bytes,
                 const std::optional<std::string>& password = std::nullopt);
  // Always loads a copy of its own, also inside a ParsedReuse scope: for
  // operations that change the loaded document only to read a result.
  struct OwnCopy {};
  static constexpr OwnCopy kOwnCopy{};
  LoadedDocument(const PdfEngine& engine, ByteView bytes, OwnCopy);
  ~LoadedDocument();
  LoadedDocument(const LoadedDocument&) = delete;
  LoadedDocument& operator=(const LoadedDocument&) = delete;

  const pdfium::Api& api() const { return *api_; }
  FPDF_DOCUMENT handle() const { return doc_; }
  FPDF_FORMHANDLE form() const { return form_; }
  // The bytes the document was loaded from.
  ByteView source() const { return source_; }
  std::size_t page_count() const;
  // Page-index rule: PageOutOfRange(index + 1, count) when out of range.
  void check_page_index(std::size_t index) const;
  // Checks the index, then loads; the page may be empty when PDFium fails.
  pdfium::Page open_page(std::size_t index) const;
  // The edited document (save_edit; a complete rewrite when it was loaded
  // with a password); Edit "Dokument speichern fehlgeschlagen: {}" on
  // failure.
  Bytes save() const;

 private:
  void load(const PdfEngine& engine, ByteView bytes,
            const std::optional<std::string>& password);
  std::unique_lock<std::mutex> lock_;
  const pdfium::Api* api_;
  FPDF_DOCUMENT doc_ = nullptr;
  FPDF_FORMHANDLE form_ = nullptr;
  FPDF_FORMFILLINFO form_info_{};
  bool borrowed_ = false;  // the engine's kept copy: not closed here
  bool password_given_ = false;
  ByteView source_;
};

// A document loaded once and worked on in several short stretches, each
// under the engine lock (lock()), so that other engine work can run between
// them without the document being parsed again for every stretch. Loads
// (without a password, failures as LoadedDocument reports them) and closes
// under the lock; never the engine's kept copy.
class SteppedDocument {
 public:
  SteppedDocument(const PdfEngine& engine, ByteView bytes);
  ~SteppedDocument();
  SteppedDocument(const SteppedDocument&) = delete;
  SteppedDocument& operator=(const SteppedDocument&) = delete;

  // The engine lock for one stretch; everything below is called with it.
  std::unique_lock<std::mutex> lock() const { return engine_.lock(); }
  const pdfium::Api& api() const { return engine_.api(); }
  FPDF_DOCUMENT handle() const { return doc_; }
  FPDF_FORMHANDLE form() const { return form_; }
  std::size_t page_count() const;
  // Loads the page (its index below page_count()); the page may be empty
  // when PDFium fails.
  pdfium::Page open_page(std::size_t index) const;

 private:
  const PdfEngine& engine_;
  FPDF_DOCUMENT doc_ = nullptr;
  FPDF_FORMHANDLE form_ = nullptr;
  FPDF_FORMFILLINFO form_info_{};
};

class RawDocument {
 public:
  // `load_error` is the InvalidPdf text on a refused load; some operations
  // name their own error instead (pass a factory through `on_fail`).
  RawDocument(const PdfEngine& engine, ByteView bytes);
  RawDocument(const PdfEngine& engine, ByteView bytes,
              const FolvaneError& on_fail);
  // Always a copy of its own, also inside a ParsedReuse scope: for a long
  // pass that lets go of what PDFium read by closing it (the kept copy
  // would keep it).
  RawDocument(const PdfEngine& engine, ByteView bytes, LoadedDocument::OwnCopy);
  ~RawDocument();
  RawDocument(const RawDocument&) = delete;
  RawDocument& operator=(const RawDocument&) = delete;

  const pdfium::Api& api() const { return *api_; }
  FPDF_DOCUMENT handle() const { return doc_; }
  // The bytes the document was loaded from.
  ByteView source() const { return source_; }
  std::size_t page_count() const;
  // Page-index rule with the index compared as a signed 32-bit value.
  void check_page_index(std::size_t index) const;
  pdfium::Page open_page(std::size_t index) const;
  // save_edit, then the document is closed, then the result is examined:
  // MergeSplit "Dokument speichern fehlgeschlagen".
  Bytes save_document_bytes();
  // Closes the document early (reading operations).
  void close();

 private:
  void load(const PdfEngine& engine, ByteView bytes,
            const FolvaneError& on_fail, bool own = false);
  std::unique_lock<std::mutex> lock_;
  const pdfium::Api* api_;
  FPDF_DOCUMENT doc_ = nullptr;
  bool borrowed_ = false;  // the engine's kept copy: not closed here
  ByteView source_;
};

}  // namespace folvane
