/*
 * Builds normal-appearance form XObjects for annotations. make_appearance reads the rectangle and
 * subtype and dispatches to a drawer for text markup, shapes, free text, note icons, stamps or
 * form widgets. Each drawer appends content operators and resources to a Drawing, and
 * Drawing::stream wraps them in a /Form XObject whose /BBox is the rectangle. Text is set in
 * non-embedded Helvetica with WinAnsi encoding, so win_ansi_bytes decides whether a string can be
 * shown; if it cannot, the Drawing is marked unencodable and no appearance is returned. Check
 * boxes and radio buttons return a dictionary of state streams instead of one stream and set the
 * widget's /AS.
 */
#include "objects/pdfa_appearance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <sstream>
#include <vector>

#include "folvane/base/number_format.h"
#include "folvane/base/utf.h"

namespace folvane::pdfa {

namespace {

using Handle = QPDFObjectHandle;

// Skips non-numbers silently, which shifts later indexes: [1 /x 2] gives {1, 2}. A non-array gives
// an empty vector.
std::vector<double> numbers(Handle array) {
  std::vector<double> out;
  if (!array.isArray()) return out;
  for (auto& item : array.aitems())
    if (item.isNumber()) out.push_back(item.getNumericValue());
  return out;
}

struct Box {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  double w() const { return urx - llx; }
  double h() const { return ury - lly; }
};

// Normalises the corners so width and height are never negative: [100 50 20 10] gives llx 20, lly
// 10, urx 100, ury 50. Fewer than four numbers give the all-zero box, which make_appearance treats
// as empty.
Box rect_of(Handle annot) {
  auto r = numbers(annot.getKey("/Rect"));
  if (r.size() < 4) return {};
  return {std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]),
          std::max(r[1], r[3])};
}

// The colour operand text of a /C or /IC array as RGB; a CMYK colour is
// converted so the appearance stays in the output intent's colour space.
std::optional<std::string> rgb_of(Handle array) {
  // Returns nullopt for 0, 2 or more than 4 components, and callers then use a default colour or
  // omit the colour.
  auto c = numbers(array);
  if (c.size() == 1)
    return pdf_number(c[0], 3) + " " + pdf_number(c[0], 3) + " " +
           pdf_number(c[0], 3);
  if (c.size() == 3)
    return pdf_number(c[0], 3) + " " + pdf_number(c[1], 3) + " " +
           pdf_number(c[2], 3);
  if (c.size() == 4) {
    // Converts CMYK to RGB as (1 − component) × (1 − k) per channel: c = 0.2 with k = 0.5 gives
    // red 0.8 × 0.5 = 0.4.
    const double k = 1 - c[3];
    return pdf_number((1 - c[0]) * k, 3) + " " + pdf_number((1 - c[1]) * k, 3) +
           " " + pdf_number((1 - c[2]) * k, 3);
  }
  return std::nullopt;
}

// Prefers /BS /W over the third element of /Border and uses the fallback only when neither is
// there; /Border [0 0 0] gives width 0, which drawers treat as no stroke.
double border_width(Handle annot, double fallback = 1) {
  Handle bs = annot.getKey("/BS");
  if (bs.isDictionary() && bs.getKey("/W").isNumber())
    return bs.getKey("/W").getNumericValue();
  auto border = numbers(annot.getKey("/Border"));
  if (border.size() >= 3) return border[2];
  return fallback;
}

double opacity(Handle annot) {
  Handle ca = annot.getKey("/CA");
  // Clamps /CA into 0..1 and uses 1 when it is missing.
  return ca.isNumber() ? std::clamp(ca.getNumericValue(), 0.0, 1.0) : 1.0;
}

// Resources and content of one appearance under construction.
struct Drawing {
  std::string ops;
  Handle resources = Handle::newDictionary();
  // Text with characters Helvetica cannot show was asked for: no
  // appearance rather than one that shows something else.
  bool unencodable = false;

