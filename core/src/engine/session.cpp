#include "engine/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>
#include <vector>

#include "base/qpdf_memory.h"
#include "engine/document_guard.h"
#include "engine/page_guard.h"
#include "engine/parsed_copy.h"
#include "objects/page_occurrences.h"
#include "objects/save_layout.h"
#include "objects/xref_table.h"

namespace folvane {

EditedBytes::EditedBytes(const PdfEngine& engine, ByteView doc,
                         std::span<const std::uint64_t> pages)
    : doc_(doc) {
  {
    auto guard = engine.lock();
    const auto& kept = engine.view_;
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

// The value after `key` (e.g. "/Size") in the dictionary text `dict`: the
// text from the key's end up to the next delimiter. npos-range when absent.
struct KeyValue {
  std::size_t from = std::string_view::npos, to = std::string_view::npos;
};
KeyValue value_of(std::string_view dict, std::string_view key) {
  KeyValue kv;
  std::size_t at = dict.find(key);
  // A key is followed by a delimiter or a space, never by a name character.
  while (at != std::string_view::npos) {
    const std::size_t end = at + key.size();
    if (end < dict.size() &&
        !std::isalnum(static_cast<unsigned char>(dict[end])))
      break;
    at = dict.find(key, end);
  }
  if (at == std::string_view::npos) return kv;
  std::size_t from = at + key.size();
  while (from < dict.size() &&
         std::isspace(static_cast<unsigned char>(dict[from])))
    ++from;
  std::size_t to = from;
  if (to < dict.size() && dict[to] == '[') {
    to = dict.find(']', to);
    if (to == std::string_view::npos) return kv;
    ++to;
  } else {
    while (to < dict.size() &&
           std::isdigit(static_cast<unsigned char>(dict[to])))
      ++to;
    if (to == from) return kv;
  }
  return {from, to};
}

// The whole numbers of a text such as "[2 1 3 1]" or "80".
std::vector<std::uint64_t> numbers_in(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    std::uint64_t n = 0;
    const auto [end, ec] =
        std::from_chars(text.data() + at, text.data() + text.size(), n);
    if (ec != std::errc()) return {};
    out.push_back(n);
    at = static_cast<std::size_t>(end - text.data());
  }
  return out;
}

// The bytes a field of a cross-reference stream needs for `value` (at least
// one).
int width_for(std::uint64_t value) {
  int w = 1;
  while (w < 8 && (value >> (8 * w)) != 0) ++w;
  return w;
}

// The cross-reference stream PDFium appends lists every object it wrote but
// its own: its object number is then in no section of the file, and /Size
// is not one more than the highest number readers find (qpdf warns). From
// `head` (the object's text up to "stream") and `data` (its unfiltered
// entries), the stream object is written again into `fixed` with its own
// entry at `own_offset`, /Type /XRef and a /Size past its number. Returns
// false when the stream is not what PDFium writes (a filter, missing keys,
// entries that do not fill the data).
bool write_listing_itself(std::string_view head, std::string_view data,
                          std::uint64_t own_offset, Bytes& fixed) {
  std::uint64_t own = 0;
  {
    const auto [end, ec] =
        std::from_chars(head.data(), head.data() + head.size(), own);
    if (ec != std::errc() || end == head.data()) return false;
  }
  const std::size_t open = head.find("<<");
  const std::size_t close = head.rfind(">>");
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open)
    return false;
  std::string dict(head.substr(open, close + 2 - open));
  if (value_of(dict, "/Filter").from != std::string_view::npos ||
      value_of(dict, "/DecodeParms").from != std::string_view::npos)
    return false;
  const KeyValue w_at = value_of(dict, "/W");
  const KeyValue index_at = value_of(dict, "/Index");
  const KeyValue size_at = value_of(dict, "/Size");
  if (w_at.from == std::string::npos || size_at.from == std::string::npos)
    return false;
  const auto w =
      numbers_in(std::string_view(dict).substr(w_at.from, w_at.to - w_at.from));
  const auto sizes = numbers_in(
      std::string_view(dict).substr(size_at.from, size_at.to - size_at.from));
  if (w.size() != 3 || sizes.size() != 1 || w[0] > 8 || w[1] > 8 || w[2] > 8)
    return false;
  std::vector<std::uint64_t> index =
      index_at.from == std::string::npos
          ? std::vector<std::uint64_t>{0, sizes[0]}
          : numbers_in(std::string_view(dict).substr(
                index_at.from, index_at.to - index_at.from));
  if (index.size() % 2 != 0) return false;

  struct Entry {
    std::uint64_t type, second, third;
  };
  std::map<std::uint64_t, Entry> entries;
  const std::size_t row = w[0] + w[1] + w[2];
  std::size_t at = 0;
  const auto field = [&](std::uint64_t width, std::uint64_t absent) {
    if (width == 0) return absent;
    std::uint64_t v = 0;
    for (std::uint64_t k = 0; k < width; ++k)
      v = (v << 8) | static_cast<unsigned char>(data[at++]);
    return v;
  };
  for (std::size_t k = 0; k < index.size(); k += 2)
    for (std::uint64_t n = 0; n < index[k + 1]; ++n) {
      if (row == 0 || data.size() - at < row) return false;
      const std::uint64_t type = field(w[0], 1);
      const std::uint64_t second = field(w[1], 0);
      const std::uint64_t third = field(w[2], 0);
      entries[index[k] + n] = {type, second, third};
    }
  if (at != data.size() || entries.contains(own)) return false;
  entries[own] = {1, own_offset, 0};

  std::uint64_t most_second = 0, most_third = 0;
  for (const auto& [n, e] : entries) {
    most_second = std::max(most_second, e.second);
    most_third = std::max(most_third, e.third);
  }
  const int w1 = width_for(most_second), w2 = width_for(most_third);
  std::string rows, runs = "[";
  for (auto it = entries.begin(); it != entries.end();) {
    const std::uint64_t first = it->first;
    std::uint64_t count = 0;
    for (; it != entries.end() && it->first == first + count; ++it, ++count) {
      const Entry& e = it->second;
      rows += static_cast<char>(e.type);
      for (int b = w1 - 1; b >= 0; --b)
        rows += static_cast<char>((e.second >> (8 * b)) & 0xff);
      for (int b = w2 - 1; b >= 0; --b)
        rows += static_cast<char>((e.third >> (8 * b)) & 0xff);
    }
    runs += std::to_string(first) + " " + std::to_string(count) + " ";
  }
  runs += "]";

  // The keys are replaced from the last in the text to the first, so that
  // the positions found before stay valid.
  struct Replacement {
    KeyValue where;
    std::string key, value;
  };
  std::vector<Replacement> edits = {
      {w_at, "/W", "[1 " + std::to_string(w1) + " " + std::to_string(w2) + "]"},
      {size_at, "/Size", std::to_string(std::max(sizes[0], own + 1))},
      {value_of(dict, "/Length"), "/Length", std::to_string(rows.size())},
  };
  if (index_at.from != std::string::npos)
    edits.push_back({index_at, "/Index", runs});
  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) {
    return a.where.from > b.where.from;
  });
  for (const auto& e : edits) {
    if (e.where.from == std::string::npos) return false;
    dict.replace(e.where.from, e.where.to - e.where.from, e.value);
  }
  std::string tail = ">>";
  if (index_at.from == std::string::npos) tail = "/Index" + runs + tail;
  if (value_of(dict, "/Type").from == std::string::npos &&
      dict.find("/XRef") == std::string::npos)
    tail = "/Type/XRef" + tail;
  dict.replace(dict.size() - 2, 2, tail);

  const std::string text = std::to_string(own) + " 0 obj\n" + dict +
                           "\nstream\n" + rows + "\nendstream\nendobj\n";
  fixed.insert(fixed.end(), text.begin(), text.end());
  return true;
}

