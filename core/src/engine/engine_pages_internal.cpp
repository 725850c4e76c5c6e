/*
 * Opens, creates, fills and saves PDFium documents, and turns each PDFium refusal into a
 * FolvaneError built from the operation's CopyTexts. copy_pages creates an empty HeldDocument and
 * hands it to append_pages. append_pages first checks every index against the source's page count,
 * then tries one batch import. When the batch is refused, it drops whatever that batch left behind
 * and imports page by page, so the error names the first failing index. save_held writes the
 * finished document.
 */
#include "engine/engine_pages_internal.h"

#include <climits>

namespace folvane::pages_detail {

HeldDocument load_held(const pdfium::Api& api, ByteView bytes) {
  FPDF_DOCUMENT doc =
      api.FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  if (!doc) {
    const unsigned long code = api.FPDF_GetLastError();
    if (code == pdfium::kErrPassword) throw FolvaneError::password_required();
    throw FolvaneError::invalid_pdf(pdfium::error_description(code));
  }
  return HeldDocument(api, doc);
}

HeldDocument create_held(const pdfium::Api& api) {
  return HeldDocument(api, api.FPDF_CreateNewDocument());
}

bool import_page(const pdfium::Api& api, FPDF_DOCUMENT dest, FPDF_DOCUMENT src,
                 std::size_t index, std::size_t at) {
  // Both values become int for PDFium; anything above INT_MAX is reported as a failed import
  // instead of wrapping to a negative index.
  if (index > static_cast<std::size_t>(INT_MAX) ||
      at > static_cast<std::size_t>(INT_MAX))
    return false;
  // PDFium takes an array of indices; one int serves as an array of one.
  const int one = static_cast<int>(index);
  return api.FPDF_ImportPagesByIndex(dest, src, &one, 1,
                                     static_cast<int>(at)) != 0;
}

}  // namespace folvane::pages_detail

#include "engine/session.h"

namespace folvane::pages_detail {

namespace {

std::string import_failure(const CopyTexts& t, std::size_t index,
                           const std::string& why) {
  return std::string(t.import_prefix) + std::to_string(index) +
         t.import_suffix + why;
}

}  // namespace

void check_pages_exist(const pdfium::Api& api, FPDF_DOCUMENT src,
                       const std::vector<std::size_t>& indices,
                       const CopyTexts& t) {
  if (indices.empty()) return;
  // A negative count makes every index out of range. With count 3 and indices {0, 5, 1}, the error
  // names 5.
  const int src_count = api.FPDF_GetPageCount(src);
  for (std::size_t i : indices)
    if (src_count < 0 || i >= static_cast<std::size_t>(src_count))
      throw t.error(
          import_failure(t, i, pdfium::error_description(pdfium::kErrPage)));
}

void append_pages(const pdfium::Api& api, HeldDocument& dest, FPDF_DOCUMENT src,
                  const std::vector<std::size_t>& indices, const CopyTexts& t) {
  if (indices.empty()) return;
  check_pages_exist(api, src, indices, t);
  std::vector<int> ints;
  ints.reserve(indices.size());
  // After the check every index is below an int page count, so the narrowing cast keeps its value.
  for (std::size_t i : indices) ints.push_back(static_cast<int>(i));
  // New pages go after the existing ones; `start` also marks where a refused batch's partial pages
  // begin.
  const std::size_t start = dest.page_count();
  if (api.FPDF_ImportPagesByIndex(dest.get(), src, ints.data(),
                                  static_cast<unsigned long>(ints.size()),
                                  static_cast<int>(start)))
    return;
  // Find the page PDFium refuses; a partial batch may have been inserted,
  // so drop whatever now stands behind `start` first.
  while (dest.page_count() > start)
    api.FPDFPage_Delete(dest.get(), static_cast<int>(dest.page_count() - 1));
  // Each single import goes to the current end, so the requested order holds; the first refusal
  // throws with its index and PDFium's last error.
  for (std::size_t i : indices)
    if (!import_page(api, dest.get(), src, i, dest.page_count()))
      throw t.error(import_failure(t, i, last_error(api)));
}

HeldDocument copy_pages(const pdfium::Api& api, FPDF_DOCUMENT src,
                        const std::vector<std::size_t>& indices,
                        const CopyTexts& t) {
  HeldDocument dest = create_held(api);
  // create_held gives a null document when PDFium cannot make one, so this is checked before any
  // import.
  if (!dest) throw t.error(std::string(t.create) + last_error(api));
  append_pages(api, dest, src, indices, t);
  return dest;
}

Bytes save_held(const pdfium::Api& api, const HeldDocument& doc,
                const CopyTexts& t) {
  Bytes out;
  if (!save_to_vec(api, doc.get(), 0, out))
    throw t.error(std::string(t.save) + last_error(api));
  return out;
}

std::optional<Bytes> pages_holding_attributes(
    ByteView doc, std::span<const std::uint64_t> pages,
    inherited_attributes::Unset unset) {
  try {
    return inherited_attributes::held_on_pages(doc, pages, unset);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane::pages_detail