  // Registers an ExtGState under name, setting the same alpha for stroking (/CA) and filling (/ca)
  // plus an optional blend mode, and emits the gs operator. Reusing a name overwrites the earlier
  // entry.
  void state(const std::string& name, double alpha, const char* blend) {
    auto gs = Handle::newDictionary();
    gs.replaceKey("/Type", Handle::newName("/ExtGState"));
    gs.replaceKey("/CA", Handle::newReal(alpha, 3, true));
    gs.replaceKey("/ca", Handle::newReal(alpha, 3, true));
    if (blend) gs.replaceKey("/BM", Handle::newName(blend));
    if (!resources.getKey("/ExtGState").isDictionary())
      resources.replaceKey("/ExtGState", Handle::newDictionary());
    resources.getKey("/ExtGState").replaceKey(name, gs);
    ops += name + " gs\n";
  }

  // Adds a standard Type 1 font without embedding it. Every font except ZapfDingbats gets
  // WinAnsiEncoding; ZapfDingbats keeps its built-in symbol encoding.
  void font(QPDF& q, const std::string& name, const char* base) {
    if (!resources.getKey("/Font").isDictionary())
      resources.replaceKey("/Font", Handle::newDictionary());
    auto f = Handle::newDictionary();
    f.replaceKey("/Type", Handle::newName("/Font"));
    f.replaceKey("/Subtype", Handle::newName("/Type1"));
    f.replaceKey("/BaseFont", Handle::newName(std::string("/") + base));
    if (std::string(base) != "ZapfDingbats")
      f.replaceKey("/Encoding", Handle::newName("/WinAnsiEncoding"));
    resources.getKey("/Font").replaceKey(name, q.makeIndirectObject(f));
  }

  Handle stream(QPDF& q, const Box& box) {
    // Copies the operators at the moment of the call; operators added later are not in the stream.
    // A Drawing can therefore be streamed more than once.
    Handle s = q.newStream(ops);
    Handle d = s.getDict();
    d.replaceKey("/Type", Handle::newName("/XObject"));
    d.replaceKey("/Subtype", Handle::newName("/Form"));
    auto bbox = Handle::newArray();
    for (double v : {box.llx, box.lly, box.urx, box.ury})
      bbox.appendItem(Handle::newReal(v, 3, true));
    d.replaceKey("/BBox", bbox);
    // Each appearance owns its resources: states drawn from one start
    // must not share a direct dictionary.
    d.replaceKey("/Resources", resources.shallowCopy());
    return s;
  }
};

