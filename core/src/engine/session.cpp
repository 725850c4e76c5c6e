#include "engine/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>

#include "base/qpdf_memory.h"
#include "engine/document_guard.h"
#include "engine/page_guard.h"
#include "engine/parsed_copy.h"
#include "objects/page_occurrences.h"
#include "objects/save_layout.h"

namespace folvane {

EditedBytes::EditedBytes(const PdfEngine& engine, ByteView doc,
                         std::span<const std::uint64_t> pages)
    : doc_(doc) {
  {
    auto guard = engine.lock();
    const auto& kept = engine.kept_pages_;
    if (kept && kept->version != PdfEngine::kIncomingVersion &&
        kept->data == doc.data() && kept->size == doc.size() &&
        page_guard::listed_more_than_once(*kept->index, pages) ==
            std::optional<bool>(false))
      return;
  }
  try {
    own_ = page_occurrences::with_own_objects(doc, pages);
  } catch (const std::exception&) {
    own_.reset();
  }
}

EditedBytes::EditedBytes(const PdfEngine& engine, ByteView doc,
                         std::size_t page)
    : EditedBytes(engine, doc, std::vector<std::uint64_t>{page}) {}

int write_block_to_vec(FPDF_FILEWRITE* self, const void* data,
                       unsigned long size) {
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
  if (position > reader->size || size > reader->size - position) return 0;
  std::memcpy(buf, reader->data + position, size);
  return 1;
}

bool save_to_vec(const pdfium::Api& api, FPDF_DOCUMENT doc, unsigned long flags,
                 Bytes& out) {
  // A whole save decodes every XMP packet (document_guard.h).
  if (flags != pdfium::kSaveIncremental) document_guard::check_whole_save(doc);
  VecWriter writer{{1, &write_block_to_vec}, &out};
  return api.FPDF_SaveAsCopy(doc, &writer.record, flags) != 0;
}

bool save_whole(const pdfium::Api& api, FPDF_DOCUMENT doc, ByteView source,
                Bytes& out) {
  if (!save_to_vec(api, doc, 0, out)) return false;
  out = save_layout::like_source(std::move(out), source);
  return true;
}

namespace {

// Whether PDFium reads `bytes` as a document of `pages` pages.
bool reads_back(const pdfium::Api& api, ByteView bytes, int pages) {
  FPDF_DOCUMENT again =
      api.FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  if (!again) return false;
  const bool same = api.FPDF_GetPageCount(again) == pages;
  api.FPDF_CloseDocument(again);
  return same;
}

// Whether qpdf, an independent reader, reads the sections of `bytes` and
// finds a page tree of `pages` pages there.
bool qpdf_reads(ByteView bytes, int pages) {
  try {
    QPDF q;
    q.setAttemptRecovery(false);
    read_bytes(q, bytes, nullptr, "edit");
    QPDFObjectHandle count = q.getRoot().getKey("/Pages").getKey("/Count");
    return count.isInteger() && count.getIntValue() == pages;
  } catch (const std::exception&) {
    return false;
  }
}

std::string_view text_of(const Bytes& b, std::size_t from) {
  return {reinterpret_cast<const char*>(b.data()) + from, b.size() - from};
}

// PDFium appends to a file whose last section is a cross-reference stream a
// stream of that kind whose dictionary lacks /Type /XRef and whose object
// lacks "endobj", so other readers do not find the section. The section is
// the last object PDFium wrote, after every offset it lists: the two are
// added in place, and "startxref" is written again behind them. Returns
// false when the end of `out` (past `appended_from`) is not what PDFium
// writes.
bool complete_appended_section(Bytes& out, std::size_t appended_from) {
  const std::string_view tail = text_of(out, appended_from);
  const std::size_t mark = tail.rfind("startxref");
  if (mark == std::string_view::npos) return false;
  std::size_t at = mark + 9;
  while (at < tail.size() && std::isspace(static_cast<unsigned char>(tail[at])))
    ++at;
  std::size_t xref = 0;
  const auto [end, ec] =
      std::from_chars(tail.data() + at, tail.data() + tail.size(), xref);
  if (ec != std::errc() || end == tail.data() + at) return false;
  if (xref < appended_from || xref >= appended_from + mark) return false;
  const std::string_view section =
      text_of(out, xref).substr(0, appended_from + mark - xref);
  if (section.starts_with("xref")) return true;  // a classic table
  const std::size_t dict = section.find("<<");
  const std::size_t stream = section.find("stream");
  const std::size_t ends = section.rfind("endstream");
  if (dict == std::string_view::npos || stream == std::string_view::npos ||
      ends == std::string_view::npos || dict > stream || stream > ends ||
      section.substr(0, dict).find("obj") == std::string_view::npos)
    return false;
  const std::string_view head = section.substr(0, stream);
  const bool typed = head.find("/XRef") != std::string_view::npos;
  Bytes fixed(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(xref));
  const auto add = [&fixed](std::string_view s) {
    fixed.insert(fixed.end(), s.begin(), s.end());
  };
  add(section.substr(0, dict + 2));
  if (!typed) add("/Type/XRef");
  add(section.substr(dict + 2, ends + 9 - dict - 2));
  add("\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  out = std::move(fixed);
  return true;
}

}  // namespace

bool save_edit(const pdfium::Api& api, FPDF_DOCUMENT doc, ByteView source,
               Bytes& out) {
  // Only what the edit changed is appended to the bytes the document was
  // loaded from. A section that does not read back (a source whose own
  // cross-reference data PDFium had to rebuild) is not kept: the document
  // is then written whole.
  out.reserve(source.size() + source.size() / 16 + 4096);
  const int pages = api.FPDF_GetPageCount(doc);
  if (save_to_vec(api, doc, pdfium::kSaveIncremental, out) &&
      out.size() > source.size() &&
      std::equal(source.begin(), source.end(), out.begin()) &&
      complete_appended_section(out, source.size()) &&
      reads_back(api, out, pages) && qpdf_reads(out, pages))
    return true;
  out.clear();
  return save_whole(api, doc, source, out);
}

namespace {

FolvaneError map_load_error(unsigned long code, bool password_given) {
  if (code == pdfium::kErrPassword)
    return password_given ? FolvaneError::wrong_password()
                          : FolvaneError::password_required();
  return FolvaneError::invalid_pdf(pdfium::error_description(code));
}

}  // namespace

FPDF_FORMHANDLE open_form_environment(const pdfium::Api& api, FPDF_DOCUMENT doc,
                                      FPDF_FORMFILLINFO& info) {
  info.version = 1;
  FPDF_FORMHANDLE form = api.FPDFDOC_InitFormFillEnvironment(doc, &info);
  if (form) {
    const int type = api.FPDF_GetFormType(doc);
    if (type < 1 || type > 3) {
      api.FPDFDOC_ExitFormFillEnvironment(form);
      form = nullptr;
    }
  }
  return form;
}

// ---- document-object style ----

LoadedDocument::LoadedDocument(const PdfEngine& engine, ByteView bytes,
                               const std::optional<std::string>& password)
    : lock_(engine.lock()), api_(&engine.api()), source_(bytes) {
  // A password load is never the open document's own parse.
  if (!password) {
    if (const auto* kept = engine.parsed_for(bytes)) {
      doc_ = kept->doc;
      form_ = kept->form;
      borrowed_ = true;
      return;
    }
  }
  load(bytes, password);
}

LoadedDocument::LoadedDocument(const PdfEngine& engine, ByteView bytes, OwnCopy)
    : lock_(engine.lock()), api_(&engine.api()), source_(bytes) {
  load(bytes, std::nullopt);
}

void LoadedDocument::load(ByteView bytes,
                          const std::optional<std::string>& password) {
  if (password && password->find('\0') != std::string::npos)
    // A NUL cannot be passed in a C text; such a password can never match.
    throw FolvaneError::wrong_password();
  password_given_ = password.has_value();
  const char* pw = password ? password->c_str() : "";
  doc_ = api_->FPDF_LoadMemDocument64(bytes.data(), bytes.size(), pw);
  if (!doc_)
    throw map_load_error(api_->FPDF_GetLastError(), password.has_value());
  form_ = open_form_environment(*api_, doc_, form_info_);
}

LoadedDocument::~LoadedDocument() {
  if (borrowed_) return;
  if (form_) api_->FPDFDOC_ExitFormFillEnvironment(form_);
  if (doc_) api_->FPDF_CloseDocument(doc_);
}

std::size_t LoadedDocument::page_count() const {
  // Counted fully: a document above 65,535 pages must not wrap around.
  const int n = api_->FPDF_GetPageCount(doc_);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void LoadedDocument::check_page_index(std::size_t index) const {
  const std::size_t count = page_count();
  if (index >= count) throw FolvaneError::page_index_out_of_range(index, count);
}

pdfium::Page LoadedDocument::open_page(std::size_t index) const {
  check_page_index(index);
  return pdfium::Page(*api_, api_->FPDF_LoadPage(doc_, static_cast<int>(index)),
                      form_);
}

Bytes LoadedDocument::save() const {
  Bytes out;
  // A document opened with its password is written whole: the appended
  // section would have to be encrypted like the rest of the file.
  const bool ok = password_given_ ? save_whole(*api_, doc_, source_, out)
                                  : save_edit(*api_, doc_, source_, out);
  if (!ok)
    throw save_failed_error("FPDF_SaveAsCopy meldet einen Fehler (" +
                            pdfium::last_error(*api_) + ")");
  return out;
}

// ---- raw-handle style ----

RawDocument::RawDocument(const PdfEngine& engine, ByteView bytes)
    : lock_(engine.lock()), api_(&engine.api()), source_(bytes) {
  load(engine, bytes,
       FolvaneError::invalid_pdf("Dokument konnte nicht geladen werden"));
}

RawDocument::RawDocument(const PdfEngine& engine, ByteView bytes,
                         const FolvaneError& on_fail)
    : lock_(engine.lock()), api_(&engine.api()), source_(bytes) {
  load(engine, bytes, on_fail);
}

void RawDocument::load(const PdfEngine& engine, ByteView bytes,
                       const FolvaneError& on_fail) {
  if (const auto* kept = engine.parsed_for(bytes)) {
    doc_ = kept->doc;
    borrowed_ = true;
    return;
  }
  doc_ = api_->FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  if (!doc_) throw on_fail;
}

RawDocument::~RawDocument() { close(); }

void RawDocument::close() {
  if (doc_ && !borrowed_) api_->FPDF_CloseDocument(doc_);
  doc_ = nullptr;
}

std::size_t RawDocument::page_count() const {
  const int n = api_->FPDF_GetPageCount(doc_);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void RawDocument::check_page_index(std::size_t index) const {
  const int count = api_->FPDF_GetPageCount(doc_);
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
  const bool ok = save_edit(*api_, doc_, source_, out);
  close();
  if (!ok) throw FolvaneError::merge_split("Dokument speichern fehlgeschlagen");
  return out;
}

}  // namespace folvane
