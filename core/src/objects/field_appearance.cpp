#include "objects/field_appearance.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <sstream>

#include "base/qpdf_memory.h"
#include "folvane/base/hex.h"
#include "folvane/base/number_format.h"
#include "folvane/base/utf.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/content_fonts.h"
#include "objects/field_text.h"
#include "objects/incremental_update.h"
#include "objects/page_lookup.h"

namespace folvane::field_appearance {

namespace {

constexpr int kMaxFieldDepth = 32;
// Field flags.
constexpr long long kMultiline = 1 << 12;
constexpr long long kPassword = 1 << 13;
constexpr long long kFileSelect = 1 << 20;
constexpr long long kCombo = 1 << 17;
constexpr long long kComb = 1 << 24;
constexpr long long kRichText = 1 << 25;

// An inheritable field attribute: the widget's own, else its nearest field
// ancestor's; null when none sets it.
QPDFObjectHandle attribute(QPDFObjectHandle widget, const std::string& key) {
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxFieldDepth && widget.isDictionary();
       ++depth) {
    if (widget.isIndirect() && !seen.insert(widget.getObjGen()).second) break;
    if (widget.hasKey(key)) return widget.getKey(key);
    widget = widget.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

long long flags_of(QPDFObjectHandle widget) {
  QPDFObjectHandle f = attribute(widget, "/Ff");
  return f.isInteger() ? f.getIntValue() : 0;
}

// The default appearance string: the widget's, its field's, the form's.
std::string default_appearance(QPDFObjectHandle widget, QPDFObjectHandle form) {
  QPDFObjectHandle da = attribute(widget, "/DA");
  if (!da.isString() && form.isDictionary()) da = form.getKey("/DA");
  return da.isString() ? da.getStringValue() : std::string();
}

std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Font name and size of a default appearance ("/Helv 10 Tf").
struct DaFont {
  std::string name;  // with its slash; empty when there is none
  double size = 0;
};
DaFont font_of(const std::vector<std::string>& t) {
  DaFont f;
  for (std::size_t i = 2; i < t.size(); ++i)
    if (t[i] == "Tf") {
      f.name = t[i - 2];
      try {
        f.size = std::stod(t[i - 1]);
      } catch (const std::exception&) {
        f.size = 0;
      }
      if (!std::isfinite(f.size) || f.size < 0) f.size = 0;
      break;
    }
  return f;
}

// The fill colour operator of a default appearance ("0 g", "1 0 0 rg",
// "0 0 0 1 k"); black when it sets none.
std::string colour_of(const std::vector<std::string>& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::size_t operands = 0;
    if (t[i] == "g") operands = 1;
    if (t[i] == "rg") operands = 3;
    if (t[i] == "k") operands = 4;
    if (operands == 0 || i < operands) continue;
    std::string op;
    for (std::size_t k = i - operands; k <= i; ++k) op += t[k] + " ";
    return op;
  }
  return "0 g ";
}

// The font the default appearance names, from the form's resources; null
// when there is none.
QPDFObjectHandle da_font(const DaFont& da, QPDFObjectHandle form) {
  QPDFObjectHandle dr =
      form.isDictionary() ? form.getKey("/DR") : QPDFObjectHandle::newNull();
  QPDFObjectHandle fonts =
      dr.isDictionary() ? dr.getKey("/Font") : QPDFObjectHandle::newNull();
  if (da.name.empty() || !fonts.isDictionary())
    return QPDFObjectHandle::newNull();
  return fonts.getKey(da.name);
}

// The PostScript name of the face a font dictionary names, without a
// subset's tag ("ABCDEF+DejaVuSans" is "DejaVuSans").
std::string face_of(QPDFObjectHandle font) {
  QPDFObjectHandle base = font.isDictionary() ? font.getKey("/BaseFont")
                                              : QPDFObjectHandle::newNull();
  if (!base.isName()) return {};
  std::string name = base.getName().substr(1);
  if (name.size() > 7 && name[6] == '+' &&
      std::all_of(name.begin(), name.begin() + 6,
                  [](char c) { return c >= 'A' && c <= 'Z'; }))
    name.erase(0, 7);
  return name;
}

bool embedded(QPDFObjectHandle font) {
  if (!font.isDictionary()) return false;
  if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
    QPDFObjectHandle d = font.getKey("/DescendantFonts");
    font = d.isArray() && d.getArrayNItems() > 0 ? d.getArrayItem(0)
                                                 : QPDFObjectHandle::newNull();
  }
  QPDFObjectHandle desc =
      font.isDictionary() ? font.getKey("/FontDescriptor") : font;
  return desc.isDictionary() &&
         (desc.hasKey("/FontFile") || desc.hasKey("/FontFile2") ||
          desc.hasKey("/FontFile3"));
}

// The text a widget shows: its field's value.
std::string value_of(QPDFObjectHandle widget) {
  QPDFObjectHandle v = attribute(widget, "/V");
  return v.isString() ? v.getUTF8Value() : std::string();
}

// A colour array of /MK (gray, RGB or CMYK) as a fill or stroke operator.
std::string colour_op(QPDFObjectHandle c, bool stroke) {
  if (!c.isArray()) return {};
  std::string op;
  for (QPDFObjectHandle v : c.aitems())
    if (v.isNumber()) op += pdf_number(v.getNumericValue(), 4) + " ";
  switch (c.getArrayNItems()) {
    case 1:
      return op + (stroke ? "G " : "g ");
    case 3:
      return op + (stroke ? "RG " : "rg ");
    case 4:
      return op + (stroke ? "K " : "k ");
    default:
      return {};
  }
}

std::string n(double v) { return pdf_number(v, 3); }

// What one appearance draws, in the form's own space.
class Drawing {
 public:
  Drawing(double size, const field_text::Shaper& shaper)
      : size_(size), shaper_(shaper) {}