// Escapes parentheses and backslashes and passes every other byte through: a(b) becomes (a\(b\)).
// Line breaks never reach this, because text_block splits on them.
std::string literal(const std::string& bytes) {
  std::string out = "(";
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Quadrilaterals of a text markup as (x, y) corner lists; the rectangle
// when there are none.
std::vector<std::array<double, 8>> quads(Handle annot, const Box& box) {
  // Groups the numbers in eights and ignores a shorter tail: 20 numbers give two quadrilaterals.
  auto q = numbers(annot.getKey("/QuadPoints"));
  std::vector<std::array<double, 8>> out;
  for (std::size_t i = 0; i + 8 <= q.size(); i += 8) {
    std::array<double, 8> a{};
    std::copy(q.begin() + static_cast<std::ptrdiff_t>(i),
              q.begin() + static_cast<std::ptrdiff_t>(i + 8), a.begin());
    out.push_back(a);
  }
  if (out.empty())
    out.push_back({box.llx, box.ury, box.urx, box.ury, box.llx, box.lly,
                   box.urx, box.lly});
  return out;
}

void text_markup(Drawing& d, Handle annot, const Box& box,
                 const std::string& kind) {
  // Falls back to yellow for a highlight and black for the line kinds when /C gives no usable
  // colour.
  const std::string colour =
      rgb_of(annot.getKey("/C"))
          .value_or(kind == "Highlight" ? "1 1 0" : "0 0 0");
  if (kind == "Highlight") {
    // Uses the Multiply blend so text under the highlight stays readable, at the annotation's
    // opacity.
    d.state("/GS0", opacity(annot), "/Multiply");
    d.ops += colour + " rg\n";
    for (auto& a : quads(annot, box)) {
      // Corners in the order upper left, upper right, lower left, lower
      // right; drawn round the edge.
      d.ops += pdf_number(a[0], 3) + " " + pdf_number(a[1], 3) + " m " +
               pdf_number(a[2], 3) + " " + pdf_number(a[3], 3) + " l " +
               pdf_number(a[6], 3) + " " + pdf_number(a[7], 3) + " l " +
               pdf_number(a[4], 3) + " " + pdf_number(a[5], 3) + " l h f\n";
    }
    return;
  }
  if (opacity(annot) < 1) d.state("/GS0", opacity(annot), nullptr);
  d.ops += colour + " RG\n";
  for (auto& a : quads(annot, box)) {
    // Takes the line height from the upper-left and lower-left y values.
    const double height = std::abs(a[1] - a[5]);
    // Makes the stroke 1/14 of the line height, at least 0.5: a 14-point line gets width 1.
    const double width = std::max(height / 14, 0.5);
    // Left and right ends on the line's baseline, or half way up.
    const double t = kind == "StrikeOut" ? 0.5 : 0.08;
    // Interpolates from the lower corners toward the upper ones. With the lower y at 100 and the
    // upper at 114, StrikeOut (t = 0.5) draws at 107 and the other kinds (t = 0.08) at about
    // 101.1.
    const double x1 = a[4] + (a[0] - a[4]) * t, y1 = a[5] + (a[1] - a[5]) * t;
    const double x2 = a[6] + (a[2] - a[6]) * t, y2 = a[7] + (a[3] - a[7]) * t;
    d.ops += pdf_number(width, 3) + " w\n";
    if (kind == "Squiggly") {
      const double len = std::hypot(x2 - x1, y2 - y1);
      // Uses steps of about 2w + 2 points, at least one: a 100-point line at width 1 gives 25
      // steps. Odd steps rise by 1.5w, which makes the zigzag.
      const int steps = std::max(1, static_cast<int>(len / (2 * width + 2)));
      d.ops += pdf_number(x1, 3) + " " + pdf_number(y1, 3) + " m\n";
      for (int i = 1; i <= steps; ++i) {
        const double f = static_cast<double>(i) / steps;
        const double up = (i % 2) ? width * 1.5 : 0;
        d.ops += pdf_number(x1 + (x2 - x1) * f, 3) + " " +
                 pdf_number(y1 + (y2 - y1) * f + up, 3) + " l\n";
      }
      d.ops += "S\n";
    } else {
      d.ops += pdf_number(x1, 3) + " " + pdf_number(y1, 3) + " m " +
               pdf_number(x2, 3) + " " + pdf_number(y2, 3) + " l S\n";
    }
  }
}

void ellipse(std::string& ops, const Box& b) {
  // Draws the ellipse as four cubic Bézier quarter arcs; k is the control-point distance as a
  // fraction of each radius.
  const double k = 0.5523;
  const double cx = (b.llx + b.urx) / 2, cy = (b.lly + b.ury) / 2;
  const double rx = b.w() / 2, ry = b.h() / 2;
  ops += pdf_number(cx + rx, 3) + " " + pdf_number(cy, 3) + " m\n";
  ops += pdf_number(cx + rx, 3) + " " + pdf_number(cy + k * ry, 3) + " " +
         pdf_number(cx + k * rx, 3) + " " + pdf_number(cy + ry, 3) + " " +
         pdf_number(cx, 3) + " " + pdf_number(cy + ry, 3) + " c\n";
  ops += pdf_number(cx - k * rx, 3) + " " + pdf_number(cy + ry, 3) + " " +
         pdf_number(cx - rx, 3) + " " + pdf_number(cy + k * ry, 3) + " " +
         pdf_number(cx - rx, 3) + " " + pdf_number(cy, 3) + " c\n";
  ops += pdf_number(cx - rx, 3) + " " + pdf_number(cy - k * ry, 3) + " " +
         pdf_number(cx - k * rx, 3) + " " + pdf_number(cy - ry, 3) + " " +
         pdf_number(cx, 3) + " " + pdf_number(cy - ry, 3) + " c\n";
  ops += pdf_number(cx + k * rx, 3) + " " + pdf_number(cy - ry, 3) + " " +
         pdf_number(cx + rx, 3) + " " + pdf_number(cy - k * ry, 3) + " " +
         pdf_number(cx + rx, 3) + " " + pdf_number(cy, 3) + " c h\n";
}

void shape(Drawing& d, Handle annot, const Box& box, const std::string& kind) {
  // Uses a default border width of 1.
  const double w = border_width(annot);
  const auto stroke = rgb_of(annot.getKey("/C"));
  const auto fill = rgb_of(annot.getKey("/IC"));
  if (opacity(annot) < 1) d.state("/GS0", opacity(annot), nullptr);
  d.ops += pdf_number(w, 3) + " w\n";
  if (stroke) d.ops += *stroke + " RG\n";
  if (fill) d.ops += *fill + " rg\n";
  // Picks B (fill and stroke) when both colours exist and the width is positive, f when there is a
  // fill, and S otherwise. The next line stops when nothing would be visible.
  const char* paint = fill && stroke && w > 0 ? "B" : fill ? "f" : "S";
  if (!fill && (!stroke || w <= 0)) return;
  if (kind == "Square" || kind == "Circle" || kind == "Redact") {
    // Insets the outline by half the width so the stroke stays inside the rectangle: width 4 on
    // 0..100 gives 2..98.
    const Box inner{box.llx + w / 2, box.lly + w / 2, box.urx - w / 2,
                    box.ury - w / 2};
    if (kind == "Circle") {
      ellipse(d.ops, inner);
    } else {
      d.ops += pdf_number(inner.llx, 3) + " " + pdf_number(inner.lly, 3) + " " +
               pdf_number(inner.w(), 3) + " " + pdf_number(inner.h(), 3) +
               " re\n";
    }
    d.ops += std::string(paint) + "\n";
    return;
  }
  // Takes Line, Polygon, PolyLine and Ink geometry from their own coordinate arrays rather than
  // from the box; Ink may contribute several paths.
  std::vector<std::vector<double>> paths;
  if (kind == "Line") paths.push_back(numbers(annot.getKey("/L")));
  if (kind == "Polygon" || kind == "PolyLine")
    paths.push_back(numbers(annot.getKey("/Vertices")));
  if (kind == "Ink") {
    Handle ink = annot.getKey("/InkList");
    if (ink.isArray())
      for (auto& stroke_list : ink.aitems())
        paths.push_back(numbers(stroke_list));
  }
  d.ops += "1 J 1 j\n";
  for (auto& p : paths) {
    // Skips paths with fewer than two numbers; an odd trailing number is ignored by the loop.
    if (p.size() < 2) continue;
    d.ops += pdf_number(p[0], 3) + " " + pdf_number(p[1], 3) + " m\n";
    for (std::size_t i = 2; i + 1 < p.size(); i += 2)
      d.ops += pdf_number(p[i], 3) + " " + pdf_number(p[i + 1], 3) + " l\n";
    if (kind == "Polygon") d.ops += "h\n";
    // Closes polygons, and fills them only when /IC gives a colour; lines, polylines, ink and
    // unfilled polygons are stroked.
    d.ops += (kind == "Polygon" && fill) ? std::string(paint) + "\n" : "S\n";
  }
}

// Font size and colour from a default appearance string ("/Helv 12 Tf 0 g").
struct Appearance {
  // Leaves size at zero when no Tf operand was found, so callers choose their own size.
  double size = 0;
  std::string colour = "0 g";
};
// Reads the numbers before each operator; a later operator overrides an earlier one. "/Helv 12 Tf
// 0 g" gives size 12 and "0 g"; "1 0 0 rg" gives "1 0 0 rg". A token that is not a number reads as
// 0. Only g and rg set the colour, so any other colour operator leaves the default black.
Appearance parse_da(const std::string& da) {
  Appearance a;
  std::istringstream in(da);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto value = [&](std::size_t back) {
      std::string t = tokens[i - back];
      double v = 0;
      std::istringstream(t) >> v;
      return v;
    };
    if (tokens[i] == "Tf" && i >= 1) a.size = value(1);
    if (tokens[i] == "g" && i >= 1) a.colour = pdf_number(value(1), 3) + " g";
    if (tokens[i] == "rg" && i >= 3)
      a.colour = pdf_number(value(3), 3) + " " + pdf_number(value(2), 3) + " " +
                 pdf_number(value(1), 3) + " rg";
  }
  return a;
}

