/*
 * Shared page-copying helpers for merging and splitting, plus UTF-8/UTF-16 conversion. load_held
 * and create_held wrap PDFium documents in HeldDocument. append_pages imports a list of pages in
 * one batch; when PDFium refuses the batch, it rolls back and retries page by page to name the
 * failing page. copy_pages builds a fresh document that way, and save_held serialises it through
 * save_to_vec. Failures are phrased with the caller's CopyTexts, so each operation reports its own
 * messages. The converters replace malformed input with U+FFFD instead of failing.
 */
#include "renderer/engine_pages_internal.h"

#include <climits>

namespace folvane::pages_detail {

// Loads without a password. A protected file raises password_required; any other failure raises
// invalid_pdf with PDFium's code described.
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
  // Not checked here: callers test the result with `!dest`.
  return HeldDocument(api, api.FPDF_CreateNewDocument());
}

bool import_page(const pdfium::Api& api, FPDF_DOCUMENT dest, FPDF_DOCUMENT src,
                 std::size_t index, std::size_t at) {
  // PDFium takes int indices, so values above INT_MAX report failure instead of being truncated.
  if (index > static_cast<std::size_t>(INT_MAX) ||
      at > static_cast<std::size_t>(INT_MAX))
    return false;
  const int one = static_cast<int>(index);
  return api.FPDF_ImportPagesByIndex(dest, src, &one, 1,
                                     static_cast<int>(at)) != 0;
}

std::string last_error(const pdfium::Api& api) {
  return pdfium::error_description(api.FPDF_GetLastError());
}

namespace {

// Callers pass scalar values up to U+10FFFF. For example, U+00E9 becomes C3 A9 and U+1F600 takes
// the four-byte branch.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf16le_to_utf8(const std::vector<unsigned char>& buf) {
  std::vector<char16_t> units;
  // Bytes are read as little-endian pairs. Reading stops at the first NUL unit, and an odd
  // trailing byte is ignored.
  for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate followed by a low one is combined. For example, D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) +
                           (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u32string utf8_to_code_points(const std::string& text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out += c;
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The minimum for each length rejects overlong forms. For example, C0 80 decodes to 0, which
      // is below 0x80, so it becomes U+FFFD.
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    int k = 1;
    // The loop stops at the end of the text or at the first byte that is not a continuation byte.
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    if (k < len || cp < min || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += U'\uFFFD';
      // Skips the lead byte and any continuation bytes already read, so the byte that broke the
      // sequence is decoded again on its own.
      i += static_cast<std::size_t>(k);
      continue;
    }
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::vector<FPDF_WCHAR> utf8_to_utf16(const std::string& text) {
  std::vector<FPDF_WCHAR> out;
  for (char32_t cp : utf8_to_code_points(text)) {
    // Code points above the BMP are split into a surrogate pair.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<FPDF_WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<FPDF_WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<FPDF_WCHAR>(cp));
    }
  }
  // PDFium expects NUL-terminated wide text, so the terminator is always added, even for empty
  // input.
  out.push_back(0);
  return out;
}

}  // namespace folvane::pages_detail

#include "renderer/session.h"

namespace folvane::pages_detail {

namespace {

std::string import_failure(const CopyTexts& t, std::size_t index,
                           const std::string& why) {
  // The page number in the message is the zero-based source index as it was given.
  return std::string(t.import_prefix) + std::to_string(index) +
         t.import_suffix + why;
}

}  // namespace

void append_pages(const pdfium::Api& api, HeldDocument& dest, FPDF_DOCUMENT src,
                  const std::vector<std::size_t>& indices, const CopyTexts& t) {
  // An empty list leaves dest untouched.
  if (indices.empty()) return;
  const int src_count = api.FPDF_GetPageCount(src);
  std::vector<int> ints;
  ints.reserve(indices.size());
  for (std::size_t i : indices) {
    // Every index is checked before anything is imported, so an out-of-range index changes
    // nothing. A negative source count rejects every index.
    if (src_count < 0 || i >= static_cast<std::size_t>(src_count))
      throw t.error(
          import_failure(t, i, pdfium::error_description(pdfium::kErrPage)));
    ints.push_back(static_cast<int>(i));
  }
  // Pages are appended after whatever dest already holds.
  const std::size_t start = dest.page_count();
  if (api.FPDF_ImportPagesByIndex(dest.get(), src, ints.data(),
                                  static_cast<unsigned long>(ints.size()),
                                  static_cast<int>(start)))
    return;
  // Find the page PDFium refuses; a partial batch may have been inserted,
  // so drop whatever now stands behind `start` first.
  while (dest.page_count() > start)
    api.FPDFPage_Delete(dest.get(), static_cast<int>(dest.page_count() - 1));
  // One page at a time, always at the current end, so order is kept. The first refused page throws
  // with PDFium's error, and pages imported before it stay in dest.
  for (std::size_t i : indices)
    if (!import_page(api, dest.get(), src, i, dest.page_count()))
      throw t.error(import_failure(t, i, last_error(api)));
}

HeldDocument copy_pages(const pdfium::Api& api, FPDF_DOCUMENT src,
                        const std::vector<std::size_t>& indices,
                        const CopyTexts& t) {
  HeldDocument dest = create_held(api);
  // Fails before any copying when PDFium cannot create the empty document.
  if (!dest) throw t.error(std::string(t.create) + last_error(api));
  append_pages(api, dest, src, indices, t);
  return dest;
}

Bytes save_held(const pdfium::Api& api, const HeldDocument& doc,
                const CopyTexts& t) {
  Bytes out;
  // Saved with flags 0 into a fresh vector; a failed write or save throws the caller's save text.
  if (!save_to_vec(api, doc.get(), 0, out))
    throw t.error(std::string(t.save) + last_error(api));
  return out;
}

}  // namespace folvane::pages_detail