// PDFium appends to a file whose last section is a cross-reference stream a
// stream of that kind whose dictionary may lack /Type /XRef, whose object
// lacks "endobj" and which does not list itself (write_listing_itself), so
// other readers do not find the section or find a wrong /Size. The section
// is the last object PDFium wrote, after every offset it lists: it is
// written again in place, and "startxref" behind it. Returns false when the
// end of `out` (past `appended_from`) is not what PDFium writes.
bool complete_appended_section(Bytes& out, std::size_t appended_from) {
  // Found as the one reader of cross-reference data finds the last section.
  const auto start = XrefTable::last_start(text_of(out, 0));
  if (!start || start->keyword < appended_from) return false;
  const std::size_t mark = start->keyword - appended_from;
  if (start->offset < appended_from || start->offset >= appended_from + mark)
    return false;
  const auto xref = static_cast<std::size_t>(start->offset);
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
  // The data follow "stream" and its end of line, up to the end of line
  // before "endstream".
  std::size_t data_from = stream + 6;
  if (section.substr(data_from, 2) == "\r\n")
    data_from += 2;
  else if (data_from < section.size() && section[data_from] == '\n')
    ++data_from;
  else
    return false;
  std::size_t data_to = ends;
  if (data_to > data_from && section[data_to - 1] == '\n') --data_to;
  if (data_to > data_from && section[data_to - 1] == '\r') --data_to;
  const KeyValue length = value_of(head, "/Length");
  if (length.from == std::string_view::npos) return false;
  const auto stated =
      numbers_in(head.substr(length.from, length.to - length.from));
  if (stated.size() != 1 || stated[0] > ends - data_from) return false;
  data_to = data_from + stated[0];
  Bytes fixed(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(xref));
  if (!write_listing_itself(
          head, section.substr(data_from, data_to - data_from), xref, fixed))
    return false;
  const std::string end_text =
      "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  fixed.insert(fixed.end(), end_text.begin(), end_text.end());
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
  load(engine, bytes, password);
}