// Lines of text in Helvetica at the top of the box, broken at line feeds
// and, roughly, where a line would leave the box.
void text_block(Drawing& d, QPDF& q, const Box& box, const std::string& utf8,
                double size, const std::string& colour, double pad) {
  // Uses 10 points when the size is zero or negative.
  if (size <= 0) size = 10;
  d.font(q, "/Helv", "Helvetica");
  std::vector<std::string> lines;
  std::string current;
  // Estimates the characters per line from half the font size: width 100, padding 2 and size 10
  // give 96 / 5 = 19 characters.
  const double avg = size * 0.5;  // average Helvetica advance
  const auto max_chars = static_cast<std::size_t>(
      std::max(1.0, (box.w() - 2 * pad) / std::max(avg, 0.1)));
  // Encodes the whole text before laying it out; one code point outside WinAnsi abandons the
  // appearance.
  const auto bytes = win_ansi_bytes(utf8);
  if (!bytes) {
    d.unencodable = true;
    return;
  }
  for (char c : *bytes) {
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      continue;
    }
    current += c;
    // Breaks an overlong line at its last space, dropping that space. Without a space the last
    // character moves to the next line.
    if (current.size() > max_chars) {
      const auto space = current.rfind(' ');
      if (space != std::string::npos && space > 0) {
        lines.push_back(current.substr(0, space));
        current = current.substr(space + 1);
      } else {
        lines.push_back(current.substr(0, current.size() - 1));
        current = current.substr(current.size() - 1);
      }
    }
  }
  // Keeps empty lines inside the text, but a final line break adds no empty line at the end.
  if (!current.empty()) lines.push_back(current);
  // Clips to the box, so text that does not fit is cut off rather than drawn outside.
  d.ops += "q " + pdf_number(box.llx, 3) + " " + pdf_number(box.lly, 3) + " " +
           pdf_number(box.w(), 3) + " " + pdf_number(box.h(), 3) +
           " re W n\nBT\n" + colour + "\n/Helv " + pdf_number(size, 3) +
           " Tf\n";
  // Puts the first baseline one font size below the padded top; each following line moves down
  // 1.15 times the size.
  double y = box.ury - pad - size;
  d.ops += pdf_number(box.llx + pad, 3) + " " + pdf_number(y, 3) + " Td\n";
  bool first = true;
  for (auto& line : lines) {
    if (!first) d.ops += "0 " + pdf_number(-size * 1.15, 3) + " Td\n";
    first = false;
    d.ops += literal(line) + " Tj\n";
  }
  d.ops += "ET Q\n";
}