  // The glyphs of `line` from (x, y), the baseline's start.
  void glyphs(const field_text::Line& line, double x, double y) {
    // In logical order, each where it is drawn.
    std::vector<const field_text::Glyph*> order;
    for (const auto& g : line.glyphs) order.push_back(&g);
    std::stable_sort(
        order.begin(), order.end(),
        [](const field_text::Glyph* a, const field_text::Glyph* b) {
          // Within a cluster drawn left to right, as drawn: readers that
          // place text by where it is drawn take a glyph drawn before
          // the previous one's end for a new line.
          return a->logical != b->logical ? a->logical < b->logical
                                          : a->rtl && a->order < b->order;
        });
    for (std::size_t i = 0; i < order.size();) {
      // One cluster: the glyphs that stand for one piece of the text, each
      // mapped to what it stands for and written in the order of the text.
      // Where they are not one glyph that the font's map reads as that
      // piece (a letter with its marks, a vowel sign drawn before its
      // consonant, a glyph standing for other text elsewhere), the piece
      // is also given as the text they stand for, for readers that place
      // text by where it is drawn.
      std::size_t end = i + 1;
      while (end < order.size() && order[end]->logical == order[i]->logical)
        ++end;
      const std::u32string& piece = order[i]->cluster;
      bool as_mapped = true;
      std::u32string read;
      for (std::size_t k = i; k < end; ++k) {
        const std::u32string glyph =
            shaper_.read_as(order[k]->font, order[k]->gid);
        as_mapped = as_mapped && glyph == order[k]->text;
        read += glyph;
      }
      as_mapped = as_mapped && end - i == 1 && read == piece;
      if (!as_mapped && !piece.empty()) {
        std::string utf8;
        for (char32_t c : piece) utf::append_utf8(utf8, c);
        text_ += "/Span << /ActualText " +
                 QPDFObjectHandle::newUnicodeString(utf8).unparse() +
                 " >> BDC\n";
      }
      for (std::size_t k = i; k < end; ++k) {
        const field_text::Glyph& g = *order[k];
        if (g.font != font_) {
          text_ += "/F" + std::to_string(g.font) + " " + n(size_) + " Tf\n";
          font_ = g.font;
          used_.insert(g.font);
        }
        text_ += "1 0 0 1 " + n(x + g.x * size_ / 1000) + " " +
                 n(y + g.y * size_ / 1000) + " Tm <" +
                 hex::unit16(static_cast<std::uint16_t>(g.gid)) + "> Tj\n";
      }
      if (!as_mapped && !piece.empty()) text_ += "EMC\n";
      i = end;
    }
  }
  const std::string& text() const { return text_; }
  const std::set<std::size_t>& used() const { return used_; }

