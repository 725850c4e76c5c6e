// RAII owner of a PDFium annotation handle and the reading of its string
// values, shared by the annotation and form-field operations.
#pragma once

#include <string>
#include <vector>

#include "engine/pdfium/handles.h"
#include "folvane/base/utf.h"

namespace folvane::pdfium {

using Annotation = UniqueHandle<FPDF_ANNOTATION>;

inline Annotation take_annot(const Api& api, FPDF_ANNOTATION a) {
  return Annotation(api, a, [](const Api& x, FPDF_ANNOTATION h) {
    x.FPDFPage_CloseAnnot(h);
  });
}

// Reads a UTF-16LE text through one of PDFium's two-call getters: `get`
// is called with (nullptr, 0) for the size in bytes, then with a buffer. A
// size below 3 bytes (the terminator alone) is the empty text. The size,
// not the first NUL, ends the text: a string holding NUL keeps what follows
// (NULs that end it, as some producers write them, are no text).
template <typename Get>
std::string read_wide_text(Get&& get) {
  const unsigned long size = get(nullptr, 0);
  if (size < 3) return {};
  std::vector<unsigned char> buf(size + 2, 0);
  get(reinterpret_cast<FPDF_WCHAR*>(buf.data()), size);
  std::string text = utf::utf16le_to_utf8(buf, size - 2);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// An annotation's string value (/Contents, /T, /DA ...); empty when absent.
inline std::string annot_string(const Api& api, FPDF_ANNOTATION a,
                                const char* key) {
  return read_wide_text([&](FPDF_WCHAR* buf, unsigned long len) {
    return api.FPDFAnnot_GetStringValue(a, key, buf, len);
  });
}

}  // namespace folvane::pdfium