std::string text_value(Handle v) {
  // Treats anything but a string as empty text.
  return v.isString() ? v.getUTF8Value() : std::string();
}

void free_text(Drawing& d, QPDF& q, Handle annot, const Box& box) {
  Handle da = annot.getKey("/DA");
  const Appearance a = parse_da(da.isString() ? da.getUTF8Value() : "");
  if (auto fill = rgb_of(annot.getKey("/C")))
    d.ops += *fill + " rg " + pdf_number(box.llx, 3) + " " +
             pdf_number(box.lly, 3) + " " + pdf_number(box.w(), 3) + " " +
             pdf_number(box.h(), 3) + " re f\n";
  // Draws the border black with a default width of 1; the text is then inset by the width plus 2.
  const double w = border_width(annot, 1);
  if (w > 0)
    d.ops += pdf_number(w, 3) + " w 0 G " + pdf_number(box.llx + w / 2, 3) +
             " " + pdf_number(box.lly + w / 2, 3) + " " +
             pdf_number(box.w() - w, 3) + " " + pdf_number(box.h() - w, 3) +
             " re S\n";
  text_block(d, q, box, text_value(annot.getKey("/Contents")), a.size, a.colour,
             w + 2);
}

// A folded note in the annotation's colour at the rectangle's upper left.
void note_icon(Drawing& d, Handle annot, const Box& box) {
  const std::string colour = rgb_of(annot.getKey("/C")).value_or("1 0.85 0.2");
  // Makes the icon square at most 20 points and shrinks it to fit a smaller rectangle.
  const double s = std::min({box.w(), box.h(), 20.0});
  const double x = box.llx, y = box.ury - s;
  d.ops += colour + " rg 0 G 0.6 w " + pdf_number(x + 0.5, 3) + " " +
           pdf_number(y + 0.5, 3) + " " + pdf_number(s - 1, 3) + " " +
           pdf_number(s - 1, 3) + " re B\n";
  for (int i = 1; i <= 3; ++i) {
    // Draws the three lines at 75 %, 50 % and 25 % of the icon's height.
    const double ly = y + s * (1 - i * 0.25);
    d.ops += pdf_number(x + s * 0.2, 3) + " " + pdf_number(ly, 3) + " m " +
             pdf_number(x + s * 0.8, 3) + " " + pdf_number(ly, 3) + " l S\n";
  }
}