 private:
  double size_;
  const field_text::Shaper& shaper_;
  std::string text_;
  std::size_t font_ = static_cast<std::size_t>(-1);
  std::set<std::size_t> used_;
};

// Splits a paragraph into lines no wider than `width` (thousandths of the
// size), at blanks; a word wider than the line stands alone.
std::vector<std::u32string> wrapped(field_text::Shaper& shaper,
                                    const std::u32string& paragraph,
                                    double width) {
  std::vector<std::u32string> lines;
  std::u32string line;
  std::size_t start = 0;
  while (start <= paragraph.size()) {
    std::size_t end = paragraph.find(U' ', start);
    if (end == std::u32string::npos) end = paragraph.size();
    const std::u32string word = paragraph.substr(start, end - start);
    const std::u32string longer = line.empty() ? word : line + U" " + word;
    if (!line.empty() && shaper.shape(longer).width > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = longer;
    }
    start = end + 1;
  }
  lines.push_back(line);
  return lines;
}

// Writes an appearance for `widget` showing `value` at `size` (0: fitted)
// and puts it in place; adds what it wrote to `changed`/`streams`.
void draw(QPDFObjectHandle widget, QPDFObjectHandle form,
          const std::string& value, double size, NewObjects& made,
          std::vector<QPDFObjGen>& changed,
          std::map<QPDFObjGen, AppendedStream>& streams,
          std::vector<std::unique_ptr<Bytes>>& keep) {
  QPDFObjectHandle rect = widget.getKey("/Rect");
  if (!rect.isArray() || rect.getArrayNItems() != 4) return;
  double r[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle v = rect.getArrayItem(i);
    r[i] = v.isNumber() ? v.getNumericValue() : 0;
  }
  const double w = std::fabs(r[2] - r[0]), h = std::fabs(r[3] - r[1]);
  if (!(w > 0) || !(h > 0)) return;
  QPDFObjectHandle mk = widget.getKey("/MK");
  int turn = 0;
  if (mk.isDictionary() && mk.getKey("/R").isInteger())
    turn =
        static_cast<int>(((mk.getKey("/R").getIntValue() % 360) + 360) % 360);
  const bool sideways = turn == 90 || turn == 270;
  const double bw = sideways ? h : w, bh = sideways ? w : h;

  const auto tokens = tokens_of(default_appearance(widget, form));
  const long long flags = flags_of(widget);
  QPDFObjectHandle q_attr = attribute(widget, "/Q");
  if (!q_attr.isInteger() && form.isDictionary()) q_attr = form.getKey("/Q");
  const long long quadding = q_attr.isInteger() ? q_attr.getIntValue() : 0;

  // The face the field's own font is a subset of comes first, where the
  // system has it.
  field_text::Shaper shaper(face_of(da_font(font_of(tokens), form)));
  const std::u32string text = utf::utf8_to_code_points(value);
  const field_text::Extent ext = shaper.extent();
  const double em = std::max(1.0, ext.ascent - ext.descent);
  const double pad = 2;

  std::string body;
  if (mk.isDictionary()) {
    const std::string bg = colour_op(mk.getKey("/BG"), false);
    if (!bg.empty())
      body += "q " + bg + "0 0 " + n(bw) + " " + n(bh) + " re f Q\n";
    const std::string bc = colour_op(mk.getKey("/BC"), true);
    if (!bc.empty()) {
      double line = 1;
      QPDFObjectHandle bs = widget.getKey("/BS");
      if (bs.isDictionary() && bs.getKey("/W").isNumber())
        line = bs.getKey("/W").getNumericValue();
      if (line > 0)
        body += "q " + bc + n(line) + " w " + n(line / 2) + " " + n(line / 2) +
                " " + n(bw - line) + " " + n(bh - line) + " re S Q\n";
    }
  }

  std::string glyphs;
  std::set<std::size_t> used;
  const auto place = [&](const field_text::Line& line, double x, double y,
                         double at_size) {
    Drawing d(at_size, shaper);
    d.glyphs(line, x, y);
    glyphs += d.text();
    used.insert(d.used().begin(), d.used().end());
  };
  const auto aligned = [&](double width, double at_size) {
    const double wide = width * at_size / 1000;
    if (quadding == 1) return (bw - wide) / 2;
    if (quadding == 2) return bw - pad - wide;
    return pad;
  };

  double fs = size > 0 ? size : 0;
  QPDFObjectHandle max_len = attribute(widget, "/MaxLen");
  if ((flags & kComb) && max_len.isInteger() && max_len.getIntValue() > 0) {
    const double cell = bw / static_cast<double>(max_len.getIntValue());
    if (fs == 0) fs = std::clamp((bh - 2 * pad) * 1000 / em, 4.0, 12.0);
    const double base = (bh - em * fs / 1000) / 2 - ext.descent * fs / 1000;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const field_text::Line one = shaper.shape(text.substr(i, 1));
      place(one,
            static_cast<double>(i) * cell + (cell - one.width * fs / 1000) / 2,
            base, fs);
    }
  } else if (flags & kMultiline) {
    if (fs == 0) fs = 12;
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of(U"\r\n", start);
      if (end == std::u32string::npos) end = text.size();
      for (auto& l : wrapped(shaper, text.substr(start, end - start),
                             (bw - 2 * pad) * 1000 / fs))
        lines.push_back(std::move(l));
      if (end < text.size() && text[end] == U'\r' && end + 1 < text.size() &&
          text[end + 1] == U'\n')
        ++end;
      start = end + 1;
    }
    double y = bh - pad - ext.ascent * fs / 1000;
    for (const auto& l : lines) {
      const field_text::Line line = shaper.shape(l);
      place(line, aligned(line.width, fs), y, fs);
      y -= em * fs / 1000;
    }
  } else {
    std::u32string one_line = text;
    std::replace(one_line.begin(), one_line.end(), U'\n', U' ');
    std::replace(one_line.begin(), one_line.end(), U'\r', U' ');
    const field_text::Line line = shaper.shape(one_line);
    if (fs == 0) {
      fs = std::min(12.0, (bh - 2 * pad) * 1000 / em);
      if (line.width * fs / 1000 > bw - 2 * pad && line.width > 0)
        fs = (bw - 2 * pad) * 1000 / line.width;
      fs = std::max(fs, 4.0);
    }
    const double base = (bh - em * fs / 1000) / 2 - ext.descent * fs / 1000;
    place(line, aligned(line.width, fs), base, fs);
  }

  std::vector<QPDFObjectHandle> fonts = shaper.write_fonts(made, streams, keep);
  QPDFObjectHandle font_resources = QPDFObjectHandle::newDictionary();
  for (std::size_t f : used)
    if (f < fonts.size() && !fonts[f].isNull())
      font_resources.replaceKey("/F" + std::to_string(f), fonts[f]);
  for (QPDFObjectHandle f : fonts)
    if (!f.isNull()) changed.push_back(f.getObjGen());

  std::string content = body + "/Tx BMC\nq\n" + n(pad / 2) + " " + n(pad / 2) +
                        " " + n(bw - pad) + " " + n(bh - pad) +
                        " re W n\nBT\n" + colour_of(tokens) + "\n" + glyphs +
                        "ET\nQ\nEMC\n";
  QPDFObjectHandle stream_dict = QPDFObjectHandle::newDictionary();
  stream_dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  stream_dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  stream_dict.replaceKey(
      "/BBox", QPDFObjectHandle::parse("[0 0 " + n(bw) + " " + n(bh) + "]"));
  if (turn == 90)
    stream_dict.replaceKey(
        "/Matrix", QPDFObjectHandle::parse("[0 1 -1 0 " + n(w) + " 0]"));
  else if (turn == 180)
    stream_dict.replaceKey(
        "/Matrix",
        QPDFObjectHandle::parse("[-1 0 0 -1 " + n(w) + " " + n(h) + "]"));
  else if (turn == 270)
    stream_dict.replaceKey(
        "/Matrix", QPDFObjectHandle::parse("[0 -1 1 0 0 " + n(h) + "]"));
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", font_resources);
  stream_dict.replaceKey("/Resources", resources);
  QPDFObjectHandle appearance = made.reserve();
  keep.push_back(std::make_unique<Bytes>(content.begin(), content.end()));
  streams[appearance.getObjGen()] = AppendedStream{stream_dict, *keep.back()};

  QPDFObjectHandle ap = QPDFObjectHandle::newDictionary();
  ap.replaceKey("/N", appearance);
  widget.replaceKey("/AP", ap);
  if (widget.isIndirect()) changed.push_back(widget.getObjGen());
}