LoadedDocument::LoadedDocument(const PdfEngine& engine, ByteView bytes, OwnCopy)
    : lock_(engine.lock()), api_(&engine.api()), source_(bytes) {
  load(engine, bytes, std::nullopt);
}

void LoadedDocument::load(const PdfEngine& engine, ByteView bytes,
                          const std::optional<std::string>& password) {
  if (password && password->find('\0') != std::string::npos)
    // A NUL cannot be passed in a C text; such a password can never match.
    throw FolvaneError::wrong_password();
  password_given_ = password.has_value();
  const char* pw = password ? password->c_str() : "";
  // A copy of its own of the open document's version still reads what its
  // view holds.
  const auto view = password ? nullptr : engine.view_for(bytes);
  const ViewLoad loading(view.get());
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

// ---- held between stretches ----

SteppedDocument::SteppedDocument(const PdfEngine& engine, ByteView bytes)
    : engine_(engine) {
  const auto guard = lock();
  const auto view = engine.view_for(bytes);
  const ViewLoad loading(view.get());
  doc_ = api().FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  if (!doc_) throw map_load_error(api().FPDF_GetLastError(), false);
  form_ = open_form_environment(api(), doc_, form_info_);
}

SteppedDocument::~SteppedDocument() {
  const auto guard = lock();
  if (form_) api().FPDFDOC_ExitFormFillEnvironment(form_);
  api().FPDF_CloseDocument(doc_);
}

std::size_t SteppedDocument::page_count() const {
  const int n = api().FPDF_GetPageCount(doc_);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

pdfium::Page SteppedDocument::open_page(std::size_t index) const {
  return pdfium::Page(api(), api().FPDF_LoadPage(doc_, static_cast<int>(index)),
                      form_);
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

RawDocument::RawDocument(const PdfEngine& engine, ByteView bytes,
                         LoadedDocument::OwnCopy)
    : lock_(engine.lock()), api_(&engine.api()), source_(bytes) {
  load(engine, bytes,
       FolvaneError::invalid_pdf("Dokument konnte nicht geladen werden"), true);
}

void RawDocument::load(const PdfEngine& engine, ByteView bytes,
                       const FolvaneError& on_fail, bool own) {
  if (const auto* kept = own ? nullptr : engine.parsed_for(bytes)) {
    doc_ = kept->doc;
    borrowed_ = true;
    return;
  }
  const auto view = engine.view_for(bytes);
  const ViewLoad loading(view.get());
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
