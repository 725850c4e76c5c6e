#include "engine/char_runs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace folvane::char_runs {

namespace {

void append_utf16(std::vector<unsigned short>& s, unsigned int cp) {
  if (cp >= 0x10000 && cp <= 0x10FFFF) {
    cp -= 0x10000;
    s.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
    s.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
  } else {
    s.push_back(static_cast<unsigned short>(cp));
  }
}

// Whether `b` is a further character of the glyph that drew `a`: PDFium
// reads a ligature (fi, ffl, ...) as its letters, each with the glyph's
// place and box.
bool same_glyph(const PlacedChar& a, const PlacedChar& b) {
  constexpr double kEps = 1e-3;
  return a.object == b.object && std::abs(a.origin_x - b.origin_x) < kEps &&
         std::abs(a.origin_y - b.origin_y) < kEps &&
         std::abs(a.box_l - b.box_l) < kEps &&
         std::abs(a.box_r - b.box_r) < kEps &&
         std::abs(a.box_b - b.box_b) < kEps &&
         std::abs(a.box_t - b.box_t) < kEps;
}

// Where the glyph of character `i` of the run ends (one past its last
// character).
std::size_t glyph_end(const std::vector<const PlacedChar*>& run, std::size_t i,
                      std::size_t last) {
  std::size_t end = i + 1;
  while (end < last && same_glyph(*run[i], *run[end])) ++end;
  return end;
}

// The ligature that writes `letters` as one character, or 0.
unsigned int ligature_of(const std::u32string& letters) {
  static const std::pair<std::u32string_view, unsigned int> kLigatures[] = {
      {U"ff", 0xFB00},  {U"fi", 0xFB01},      {U"fl", 0xFB02}, {U"ffi", 0xFB03},
      {U"ffl", 0xFB04}, {U"\u017Ft", 0xFB05}, {U"st", 0xFB06}};
  for (const auto& [text, cp] : kLigatures)
    if (letters == text) return cp;
  return 0;
}

// Characters [first, last) written again as one text object in the font,
// size, colours and render mode of their source object, starting where the
// first one stood; the letters of a ligature as the ligature, which is the
// glyph the font holds. Null when PDFium cannot express them.
PageObject build_run(const pdfium::Api& api, FPDF_DOCUMENT doc,
                     const std::vector<const PlacedChar*>& run,
                     std::size_t first, std::size_t last) {
  const PlacedChar& c = *run[first];
  FPDF_FONT font = api.FPDFTextObj_GetFont(c.object);
  if (!font || c.font_size <= 0) return {};
  PageObject obj = own(api, api.FPDFPageObj_CreateTextObj(
                                doc, font, static_cast<float>(c.font_size)));
  if (!obj) return {};
  std::vector<unsigned short> text;
  for (std::size_t i = first; i < last;) {
    const std::size_t end = glyph_end(run, i, last);
    std::u32string letters;
    for (std::size_t k = i; k < end; ++k)
      letters += static_cast<char32_t>(run[k]->unicode);
    const unsigned int ligature = end - i > 1 ? ligature_of(letters) : 0;
    if (ligature) {
      append_utf16(text, ligature);
    } else {
      for (char32_t cp : letters) append_utf16(text, cp);
    }
    i = end;
  }
  text.push_back(0);
  if (!api.FPDFText_SetText(obj.get(), text.data())) return {};
  const int mode = api.FPDFTextObj_GetTextRenderMode(c.object);
  if (mode >= 0) api.FPDFTextObj_SetTextRenderMode(obj.get(), mode);
  unsigned int r, g, b, a;
  if (api.FPDFPageObj_GetFillColor(c.object, &r, &g, &b, &a))
    api.FPDFPageObj_SetFillColor(obj.get(), r, g, b, a);
  if (api.FPDFPageObj_GetStrokeColor(c.object, &r, &g, &b, &a))
    api.FPDFPageObj_SetStrokeColor(obj.get(), r, g, b, a);
  const FS_MATRIX m{c.matrix.a,
                    c.matrix.b,
                    c.matrix.c,
                    c.matrix.d,
                    static_cast<float>(c.origin_x),
                    static_cast<float>(c.origin_y)};
  if (!api.FPDFPageObj_SetMatrix(obj.get(), &m)) return {};
  return obj;
}

// Whether the rebuilt run covers the same stretch along its baseline as
// the original characters did: spacing the new object cannot reproduce
// (kerning, character and word spacing) shows as a difference at its end.
bool same_extent(const pdfium::Api& api, FPDF_PAGEOBJECT obj,
                 const std::vector<const PlacedChar*>& run, std::size_t first,
                 std::size_t last) {
  const FS_MATRIX& m = run[first]->matrix;
  const double len = std::hypot(m.a, m.b);
  if (!(len > 0)) return false;
  const double dx = m.a / len, dy = m.b / len;
  auto extent = [&](double l, double b, double r, double t, double& lo,
                    double& hi) {
    for (double x : {l, r})
      for (double y : {b, t}) {
        const double p = x * dx + y * dy;
        lo = std::min(lo, p);
        hi = std::max(hi, p);
      }
  };
  double want_lo = 1e30, want_hi = -1e30, got_lo = 1e30, got_hi = -1e30;
  for (std::size_t i = first; i < last; ++i)
    extent(run[i]->box_l, run[i]->box_b, run[i]->box_r, run[i]->box_t, want_lo,
           want_hi);
  float l = 0, b = 0, r = 0, t = 0;
  if (!api.FPDFPageObj_GetBounds(obj, &l, &b, &r, &t)) return false;
  extent(l, b, r, t, got_lo, got_hi);
  const double tol = std::max(0.5, 0.08 * run[first]->font_size * len);
  return std::abs(got_lo - want_lo) <= tol && std::abs(got_hi - want_hi) <= tol;
}

}  // namespace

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

void rebuild(const pdfium::Api& api, FPDF_DOCUMENT doc,
             const std::vector<const PlacedChar*>& run, std::size_t first,
             std::size_t last, std::vector<PageObject>& out) {
  while (first < last && is_blank(run[first]->unicode)) ++first;
  while (last > first && is_blank(run[last - 1]->unicode)) --last;
  if (first >= last) return;
  // A ligature's letters stay together: one glyph.
  const bool one_glyph = glyph_end(run, first, last) == last;
  PageObject obj = build_run(api, doc, run, first, last);
  if (obj && (one_glyph || same_extent(api, obj.get(), run, first, last))) {
    out.push_back(std::move(obj));
    return;
  }
  if (one_glyph) return;  // cannot be written again: left out
  std::size_t mid = first + (last - first) / 2;
  while (mid > first && same_glyph(*run[mid - 1], *run[mid])) --mid;
  if (mid == first) mid = glyph_end(run, first, last);
  rebuild(api, doc, run, first, mid, out);
  rebuild(api, doc, run, mid, last, out);
}

}  // namespace folvane::char_runs
