/*
 * Bridges PDFium's C callbacks and document handles to engine code. write_block_to_vec and
 * read_block_from_memory are the callback ends for saving to and reading from memory, and
 * save_to_vec drives a save into a Bytes vector. LoadedDocument and RawDocument each hold the
 * engine lock for their whole lifetime and close their PDFium handles in their destructors.
 * LoadedDocument also accepts a password and sets up a form-fill environment; RawDocument loads
 * without a password and throws a caller-chosen error.
 */
#include "renderer/session.h"

#include <climits>
#include <cstring>

namespace folvane {

int write_block_to_vec(FPDF_FILEWRITE* self, const void* data,
                       unsigned long size) {
  // save_to_vec builds the VecWriter with the PDFium record as its first member, so the record
  // pointer leads back to the writer.
  auto* writer = reinterpret_cast<VecWriter*>(self);
  const auto* p = static_cast<const std::uint8_t*>(data);
  // No exception may unwind through PDFium: running out of memory while
  // saving is reported as a failed write, and so as a failed save.
  try {
    writer->out->insert(writer->out->end(), p, p + size);
  } catch (...) {
    return 0;
  }
  return 1;
}

int read_block_from_memory(void* param, unsigned long position,
                           unsigned char* buf, unsigned long size) {
  const auto* reader = static_cast<const MemoryReader*>(param);
  // The bounds test is written as a subtraction so position + size cannot overflow. Example: size
  // 100, position 90 and a request of 20 fails because 20 > 10.
  if (position > reader->size || size > reader->size - position) return 0;
  std::memcpy(buf, reader->data + position, size);
  return 1;
}

bool save_to_vec(const pdfium::Api& api, FPDF_DOCUMENT doc, unsigned long flags,
                 Bytes& out) {
  // Record version 1 with the write callback. The writer lives on the stack only for the duration
  // of this call.
  VecWriter writer{{1, &write_block_to_vec}, &out};
  return api.FPDF_SaveAsCopy(doc, &writer.record, flags) != 0;
}

namespace {

FolvaneError map_load_error(unsigned long code, bool password_given) {
  // A password error means "wrong" when one was supplied and "required" when none was.
  if (code == pdfium::kErrPassword)
    return password_given ? FolvaneError::wrong_password()
                          : FolvaneError::password_required();
  return FolvaneError::invalid_pdf(pdfium::error_description(code));
}

}  // namespace

// ---- document-object style ----

LoadedDocument::LoadedDocument(const PdfEngine& engine, ByteView bytes,
                               const std::optional<std::string>& password)
    : lock_(engine.lock()), api_(&engine.api()) {
  if (password && password->find('\0') != std::string::npos)
    // A NUL cannot be passed in a C text; such a password can never match.
    throw FolvaneError::wrong_password();
  const char* pw = password ? password->c_str() : "";
  doc_ = api_->FPDF_LoadMemDocument64(bytes.data(), bytes.size(), pw);
  if (!doc_)
    throw map_load_error(api_->FPDF_GetLastError(), password.has_value());
  // form_info_ is a member because it is given to FPDFDOC_InitFormFillEnvironment along with doc_.
  form_info_.version = 1;
  form_ = api_->FPDFDOC_InitFormFillEnvironment(doc_, &form_info_);
  if (form_) {
    const int type = api_->FPDF_GetFormType(doc_);
    // Only form types 1 to 3 keep the environment; for any other type it is torn down and pages
    // open with a null form handle.
    if (type < 1 || type > 3) {
      api_->FPDFDOC_ExitFormFillEnvironment(form_);
      form_ = nullptr;
    }
  }
}

LoadedDocument::~LoadedDocument() {
  // The form environment is exited before the document it was built on is closed.
  if (form_) api_->FPDFDOC_ExitFormFillEnvironment(form_);
  if (doc_) api_->FPDF_CloseDocument(doc_);
}

std::size_t LoadedDocument::page_count() const {
  // Counted fully: a document above 65,535 pages must not wrap around.
  const int n = api_->FPDF_GetPageCount(doc_);
  // A negative count from PDFium is reported as 0 pages.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void LoadedDocument::check_page_index(std::size_t index) const {
  const std::size_t count = page_count();
  if (index >= count) throw FolvaneError::page_index_out_of_range(index, count);
}

pdfium::Page LoadedDocument::open_page(std::size_t index) const {
  // Throws before the cast, so only indices below the page count reach FPDF_LoadPage.
  check_page_index(index);
  return pdfium::Page(*api_, api_->FPDF_LoadPage(doc_, static_cast<int>(index)),
                      form_);
}

Bytes LoadedDocument::save() const {
  Bytes out;
  if (!save_to_vec(*api_, doc_, 0, out))
    throw save_failed_error(
        "FPDF_SaveAsCopy meldet einen Fehler (" +
        pdfium::error_description(api_->FPDF_GetLastError()) + ")");
  return out;
}

// ---- raw-handle style ----

RawDocument::RawDocument(const PdfEngine& engine, ByteView bytes)
    : lock_(engine.lock()), api_(&engine.api()) {
  // Uses a fixed invalid_pdf error when the caller supplies none.
  load(bytes,
       FolvaneError::invalid_pdf("Dokument konnte nicht geladen werden"));
}

RawDocument::RawDocument(const PdfEngine& engine, ByteView bytes,
                         const FolvaneError& on_fail)
    : lock_(engine.lock()), api_(&engine.api()) {
  load(bytes, on_fail);
}

void RawDocument::load(ByteView bytes, const FolvaneError& on_fail) {
  doc_ = api_->FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  // A copy of the caller's error is thrown; PDFium's own error code is not consulted.
  if (!doc_) throw on_fail;
}

RawDocument::~RawDocument() { close(); }

void RawDocument::close() {
  if (doc_) api_->FPDF_CloseDocument(doc_);
  // doc_ is set to null so that the destructor, or a second close, does nothing after
  // save_document_bytes has already closed the document.
  doc_ = nullptr;
}

std::size_t RawDocument::page_count() const {
  const int n = api_->FPDF_GetPageCount(doc_);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void RawDocument::check_page_index(std::size_t index) const {
  const int count = api_->FPDF_GetPageCount(doc_);
  // Indices above INT_MAX are rejected before the int cast, and a negative count is reported as 0.
  if (index > static_cast<std::size_t>(INT_MAX) ||
      static_cast<int>(index) >= count)
    throw FolvaneError::page_index_out_of_range(
        index, count < 0 ? 0 : static_cast<std::size_t>(count));
}

pdfium::Page RawDocument::open_page(std::size_t index) const {
  check_page_index(index);
  return pdfium::Page(*api_,
                      api_->FPDF_LoadPage(doc_, static_cast<int>(index)));
}

Bytes RawDocument::save_document_bytes() {
  Bytes out;
  const bool ok = save_to_vec(*api_, doc_, 0, out);
  // The document is closed whether or not the save worked, so afterwards this object holds no
  // document.
  close();
  if (!ok) throw FolvaneError::merge_split("Dokument speichern fehlgeschlagen");
  return out;
}

}  // namespace folvane