// The widgets of the field that `widget` belongs to: the widget itself, or
// every widget (kid) of its field.
std::vector<QPDFObjectHandle> widgets_of_field(QPDFObjectHandle widget) {
  QPDFObjectHandle field = widget;
  if (!widget.hasKey("/T") && widget.getKey("/Parent").isDictionary())
    field = widget.getKey("/Parent");
  QPDFObjectHandle kids = field.getKey("/Kids");
  if (field.getObjGen() == widget.getObjGen() || !kids.isArray())
    return {widget};
  std::vector<QPDFObjectHandle> out;
  for (QPDFObjectHandle k : kids.aitems())
    if (k.isDictionary() && k.getKey("/Subtype").isNameAndEquals("/Widget"))
      out.push_back(k);
  return out.empty() ? std::vector<QPDFObjectHandle>{widget} : out;
}

// The form no longer asks viewers to draw appearances of their own.
void stop_asking_for_appearances(QPDF& q, std::vector<QPDFObjGen>& changed) {
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (!form.isDictionary() || !form.hasKey("/NeedAppearances")) return;
  form.removeKey("/NeedAppearances");
  changed.push_back(form.isIndirect() ? form.getObjGen() : root.getObjGen());
}

Bytes appended(std::span<const std::uint8_t> doc, QPDF& q,
               std::vector<QPDFObjGen> changed,
               const std::map<QPDFObjGen, AppendedStream>& streams) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return append_incremental_update(doc, q, changed, {}, true, streams).bytes;
}

}  // namespace