void labelled_box(Drawing& d, QPDF& q, Handle annot, const Box& box,
                  const std::string& label) {
  const std::string colour = rgb_of(annot.getKey("/C")).value_or("0.8 0 0");
  d.ops += colour + " RG 2 w " + pdf_number(box.llx + 1, 3) + " " +
           pdf_number(box.lly + 1, 3) + " " + pdf_number(box.w() - 2, 3) + " " +
           pdf_number(box.h() - 2, 3) + " re S\n";
  // Sizes the label at half the box height, clamped to 4..24 points.
  const double size = std::clamp(box.h() * 0.5, 4.0, 24.0);
  text_block(d, q, box, label, size, colour + " rg", 4);
}

// ---- form fields ----

Handle field_value(Handle annot, const char* key) {
  QPDFFormFieldObjectHelper field(annot);
  // Finds /V and similar keys on the widget or, through the inheritable lookup, on a parent field.
  return field.getInheritableFieldValue(key);
}

std::optional<Handle> widget(QPDF& q, Handle annot, const Box& box) {
  QPDFFormFieldObjectHelper field(annot);
  const std::string type = field.getFieldType();
  const std::string da_text = field.getDefaultAppearance();
  const Appearance da = parse_da(da_text);
  Drawing d;
  Handle mk = annot.getKey("/MK");
  // Draws the /MK background and border first, so every state built from d shares them.
  if (mk.isDictionary()) {
    if (auto bg = rgb_of(mk.getKey("/BG")))
      d.ops += *bg + " rg " + pdf_number(box.llx, 3) + " " +
               pdf_number(box.lly, 3) + " " + pdf_number(box.w(), 3) + " " +
               pdf_number(box.h(), 3) + " re f\n";
    if (auto bc = rgb_of(mk.getKey("/BC")))
      d.ops += *bc + " RG 1 w " + pdf_number(box.llx + 0.5, 3) + " " +
               pdf_number(box.lly + 0.5, 3) + " " + pdf_number(box.w() - 1, 3) +
               " " + pdf_number(box.h() - 1, 3) + " re S\n";
  }
  if (type == "/Tx" || type == "/Ch") {
    Handle v = field_value(annot, "/V");
    std::string text = text_value(v);
    // Shows the first selection when a choice field's value is an array.
    if (v.isArray() && v.getArrayNItems() > 0)
      text = text_value(v.getArrayItem(0));
    // Bit 14 (1 << 13) marks a password field. It shows one asterisk per code point, so "Größe"
    // shows five.
    if (type == "/Tx" && (field.getFlags() & (1 << 13)))  // a password
      text = std::string(utf::utf8_to_code_points(text).size(), '*');
    // Without a size in the default appearance, uses 70 % of the height clamped to 4..12: height
    // 20 gives 12 and height 10 gives 7.
    double size = da.size > 0 ? da.size : std::clamp(box.h() * 0.7, 4.0, 12.0);
    d.ops += "/Tx BMC\n";
    Box inner = box;
    // Bit 13 (1 << 12) is multiline; otherwise the top is lowered so the text sits near the
    // middle. Height 20 and size 10 give pad max(0, 5 − 2) = 3, so the top drops by 1.
    if (!(field.getFlags() & (1 << 12))) {  // single line: centred vertically
      const double pad = std::max(0.0, (box.h() - size) / 2 - size * 0.2);
      inner.ury = box.ury - pad + 2;
    }
    const bool combo = type == "/Ch" && (field.getFlags() & (1 << 17));
    // Bit 18 (1 << 17) marks a combo box. It reserves a square as wide as the box height at the
    // right for the drop-down button.
    if (combo) inner.urx = std::max(inner.llx, box.urx - box.h());
    text_block(d, q, inner, text, size, da.colour, 2);
    // Returns no appearance for unencodable text, leaving the caller to keep a stored appearance
    // or refuse.
    if (d.unencodable) return std::nullopt;
    d.ops += "EMC\n";
    if (combo) {
      // The button that opens the list, as viewers draw a combo box: a
      // grey square at the right with a triangle pointing down.
      const double side = std::min(box.h(), box.w());
      const double x = box.urx - side, y = box.lly;
      const auto num = [](double v) { return pdf_number(v, 3); };
      d.ops += "q 0.75 g " + num(x + 1) + " " + num(y + 1) + " " +
               num(side - 2) + " " + num(side - 2) + " re f 0 g " +
               num(x + side * 0.3) + " " + num(y + side * 0.6) + " m " +
               num(x + side * 0.7) + " " + num(y + side * 0.6) + " l " +
               num(x + side * 0.5) + " " + num(y + side * 0.35) + " l f Q\n";
    }
    Handle s = d.stream(q, box);
    return s;
  }
  if (type == "/Btn") {
    const int flags = field.getFlags();
    // Bit 17 (1 << 16) is a push button: one stream with the caption, and no state dictionary.
    if (flags & (1 << 16)) {  // push button: its caption
      std::string caption;
      if (mk.isDictionary()) caption = text_value(mk.getKey("/CA"));
      if (!caption.empty())
        text_block(d, q, box, caption, da.size > 0 ? da.size : 10, da.colour,
                   2);
      if (d.unencodable) return std::nullopt;
      return d.stream(q, box);
    }
    // Bit 16 (1 << 15) marks a radio button; its field value names the chosen button's state.
    const bool radio = flags & (1 << 15);
    // The on state: the one the widget's appearances name (each button of
    // a radio group has its own), else the one it shows, else the field's
    // value.
    std::string on = "Yes";
    Handle as = annot.getKey("/AS");
    Handle v = field_value(annot, "/V");
    Handle ap = annot.getKey("/AP");
    Handle stored = ap.isDictionary() ? ap.getKey("/N") : Handle::newNull();
    std::string named;
    // Prefers the first non-Off state of the stored dictionary, so regenerated states keep the
    // document's names; the leading slash is stripped.
    if (stored.isDictionary() && !stored.isStream())
      for (const std::string& key : stored.getKeys())
        if (key != "/Off" && named.empty()) named = key.substr(1);
    if (!named.empty())
      on = named;
    else if (as.isName() && as.getName() != "/Off")
      on = as.getName().substr(1);
    else if (!radio && v.isName() && v.getName() != "/Off")
      on = v.getName().substr(1);
    // The mark the widget asks for (its caption in ZapfDingbats: "4" a
    // check mark, "l" a dot, "H" a star), at the size its default
    // appearance names, else fitting the box, centred as viewers draw it.
    Handle mark = mk.isDictionary() ? mk.getKey("/CA") : Handle::newNull();
    std::string symbol = radio ? "l" : "4";
    if (mark.isString() && !mark.getStringValue().empty())
      symbol = mark.getStringValue().substr(0, 1);
    // Fits the mark to 80 % of the shorter side: a 20 × 15 box gives 12. A larger size in the
    // default appearance is reduced to this.
    const double fit = std::min(box.w(), box.h()) * 0.8;
    const double size = da.size > 0 ? std::min(da.size, fit) : fit;
    Drawing on_drawing;
    // Starts the on state from the same background and border operators, but with its own
    // resources holding the ZapfDingbats font.
    on_drawing.ops = d.ops;
    on_drawing.font(q, "/ZaDb", "ZapfDingbats");
    on_drawing.ops +=
        "q BT " + da.colour + " /ZaDb " + pdf_number(size, 3) + " Tf " +
        pdf_number(box.llx + (box.w() - size * 0.75) / 2, 3) + " " +
        pdf_number(box.lly + (box.h() - size * 0.7) / 2, 3) + " Td " +
        literal(symbol) + " Tj ET Q\n";
    auto states = Handle::newDictionary();
    states.replaceKey("/" + on, on_drawing.stream(q, box));
    // Makes the Off state the background and border only.
    states.replaceKey("/Off", d.stream(q, box));
    // The state the field's value names (a radio group's value names the
    // chosen button's state), else the one it shows.
    const bool checked = v.isName() ? v.getName() == "/" + on
                                    : as.isName() && as.getName() == "/" + on;
    annot.replaceKey("/AS", Handle::newName(checked ? "/" + on : "/Off"));
    return states;
  }
  // An unsigned signature field, or a widget whose field names no type:
  // its background and border, as a viewer shows it.
  return d.stream(q, box);
}

}  // namespace

