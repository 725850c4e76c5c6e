// Characters of a page's text as PDFium places them: what redaction and
// replacement read of a page before they edit its content operators.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/pdfium/handles.h"

namespace folvane::char_runs {

using PageObject = pdfium::UniqueHandle<FPDF_PAGEOBJECT>;

// A page object not (or no longer) owned by a page.
PageObject own(const pdfium::Api& api, FPDF_PAGEOBJECT obj);

struct PlacedChar {
  FPDF_PAGEOBJECT object = nullptr;  // its text object (any depth)
  unsigned int unicode = 0;
  double origin_x = 0, origin_y = 0;
  FS_MATRIX matrix{1, 0, 0, 1, 0, 0};
  double font_size = 0;
  double box_l = 0, box_b = 0, box_r = 0, box_t = 0;  // glyph box
};

// Character `i` of `chars`, which answers as PDFium's text page does
// (object, unicode, tight_box, loose_box, origin, matrix, font_size: each
// false, or leaving its outputs, where PDFium has no answer). Its object is
// null for a blank or line break PDFium generated. The box is the tight
// glyph box, the loose cell box for glyphs without extent (blanks).
template <typename Chars>
PlacedChar placed(const Chars& chars, int i) {
  PlacedChar c;
  c.object = chars.object(i);
  c.unicode = chars.unicode(i);
  double l = 0, r = 0, b = 0, t = 0;
  const bool tight = chars.tight_box(i, l, r, b, t) && r > l && t > b;
  FS_RECTF loose{};
  if (!tight && chars.loose_box(i, loose))
    l = loose.left, r = loose.right, b = loose.bottom, t = loose.top;
  chars.origin(i, c.origin_x, c.origin_y);
  c.box_l = l, c.box_b = b, c.box_r = r, c.box_t = t;
  chars.matrix(i, c.matrix);
  c.font_size = chars.font_size(i);
  return c;
}

// Character `i` of the text page, asked of PDFium (placed).
PlacedChar read_char(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i);

bool is_blank(unsigned int cp);

}  // namespace folvane::char_runs
