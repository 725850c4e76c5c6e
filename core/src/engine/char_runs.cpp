/*
 * Reads placed characters from a PDFium text page by adapting the text page to the generic
 * placed() template, and wraps page objects no page owns in handles that destroy them.
 * TextPageChars forwards each question to the Api, turning PDFium's nonzero results into true.
 */
#include "engine/char_runs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace folvane::char_runs {

// The deleter destroys the object when the handle goes, so the object must not stay owned by a
// page.
PageObject own(const pdfium::Api& api, FPDF_PAGEOBJECT obj) {
  return PageObject(api, obj, [](const pdfium::Api& a, FPDF_PAGEOBJECT o) {
    a.FPDFPageObj_Destroy(o);
  });
}

namespace {

// A text page's characters, each answer asked of PDFium.
struct TextPageChars {
  const pdfium::Api& api;
  FPDF_TEXTPAGE tp;
  FPDF_PAGEOBJECT object(int i) const {
    return api.FPDFText_GetTextObject(tp, i);
  }
  unsigned int unicode(int i) const { return api.FPDFText_GetUnicode(tp, i); }
  bool tight_box(int i, double& l, double& r, double& b, double& t) const {
    return api.FPDFText_GetCharBox(tp, i, &l, &r, &b, &t) != 0;
  }
  bool loose_box(int i, FS_RECTF& out) const {
    return api.FPDFText_GetLooseCharBox(tp, i, &out) != 0;
  }
  bool origin(int i, double& x, double& y) const {
    return api.FPDFText_GetCharOrigin(tp, i, &x, &y) != 0;
  }
  bool matrix(int i, FS_MATRIX& out) const {
    return api.FPDFText_GetMatrix(tp, i, &out) != 0;
  }
  double font_size(int i) const { return api.FPDFText_GetFontSize(tp, i); }
};

}  // namespace

PlacedChar read_char(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i) {
  return placed(TextPageChars{api, tp}, i);
}

// Only space, no-break space, tab, line feed and carriage return count; other Unicode spaces do
// not.
bool is_blank(unsigned int cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x09 || cp == 0x0A || cp == 0x0D;
}

}  // namespace folvane::char_runs
