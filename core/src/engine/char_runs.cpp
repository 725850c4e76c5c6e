#include "engine/char_runs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace folvane::char_runs {

PageObject own(const pdfium::Api& api, FPDF_PAGEOBJECT obj) {
  return PageObject(api, obj, [](const pdfium::Api& a, FPDF_PAGEOBJECT o) {
    a.FPDFPageObj_Destroy(o);
  });
}

PlacedChar read_char(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i) {
  PlacedChar c;
  c.object = api.FPDFText_GetTextObject(tp, i);
  c.unicode = api.FPDFText_GetUnicode(tp, i);
  double l = 0, r = 0, b = 0, t = 0;
  const bool tight =
      api.FPDFText_GetCharBox(tp, i, &l, &r, &b, &t) && r > l && t > b;
  if (!tight) {
    FS_RECTF loose{};
    if (api.FPDFText_GetLooseCharBox(tp, i, &loose)) {
      l = loose.left, r = loose.right, b = loose.bottom, t = loose.top;
    }
  }
  api.FPDFText_GetCharOrigin(tp, i, &c.origin_x, &c.origin_y);
  c.box_l = l, c.box_b = b, c.box_r = r, c.box_t = t;
  api.FPDFText_GetMatrix(tp, i, &c.matrix);
  c.font_size = api.FPDFText_GetFontSize(tp, i);
  return c;
}

bool is_blank(unsigned int cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x09 || cp == 0x0A || cp == 0x0D;
}

}  // namespace folvane::char_runs
