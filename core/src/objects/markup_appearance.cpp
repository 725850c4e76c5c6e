/*
 * Builds a normal appearance stream for highlight, underline and strikeout annotations from their
 * quadrilaterals, colour and opacity. boxes_of turns /QuadPoints, or else /Rect, into boxes.
 * give_appearance fills those boxes or strokes one line per box, and tracks the drawn extent. It
 * writes that extent as both the form's /BBox and the annotation's new /Rect, and sets the print
 * flag.
 */
#include "objects/markup_appearance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "folvane/base/number_format.h"
#include "objects/annotation_keys.h"

namespace folvane::markup_appearance {

namespace {

// The Print bit of the annotation flags in /F.
constexpr long long kPrint = 4;

struct Box {
  double l, b, r, t;
};

bool number_at(QPDFObjectHandle array, int i, double& v) {
  return array.getArrayItem(i).getValueAsNumber(v) && std::isfinite(v);
}

// The boxes the annotation marks: one per quadrilateral (its four points'
// extent), or the rectangle.
std::vector<Box> boxes_of(QPDFObjectHandle annot) {
  std::vector<Box> out;
  QPDFObjectHandle quads = annot.getKey("/QuadPoints");
  if (quads.isArray()) {
    // Each quadrilateral is eight numbers and trailing extras are ignored, so 17 items give two
    // quads.
    const int n = quads.getArrayNItems() / 8;
    for (int q = 0; q < n; ++q) {
      // Starts inverted so the first point sets every side.
      Box box{1e30, 1e30, -1e30, -1e30};
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k) {
        double x = 0, y = 0;
        ok = number_at(quads, 8 * q + 2 * k, x) &&
             number_at(quads, 8 * q + 2 * k + 1, y);
        box = {std::min(box.l, x), std::min(box.b, y), std::max(box.r, x),
               std::max(box.t, y)};
      }
      // A quad with a non-numeric or non-finite coordinate, or with no area, is dropped.
      if (ok && box.r > box.l && box.t > box.b) out.push_back(box);
    }
  }
  // The rectangle is used only when no quadrilateral gives a box, with corners normalised in case
  // they are stored reversed.
  if (out.empty() && annot.getKey("/Rect").isRectangle()) {
    const auto r = annot.getKey("/Rect").getArrayAsRectangle();
    const Box box{std::min(r.llx, r.urx), std::min(r.lly, r.ury),
                  std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
    if (box.r > box.l && box.t > box.b) out.push_back(box);
  }
  return out;
}

// The colour operator for fill ("rg") or stroke ("RG") from /C.
std::string colour(QPDFObjectHandle annot, bool stroke, bool highlight) {
  QPDFObjectHandle c = annot.getKey("/C");
  std::vector<double> v;
  if (c.isArray())
    for (int i = 0; i < c.getArrayNItems(); ++i) {
      double x = 0;
      // Components that are not finite numbers are skipped, which changes the count and so the
      // colour space chosen below.
      if (number_at(c, i, x)) v.push_back(std::clamp(x, 0.0, 1.0));
    }
  std::string out;
  // One component means grey, three RGB and four CMYK; any other count falls back to yellow for
  // highlights and black otherwise.
  switch (v.size()) {
    case 1:
      return pdf_number(v[0], 3) + (stroke ? " G\n" : " g\n");
    case 3:
      return pdf_number(v[0], 3) + " " + pdf_number(v[1], 3) + " " +
             pdf_number(v[2], 3) + (stroke ? " RG\n" : " rg\n");
    case 4:
      return pdf_number(v[0], 3) + " " + pdf_number(v[1], 3) + " " +
             pdf_number(v[2], 3) + " " + pdf_number(v[3], 3) +
             (stroke ? " K\n" : " k\n");
    default:
      return highlight ? (stroke ? "1 1 0 RG\n" : "1 1 0 rg\n")
                       : (stroke ? "0 G\n" : "0 g\n");
  }
}

}  // namespace

bool is_text_markup(QPDFObjectHandle annot) {
  if (!annot.isDictionary()) return false;
  const std::string s = subtype_of(annot);
  return s == "/Highlight" || s == "/Underline" || s == "/StrikeOut";
}

bool give_appearance(QPDF& q, QPDFObjectHandle annot) {
  if (!is_text_markup(annot)) return false;
  const std::vector<Box> boxes = boxes_of(annot);
  if (boxes.empty()) return false;
  const bool highlight = subtype_of(annot) == "/Highlight";

  // /CA is clamped to 0..1, and a missing or non-numeric value means opaque.
  double opacity = 1;
  QPDFObjectHandle ca = annot.getKey("/CA");
  if (ca.isNumber()) opacity = std::clamp(ca.getNumericValue(), 0.0, 1.0);

  // Every mark is drawn inside q/Q under GS0, the graphics state built below.
  std::string content = "q\n/GS0 gs\n";
  Box extent{1e30, 1e30, -1e30, -1e30};
  const auto cover = [&](const Box& b) {
    extent = {std::min(extent.l, b.l), std::min(extent.b, b.b),
              std::max(extent.r, b.r), std::max(extent.t, b.t)};
  };
  if (highlight) {
    content += colour(annot, false, true);
    for (const Box& b : boxes) {
      content += pdf_number(b.l, 3) + " " + pdf_number(b.b, 3) + " " +
                 pdf_number(b.r - b.l, 3) + " " + pdf_number(b.t - b.b, 3) +
                 " re\n";
      cover(b);
    }
    // All rectangles are filled by one f, as a single path.
    content += "f\n";
  } else {
    const bool strike = subtype_of(annot) == "/StrikeOut";
    content += colour(annot, true, false);
    for (const Box& b : boxes) {
      const double h = b.t - b.b;
      // Line width grows with box height but not below half a point: h = 14 gives 1, and h = 5
      // gives 0.5.
      const double width = std::max(0.5, h / 14);
      // Under the baseline's neighbourhood, or through the lower-case
      // letters' middle.
      const double y = strike ? b.b + 0.4 * h : b.b + 0.1 * h;
      content += pdf_number(width, 3) + " w\n" + pdf_number(b.l, 3) + " " +
                 pdf_number(y, 3) + " m " + pdf_number(b.r, 3) + " " +
                 pdf_number(y, 3) + " l S\n";
      // The extent is widened by the full line width on each side, more than half the stroke
      // needs, so the stroke stays inside.
      cover({b.l, y - width, b.r, y + width});
    }
  }
  content += "Q\n";
  // What is drawn may reach beyond the rectangle a producer wrote.
  if (annot.getKey("/Rect").isRectangle()) {
    const auto r = annot.getKey("/Rect").getArrayAsRectangle();
    cover({std::min(r.llx, r.urx), std::min(r.lly, r.ury),
           std::max(r.llx, r.urx), std::max(r.lly, r.ury)});
  }

  QPDFObjectHandle gs = QPDFObjectHandle::newDictionary();
  gs.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
  gs.replaceKey("/CA", QPDFObjectHandle::newReal(opacity, 3));
  gs.replaceKey("/ca", QPDFObjectHandle::newReal(opacity, 3));
  // Multiply lets the text under a highlight show through its colour.
  if (highlight) gs.replaceKey("/BM", QPDFObjectHandle::newName("/Multiply"));
  QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
  states.replaceKey("/GS0", gs);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/ExtGState", states);

  QPDFObjectHandle rect =
      QPDFObjectHandle::newArray({QPDFObjectHandle::newReal(extent.l, 3),
                                  QPDFObjectHandle::newReal(extent.b, 3),
                                  QPDFObjectHandle::newReal(extent.r, 3),
                                  QPDFObjectHandle::newReal(extent.t, 3)});
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&q, content);
  QPDFObjectHandle dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  // The box is the rectangle itself, so the form draws in the page's own
  // coordinates.
  dict.replaceKey("/BBox", rect);
  dict.replaceKey("/Resources", resources);

  QPDFObjectHandle ap = QPDFObjectHandle::newDictionary();
  ap.replaceKey("/N", stream);
  annot.replaceKey("/AP", ap);
  // A copy, so /Rect and /BBox are separate arrays.
  annot.replaceKey("/Rect", rect.shallowCopy());
  QPDFObjectHandle flags = annot.getKey("/F");
  const long long f = flags.isInteger() ? flags.getIntValue() : 0;
  // Other flags are kept, and a missing or non-integer /F counts as 0.
  annot.replaceKey("/F", QPDFObjectHandle::newInteger(f | kPrint));
  return true;
}

}  // namespace folvane::markup_appearance