bool beyond_standard_fonts(const std::string& text) {
  std::string ignored;
  return !QUtil::utf8_to_win_ansi(text, ignored, '?');
}

namespace {

// needs_own(), with the fonts read so far.
bool needs_own_in(QPDFObjectHandle widget, QPDFObjectHandle form,
                  content_fonts::FontSet& fonts) {
  if (!widget.isDictionary()) return false;
  QPDFObjectHandle type = attribute(widget, "/FT");
  const long long flags = flags_of(widget);
  const bool text = type.isNameAndEquals("/Tx");
  const bool combo = type.isNameAndEquals("/Ch") && (flags & kCombo);
  if (!text && !combo) return false;
  if (flags & (kPassword | kRichText | kFileSelect)) return false;
  const std::string value = value_of(widget);
  if (value.empty()) return false;
  const DaFont da = font_of(tokens_of(default_appearance(widget, form)));
  if (embedded(da_font(da, form))) {
    // An embedded font of the form's own, which PDFium draws with. A
    // subset holds only the glyphs its document used, and answers for the
    // others all the same: the font program says which it has. What it
    // lacks PDFium draws with nothing (or with a font it names without
    // embedding it).
    const content_fonts::Font* font = fonts.find(form.getKey("/DR"), da.name);
    if (!font || !font->editable()) return false;  // cannot tell: PDFium's
    bool held = true;
    for (char32_t c : utf::utf8_to_code_points(value))
      if (c != U'\r' && c != U'\n' && !font->encode(c)) held = false;
    if (held) return false;
  } else if (!beyond_standard_fonts(value)) {
    return false;
  }
  return field_text::Shaper().available();
}

}  // namespace

bool needs_own(QPDFObjectHandle widget, QPDFObjectHandle form) {
  content_fonts::FontSet fonts;
  return needs_own_in(widget, form, fonts);
}

