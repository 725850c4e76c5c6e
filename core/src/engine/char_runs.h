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

// Character `i` of the text page; its object is null for a blank or line
// break PDFium generated. The box is the tight glyph box, the loose cell
// box for glyphs without extent (blanks).
PlacedChar read_char(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i);

bool is_blank(unsigned int cp);

}  // namespace folvane::char_runs
