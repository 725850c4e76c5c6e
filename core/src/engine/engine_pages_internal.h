// Helpers shared by the page, merge and attachment operations: documents
// loaded while the caller already holds the engine lock (several documents
// under one lock) and single-page import (UTF conversions come from utf.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/pdfium/binding.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"
#include "objects/inherited_attributes.h"

namespace folvane::pages_detail {

// Owns one PDFium document. Does not take the engine lock: the caller holds
// it for as long as the object lives.
class HeldDocument {
 public:
  HeldDocument() = default;
  HeldDocument(const pdfium::Api& api, FPDF_DOCUMENT doc)
      : api_(&api), doc_(doc) {}
  HeldDocument(HeldDocument&& o) noexcept { *this = std::move(o); }
  HeldDocument& operator=(HeldDocument&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      doc_ = std::exchange(o.doc_, nullptr);
    }
    return *this;
  }
  HeldDocument(const HeldDocument&) = delete;
  HeldDocument& operator=(const HeldDocument&) = delete;
  ~HeldDocument() { reset(); }

  FPDF_DOCUMENT get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }
  std::size_t page_count() const {
    const int n = api_->FPDF_GetPageCount(doc_);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  void reset() {
    if (doc_) api_->FPDF_CloseDocument(doc_);
    doc_ = nullptr;
  }

 private:
  const pdfium::Api* api_ = nullptr;
  FPDF_DOCUMENT doc_ = nullptr;
};

// Loads without a password and maps a refusal the way the document-object
// style does: PasswordRequired, or InvalidPdf naming PDFium's error kind.
HeldDocument load_held(const pdfium::Api& api, ByteView bytes);

// A document that stays loaded while the engine lock is released in
// between: it is loaded and closed under the lock, and the owner takes the
// lock around every use of get(). `bytes` must outlive the object.
class SharedSource {
 public:
  SharedSource(const PdfEngine& engine, ByteView bytes) : engine_(engine) {
    auto guard = engine_.lock();
    doc_ = load_held(engine_.api(), bytes);
  }
  ~SharedSource() {
    auto guard = engine_.lock();
    doc_.reset();
  }
  SharedSource(const SharedSource&) = delete;
  SharedSource& operator=(const SharedSource&) = delete;

  FPDF_DOCUMENT get() const { return doc_.get(); }

 private:
  const PdfEngine& engine_;
  HeldDocument doc_;
};

// A new empty document; null when PDFium cannot create one.
HeldDocument create_held(const pdfium::Api& api);

// Imports page `index` of `src` into `dest` at position `at`.
bool import_page(const pdfium::Api& api, FPDF_DOCUMENT dest, FPDF_DOCUMENT src,
                 std::size_t index, std::size_t at);

using utf::utf16le_to_utf8;
using utf::utf8_to_code_points;
using utf::utf8_to_utf16;

}  // namespace folvane::pages_detail

namespace folvane::pages_detail {

// The texts of an operation that builds a new document from chosen pages.
struct CopyTexts {
  FolvaneError (*error)(std::string);  // the variant of every failure
  const char* create;                  // new document failed; ": {}" follows
  const char* import_prefix;           // "Seite "
  const char* import_suffix;           // " ... fehlgeschlagen: "
  const char* save;                    // save failed; the binding error follows
};

// Imports `indices` of `src` (in this order, repeats allowed) at the end of
// `dest`. All pages go in one import so that resources shared between pages
// are copied once; when PDFium refuses, `dest` is rebuilt page by page to
// name the page that fails.
void append_pages(const pdfium::Api& api, HeldDocument& dest, FPDF_DOCUMENT src,
                  const std::vector<std::size_t>& indices, const CopyTexts& t);

// Refuses, with the error append_pages gives, the first index that is not a
// page of `src`.
void check_pages_exist(const pdfium::Api& api, FPDF_DOCUMENT src,
                       const std::vector<std::size_t>& indices,
                       const CopyTexts& t);

// A new document holding `indices` of `src`.
HeldDocument copy_pages(const pdfium::Api& api, FPDF_DOCUMENT src,
                        const std::vector<std::size_t>& indices,
                        const CopyTexts& t);

// Complete save; failure gives t.error(t.save + the binding error).
Bytes save_held(const pdfium::Api& api, const HeldDocument& doc,
                const CopyTexts& t);

// `doc` with `pages` holding what they inherit from the page tree, before
// PDFium copies or flattens them (inherited_attributes::held_on_pages);
// nullopt when they hold it already, or when the object model cannot read
// the bytes: PDFium then takes them as they are and reports its own
// errors.
std::optional<Bytes> pages_holding_attributes(
    ByteView doc, std::span<const std::uint64_t> pages,
    inherited_attributes::Unset unset);

}  // namespace folvane::pages_detail