// Maps text to single WinAnsi bytes. Tabs become spaces, and CR and LF are kept so text_block can
// split on them. Printable ASCII and 0xA0..0xFF map to themselves, and every other code point is
// looked up in the table. A code point found nowhere makes the whole result nullopt.
std::optional<std::string> win_ansi_bytes(const std::string& utf8) {
  static const std::pair<char32_t, unsigned char> upper[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84},
      {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88},
      {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93},
      {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  std::string out;
  for (char32_t c : utf::utf8_to_code_points(utf8)) {
    if (c == '\t') c = ' ';
    if (c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) ||
        (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // Searches the 27-entry table linearly for the code point.
    auto it = std::find_if(std::begin(upper), std::end(upper),
                           [&](const auto& p) { return p.first == c; });
    if (it == std::end(upper)) return std::nullopt;
    out += static_cast<char>(it->second);
  }
  return out;
}

std::optional<QPDFObjectHandle> make_appearance(QPDF& q,
                                                QPDFObjectHandle annot) {
  const Box box = rect_of(annot);
  // Gives an empty stream, not nullopt, for zero width or height, including a missing /Rect.
  if (box.w() <= 0 || box.h() <= 0) {
    // Nothing to see: an empty appearance of the annotation's place.
    Drawing d;
    return d.stream(q, box);
  }
  Handle subtype = annot.getKey("/Subtype");
  // Strips the leading slash from the subtype; a missing subtype becomes an empty string and falls
  // to nullopt below.
  const std::string kind = subtype.isName() ? subtype.getName().substr(1) : "";
  Drawing d;
  if (kind == "Highlight" || kind == "Underline" || kind == "StrikeOut" ||
      kind == "Squiggly") {
    text_markup(d, annot, box, kind);
  } else if (kind == "Square" || kind == "Circle" || kind == "Line" ||
             kind == "Ink" || kind == "Polygon" || kind == "PolyLine" ||
             kind == "Redact") {
    shape(d, annot, box, kind);
  } else if (kind == "FreeText") {
    free_text(d, q, annot, box);
  } else if (kind == "Text" || kind == "FileAttachment" || kind == "Caret") {
    note_icon(d, annot, box);
  } else if (kind == "Stamp") {
    Handle name = annot.getKey("/Name");
    // Labels a stamp with its /Name without the slash, else with "Stempel".
    labelled_box(
        d, q, annot, box,
        name.isName() ? name.getName().substr(1) : std::string("Stempel"));
  } else if (kind == "Widget") {
    // Returns the widget's own result directly, which may be a state dictionary or nullopt.
    return widget(q, annot, box);
  } else {
    // Returns nothing for other kinds, including Popup and Link.
    return std::nullopt;
  }
  if (d.unencodable) return std::nullopt;
  return d.stream(q, box);
}

}  // namespace folvane::pdfa