std::vector<std::uint64_t> pages_lacking_appearances(
    std::span<const std::uint8_t> doc) {
  std::vector<std::uint64_t> out;
  try {
    QPDF q;
    read_bytes(q, doc);
    QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
    if (!form.isDictionary() || !form.getKey("/NeedAppearances").isBool() ||
        !form.getKey("/NeedAppearances").getBoolValue())
      return out;
    auto pages = qpdf_rewrite::pages_as_counted(q);
    for (std::size_t p = 0; p < pages.size(); ++p) {
      QPDFObjectHandle annots = pages[p].isDictionary()
                                    ? pages[p].getKey("/Annots")
                                    : QPDFObjectHandle::newNull();
      if (!annots.isArray()) continue;
      for (QPDFObjectHandle a : annots.aitems()) {
        if (!a.isDictionary() ||
            !a.getKey("/Subtype").isNameAndEquals("/Widget"))
          continue;
        QPDFObjectHandle ap = a.getKey("/AP");
        if (!ap.isDictionary() || ap.getKey("/N").isNull()) {
          out.push_back(p);
          break;
        }
      }
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

namespace {

// Annotation `annot` of page `page` (0-based, as PDFium numbers them);
// null when there is none.
QPDFObjectHandle annotation_at(QPDF& q, std::size_t page, std::size_t annot) {
  PageFinder find(q, PageFinder::Document::AsRead);
  QPDFObjectHandle p = find.at(page);
  QPDFObjectHandle annots =
      p.isDictionary() ? p.getKey("/Annots") : QPDFObjectHandle::newNull();
  if (!annots.isArray() ||
      annot >= static_cast<std::size_t>(annots.getArrayNItems()))
    return QPDFObjectHandle::newNull();
  return annots.getArrayItem(static_cast<int>(annot));
}

}  // namespace

bool needs_own_at(std::span<const std::uint8_t> doc, std::size_t page,
                  std::size_t annot) {
  try {
    QPDF q;
    read_bytes(q, doc);
    return needs_own(annotation_at(q, page, annot),
                     q.getRoot().getKey("/AcroForm"));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Bytes> with_own_appearance(std::span<const std::uint8_t> doc,
                                         std::size_t page, std::size_t annot) {
  try {
    QPDF q;
    read_bytes(q, doc);
    QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
    QPDFObjectHandle widget = annotation_at(q, page, annot);
    if (!needs_own(widget, form)) return std::nullopt;
    NewObjects made(q);
    std::vector<QPDFObjGen> changed;
    std::map<QPDFObjGen, AppendedStream> streams;
    std::vector<std::unique_ptr<Bytes>> keep;
    const std::string value = value_of(widget);
    for (QPDFObjectHandle w : widgets_of_field(widget)) {
      const DaFont da = font_of(tokens_of(default_appearance(w, form)));
      draw(w, form, value, da.size, made, changed, streams, keep);
    }
    stop_asking_for_appearances(q, changed);
    changed.insert(changed.end(), made.all().begin(), made.all().end());
    return appended(doc, q, std::move(changed), streams);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Bytes> for_flattening(std::span<const std::uint8_t> doc,
                                    const std::map<std::string, float>& sizes) {
  try {
    QPDF q;
    read_bytes(q, doc);
    QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return std::nullopt;
    auto pages = qpdf_rewrite::pages_as_counted(q);
    content_fonts::FontSet fonts;  // each font's program read once
    std::optional<NewObjects> made;
    std::vector<QPDFObjGen> changed;
    std::map<QPDFObjGen, AppendedStream> streams;
    std::vector<std::unique_ptr<Bytes>> keep;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      QPDFObjectHandle annots = pages[p].isDictionary()
                                    ? pages[p].getKey("/Annots")
                                    : QPDFObjectHandle::newNull();
      if (!annots.isArray()) continue;
      for (int i = 0; i < annots.getArrayNItems(); ++i) {
        QPDFObjectHandle w = annots.getArrayItem(i);
        if (!needs_own_in(w, form, fonts)) continue;
        if (!made) made.emplace(q);
        // The size flattening gives the field: the user's choice, else its
        // own usable one, else one fitting the widget's height.
        double size = 0;
        const auto chosen =
            sizes.find(std::to_string(p) + "-" + std::to_string(i));
        const DaFont da = font_of(tokens_of(default_appearance(w, form)));
        if (chosen != sizes.end()) {
          size = chosen->second;
        } else if (da.size >= 0.5) {
          size = da.size;
        } else {
          QPDFObjectHandle rect = w.getKey("/Rect");
          double height = 0;
          if (rect.isArray() && rect.getArrayNItems() == 4 &&
              rect.getArrayItem(1).isNumber() &&
              rect.getArrayItem(3).isNumber())
            height = std::fabs(rect.getArrayItem(3).getNumericValue() -
                               rect.getArrayItem(1).getNumericValue());
          size = std::clamp(0.7 * height, 6.0, 14.0);
        }
        draw(w, form, value_of(w), size, *made, changed, streams, keep);
        w.replaceKey(kOwnAppearance, QPDFObjectHandle::newBool(true));
        if (w.isIndirect()) changed.push_back(w.getObjGen());
      }
    }
    if (!made) return std::nullopt;
    stop_asking_for_appearances(q, changed);
    changed.insert(changed.end(), made->all().begin(), made->all().end());
    return appended(doc, q, std::move(changed), streams);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane::field_appearance
