// PdfEngine: page text, character layout and match rectangles.
//
// The page text is assembled here from PDFium's characters rather than taken
// from one of its text calls, so that each UTF-8 character of the text is
// known to come from a definite range of PDFium character indices. Match
// rectangles use that map; they do not assume one character per index, which
// fails for characters outside the Basic Multilingual Plane (a surrogate pair
// takes two indices) and for characters that are left out.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/bidi.h"
#include "engine/beside_pdfium.h"
#include "engine/geometry.h"
#include "engine/hidden_content.h"
#include "engine/page_guard.h"
#include "engine/page_text.h"
#include "engine/pdfium/handles.h"
#include "engine/session.h"
#include "folvane/base/log.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"

namespace folvane {

using pdfium::TextPage;

// PDFium orders the characters of a text page by where they appear on the
// displayed page: on a page shown upside down, glyphs placed one by one (as
// browsers and office suites print them) come out backwards. Text is laid
// out in the page's own space, so the text page is read with the display
// rotation taken off for the moment; character boxes are in that space
// anyway. The rotation is put back at once, so the page stays as it was;
// so are the objects left out while the text page is made (those of the
// layers not read).
TextPage load_text_page(const pdfium::Api& api, FPDF_DOCUMENT doc,
                        FPDF_PAGE page, std::size_t index, TextLayers layers) {
  if (!page) return {};
  const HiddenContent left_out(api, doc, page, index, layers);
  const int rotation = api.FPDFPage_GetRotation(page);
  if (rotation > 0) api.FPDFPage_SetRotation(page, 0);
  TextPage tp = pdfium::open_text_page(api, page);
  if (rotation > 0) api.FPDFPage_SetRotation(page, rotation);
  return tp;
}

namespace {

using utf::append_utf8;

bool is_high_surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// How PDFium marks a hyphen that splits a word at a line end.
constexpr std::uint32_t kLineEndHyphen = 0x02;

bool is_control(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
bool is_scalar(std::uint32_t c) {
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// The short replacement texts (/ActualText of at most seven UTF-16 units)
// of the marks `obj` is drawn in, in mark order, each as its units without
// the zero units PDFium may leave besides the terminating one.
std::vector<std::vector<unsigned short>> short_replacement_texts(
    const pdfium::Api& api, FPDF_PAGEOBJECT obj, int marks) {
  std::vector<std::vector<unsigned short>> texts;
  for (int m = 0; m < marks; ++m) {
    FPDF_PAGEOBJECTMARK mark =
        api.FPDFPageObj_GetMark(obj, static_cast<unsigned long>(m));
    if (!mark) continue;
    unsigned short buf[8] = {};
    unsigned long len = 0;
    if (!api.FPDFPageObjMark_GetParamStringValue(mark, "ActualText", buf,
                                                 sizeof buf, &len) ||
        len > sizeof buf)
      continue;
    std::vector<unsigned short> units;
    for (std::size_t k = 0; k < len / 2; ++k)
      if (buf[k] != 0) units.push_back(buf[k]);
    texts.push_back(std::move(units));
  }
  return texts;
}

// The mark of a replacement text (/ActualText, not empty) that `obj` is
// drawn in; null when there is none.
FPDF_PAGEOBJECTMARK replacement_mark(const pdfium::Api& api,
                                     FPDF_PAGEOBJECT obj, int marks) {
  for (int m = 0; m < marks; ++m) {
    FPDF_PAGEOBJECTMARK mark =
        api.FPDFPageObj_GetMark(obj, static_cast<unsigned long>(m));
    unsigned long len = 0;
    // Asked with no room, PDFium gives the length of UTF-16LE with its end.
    if (mark &&
        api.FPDFPageObjMark_GetParamStringValue(mark, "ActualText", nullptr, 0,
                                                &len) &&
        len > 2)
      return mark;
  }
  return nullptr;
}

// The text objects of a form in drawing order, nested forms' own included.
void text_objects_in_order(const pdfium::Api& api, FPDF_PAGEOBJECT form,
                           int depth, std::vector<FPDF_PAGEOBJECT>& out) {
  if (depth >= 64) return;
  const int n = api.FPDFFormObj_CountObjects(form);
  for (int i = 0; i < n; ++i) {
    FPDF_PAGEOBJECT obj =
        api.FPDFFormObj_GetObject(form, static_cast<unsigned long>(i));
    if (!obj) continue;
    const int type = api.FPDFPageObj_GetType(obj);
    if (type == pdfium::kPageObjText) out.push_back(obj);
    if (type == pdfium::kPageObjForm)
      text_objects_in_order(api, obj, depth + 1, out);
  }
}

// The text objects of a page in drawing order, forms' own included: where
// each text object comes in the page's content.
std::vector<FPDF_PAGEOBJECT> page_text_objects(const pdfium::Api& api,
                                               FPDF_PAGE page) {
  std::vector<FPDF_PAGEOBJECT> out;
  const int n = api.FPDFPage_CountObjects(page);
  for (int i = 0; i < n; ++i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page, i);
    if (!obj) continue;
    const int type = api.FPDFPageObj_GetType(obj);
    if (type == pdfium::kPageObjText) out.push_back(obj);
    if (type == pdfium::kPageObjForm) text_objects_in_order(api, obj, 1, out);
  }
  return out;
}

}  // namespace

// Everything the readings of a page's text ask of PDFium, read at once:
// the characters of its text page, the page box, and the text objects with
// the marked content they are drawn in. Nothing below asks PDFium anything
// more, so a page's text can be worked out away from PDFium's thread (see
// find_in_all_text) while PDFium goes on with the next page; it is only
// read after construction, from any thread. PDFium answers each question
// anew by looking the character up, and the readings ask of the same
// characters again and again (their boxes, turns, rooms and neighbours,
// pass after pass): each answer is asked once here. Each answer is
// PDFium's own, its failures included; an index off the page has none.
// Page objects and marks are kept as PDFium's handles, only to tell them
// apart: they are never handed back to PDFium.
class Glyphs {
 public:
  Glyphs(const pdfium::Api& api, FPDF_PAGE page, FPDF_TEXTPAGE tp) {
    const auto count =
        static_cast<std::size_t>(std::max(api.FPDFText_CountChars(tp), 0));
    store().take(chars_, geometry_);
    chars_.resize(count);
    geometry_.resize(count);
    for (std::size_t i = 0; i < chars_.size(); ++i) {
      const int at = static_cast<int>(i);
      chars_[i] = {api.FPDFText_GetUnicode(tp, at),
                   api.FPDFText_IsGenerated(tp, at) == 1,
                   api.FPDFText_GetTextObject(tp, at)};
      geometry_[i] = read_geometry(api, tp, at);
    }
    if (page) {
      page_ = page_geometry(api, page);
      objects_ = page_text_objects(api, page);
    }
    for (FPDF_PAGEOBJECT obj : objects_) read_marks(api, obj);
    FPDF_PAGEOBJECT last = nullptr;
    for (const Char& c : chars_)
      if (c.object != last) read_marks(api, last = c.object);
  }
  ~Glyphs() { store().give_back(chars_, geometry_); }
  Glyphs(const Glyphs&) = delete;
  Glyphs& operator=(const Glyphs&) = delete;

  int count() const { return static_cast<int>(chars_.size()); }
  // page_geometry of the page; empty without one.
  const PageGeometry& page() const { return page_; }
  // page_text_objects of the page.
  const std::vector<FPDF_PAGEOBJECT>& text_objects() const { return objects_; }

  // FPDFText_GetUnicode.
  std::uint32_t unicode(int i) const { return on(i) ? at(i).unicode : 0; }
  // FPDFText_IsGenerated(...) == 1: a blank or break PDFium made.
  bool generated(int i) const { return on(i) && at(i).generated; }
  // FPDFText_GetTextObject.
  FPDF_PAGEOBJECT object(int i) const { return on(i) ? at(i).object : nullptr; }
  // FPDFText_GetCharBox: the glyph's ink.
  bool tight_box(int i, double& l, double& r, double& b, double& t) const {
    if (!on(i)) return false;
    const Geometry& g = geometry(i);
    if (!g.has_tight) return false;
    l = g.l, r = g.r, b = g.b, t = g.t;
    return true;
  }
  // FPDFText_GetLooseCharBox.
  bool loose_box(int i, FS_RECTF& out) const {
    if (!on(i) || !geometry(i).has_loose) return false;
    out = geometry(i).loose;
    return true;
  }
  // FPDFText_GetCharOrigin.
  bool origin(int i, double& x, double& y) const {
    if (!on(i) || !geometry(i).has_origin) return false;
    x = geometry(i).ox, y = geometry(i).oy;
    return true;
  }
  // FPDFText_GetMatrix.
  bool matrix(int i, FS_MATRIX& out) const {
    if (!on(i) || !geometry(i).has_matrix) return false;
    out = geometry(i).matrix;
    return true;
  }
  // FPDFText_GetFontSize.
  double font_size(int i) const { return on(i) ? geometry(i).font_size : 0; }
  // The quarter turns (counter-clockwise) by which the character's text
  // runs off the page's x axis, from its matrix; 0 when PDFium has none.
  int quarter(int i) const { return on(i) ? geometry(i).quarter : 0; }
  // The character's em: its font size as drawn (the size set with the
  // font, scaled by the text and page matrices), 0 when unknown. Glyph
  // boxes are no measure of it: they reach from the font's ascent to its
  // descent, which for an Arabic font such as Amiri span 1.75 em.
  double em(int i) const { return on(i) ? geometry(i).em : 0; }

  // The marked content a text object (of the page, or read by a character)
  // is drawn in.
  struct Marks {
    // short_replacement_texts.
    std::vector<std::vector<unsigned short>> short_texts;
    FPDF_PAGEOBJECTMARK replacement = nullptr;  // replacement_mark
    // FPDFPageObj_GetBounds, read where a short replacement text is.
    bool has_bounds = false;
    float l = 0, b = 0, r = 0, t = 0;
  };
  const Marks& marks(FPDF_PAGEOBJECT obj) const {
    static const Marks none;
    const auto it = marks_.find(obj);
    return it == marks_.end() ? none : it->second;
  }

 private:
  struct Char {
    std::uint32_t unicode = 0;
    bool generated = false;
    FPDF_PAGEOBJECT object = nullptr;
  };
  struct Geometry {
    bool has_tight = false, has_loose = false, has_origin = false,
         has_matrix = false;
    double l = 0, r = 0, b = 0, t = 0;
    FS_RECTF loose{};
    double ox = 0, oy = 0;
    FS_MATRIX matrix{};
    double font_size = 0;
    int quarter = 0;
    double em = 0;
  };
  bool on(int i) const {
    return i >= 0 && static_cast<std::size_t>(i) < chars_.size();
  }
  // The quarter turns (counter-clockwise) by which the text runs off the
  // page's x axis, from its matrix; 0 when PDFium has none. (Upright text,
  // the most of any page, needs no angle worked out.)
  static int quarter_of(const Geometry& g) {
    const FS_MATRIX& m = g.matrix;
    if (!g.has_matrix || (m.a == 0 && m.b == 0)) return 0;
    if (m.b == 0 && m.a > 0) return 0;
    const double turns = std::atan2(m.b, m.a) / (std::acos(-1.0) / 2);
    const long q = std::lround(turns);
    return static_cast<int>(((q % 4) + 4) % 4);
  }
  // The font size as drawn (the size set with the font, scaled by the text
  // and page matrices), 0 when unknown.
  static double em_of(const Geometry& g) {
    const FS_MATRIX& m = g.matrix;
    if (!(g.font_size > 0) || !g.has_matrix) return 0;
    // hypot(0, d) is |d| exactly.
    const double em =
        g.font_size * (m.c == 0 ? std::fabs(m.d) : std::hypot(m.c, m.d));
    return std::isfinite(em) ? em : 0;
  }
  static Geometry read_geometry(const pdfium::Api& api, FPDF_TEXTPAGE tp,
                                int i) {
    Geometry g;
    g.has_tight = api.FPDFText_GetCharBox(tp, i, &g.l, &g.r, &g.b, &g.t) != 0;
    g.has_loose = api.FPDFText_GetLooseCharBox(tp, i, &g.loose) != 0;
    g.has_origin = api.FPDFText_GetCharOrigin(tp, i, &g.ox, &g.oy) != 0;
    g.has_matrix = api.FPDFText_GetMatrix(tp, i, &g.matrix) != 0;
    g.font_size = api.FPDFText_GetFontSize(tp, i);
    g.quarter = quarter_of(g);
    g.em = em_of(g);
    return g;
  }
  // The marked content `obj` is drawn in; only objects drawn in some (a
  // few objects of a few pages) are kept, the rest have nothing to read.
  void read_marks(const pdfium::Api& api, FPDF_PAGEOBJECT obj) {
    if (!obj) return;
    const int count = api.FPDFPageObj_CountMarks(obj);
    if (count <= 0 || marks_.contains(obj)) return;
    Marks& m = marks_[obj];
    m.short_texts = short_replacement_texts(api, obj, count);
    m.replacement = replacement_mark(api, obj, count);
    if (!m.short_texts.empty())
      m.has_bounds = api.FPDFPageObj_GetBounds(obj, &m.l, &m.b, &m.r, &m.t);
  }
  // The tables of pages read before, handed on to the next: a page's take
  // a few hundred kilobytes, and memory fresh from the system costs a page
  // fault for every 4 KB of it (about 0.1 s on PDFium's thread over a
  // search of a manual of 1,200 pages), while tables handed back are in
  // memory already. A few are kept, none of a page of many characters.
  class Store {
   public:
    void take(std::vector<Char>& chars, std::vector<Geometry>& geometry) {
      const std::lock_guard lock(m_);
      if (kept_.empty()) return;
      chars.swap(kept_.back().first);
      geometry.swap(kept_.back().second);
      kept_.pop_back();
    }
    void give_back(std::vector<Char>& chars, std::vector<Geometry>& geometry) {
      if (chars.capacity() > kKeptChars) return;
      chars.clear();
      geometry.clear();
      const std::lock_guard lock(m_);
      if (kept_.size() < kKept)
        kept_.emplace_back(std::move(chars), std::move(geometry));
    }

   private:
    static constexpr std::size_t kKept = 3;
    static constexpr std::size_t kKeptChars = 16384;
    std::mutex m_;
    std::vector<std::pair<std::vector<Char>, std::vector<Geometry>>> kept_;
  };
  static Store& store() {
    // Never freed: a table may go back as the program ends.
    static Store* const s = new Store;
    return *s;
  }
  const Char& at(int i) const { return chars_[static_cast<std::size_t>(i)]; }
  const Geometry& geometry(int i) const {
    return geometry_[static_cast<std::size_t>(i)];
  }

  std::vector<Char> chars_;
  std::vector<Geometry> geometry_;
  PageGeometry page_{};
  std::vector<FPDF_PAGEOBJECT> objects_;
  std::unordered_map<FPDF_PAGEOBJECT, Marks> marks_;
};

namespace {

// The character at PDFium index i: its code point and how many indices it
// takes (2 when PDFium holds it as a surrogate pair). A lone surrogate or an
// impossible value is returned as is with a count of 1.
struct CodePoint {
  std::uint32_t cp;
  int count;
};
CodePoint code_point_at(const Glyphs& glyphs, int i) {
  const std::uint32_t u = glyphs.unicode(i);
  if (is_high_surrogate(u) && i + 1 < glyphs.count()) {
    const std::uint32_t lo = glyphs.unicode(i + 1);
    if (is_low_surrogate(lo))
      return {0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), 2};
  }
  return {u, 1};
}

struct UserBox {
  double left, bottom, right, top;
};

// Loose box first (it covers the font's ascent and descent, as selection
// wants), the tight glyph box when that fails. Normalised.
bool char_box(const Glyphs& glyphs, int i, UserBox& out) {
  FS_RECTF r{};
  double l = 0, rt = 0, b = 0, t = 0;
  if (glyphs.loose_box(i, r)) {
    l = r.left;
    rt = r.right;
    b = r.bottom;
    t = r.top;
  } else if (!glyphs.tight_box(i, l, rt, b, t)) {
    return false;
  }
  out = {std::min(l, rt), std::min(b, t), std::max(l, rt), std::max(b, t)};
  return true;
}

// Whether a character belongs to the visible page: the middle of its glyph
// box (the loose box when PDFium has no glyph box) lies inside the page box.
// Characters whose box cannot be read are kept.
bool on_page(const Glyphs& glyphs, int i, const UserBox& page) {
  double l = 0, r = 0, b = 0, t = 0;
  if (!glyphs.tight_box(i, l, r, b, t)) {
    UserBox loose{};
    if (!char_box(glyphs, i, loose)) return true;
    l = loose.left;
    r = loose.right;
    b = loose.bottom;
    t = loose.top;
  }
  const double cx = (l + r) / 2, cy = (b + t) / 2;
  return cx >= page.left && cx <= page.right && cy >= page.bottom &&
         cy <= page.top;
}

// A user-space box seen in the frame of text turned by `quarter`: the text
// runs along +x and its lines stack downwards along y.
UserBox in_text_frame(const UserBox& b, int quarter) {
  const auto turn = [quarter](double x, double y, double& ox, double& oy) {
    switch (quarter) {
      case 1:
        ox = y, oy = -x;
        break;
      case 2:
        ox = -x, oy = -y;
        break;
      case 3:
        ox = -y, oy = x;
        break;
      default:
        ox = x, oy = y;
    }
  };
  double x0, y0, x1, y1;
  turn(b.left, b.bottom, x0, y0);
  turn(b.right, b.top, x1, y1);
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1),
          std::max(y0, y1)};
}

// A user-space box as (x, y, width, height) in view coordinates.
struct ViewBox {
  double x, y, width, height;
};
ViewBox to_view(const PageGeometry& g, const UserBox& b) {
  double x0, y0, x1, y1;
  user_to_view(g, b.left, b.bottom, x0, y0);
  user_to_view(g, b.right, b.top, x1, y1);
  return {std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0),
          std::fabs(y1 - y0)};
}

// A property of the ASCII characters, the most of most pages, read from
// `of` once into a table; others are asked of `of` each time.
template <typename T, T (*of)(std::uint32_t)>
T with_ascii_table(std::uint32_t cp) {
  static const std::array<T, 128> table = [] {
    std::array<T, 128> t{};
    for (std::uint32_t c = 0; c < t.size(); ++c) t[c] = of(c);
    return t;
  }();
  return cp < table.size() ? table[cp] : of(cp);
}

// ICU's general category of a character, as a mask (U_GC_*_MASK).
std::uint32_t general_category_icu(std::uint32_t cp) {
  return U_GET_GC_MASK(static_cast<UChar32>(cp));
}
std::uint32_t general_categories(std::uint32_t cp) {
  return with_ascii_table<std::uint32_t, general_category_icu>(cp);
}

// Word gaps. A producer leaves the room between two words with a blank
// glyph or with nothing but room: character or word spacing (Tc, Tw), a TJ
// offset, a new position (ghostscript sets many gaps so, and also writes
// blanks inside words whose width word spacing takes back; a browser sets
// table cells apart by their padding alone, a tenth of an em). Readers
// judge by the room, and so does every reading here, against the letter
// spacing of the line (see LetterSpacing): room between two glyphs of a
// line wider than its letter spacing by more than its word gap is a word
// break, and a blank glyph (or one PDFium made) between neighbours that
// stand no further apart than its letter spacing and kNoRoom breaks
// nothing. The word gap is
// kTightWordGap of the em where the letters around touch or stand apart
// alike, kWordGap where nothing is known of them (letters spaced a little,
// or kerned, stay one word). Letters spaced evenly, however widely, stay
// one word.
constexpr double kWordGap = 0.15;
constexpr double kTightWordGap = 0.1;
constexpr double kNoRoom = 0.1;
constexpr double kInkGap = 0.22;
// A glyph drawn this much larger than the one before it is full-size text
// after a superscript or subscript.
constexpr double kLargerGlyph = 1.15;
// Signs cling to the word beside them: a closing bracket, a closing
// quotation mark or punctuation to the word before, an opening one to the
// word after, a connector ("_") to both. Typesetters set them a little
// apart (an italic correction before a closing bracket, the kerns around an
// underscore, a tenth of an em): only more than kWordGap of the em parts
// them from their word.
bool clings(std::uint32_t before, std::uint32_t after) {
  return (general_categories(after) &
          (U_GC_PE_MASK | U_GC_PF_MASK | U_GC_PO_MASK | U_GC_PC_MASK)) != 0 ||
         (general_categories(before) &
          (U_GC_PS_MASK | U_GC_PI_MASK | U_GC_PC_MASK)) != 0;
}

// The letter spacing and the word gap of a line at one place, in ems.
struct LineSpacing {
  double tracking = 0;
  double word_gap = kWordGap;
};

// The room PDFium's character `i` takes on its line, in the frame of its
// text: it starts at the glyph's origin, where the pen stood, and ends at
// the right of PDFium's loose box, which covers both the advance and the
// glyph's ink (so past the advance where the ink overhangs it, as an
// italic f does: the end is exact only where the ink stops short of the
// advance), as high as its font's em. PDFium gives the glyph's ink alone
// where the font has no usable ascent and descent, and nothing usable for
// text turned by a quarter: no room is known there.
struct Room {
  std::uint32_t cp = 0;  // what PDFium reads there
  double start = 0, end = 0;
  bool exact_end = false;
  double bottom = 0, top = 0;
  double em = 0;  // Glyphs::em, or the box's height where that is unknown
};
std::optional<Room> room_of(const Glyphs& glyphs, int i, int quarter) {
  FS_RECTF loose{};
  double l = 0, r = 0, b = 0, t = 0, ox = 0, oy = 0;
  if (!glyphs.loose_box(i, loose) || !glyphs.tight_box(i, l, r, b, t) ||
      !glyphs.origin(i, ox, oy))
    return std::nullopt;
  const auto same = [](double x, float y) {
    return std::fabs(x - static_cast<double>(y)) < 1e-3;
  };
  if (same(l, loose.left) && same(r, loose.right) && same(b, loose.bottom) &&
      same(t, loose.top))
    return std::nullopt;
  const UserBox box = in_text_frame(
      {std::min(loose.left, loose.right), std::min(loose.bottom, loose.top),
       std::max(loose.left, loose.right), std::max(loose.bottom, loose.top)},
      quarter);
  const UserBox ink = in_text_frame(
      {std::min(l, r), std::min(b, t), std::max(l, r), std::max(b, t)},
      quarter);
  const UserBox origin = in_text_frame({ox, oy, ox, oy}, quarter);
  if (!(box.right - box.left > 0) || !(box.top - box.bottom > 0) ||
      origin.left < box.left - 1e-3 || origin.left > box.right)
    return std::nullopt;
  const double em = glyphs.em(i);
  return Room{glyphs.unicode(i),
              origin.left,
              box.right,
              box.right > ink.right + 1e-3,
              box.bottom,
              box.top,
              em > 0 ? em : box.top - box.bottom};
}

// Whether two rooms lie on one line: their middles less than half the
// taller one's height apart.
bool on_one_line(const Room& a, const Room& b) {
  const double height = std::max(a.top - a.bottom, b.top - b.bottom);
  return std::fabs((a.bottom + a.top) / 2 - (b.bottom + b.top) / 2) <
         height / 2;
}

// Whether a glyph is full-size text after a small one set off the line
// before it (a superscript, a footnote's mark before its first word): where
// PDFium breaks the line between the two, they stand apart.
bool set_off_before(const Room& before, const Room& after) {
  return after.em > before.em * kLargerGlyph;
}

// Whether a glyph read after another continues its line: on it, a little
// further along (PDFium breaks the line between letters spaced a third of
// an em apart, as a browser spaces them, and between table cells).
bool continues_line(const Room& before, const Room& after) {
  const double em = std::max(before.em, after.em);
  const double gap = after.start - before.end;
  return on_one_line(before, after) && gap >= -0.25 * em && gap <= em &&
         !set_off_before(before, after);
}

// How two glyphs read one after the other stand: apart (a word break
// between them), joined (nothing between them), close (no wider apart than
// joined letters, as far as the end of the first is known: an overhanging
// glyph may hide room) or not known (not on one line, no room known, or
// neither close nor apart), on a line spaced as `line` says there (see
// LetterSpacing).
enum class Spacing { Apart, Joined, Close, Unknown };
Spacing spacing(const std::optional<Room>& before,
                const std::optional<Room>& after, LineSpacing line = {}) {
  if (!before || !after || !on_one_line(*before, *after))
    return Spacing::Unknown;
  const double em = std::max(before->em, after->em);
  // At least this much room lies between them (all of it where the end of
  // the first is exact).
  const double gap = after->start - before->end;
  // Far back on the line is apart too: a running head drawn after the page
  // number that stands right of it.
  const double word_gap = clings(before->cp, after->cp)
                              ? std::max(line.word_gap, kWordGap)
                              : line.word_gap;
  if (gap > (line.tracking + word_gap) * em || before->start - after->end > em)
    return Spacing::Apart;
  // Kerning moves a glyph back a little; an accent set over its letter
  // moves back a whole glyph and is no neighbour to judge by. Between
  // kNoRoom and the word gap only a blank glyph tells.
  if (gap < -0.25 * em || gap > (line.tracking + kNoRoom) * em)
    return Spacing::Unknown;
  return before->exact_end ? Spacing::Joined : Spacing::Close;
}

// Whether a blank between two glyphs that stand so on a line spaced as
// `line` says parts no words: where the room it leaves is known to be taken
// back; and one PDFium made, which knows nothing of letter spacing, between
// letters spaced apart that stand no further apart than their line's
// letters. (Elsewhere PDFium's judgement stands where the room is not
// known exactly: the ink of an italic letter may fill its word gap.)
bool blank_without_room(Spacing s, bool generated, LineSpacing line) {
  return s == Spacing::Joined ||
         (generated && line.tracking > 0 && s == Spacing::Close);
}

// The letter spacing of the lines of a text page. A producer that spaces
// the letters of a run apart (microtype's \textls, CSS letter-spacing, an
// office suite's expanded characters) leaves the same room between every
// two of its letters, wider than a word gap of plain text may be; its words
// stand apart by that room and a word gap more. The room at each pair of
// neighbouring glyphs is measured against the room between the letters
// around it on its line: the narrowest of the kLetterWindow pairs of
// letters on either side, the second narrowest where there are
// kLetterWindow or more (a kerned pair aside). Pairs of digits or signs
// tell nothing of it (a row of numbers one word gap apart is no word), nor
// do fewer than kLetterEvidence pairs of letters.
// - Letters around that touch: the text is set tight, and a tenth of an em
//   parts words (kTightWordGap).
// - Letters around spaced apart alike: words of one letter each ("a b c")
//   stand so too, and letters spaced a little. A line spaced apart on
//   purpose holds a run of kTrackedRun or more neighbouring pairs of
//   letters in a row spaced alike (seldom so many words of one letter):
//   there the room around is its letter spacing, none wider than
//   kMaxTracking, and a tenth of an em more parts words. On other lines the
//   word gap is kWordGap.
// - Nothing known around: kWordGap.
//
// It also keeps the room of each glyph (room_of), which every reading needs.
class LetterSpacing {
 public:
  explicit LetterSpacing(const Glyphs& glyphs);

  // The room of PDFium's character `i` and the quarter turn of its text;
  // no room for characters not judged by where they stand (judged_by_room).
  const std::optional<Room>& room(int i) const {
    return rooms_[static_cast<std::size_t>(i)];
  }
  int quarter(int i) const { return quarters_[static_cast<std::size_t>(i)]; }
  // How the line of PDFium's characters `a` and `b`, read one after the
  // other, is spaced between them: as measured where they are neighbours
  // on it, else as nothing known.
  LineSpacing between(int a, int b) const;

 private:
  static constexpr std::size_t kLetterWindow = 4;
  static constexpr std::size_t kLetterEvidence = 3;
  static constexpr std::size_t kTrackedRun = 6;
  static constexpr double kMaxTracking = 0.6;
  static constexpr float kAlike = 0.02f;  // ems
  std::vector<std::optional<Room>> rooms_;
  std::vector<int> quarters_;
  std::vector<int> partner_;          // the neighbour before each glyph, or -1
  std::vector<LineSpacing> spacing_;  // the spacing before each glyph
};

// Where no room is known: the glyph's ink, in the frame of its text, as
// high as its loose box (the font's ascent to descent, or the ink).
std::optional<UserBox> ink_box(const Glyphs& glyphs, int i, int quarter) {
  double l = 0, r = 0, b = 0, t = 0;
  UserBox loose{};
  if (!glyphs.tight_box(i, l, r, b, t) || !char_box(glyphs, i, loose))
    return std::nullopt;
  UserBox ink = in_text_frame(
      {std::min(l, r), std::min(b, t), std::max(l, r), std::max(b, t)},
      quarter);
  const UserBox frame = in_text_frame(loose, quarter);
  if (!(frame.top - frame.bottom > 0)) return std::nullopt;
  const double middle = (ink.bottom + ink.top) / 2;
  ink.bottom = middle - (frame.top - frame.bottom) / 2;
  ink.top = middle + (frame.top - frame.bottom) / 2;
  return ink;
}

// Glyphs whose room is not known are judged by their ink, which leaves
// room inside words: only more than an em of empty line between them,
// either way, is a word break.
bool far_apart(const std::optional<UserBox>& before,
               const std::optional<UserBox>& after) {
  if (!before || !after) return false;
  const double em =
      std::max(before->top - before->bottom, after->top - after->bottom);
  const double centre = (after->bottom + after->top) / 2;
  const double before_centre = (before->bottom + before->top) / 2;
  return std::fabs(centre - before_centre) < em / 2 &&
         std::max(after->left - before->right, before->left - after->right) >
             em;
}

// Whether a character is judged by where it stands: not a letter or digit
// of right-to-left text, whose lines are read anew from their positions
// (read_mixed_line), nor a mark that sits on its letter.
bool judged_by_room_icu(std::uint32_t cp) {
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_ARABIC_NUMBER:
    case U_DIR_NON_SPACING_MARK:
    case U_BOUNDARY_NEUTRAL:
      return false;
    default:
      return !u_isUWhiteSpace(static_cast<UChar32>(cp)) && !is_control(cp);
  }
}

bool judged_by_room(char32_t cp) {
  return with_ascii_table<bool, judged_by_room_icu>(cp);
}

bool is_letter(std::uint32_t cp) {
  return (general_categories(cp) & U_GC_L_MASK) != 0;
}

LetterSpacing::LetterSpacing(const Glyphs& glyphs)
    : rooms_(static_cast<std::size_t>(glyphs.count())),
      quarters_(rooms_.size(), 0),
      partner_(rooms_.size(), -1),
      spacing_(rooms_.size()) {
  // The pairs of neighbouring glyphs in PDFium's order, line by line: a
  // blank glyph or any glyph not judged by its room between two parts
  // them, a line break or a step to another line starts a new line.
  struct Pair {
    int a, b;
    float gap;  // in ems
    bool letters;
  };
  std::vector<Pair> pairs;
  pairs.reserve(static_cast<std::size_t>(glyphs.count()));
  std::vector<std::size_t> line_starts{0};  // into `pairs`
  int prev = -1, last = -1;  // the glyph before (while neighbours), the last
  std::uint32_t prev_cp = 0;
  bool broken = false;  // PDFium put a line break after the last one
  const auto at_index = [](int i) { return static_cast<std::size_t>(i); };
  for (int i = 0; i < glyphs.count();) {
    const CodePoint c = code_point_at(glyphs, i);
    const int at = i;
    i += c.count;
    if (glyphs.generated(at)) {
      broken = broken || c.cp == '\r' || c.cp == '\n';
      continue;
    }
    if (!is_scalar(c.cp) || !judged_by_room(c.cp)) {
      prev = -1;
      continue;
    }
    quarters_[at_index(at)] = glyphs.quarter(at);
    auto& room = rooms_[at_index(at)] =
        room_of(glyphs, at, quarters_[at_index(at)]);
    if (!room) {
      prev = -1;
      continue;
    }
    if (last >= 0 &&
        (quarters_[at_index(last)] != quarters_[at_index(at)] ||
         !on_one_line(*rooms_[at_index(last)], *room) ||
         (broken && !continues_line(*rooms_[at_index(last)], *room)))) {
      prev = last = -1;
      if (line_starts.back() != pairs.size())
        line_starts.push_back(pairs.size());
    }
    broken = false;
    if (prev >= 0) {
      const Room& r = *rooms_[at_index(prev)];
      const double em = std::max(r.em, room->em);
      if (em > 0)
        pairs.push_back({prev, at,
                         static_cast<float>((room->start - r.end) / em),
                         is_letter(prev_cp) && is_letter(c.cp)});
    }
    prev = last = at;
    prev_cp = c.cp;
  }
  line_starts.push_back(pairs.size());
  std::vector<std::size_t> letters;  // the pairs of letters of a line
  // The room between the letters around a pair, from the pairs of letters
  // letters[from, below) and letters[after, to): the narrowest, the
  // second narrowest where there are kLetterWindow or more. (The two
  // narrowest are picked out as a sort would order them; a gap that is not
  // a number, which orders nothing, leaves it to the sort.)
  std::vector<float> window;
  const auto narrow_room = [&](std::size_t from, std::size_t below,
                               std::size_t after, std::size_t to) -> double {
    const std::size_t size = (below - from) + (to - after);
    float first = std::numeric_limits<float>::infinity(), second = first;
    bool numbers = true;
    const auto take = [&](std::size_t j) {
      const float gap = pairs[letters[j]].gap;
      numbers = numbers && !std::isnan(gap);
      if (gap < first) {
        second = first;
        first = gap;
      } else if (gap < second) {
        second = gap;
      }
    };
    for (std::size_t j = below; j-- > from;) take(j);
    for (std::size_t j = after; j < to; ++j) take(j);
    if (numbers) return size >= kLetterWindow ? second : first;
    window.clear();
    for (std::size_t j = below; j-- > from;)
      window.push_back(pairs[letters[j]].gap);
    for (std::size_t j = after; j < to; ++j)
      window.push_back(pairs[letters[j]].gap);
    std::sort(window.begin(), window.end());
    return window[size >= kLetterWindow ? 1 : 0];
  };
  // The spacing of the runs spaced alike: at least that of its run for each
  // pair in one.
  std::vector<float> in_run(pairs.size(), 0.f);
  for (std::size_t k = 0; k < pairs.size();) {
    std::size_t end = k + 1;
    float narrowest = pairs[k].gap;
    const auto alike = [&](std::size_t j) {
      return pairs[j].letters && pairs[j].a == pairs[j - 1].b &&
             std::fabs(pairs[j].gap - pairs[j - 1].gap) <= kAlike;
    };
    if (pairs[k].letters && pairs[k].gap > kTightWordGap / 2)
      for (; end < pairs.size() && alike(end); ++end)
        narrowest = std::min(narrowest, pairs[end].gap);
    if (end - k >= kTrackedRun)
      for (std::size_t j = k; j < end; ++j) in_run[j] = narrowest;
    k = end;
  }
  for (std::size_t l = 0; l + 1 < line_starts.size(); ++l) {
    const std::size_t lo = line_starts[l], hi = line_starts[l + 1];
    const bool spaced_apart =
        std::any_of(in_run.begin() + static_cast<std::ptrdiff_t>(lo),
                    in_run.begin() + static_cast<std::ptrdiff_t>(hi),
                    [](float t) { return t > 0; });
    letters.clear();
    for (std::size_t k = lo; k < hi; ++k)
      if (pairs[k].letters) letters.push_back(k);
    // letters[0, below) lie before the pair looked at.
    std::size_t below = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      // The pairs of letters nearest on either side, this one left out.
      while (below < letters.size() && letters[below] < k) ++below;
      const std::size_t after =
          below + (below < letters.size() && letters[below] == k ? 1 : 0);
      const std::size_t from = below - std::min(below, kLetterWindow);
      const std::size_t to = std::min(letters.size(), after + kLetterWindow);
      LineSpacing line;
      if ((below - from) + (to - after) >= kLetterEvidence) {
        const double around = narrow_room(from, below, after, to);
        if (around <= kAlike)
          line.word_gap = kTightWordGap;
        else if (spaced_apart)
          line = {std::min(around, kMaxTracking), kTightWordGap};
      }
      if (in_run[k] > 0)
        line = {
            std::clamp(std::max(line.tracking, static_cast<double>(in_run[k])),
                       0.0, kMaxTracking),
            kTightWordGap};
      partner_[at_index(pairs[k].b)] = pairs[k].a;
      spacing_[at_index(pairs[k].b)] = line;
    }
  }
}

LineSpacing LetterSpacing::between(int a, int b) const {
  const auto in_range = [&](int i) {
    return i >= 0 && static_cast<std::size_t>(i) < partner_.size();
  };
  if (in_range(b) && partner_[static_cast<std::size_t>(b)] == a)
    return spacing_[static_cast<std::size_t>(b)];
  if (in_range(a) && partner_[static_cast<std::size_t>(a)] == b)
    return spacing_[static_cast<std::size_t>(a)];
  return {};
}

// The replacement text a producer gave a single glyph (a /Span with
// /ActualText around it), when it is one character: browsers draw a bracket
// of right-to-left text as its mirror image and name the bracket meant
// there. PDFium reads the glyph itself when its font has a code for that
// character.
std::optional<char32_t> actual_character(const Glyphs& glyphs, int index) {
  for (const auto& units : glyphs.marks(glyphs.object(index)).short_texts) {
    if (units.size() == 1 && !(units[0] >= 0xD800 && units[0] <= 0xDFFF))
      return units[0];
    if (units.size() == 2 && is_high_surrogate(units[0]) &&
        is_low_surrogate(units[1]))
      return 0x10000 + ((units[0] - 0xD800u) << 10) + (units[1] - 0xDC00u);
  }
  return std::nullopt;
}

// The characters of the text page that read a replacement text once more.
// A span with a replacement text that covers several text objects (a logo
// set glyph by glyph, "XeTeX" with a mirrored E) is read once for a run of
// its objects; where PDFium takes the objects of a line in another order
// than they are drawn, a later run of the same span reads it again. Such a
// run is left out when it reads what the span's first run read; a run that
// reads other text (its own glyphs) stays. Empty when nothing repeats.
std::vector<bool> repeated_replacements(const Glyphs& glyphs) {
  const int n = glyphs.count();
  std::vector<bool> repeated;
  // What the first run of each span read.
  std::map<FPDF_PAGEOBJECTMARK, std::pair<FPDF_PAGEOBJECT, std::u32string>>
      first;
  for (int i = 0; i < n;) {
    FPDF_PAGEOBJECT obj = glyphs.object(i);
    int end = i + 1;
    while (end < n && glyphs.object(end) == obj) ++end;
    if (obj) {
      if (FPDF_PAGEOBJECTMARK mark = glyphs.marks(obj).replacement) {
        std::u32string read;
        for (int k = i; k < end; ++k) read.push_back(glyphs.unicode(k));
        auto [it, fresh] = first.emplace(mark, std::pair{obj, read});
        if (!fresh && it->second.first != obj && it->second.second == read) {
          if (repeated.empty())
            repeated.assign(static_cast<std::size_t>(n), false);
          for (int k = i; k < end; ++k)
            repeated[static_cast<std::size_t>(k)] = true;
        }
      }
    }
    i = end;
  }
  return repeated;
}

bool is_repeated(const std::vector<bool>& repeated, int i) {
  return !repeated.empty() && repeated[static_cast<std::size_t>(i)];
}

// A character of a line that holds right-to-left text, with its box in
// the frame where the line runs along +x.
struct LineChar {
  char32_t cp = 0;
  UserBox box{};
  bool has_box = false;
  int pdfium_index = -1;     // -1: not one of PDFium's characters
  std::optional<Room> room;  // see room_of
  double em = 0;             // Glyphs::em; 0 when unknown
  // Where its text object comes in the page's content; kNoRank when that
  // is not known (a blank PDFium made).
  std::size_t rank = static_cast<std::size_t>(-1);
  int cluster = -1;  // the glyph cluster it was read from (cluster_boxes)
};
constexpr std::size_t kNoRank = static_cast<std::size_t>(-1);

// A character as read: the line character it comes from (kBlank for a
// blank between words) and the character read there.
constexpr std::size_t kBlank = static_cast<std::size_t>(-1);
struct ReadChar {
  std::size_t from;
  char32_t cp;
};

bool is_mark(char32_t cp) {
  const int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK ||
         t == U_COMBINING_SPACING_MARK;
}

// The paragraph direction of a line: a line of one direction has it; a
// mixed line has that of the side it is set flush with, and when it fills
// its width, that of most of its letters.
bidi::Direction line_direction(std::span<const LineChar> chars,
                               const UserBox& page) {
  std::size_t rtl = 0, ltr = 0;
  double left = 1e300, right = -1e300;
  for (const LineChar& c : chars) {
    const auto d = u_charDirection(static_cast<UChar32>(c.cp));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) ++rtl;
    if (d == U_LEFT_TO_RIGHT) ++ltr;
    if (c.has_box) {
      left = std::min(left, c.box.left);
      right = std::max(right, c.box.right);
    }
  }
  if (ltr == 0) return bidi::Direction::RightToLeft;
  if (rtl == 0) return bidi::Direction::LeftToRight;
  const double width = page.right - page.left;
  if (left <= right && width > 0) {
    const double gap_left = left - page.left, gap_right = page.right - right;
    if (std::fabs(gap_left - gap_right) > width / 10)
      return gap_right < gap_left ? bidi::Direction::RightToLeft
                                  : bidi::Direction::LeftToRight;
  }
  return rtl >= ltr ? bidi::Direction::RightToLeft
                    : bidi::Direction::LeftToRight;
}

// Brackets as they are drawn. Whatever the direction of its text, a pair
// of brackets shows its opening shape on the left and its closing shape on
// the right. PDFium reports a bracket it takes for part of a right-to-left
// run as its mirror image, so that "(שלום)" drawn in a left-to-right line
// comes as "(שלום(". Where the brackets of one kind do not pair up as
// drawn, unmatched ones are paired left to right and given the shapes they
// show: an unmatched closing bracket followed by an unmatched opening one
// were both turned, of two unmatched opening ones the second was. (Two
// unmatched closing ones stay: "a) b)" lists are drawn so.) `order` are
// the positions of `chars` in drawn order.
void repair_bracket_shapes(std::vector<LineChar>& chars,
                           const std::vector<std::size_t>& order) {
  // A bracket that stands apart from the glyph on one side and touches the
  // letter on the other shows the shape that opens towards that letter,
  // whatever PDFium reads for it (an office suite names a turned bracket
  // by the character meant).
  for (std::size_t k = 0; k < order.size(); ++k) {
    LineChar& c = chars[order[k]];
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c.cp),
                                            UCHAR_BIDI_PAIRED_BRACKET_TYPE);
    if (type == U_BPT_NONE || !c.has_box || !(c.em > 0)) continue;
    const auto gap_to = [&](std::size_t j, bool right) {
      const UserBox& b = chars[order[j]].box;
      return right ? b.left - c.box.right : c.box.left - b.right;
    };
    const auto touches_letter = [&](std::size_t j, bool right) {
      return u_isalnum(static_cast<UChar32>(chars[order[j]].cp)) &&
             gap_to(j, right) < kTightWordGap / 2 * c.em;
    };
    const bool apart_left = k == 0 || gap_to(k - 1, false) > kWordGap * c.em;
    const bool apart_right =
        k + 1 == order.size() || gap_to(k + 1, true) > kWordGap * c.em;
    const auto turned = static_cast<char32_t>(
        u_getBidiPairedBracket(static_cast<UChar32>(c.cp)));
    if (type == U_BPT_CLOSE && apart_left && k + 1 < order.size() &&
        touches_letter(k + 1, true))
      c.cp = turned;
    else if (type == U_BPT_OPEN && apart_right && k > 0 &&
             touches_letter(k - 1, false))
      c.cp = turned;
  }
  // Quotation marks that mirror («» and ‹›) around right-to-left words are
  // drawn as a pair opening towards the words, « on the left, whatever
  // PDFium reads for them (a typesetter names a turned glyph by the
  // character meant). Around left-to-right words either way round is
  // written ("»Zitat«"), and what is read stands.
  for (const auto& [left, right] :
       {std::pair<char32_t, char32_t>{0xAB, 0xBB}, {0x2039, 0x203A}}) {
    std::vector<std::size_t> marks;  // positions in `order`
    for (std::size_t k = 0; k < order.size(); ++k)
      if (chars[order[k]].cp == left || chars[order[k]].cp == right)
        marks.push_back(k);
    for (std::size_t m = 0; m + 1 < marks.size(); m += 2) {
      bool rtl = false, ltr = false;
      for (std::size_t k = marks[m] + 1; k < marks[m + 1]; ++k) {
        const auto d =
            u_charDirection(static_cast<UChar32>(chars[order[k]].cp));
        rtl = rtl || d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
        ltr = ltr || d == U_LEFT_TO_RIGHT;
      }
      if (!rtl || ltr) continue;
      chars[order[marks[m]]].cp = left;
      chars[order[marks[m + 1]]].cp = right;
    }
  }
  std::map<char32_t, std::vector<std::size_t>> open;  // by opening bracket
  std::map<char32_t, std::vector<std::size_t>> unmatched;
  for (std::size_t i : order) {
    const auto c = static_cast<UChar32>(chars[i].cp);
    const auto type = u_getIntPropertyValue(c, UCHAR_BIDI_PAIRED_BRACKET_TYPE);
    if (type == U_BPT_NONE) continue;
    const char32_t opening =
        type == U_BPT_OPEN ? chars[i].cp
                           : static_cast<char32_t>(u_getBidiPairedBracket(c));
    if (type == U_BPT_OPEN) {
      open[opening].push_back(i);
    } else if (!open[opening].empty()) {
      open[opening].pop_back();
    } else {
      unmatched[opening].push_back(i);
    }
  }
  for (auto& [opening, left] : open)
    for (std::size_t i : left) unmatched[opening].push_back(i);
  for (auto& [opening, list] : unmatched) {
    // Back into drawn order (closing ones were listed first).
    std::vector<std::size_t> in_order;
    for (std::size_t i : order)
      if (std::find(list.begin(), list.end(), i) != list.end())
        in_order.push_back(i);
    const auto closing = static_cast<char32_t>(
        u_getBidiPairedBracket(static_cast<UChar32>(opening)));
    for (std::size_t k = 0; k + 1 < in_order.size(); k += 2) {
      LineChar& a = chars[in_order[k]];
      LineChar& b = chars[in_order[k + 1]];
      if (a.cp == closing && b.cp == closing) continue;
      a.cp = opening;
      b.cp = closing;
    }
  }
}

// A line read in the order its content gives its characters, where that
// order is logical text that lays out to what is drawn. Drawn text does not
// always tell its reading: "für 2024 םלוע םולש" is what both
// "für 2024 שלום עולם" and "für שלום עולם 2024" look like. A producer that
// writes its characters in the order they are read (an invisible text
// layer, placing each glyph where it belongs) settles it; one that writes
// them as they are drawn gives an order that lays out to something else.
// (PDFium's own order is neither: it turns runs of a line around by its
// own reading.) `given` are the units; `drawn` the line left to right
// with a blank at each word gap, `unit_at` the unit of each of its
// positions (kBlank for a blank) and `units` the units in drawn order.
// Empty when the given order does not lay out to the drawn line.
template <typename Unit>
std::optional<std::vector<ReadChar>> read_in_given_order(
    std::span<const LineChar> chars, const std::vector<Unit>& given,
    bidi::Direction direction, const std::u32string& drawn,
    const std::vector<std::size_t>& unit_at, const std::vector<Unit>& units) {
  // The text as the content gives it: text objects in the order they are
  // drawn, and within one the glyphs left to right, as a string shows them.
  // Blank glyphs say nothing of where words part: an office suite draws
  // them where they stand, not where they are read.
  std::vector<std::size_t> in_content;  // positions of `chars`
  std::vector<std::size_t> unit_of_char(chars.size(), kBlank);
  for (std::size_t g = 0; g < given.size(); ++g) {
    if (chars[given[g].base].rank == kNoRank) return std::nullopt;
    in_content.push_back(given[g].base);
    unit_of_char[given[g].base] = g;
  }
  std::stable_sort(in_content.begin(), in_content.end(),
                   [&](std::size_t a, std::size_t b) {
                     if (chars[a].rank != chars[b].rank)
                       return chars[a].rank < chars[b].rank;
                     return chars[a].box.left + chars[a].box.right <
                            chars[b].box.left + chars[b].box.right;
                   });
  // A text object of right-to-left text alone (an office suite draws each
  // run of one direction as one string, in the order the runs are read) is
  // read from its right end, the numbers in it from their left; so is one
  // of signs and numbers alone in a right-to-left line (a percent sign
  // drawn beside its number).
  const auto class_of = [&](std::size_t i) {
    return u_charDirection(static_cast<UChar32>(chars[i].cp));
  };
  for (std::size_t first = 0; first < in_content.size();) {
    std::size_t end = first;
    bool rtl = false, ltr = false;
    while (end < in_content.size() &&
           chars[in_content[end]].rank == chars[in_content[first]].rank) {
      const auto d = class_of(in_content[end]);
      rtl = rtl || d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
      ltr = ltr || d == U_LEFT_TO_RIGHT;
      ++end;
    }
    if (!ltr && (rtl || direction == bidi::Direction::RightToLeft)) {
      const auto from = in_content.begin() + static_cast<std::ptrdiff_t>(first);
      const auto to = in_content.begin() + static_cast<std::ptrdiff_t>(end);
      std::reverse(from, to);
      const auto in_number = [&](std::size_t i) {
        const auto d = class_of(i);
        return d == U_EUROPEAN_NUMBER || d == U_ARABIC_NUMBER ||
               d == U_COMMON_NUMBER_SEPARATOR ||
               d == U_EUROPEAN_NUMBER_SEPARATOR ||
               d == U_EUROPEAN_NUMBER_TERMINATOR;
      };
      for (auto it = from; it != to;) {
        auto run_end = it;
        while (run_end != to && in_number(*run_end)) ++run_end;
        std::reverse(it, run_end);
        it = run_end == it ? it + 1 : run_end;
      }
    }
    first = end;
  }
  // Where each unit stands in the drawn line.
  std::vector<std::size_t> drawn_at(given.size());
  for (std::size_t d = 0; d < unit_at.size(); ++d)
    if (unit_at[d] != kBlank)
      drawn_at[unit_of_char[units[unit_at[d]].base]] = d;
  // Two units read one after the other that are not drawn side by side
  // stand at a change of direction: a blank there, whether drawn or not
  // (PDFium reads some blanks of no glyph), parts their runs as it parts
  // them when they are laid out; it is read only where one is drawn.
  constexpr std::size_t kGap = kBlank - 1;
  std::u32string text;
  std::vector<std::size_t> unit_of;  // per position of `text`; kGap
  for (std::size_t i : in_content) {
    const std::size_t u = unit_of_char[i];
    if (!unit_of.empty() && drawn_at[unit_of.back()] + 1 != drawn_at[u] &&
        drawn_at[u] + 1 != drawn_at[unit_of.back()]) {
      text.push_back(U' ');
      unit_of.push_back(kGap);
    }
    text.push_back(chars[i].cp);
    unit_of.push_back(u);
  }
  // Glyphs of right-to-left runs are drawn as their mirror images: the
  // text read holds the characters meant.
  const bidi::Layout first = bidi::lay_out_line(text, direction);
  std::u32string logical = text;
  for (std::size_t i = 0; i < logical.size(); ++i)
    if (first.mirrored[i])
      logical[i] =
          static_cast<char32_t>(u_charMirror(static_cast<UChar32>(logical[i])));
  const bidi::Layout layout = bidi::lay_out_line(logical, direction);
  // Laid out, the units stand where they are drawn, as drawn.
  std::size_t k = 0;
  for (std::size_t pos : layout.order) {
    if (unit_of[pos] >= kGap) continue;
    while (k < unit_at.size() && unit_at[k] == kBlank) ++k;
    if (k == unit_at.size() ||
        units[unit_at[k]].base != given[unit_of[pos]].base)
      return std::nullopt;
    const auto c = static_cast<UChar32>(logical[pos]);
    const char32_t shown = layout.mirrored[pos]
                               ? static_cast<char32_t>(u_charMirror(c))
                               : logical[pos];
    if (shown != drawn[k]) return std::nullopt;
    ++k;
  }
  // The blanks drawn between units, each in its place in reading order
  // (blank glyphs an office suite draws where they stand, not where they
  // are read): between two units read one after the other, after the
  // first; where two runs meet, after the run read first (in a
  // right-to-left line the one on its right, in a left-to-right line the
  // one on its left), at that run's end.
  std::vector<std::size_t> read_at(given.size());
  for (std::size_t pos = 0; pos < logical.size(); ++pos)
    if (unit_of[pos] < kGap) read_at[unit_of[pos]] = pos;
  const auto run_end = [&](std::size_t pos) {
    const bool odd = layout.odd[pos];
    std::size_t end = pos;
    for (std::size_t next = pos + 1; next < logical.size(); ++next) {
      if (layout.odd[next] != odd) break;  // a blank between runs too
      if (unit_of[next] < kGap) end = next;
    }
    return end;
  };
  std::set<std::size_t> blank_after;  // positions in `logical`
  for (std::size_t d = 1; d + 1 < unit_at.size(); ++d) {
    if (unit_at[d] != kBlank || unit_at[d - 1] == kBlank ||
        unit_at[d + 1] == kBlank)
      continue;
    const std::size_t lp = read_at[unit_of_char[units[unit_at[d - 1]].base]];
    const std::size_t lq = read_at[unit_of_char[units[unit_at[d + 1]].base]];
    const auto read_together = [&] {
      for (std::size_t pos = std::min(lp, lq) + 1; pos < std::max(lp, lq);
           ++pos)
        if (unit_of[pos] < kGap) return false;
      return true;
    };
    if (read_together()) {
      blank_after.insert(std::min(lp, lq));
    } else if (direction == bidi::Direction::RightToLeft) {
      blank_after.insert(layout.odd[lq] ? lq : run_end(lq));
    } else {
      blank_after.insert(layout.odd[lp] ? run_end(lp) : lp);
    }
  }
  std::vector<ReadChar> out;
  const auto blank = [&] {
    if (!out.empty() && out.back().from != kBlank)
      out.push_back({kBlank, U' '});
  };
  for (std::size_t pos = 0; pos < logical.size(); ++pos) {
    if (unit_of[pos] == kGap) continue;
    const std::size_t u = unit_of[pos];
    out.push_back({given[u].base, logical[pos]});
    for (std::size_t m : given[u].marks) out.push_back({m, chars[m].cp});
    if (blank_after.contains(pos)) blank();
  }
  while (!out.empty() && out.back().from == kBlank) out.pop_back();
  return out;
}

// Reads a line holding right-to-left text as its writer meant it. Producers
// draw such lines glyph by glyph in the order the bidirectional algorithm
// lays them out, and in whatever order they like in the content; PDFium's
// order is not the reading order. So the characters are put where they
// stand on the line, left to right, with a blank wherever a word gap
// separates two of them (the blanks PDFium generates stand where its own
// order put them), and the line is read back by the bidirectional
// algorithm: right-to-left runs reversed, brackets in them taken back from
// their mirror images (or to what the producer named as the glyph's
// text), combining marks kept after their letters.
std::vector<ReadChar> read_mixed_line(
    std::span<const LineChar> chars, bidi::Direction direction,
    const std::function<std::optional<char32_t>(int)>& actual) {
  struct Unit {
    std::size_t base;
    std::vector<std::size_t> marks;
  };
  // A cluster's letter comes before its marks (PDFium reads a cluster of
  // right-to-left text backwards).
  std::vector<std::size_t> seq(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) seq[i] = i;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t end = i + 1;
    while (chars[i].cluster >= 0 && end < chars.size() &&
           chars[end].cluster == chars[i].cluster)
      ++end;
    std::stable_partition(seq.begin() + static_cast<std::ptrdiff_t>(i),
                          seq.begin() + static_cast<std::ptrdiff_t>(end),
                          [&](std::size_t k) { return !is_mark(chars[k].cp); });
    i = end;
  }
  // Letters first; each mark then goes with the letter read before it (a
  // holam stands between its vav and the next letter, over neither). A
  // mark read before any letter of its line (a producer may draw it first)
  // goes with the letter it stands over, else the first.
  std::vector<Unit> units;
  std::vector<std::size_t> unit_of(chars.size(), kBlank);
  const auto is_base = [&](std::size_t i) {
    const char32_t cp = chars[i].cp;
    return !u_isUWhiteSpace(static_cast<UChar32>(cp)) && !is_control(cp) &&
           !is_mark(cp) && chars[i].has_box;
  };
  for (std::size_t k = 0; k < seq.size(); ++k)
    if (is_base(seq[k])) {
      unit_of[seq[k]] = units.size();
      units.push_back({seq[k], {}});
    }
  for (std::size_t k = 0; k < seq.size(); ++k) {
    const std::size_t i = seq[k];
    const char32_t cp = chars[i].cp;
    if (unit_of[i] != kBlank || u_isUWhiteSpace(static_cast<UChar32>(cp)) ||
        is_control(cp))
      continue;
    const double middle = (chars[i].box.left + chars[i].box.right) / 2;
    const auto over = [&](std::size_t j) {
      const UserBox& b = chars[j].box;
      return chars[i].has_box && unit_of[j] != kBlank && b.left <= middle &&
             middle <= b.right;
    };
    std::optional<std::size_t> to;  // a position in `seq`
    for (std::size_t b = k; b-- > 0 && !to;)
      if (unit_of[seq[b]] != kBlank) to = b;
    for (std::size_t a = k + 1; a < seq.size() && !to; ++a)
      if (over(seq[a])) to = a;
    for (std::size_t a = k + 1; a < seq.size() && !to; ++a)
      if (unit_of[seq[a]] != kBlank) to = a;
    if (!to) {
      // A line of marks alone.
      unit_of[i] = units.size();
      units.push_back({i, {}});
      continue;
    }
    units[unit_of[seq[*to]]].marks.push_back(i);
  }
  // A letter's marks in the canonical order, whatever order they were
  // drawn in ("שָׁ" is read the same however it was typed).
  for (Unit& u : units)
    std::stable_sort(
        u.marks.begin(), u.marks.end(), [&](std::size_t a, std::size_t b) {
          return u_getCombiningClass(static_cast<UChar32>(chars[a].cp)) <
                 u_getCombiningClass(static_cast<UChar32>(chars[b].cp));
        });
  const std::vector<Unit> given = units;
  const auto centre = [&](const Unit& u) {
    const UserBox& b = chars[u.base].box;
    return (b.left + b.right) / 2;
  };
  std::stable_sort(
      units.begin(), units.end(),
      [&](const Unit& a, const Unit& b) { return centre(a) < centre(b); });
  // Glyphs set overlapping (the letters of a ligature that Amiri stacks, as
  // in "للخط") may have their middles out of order: their origins, where
  // the pen stood, tell. (Not for glyphs set almost at one place, as a
  // joiner of no width drawn where the next letter starts.)
  for (std::size_t pass = 0; pass < units.size(); ++pass) {
    bool swapped = false;
    for (std::size_t k = 0; k + 1 < units.size(); ++k) {
      const LineChar &a = chars[units[k].base], &b = chars[units[k + 1].base];
      if (!a.room || !b.room || !(a.box.right > b.box.left)) continue;
      const double em = std::max(a.em, b.em);
      if (a.room->start > b.room->start + em / 20) {
        std::swap(units[k], units[k + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
  std::vector<LineChar> own(chars.begin(), chars.end());
  std::vector<std::size_t> bases;
  for (const Unit& u : units) bases.push_back(u.base);
  repair_bracket_shapes(own, bases);
  chars = own;
  // A word gap between two glyphs whose room is known is judged by it
  // (see spacing); between others by their boxes, which are their ink
  // where a producer named their text (browsers do for shaped Arabic):
  // ink leaves room inside words (beside an alef that does not join its
  // neighbour nearly a fifth of an em), and a word gap in a font with
  // narrow blanks leaves a quarter: more than kInkGap of the line's font
  // size (its box height where that is unknown) is a word gap there.
  double em = 0, height = 0;
  for (const Unit& u : units) {
    const LineChar& c = chars[u.base];
    em = std::max(em, c.em);
    height = std::max(height, c.box.top - c.box.bottom);
  }
  if (!(em > 0)) em = height;
  const auto apart = [&](const LineChar& p, const LineChar& c) {
    const Spacing known = spacing(p.room, c.room);
    if (known == Spacing::Apart || known == Spacing::Joined)
      return known == Spacing::Apart;
    return c.box.left - p.box.right > kInkGap * em;
  };
  // The line as drawn, left to right, and what each position holds; a
  // bracket whose producer named its text stands in right-to-left text.
  std::u32string drawn;
  std::vector<std::size_t> unit_at;
  std::vector<bool> named_at;
  std::vector<std::optional<char32_t>> named(units.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const LineChar& c = chars[units[k].base];
    if (c.pdfium_index >= 0 && u_isMirrored(static_cast<UChar32>(c.cp)))
      named[k] = actual(c.pdfium_index);
  }
  for (std::size_t k = 0; k < units.size(); ++k) {
    const LineChar& c = chars[units[k].base];
    if (k > 0) {
      const LineChar& p = chars[units[k - 1].base];
      if (apart(p, c)) {
        drawn.push_back(U' ');
        unit_at.push_back(kBlank);
        named_at.push_back(false);
      }
    }
    drawn.push_back(c.cp);
    unit_at.push_back(k);
    named_at.push_back(named[k].has_value());
  }
  if (std::none_of(named.begin(), named.end(),
                   [](const auto& n) { return n.has_value(); }))
    if (auto read =
            read_in_given_order(chars, given, direction, drawn, unit_at, units))
      return *read;
  const bidi::Reading reading =
      bidi::read_drawn_line(drawn, direction, named_at);
  std::vector<ReadChar> out;
  out.reserve(chars.size());
  for (std::size_t pos : reading.order) {
    if (unit_at[pos] == kBlank) {
      out.push_back({kBlank, U' '});
      continue;
    }
    const Unit& u = units[unit_at[pos]];
    char32_t cp = chars[u.base].cp;
    if (named[unit_at[pos]])
      cp = *named[unit_at[pos]];
    else if (reading.mirrored[pos])
      cp = static_cast<char32_t>(u_charMirror(static_cast<UChar32>(cp)));
    out.push_back({u.base, cp});
    for (std::size_t m : u.marks) out.push_back({m, chars[m].cp});
  }
  return out;
}

// The box of PDFium's character `i` in the frame of its text, and the
// page box in that frame.
bool frame_box(const Glyphs& glyphs, int i, int quarter, UserBox& out) {
  UserBox b{};
  if (!char_box(glyphs, i, b)) return false;
  if (b.right - b.left <= 0 && b.top - b.bottom <= 0) return false;
  out = in_text_frame(b, quarter);
  return true;
}

std::map<FPDF_PAGEOBJECT, std::size_t> content_ranks(const Glyphs& glyphs) {
  std::map<FPDF_PAGEOBJECT, std::size_t> ranks;
  for (FPDF_PAGEOBJECT obj : glyphs.text_objects())
    ranks.emplace(obj, ranks.size());
  return ranks;
}

// The content rank of PDFium's character `i` (kNoRank for one it made).
std::size_t rank_of(const Glyphs& glyphs, int i,
                    const std::map<FPDF_PAGEOBJECT, std::size_t>& ranks) {
  if (i < 0 || glyphs.generated(i)) return kNoRank;
  const auto it = ranks.find(glyphs.object(i));
  return it == ranks.end() ? kNoRank : it->second;
}

// Glyph clusters a producer drew as several glyphs under one short
// replacement text: a browser draws a letter with its vowel marks so (fully
// vocalised Arabic, Hebrew with niqqud, Yiddish ligatures), the marks
// first, and names the cluster's text. PDFium reads that text on the first
// glyph drawn, a mark above or below the letter, and splits that glyph's
// box among the characters: the letter seems to stand off its line, and
// the reading order and the lines go astray. Each character read from such
// a cluster gets the box of all its glyphs (user space) and the cluster's
// number.
struct Cluster {
  UserBox box;
  int id;
};
std::map<int, Cluster> cluster_boxes(const Glyphs& glyphs) {
  std::map<int, Cluster> out;
  struct Span {
    UserBox box{1e300, 1e300, -1e300, -1e300};
    int glyphs = 0;
    int id = 0;
  };
  std::map<FPDF_PAGEOBJECTMARK, Span> spans;
  std::map<FPDF_PAGEOBJECT, FPDF_PAGEOBJECTMARK> span_of;
  for (FPDF_PAGEOBJECT obj : glyphs.text_objects()) {
    const Glyphs::Marks& marks = glyphs.marks(obj);
    if (marks.short_texts.empty()) continue;
    const FPDF_PAGEOBJECTMARK mark = marks.replacement;
    const float l = marks.l, b = marks.b, r = marks.r, t = marks.t;
    if (!mark || !marks.has_bounds || !(r > l) || !(t > b)) continue;
    auto [it, fresh] = spans.try_emplace(mark);
    Span& span = it->second;
    if (fresh) span.id = static_cast<int>(spans.size());
    span.box = {std::min<double>(span.box.left, l),
                std::min<double>(span.box.bottom, b),
                std::max<double>(span.box.right, r),
                std::max<double>(span.box.top, t)};
    ++span.glyphs;
    span_of.emplace(obj, mark);
  }
  if (spans.empty()) return out;
  for (int i = 0; i < glyphs.count(); ++i) {
    const auto obj = span_of.find(glyphs.object(i));
    if (obj == span_of.end()) continue;
    const Span& span = spans[obj->second];
    if (span.glyphs >= 2) out.emplace(i, Cluster{span.box, span.id});
  }
  return out;
}

// Whether two runs of characters that PDFium read as lines of their own are
// pieces of one drawn line: side by side, neither reaching far over the
// other (lines of a paragraph lie one under the other), at one height
// (overlapping by half of the lower one).
bool one_drawn_line(std::span<const LineChar> a, std::span<const LineChar> b) {
  const auto extent = [](std::span<const LineChar> chars, double& em) {
    UserBox box{1e300, 1e300, -1e300, -1e300};
    for (const LineChar& c : chars) {
      if (!c.has_box || u_isUWhiteSpace(static_cast<UChar32>(c.cp))) continue;
      box = {std::min(box.left, c.box.left), std::min(box.bottom, c.box.bottom),
             std::max(box.right, c.box.right), std::max(box.top, c.box.top)};
      em = std::max(em, c.em);
    }
    return box;
  };
  double em = 0;
  const UserBox x = extent(a, em), y = extent(b, em);
  if (!(x.right >= x.left) || !(y.right >= y.left) || !(em > 0)) return false;
  const double overlap = std::min(x.right, y.right) - std::max(x.left, y.left);
  const double shared = std::min(x.top, y.top) - std::max(x.bottom, y.bottom);
  return overlap < em / 2 && -overlap < 2 * em &&
         shared >= std::min(x.top - x.bottom, y.top - y.bottom) / 2;
}

// Where the drawn lines of `chars` start (the first at 0). PDFium reads a
// line that ends in a hyphen on into the next one, so that the word split
// there is one word: one of its lines may hold two drawn lines, one under
// the other. A character starts the next drawn line where it lies wholly
// above or below the drawn line read so far, its middle most of an em off
// that line's (a superscript or a subscript stays on its line). Blanks and
// marks go with the line they are read in.
std::vector<std::size_t> drawn_line_starts(std::span<const LineChar> chars) {
  std::vector<std::size_t> starts{0};
  bool any = false;
  double bottom = 0, top = 0, em = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const LineChar& c = chars[k];
    if (!c.has_box || u_isUWhiteSpace(static_cast<UChar32>(c.cp)) ||
        is_mark(c.cp))
      continue;
    if (any) {
      const double e = std::max(em, c.em);
      const double off =
          std::fabs((c.box.bottom + c.box.top) / 2 - (bottom + top) / 2);
      if (e > 0 && (c.box.top < bottom || c.box.bottom > top) &&
          off > 0.75 * e) {
        starts.push_back(k);
        any = false;
      }
    }
    if (!any) {
      bottom = c.box.bottom, top = c.box.top, em = c.em;
      any = true;
    } else {
      bottom = std::min(bottom, c.box.bottom);
      top = std::max(top, c.box.top);
      em = std::max(em, c.em);
    }
  }
  return starts;
}

// Puts every line of the page text that holds right-to-left text into
// reading order (see read_mixed_line); other lines stay as PDFium gave
// them.
void read_right_to_left_lines(const Glyphs& glyphs, const UserBox& page,
                              PageText& pt) {
  // Right-to-left characters lie at U+0590 and above: their UTF-8 starts
  // with a byte of 0xD6 or more. A text without such a byte (most of any
  // Latin page) holds none.
  if (std::none_of(pt.text.begin(), pt.text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0xD6;
      }))
    return;
  const std::u32string all = utf::utf8_to_code_points(pt.text);
  if (!bidi::has_right_to_left(all)) return;
  const auto ranks = content_ranks(glyphs);
  const std::map<int, Cluster> clusters = cluster_boxes(glyphs);
  PageText out;
  out.text.reserve(pt.text.size());
  out.map.reserve(pt.map.size());
  std::size_t next_entry = 0;
  const auto actual = [&](int index) {
    return actual_character(glyphs, index);
  };
  // Copies the bytes [from, to) of the old text with their entries.
  const auto copy = [&](std::size_t from, std::size_t to) {
    while (next_entry < pt.map.size() && pt.map[next_entry].byte < from)
      ++next_entry;
    for (; next_entry < pt.map.size() && pt.map[next_entry].byte < to;
         ++next_entry) {
      auto e = pt.map[next_entry];
      e.byte = e.byte - from + out.text.size();
      out.map.push_back(e);
    }
    out.text.append(pt.text, from, to - from);
  };
  // A line of the text: where it starts, where its text ends (before a
  // break) and where it ends (its line feed, or the text's end).
  struct Line {
    std::size_t at, body_end, end;
  };
  const auto line_at = [&](std::size_t at) {
    std::size_t end = pt.text.find('\n', at);
    end = end == std::string::npos ? pt.text.size() : end;
    std::size_t body_end = end;
    if (body_end > at && pt.text[body_end - 1] == '\r') --body_end;
    return Line{at, body_end, end};
  };
  const auto holds_right_to_left = [&](const Line& l) {
    return bidi::has_right_to_left(
        utf::utf8_to_code_points(pt.text.substr(l.at, l.body_end - l.at)));
  };
  // The characters of a line with their entries and boxes, added to
  // `chars` and `entries`.
  int quarter = 0;
  bool quarter_known = false;
  std::vector<LineChar> chars;
  std::vector<std::optional<PageText::Entry>> entries;
  const auto add_chars = [&](const Line& l) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pt.text.data());
    auto e = std::lower_bound(
        pt.map.begin(), pt.map.end(), l.at,
        [](const PageText::Entry& x, std::size_t b) { return x.byte < b; });
    for (auto b = static_cast<int32_t>(l.at);
         b < static_cast<int32_t>(l.body_end);) {
      const auto start = static_cast<std::size_t>(b);
      UChar32 cp = 0;
      U8_NEXT(bytes, b, static_cast<int32_t>(l.body_end), cp);
      LineChar c;
      c.cp = cp < 0 ? 0xFFFD : static_cast<char32_t>(cp);
      std::optional<PageText::Entry> entry;
      if (e != pt.map.end() && e->byte == start) entry = *e++;
      if (entry && !glyphs.generated(entry->index)) {
        c.pdfium_index = entry->index;
        c.rank = rank_of(glyphs, entry->index, ranks);
        if (!quarter_known) {
          quarter = glyphs.quarter(entry->index);
          quarter_known = true;
        }
        if (!u_isUWhiteSpace(static_cast<UChar32>(c.cp)))
          c.room = room_of(glyphs, entry->index, quarter);
        c.em = glyphs.em(entry->index);
        if (const auto cluster = clusters.find(entry->index);
            cluster != clusters.end()) {
          c.box = in_text_frame(cluster->second.box, quarter);
          c.has_box = true;
          c.cluster = cluster->second.id;
        } else {
          c.has_box = frame_box(glyphs, entry->index, quarter, c.box);
        }
      }
      chars.push_back(c);
      entries.push_back(entry);
    }
  };
  std::size_t at = 0;
  while (at < pt.text.size()) {
    Line line = line_at(at);
    if (!holds_right_to_left(line)) {
      copy(at, line.end == pt.text.size() ? line.end : line.end + 1);
      at = line.end + 1;
      continue;
    }
    chars.clear();
    entries.clear();
    quarter_known = false;
    add_chars(line);
    // The lines PDFium broke one drawn line into (where the boxes it gave
    // a cluster lift its letters off their line) are read as one.
    while (line.end < pt.text.size()) {
      const Line next = line_at(line.end + 1);
      const std::size_t size = chars.size();
      if (!holds_right_to_left(next)) break;
      add_chars(next);
      if (!one_drawn_line(std::span<const LineChar>(chars.data(), size),
                          std::span<const LineChar>(chars).subspan(size))) {
        chars.resize(size);
        entries.resize(size);
        break;
      }
      line = next;
    }
    const UserBox frame_page = in_text_frame(page, quarter);
    // Each drawn line is read on its own, in the order PDFium joined them:
    // one without right-to-left text as PDFium gave it.
    const std::vector<std::size_t> starts = drawn_line_starts(chars);
    for (std::size_t d = 0; d < starts.size(); ++d) {
      const std::size_t from = starts[d];
      const std::size_t to =
          d + 1 < starts.size() ? starts[d + 1] : chars.size();
      const std::span<const LineChar> drawn(chars.data() + from, to - from);
      std::vector<ReadChar> read;
      if (std::any_of(drawn.begin(), drawn.end(), [](const LineChar& c) {
            return bidi::has_right_to_left(std::u32string_view(&c.cp, 1));
          })) {
        read =
            read_mixed_line(drawn, line_direction(drawn, frame_page), actual);
        for (ReadChar& r : read)
          if (r.from != kBlank) r.from += from;
      } else {
        for (std::size_t k = from; k < to; ++k)
          read.push_back({k, chars[k].cp});
      }
      for (const ReadChar& r : read) {
        if (r.from != kBlank && entries[r.from])
          out.map.push_back({out.text.size(), entries[r.from]->index,
                             entries[r.from]->count});
        append_utf8(out.text, r.cp);
      }
    }
    // The line end as it was.
    copy(line.body_end, line.end == pt.text.size() ? line.end : line.end + 1);
    at = line.end + 1;
  }
  pt = std::move(out);
}

// The order in which the page text reads PDFium's characters, and the
// hyphens PDFium marks as splitting a word at a line end that do not.
// PDFium joins a line ending in a hyphen with whatever it reads next: the
// page number below the last line of a page ("\textcircum343"), a margin
// note beside the next line ("packDefault: diagram ages"). A word goes on
// only where the next line continues the hyphen's column: below it, about
// a line further on, in a letter of like size, starting where the hyphen's
// line starts (or at the top of the next column). A margin note that
// PDFium reads before the continuation is read after that line instead;
// where nothing continues, the hyphen stays with a break after it.
struct ReadingOrder {
  static constexpr int kBreak = -1;  // a line break of our own
  std::vector<int> order;            // PDFium indices (first of each)
  std::set<int> kept_hyphens;        // markers read as '-' and a break
};

// How many lines of margin notes may be read between a line ending in a
// hyphen and the line that continues it.
constexpr int kStackedNotes = 3;

ReadingOrder reading_order(const Glyphs& glyphs) {
  struct Char {
    int index;
    std::uint32_t cp;
    bool generated;
    bool has_box;
    UserBox box;  // loose box, in the frame of its text
    int quarter;
  };
  ReadingOrder out;
  out.order.reserve(static_cast<std::size_t>(glyphs.count()));
  // Without a marked hyphen PDFium's order stands. (The marker is no
  // surrogate: wherever it stands, a character starts there.)
  bool any_hyphen = false;
  for (int i = 0; i < glyphs.count() && !any_hyphen; ++i)
    any_hyphen = glyphs.unicode(i) == kLineEndHyphen;
  if (!any_hyphen) {
    for (int i = 0; i < glyphs.count(); i += code_point_at(glyphs, i).count)
      out.order.push_back(i);
    return out;
  }
  std::vector<Char> chars;
  chars.reserve(static_cast<std::size_t>(glyphs.count()));
  for (int i = 0; i < glyphs.count();) {
    const CodePoint c = code_point_at(glyphs, i);
    chars.push_back({i, c.cp, glyphs.generated(i), false, {}, 0});
    i += c.count;
  }
  for (Char& c : chars) {
    if (c.generated) continue;
    UserBox b{};
    if (!char_box(glyphs, c.index, b) ||
        (b.right - b.left <= 0 && b.top - b.bottom <= 0))
      continue;
    c.quarter = glyphs.quarter(c.index);
    c.box = in_text_frame(b, c.quarter);
    c.has_box = true;
  }
  const auto is_break = [&](std::size_t k) {
    return chars[k].generated && (chars[k].cp == '\n' || chars[k].cp == '\r');
  };
  const auto centre = [](const UserBox& b) { return (b.bottom + b.top) / 2; };
  // Whether two kept characters stand apart on one line (more than an em).
  const auto apart = [&](const Char& a, const Char& b) {
    const double em = std::max(a.box.top - a.box.bottom, 1.0);
    return std::fabs(centre(a.box) - centre(b.box)) > em / 2 ||
           b.box.left - a.box.right > em || b.box.right < a.box.left - em;
  };
  // The right end of the run of characters on a line that starts at `q`.
  const auto run_right = [&](std::size_t q) {
    double right = chars[q].box.right;
    for (std::size_t r = q + 1, prev = q; r < chars.size() && !is_break(r);
         ++r) {
      if (chars[r].generated || !chars[r].has_box) continue;
      if (apart(chars[prev], chars[r])) break;
      right = std::max(right, chars[r].box.right);
      prev = r;
    }
    return right;
  };
  // Whether the run starting at `q` may continue the run of hyphen `h`
  // that starts at `left`: on the next line, starting before the first
  // third of the run (where the line starts, indented under a list's label,
  // or further left under a hanging indent; a page number under the middle
  // of the line does not); or at the top of the next column.
  const auto continues = [&](const Char& h, double left, std::size_t q) {
    const Char& k = chars[q];
    if (!k.has_box || k.quarter != h.quarter) return false;
    const double em = h.box.top - h.box.bottom;
    const double size = (k.box.top - k.box.bottom) / em;
    if (!(em > 0) || size < 0.67 || size > 1.5) return false;
    const double down = centre(h.box) - centre(k.box);
    if (down > em / 2)
      return down <= 2.5 * em && k.box.left < left + (h.box.right - left) / 3;
    return down < -em / 2 && k.box.left > h.box.left;
  };
  for (std::size_t p = 0; p < chars.size(); ++p) {
    out.order.push_back(chars[p].index);
    const Char& h = chars[p];
    if (h.cp != kLineEndHyphen || !h.has_box) continue;
    // Where the hyphen's run on its line starts.
    std::size_t s = p;
    for (std::size_t q = p; q-- > 0;) {
      if (is_break(q)) break;
      if (chars[q].generated || !chars[q].has_box) continue;
      if (apart(chars[q], chars[s])) break;
      s = q;
    }
    const double left = chars[s].box.left;
    // What PDFium reads next.
    std::size_t k = p + 1;
    while (k < chars.size() && chars[k].generated) ++k;
    if (k == chars.size()) continue;
    // Of the runs on the line read next that may continue the word, the
    // one that starts where the hyphen's line starts is the column's text;
    // where none does (an indented or hanging line), the one reaching
    // furthest right: a margin note beside it ends in the margin. (The
    // words of a loosely set line may stand further apart than a run
    // allows, so a run of the column need not be its whole line.)
    // That line ends at a break, or at a hyphen of its own, which PDFium
    // joins with the line after it without a break.
    std::size_t j = chars.size(), end = k;
    bool aligned = false;
    double j_right = 0;
    const double em = h.box.top - h.box.bottom;
    for (std::size_t q = k, prev = k; q < chars.size(); ++q) {
      if (is_break(q) || (q > k && chars[q - 1].cp == kLineEndHyphen)) break;
      end = q + 1;
      if (chars[q].generated || !chars[q].has_box) continue;
      if (!aligned && (q == k || apart(chars[prev], chars[q])) &&
          continues(h, left, q)) {
        aligned = std::fabs(chars[q].box.left - left) <= em / 2;
        if (aligned || j == chars.size() || run_right(q) > j_right) {
          j = q;
          j_right = run_right(q);
        }
      }
      prev = q;
    }
    // Margin notes stacked beside the next line (the names of macros in
    // a package's documentation) are each a line of PDFium's, all read
    // before that line. Where the line read next has no run starting where
    // the hyphen's line starts, a run on one of the next few lines read
    // that may continue the word and stands beside the run found there (at
    // its height, left or right of it, as the line a note is set beside)
    // is the column's.
    if (!aligned && j != chars.size()) {
      const double beside = centre(chars[j].box);
      const double note_left = chars[j].box.left, note_right = j_right;
      std::size_t q = end;
      for (int lines = 0; lines < kStackedNotes && !aligned; ++lines) {
        while (q < chars.size() && chars[q].generated) ++q;
        if (q == chars.size()) break;
        const std::size_t start = q;
        for (std::size_t prev = q; q < chars.size(); ++q) {
          if (is_break(q) || (q > start && chars[q - 1].cp == kLineEndHyphen))
            break;
          if (chars[q].generated || !chars[q].has_box) continue;
          if (!aligned && (q == start || apart(chars[prev], chars[q])) &&
              continues(h, left, q) &&
              std::fabs(centre(chars[q].box) - beside) <= em / 2 &&
              (chars[q].box.left >= note_right || run_right(q) <= note_left)) {
            aligned = true;
            j = q;
          }
          prev = q;
        }
        if (aligned) end = q;
      }
    }
    if (j == k) continue;  // the word goes on with what is read next
    // Nothing continues it, or that line ends in a hyphen of its own
    // (moving it would lose that one's reading): the hyphen stays.
    std::size_t last = end;
    while (last > k && chars[last - 1].generated) --last;
    if (j == chars.size() || chars[last - 1].cp == kLineEndHyphen) {
      out.kept_hyphens.insert(h.index);
      continue;
    }
    // The continuation with its line end, then what stood before it.
    std::size_t line_end = end;
    while (line_end < chars.size() && is_break(line_end)) ++line_end;
    for (std::size_t q = j; q < line_end; ++q)
      out.order.push_back(chars[q].index);
    for (std::size_t q = k; q < j; ++q) out.order.push_back(chars[q].index);
    // (Notes on lines of their own end at their own break.)
    if (!is_break(j - 1)) out.order.push_back(ReadingOrder::kBreak);
    p = line_end - 1;
  }
  return out;
}

constexpr char32_t kNonJoiner = 0x200C;
constexpr char32_t kJoiner = 0x200D;

// Whether `obj` is drawn as a zero-width non-joiner: a blank glyph whose
// replacement text is U+200C. PDFium hands that value over as the two bytes
// of its UTF-16 code unit, each in a unit of its own (0x20 0x0C), or, as
// for brackets, as one unit.
bool draws_non_joiner(const Glyphs& glyphs, FPDF_PAGEOBJECT obj) {
  for (const auto& units : glyphs.marks(obj).short_texts)
    if (units == std::vector<unsigned short>{0x200C} ||
        units == std::vector<unsigned short>{0x20, 0x0C})
      return true;
  return false;
}

// Zero-width non-joiners a producer drew as a blank glyph named by its
// replacement text (browsers and office suites do, in Persian words):
// PDFium reads nothing for such a glyph, and "کتاب‌ها" would read
// "کتابها". Each such glyph whose neighbours in drawing order are both read
// gives the characters of those two text objects nearest to it: `before`
// of the object drawn just before, `after` of the one drawn just after. A
// reading puts the joiner back between them where it reads the two side by
// side with nothing between; elsewhere it cannot be placed soundly and is
// left out.
struct NonJoinerPlace {
  int before;
  int after;
};

std::vector<NonJoinerPlace> non_joiner_places(const Glyphs& glyphs) {
  const std::vector<FPDF_PAGEOBJECT>& objects = glyphs.text_objects();
  if (std::none_of(objects.begin(), objects.end(), [&](FPDF_PAGEOBJECT obj) {
        return draws_non_joiner(glyphs, obj);
      }))
    return {};
  // The characters each object reads.
  std::map<FPDF_PAGEOBJECT, std::vector<int>> chars_of;
  for (int i = 0; i < glyphs.count(); ++i)
    if (FPDF_PAGEOBJECT obj = glyphs.object(i)) chars_of[obj].push_back(i);
  // The character of `obj` standing nearest the joiner's glyph, which sits
  // on the line between the two objects.
  const auto nearest = [&](FPDF_PAGEOBJECT obj, double x) {
    int best = -1;
    double best_gap = 0;
    for (const int i : chars_of[obj]) {
      UserBox box{};
      if (!char_box(glyphs, i, box)) continue;
      const double gap =
          std::min(std::fabs(box.left - x), std::fabs(box.right - x));
      if (best < 0 || gap < best_gap) {
        best = i;
        best_gap = gap;
      }
    }
    return best;
  };
  std::vector<NonJoinerPlace> out;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    if (chars_of.contains(objects[o]) || !draws_non_joiner(glyphs, objects[o]))
      continue;
    // The objects drawn right before and after it, both read.
    if (o == 0 || o + 1 == objects.size() ||
        !chars_of.contains(objects[o - 1]) ||
        !chars_of.contains(objects[o + 1]))
      continue;
    const Glyphs::Marks& marks = glyphs.marks(objects[o]);
    if (!marks.has_bounds) continue;
    const double x = (static_cast<double>(marks.l) + marks.r) / 2;
    const int before = nearest(objects[o - 1], x);
    const int after = nearest(objects[o + 1], x);
    if (before >= 0 && after >= 0) out.push_back({before, after});
  }
  return out;
}

// The page text with its non-joiners put back.
void restore_non_joiners(const Glyphs& glyphs, PageText& pt) {
  if (pt.map.empty()) return;
  const std::vector<NonJoinerPlace> places = non_joiner_places(glyphs);
  if (places.empty()) return;
  // Where each PDFium character stands in the map.
  std::map<int, std::size_t> entry_of;
  for (std::size_t e = 0; e < pt.map.size(); ++e)
    for (int k = 0; k < pt.map[e].count; ++k)
      entry_of.emplace(pt.map[e].index + k, e);
  std::set<std::size_t> before;  // map entries a joiner goes before
  for (const NonJoinerPlace& place : places) {
    const auto a = entry_of.find(place.before);
    const auto b = entry_of.find(place.after);
    if (a == entry_of.end() || b == entry_of.end()) continue;
    // Side by side in the text, in either order, nothing between them.
    const std::size_t first = std::min(a->second, b->second);
    if (std::max(a->second, b->second) != first + 1) continue;
    const std::string_view between(pt.text.data() + pt.map[first].byte,
                                   pt.map[first + 1].byte - pt.map[first].byte);
    if (between.find_first_of(" \t\r\n") == std::string_view::npos)
      before.insert(first + 1);
  }
  if (before.empty()) return;
  std::string text;
  std::vector<PageText::Entry> map;
  std::size_t from = 0;
  for (std::size_t e = 0; e < pt.map.size(); ++e) {
    if (!before.contains(e)) continue;
    const std::size_t at = pt.map[e].byte;
    text.append(pt.text, from, at - from);
    from = at;
    // The joiner has no character of its own: it takes its place in the
    // text with none.
    map.push_back({text.size(), pt.map[e].index, 0});
    append_utf8(text, kNonJoiner);
  }
  text.append(pt.text, from, std::string::npos);
  // Merge the old entries, shifted, with the joiners' ones.
  std::vector<PageText::Entry> merged;
  merged.reserve(pt.map.size() + map.size());
  std::size_t shift = 0, j = 0;
  for (std::size_t e = 0; e < pt.map.size(); ++e) {
    if (before.contains(e)) {
      merged.push_back(map[j++]);
      shift += 3;  // U+200C in UTF-8
    }
    PageText::Entry moved = pt.map[e];
    moved.byte += shift;
    merged.push_back(moved);
  }
  pt.text = std::move(text);
  pt.map = std::move(merged);
}

// Accents drawn as glyphs of their own. pdfTeX's default (OT1) fonts have
// no accented letters: "ü" is a "u" with a dieresis glyph drawn over it,
// just before it; Acrobat Distiller draws such accents after the whole
// line, placed back over their letters. PDFium reads the accent as a
// character of its own where it comes ("f¨ur", or at the line's end). Each
// accent that stands over a letter of its line (a cedilla or an ogonek
// under it) joins that letter, which reads as the accented letter: one
// precomposed character where Unicode has one ("ü"), else the letter
// followed by its combining mark. A sign such as "^" or "~" between
// letters, as in code, stands over none.
struct AccentJoin {
  int accent;     // PDFium's index of the accent's glyph
  int letter;     // and of the letter it stands over
  char32_t mark;  // the combining mark it reads as
};

// The combining mark a spacing accent stands for; 0 for other characters.
// A combining mark drawn as a glyph of its own stands for itself.
char32_t combining_mark_of(std::uint32_t cp) {
  switch (cp) {
    case 0x0060:
      return 0x0300;  // grave
    case 0x00B4:
      return 0x0301;  // acute
    case 0x005E:
    case 0x02C6:
      return 0x0302;  // circumflex
    case 0x007E:
    case 0x02DC:
      return 0x0303;  // tilde
    case 0x00AF:
    case 0x02C9:
      return 0x0304;  // macron
    case 0x02D8:
      return 0x0306;  // breve
    case 0x02D9:
      return 0x0307;  // dot above
    case 0x00A8:
      return 0x0308;  // dieresis
    case 0x02DA:
      return 0x030A;  // ring above
    case 0x02DD:
      return 0x030B;  // double acute
    case 0x02C7:
      return 0x030C;  // caron
    case 0x00B8:
      return 0x0327;  // cedilla
    case 0x02DB:
      return 0x0328;  // ogonek
    default:
      return cp >= 0x0300 && cp <= 0x036F ? static_cast<char32_t>(cp) : 0;
  }
}

bool mark_below(char32_t mark) {
  return u_getCombiningClass(static_cast<UChar32>(mark)) < 230;
}

// The accents of the text page that stand over (or under) a letter, each
// with the letter nearest to it in PDFium's order among those on its line
// that it stands over.
std::vector<AccentJoin> accent_joins(const Glyphs& glyphs) {
  const int n = glyphs.count();
  std::vector<AccentJoin> joins;
  // How far along its line an accent's letter is looked for.
  constexpr int kReach = 512;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t cp = glyphs.unicode(i);
    const char32_t mark = combining_mark_of(cp);
    if (mark == 0 || glyphs.generated(i)) continue;
    const int quarter = glyphs.quarter(i);
    double l = 0, r = 0, b = 0, t = 0;
    if (!glyphs.tight_box(i, l, r, b, t)) continue;
    const UserBox accent = in_text_frame(
        {std::min(l, r), std::min(b, t), std::max(l, r), std::max(b, t)},
        quarter);
    const double centre = (accent.left + accent.right) / 2;
    const auto stands_over = [&](int j) {
      const std::uint32_t letter = glyphs.unicode(j);
      if (!is_letter(letter) || glyphs.generated(j) ||
          glyphs.quarter(j) != quarter || !glyphs.tight_box(j, l, r, b, t))
        return false;
      const UserBox box = in_text_frame(
          {std::min(l, r), std::min(b, t), std::max(l, r), std::max(b, t)},
          quarter);
      const double em = std::max(glyphs.em(j), box.top - box.bottom);
      const double middle = (box.bottom + box.top) / 2;
      const bool over =
          mark_below(mark)
              ? accent.top <= middle && accent.top >= box.bottom - em / 2
              : accent.bottom >= middle && accent.bottom <= box.top + em / 2;
      // Over the letter's ink, not beside it: a sign of its own stands in
      // a box of its own, its middle outside the letters beside it.
      return over && centre >= box.left - em / 50 &&
             centre <= box.right + em / 50;
    };
    // Nearest first, either way, until a line break.
    bool before_open = true, after_open = true;
    for (int d = 1; d <= kReach && (before_open || after_open); ++d) {
      for (const int j : {i - d, i + d}) {
        bool& open = j < i ? before_open : after_open;
        if (!open) continue;
        if (j < 0 || j >= n) {
          open = false;
          continue;
        }
        const std::uint32_t c = glyphs.unicode(j);
        if (glyphs.generated(j) && (c == '\r' || c == '\n')) {
          open = false;
          continue;
        }
        if (stands_over(j)) {
          joins.push_back({i, j, mark});
          before_open = after_open = false;
          break;
        }
      }
    }
  }
  return joins;
}

// A letter with an accent on it, as read: the precomposed character where
// Unicode has one, else the letter and the mark. A dotless i or j (TeX
// sets "ï" as a dotless i under a dieresis) takes its dot back under a
// mark above it.
std::u32string with_mark(char32_t letter, char32_t mark) {
  if (!mark_below(mark)) {
    if (letter == 0x0131) letter = U'i';
    if (letter == 0x0237) letter = U'j';
  }
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  const UChar32 composed =
      U_SUCCESS(err) ? unorm2_composePair(nfc, static_cast<UChar32>(letter),
                                          static_cast<UChar32>(mark))
                     : U_SENTINEL;
  if (composed >= 0) return {static_cast<char32_t>(composed)};
  return {letter, mark};
}

// What a letter with the accents `joins` on it reads as (see with_mark).
std::u32string accented(char32_t letter,
                        const std::vector<const AccentJoin*>& joins) {
  std::u32string read{letter};
  for (const AccentJoin* j : joins) {
    if (read.size() == 1)
      read = with_mark(read[0], j->mark);
    else
      read.push_back(j->mark);
  }
  return read;
}

// The accents to join by where they are: which positions of a reading
// (`index_at` gives PDFium's index of each) are accents that leave, and
// which letters take which accents. Both of a join must be read.
struct AccentPlaces {
  std::set<std::size_t> accents;
  std::map<std::size_t, std::vector<const AccentJoin*>> on_letter;
};
template <typename IndexAt>
AccentPlaces accent_places(const std::vector<AccentJoin>& joins,
                           std::size_t count, IndexAt index_at) {
  AccentPlaces places;
  if (joins.empty()) return places;
  std::map<int, std::size_t> position_of;
  for (std::size_t p = 0; p < count; ++p) position_of.emplace(index_at(p), p);
  for (const AccentJoin& j : joins) {
    const auto a = position_of.find(j.accent);
    const auto l = position_of.find(j.letter);
    if (a == position_of.end() || l == position_of.end()) continue;
    places.accents.insert(a->second);
    places.on_letter[l->second].push_back(&j);
  }
  return places;
}

// The page text with its accents joined (see accent_joins): an accent's
// character leaves its place, and so does a blank PDFium put before it
// that now parts nothing; its letter reads accented, and both glyphs map
// to what it reads.
void join_accents(const std::vector<AccentJoin>& joins, PageText& pt) {
  const AccentPlaces places = accent_places(
      joins, pt.map.size(), [&](std::size_t e) { return pt.map[e].index; });
  if (places.accents.empty()) return;
  PageText out;
  out.text.reserve(pt.text.size());
  out.map.reserve(pt.map.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(pt.text.data());
  const auto length = static_cast<int32_t>(pt.text.size());
  std::size_t copied = 0;  // of pt.text, copied or left out
  for (std::size_t e = 0; e < pt.map.size(); ++e) {
    const std::size_t at = pt.map[e].byte;
    out.text.append(pt.text, copied, at - copied);  // blanks of our own
    auto end = static_cast<int32_t>(at);
    UChar32 cp = 0;
    U8_NEXT(bytes, end, length, cp);
    copied = static_cast<std::size_t>(end);
    if (places.accents.contains(e)) {
      const char next = copied < pt.text.size() ? pt.text[copied] : '\n';
      if (!out.text.empty() && out.text.back() == ' ' &&
          (next == ' ' || next == '\r' || next == '\n')) {
        out.text.pop_back();
        if (!out.map.empty() && out.map.back().byte == out.text.size())
          out.map.pop_back();
      }
      continue;
    }
    const auto letter = places.on_letter.find(e);
    if (letter == places.on_letter.end() || cp < 0) {
      out.map.push_back({out.text.size(), pt.map[e].index, pt.map[e].count});
      out.text.append(pt.text, at, copied - at);
      continue;
    }
    const std::u32string read =
        accented(static_cast<char32_t>(cp), letter->second);
    out.map.push_back({out.text.size(), pt.map[e].index, pt.map[e].count});
    append_utf8(out.text, read[0]);
    for (std::size_t k = 0; k < letter->second.size(); ++k) {
      // A mark that stays a character of its own maps to its glyph.
      if (k + 1 < read.size()) {
        out.map.push_back({out.text.size(), letter->second[k]->accent, 1});
        append_utf8(out.text, read[k + 1]);
      } else {
        out.map.push_back({out.map.back().byte, letter->second[k]->accent, 1});
      }
    }
  }
  out.text.append(pt.text, copied, std::string::npos);
  pt = std::move(out);
}

// Leaves out each blank that stands alone between two glyphs of a line
// that touch (see spacing): a blank glyph whose width word spacing takes
// back, or one PDFium put between two objects that continue each other or
// between two letters spaced apart.
void drop_blanks_without_room(const Glyphs& glyphs,
                              const LetterSpacing& letters, PageText& pt) {
  const auto& map = pt.map;
  const auto char_at = [&](std::size_t e) {
    const std::size_t end =
        e + 1 < map.size() ? map[e + 1].byte : pt.text.size();
    return std::string_view(pt.text).substr(map[e].byte, end - map[e].byte);
  };
  const auto room = [&](std::size_t e) -> std::optional<Room> {
    const std::string_view at = char_at(e);
    const std::u32string cps =
        at.size() == 1 && static_cast<unsigned char>(at[0]) < 0x80
            ? std::u32string(1, static_cast<char32_t>(at[0]))
            : utf::utf8_to_code_points(std::string(at));
    if (cps.size() != 1 || !judged_by_room(cps[0]) ||
        glyphs.generated(map[e].index))
      return std::nullopt;
    return letters.room(map[e].index);
  };
  std::vector<bool> drop;
  for (std::size_t e = 1; e + 1 < map.size(); ++e) {
    if (char_at(e) != " " || map[e + 1].byte != map[e].byte + 1) continue;
    // Alone: the glyphs on either side are its neighbours in the text.
    const std::string_view before = char_at(e - 1);
    if (before.empty() || before == " " ||
        map[e].byte != map[e - 1].byte + before.size())
      continue;
    if (letters.quarter(map[e - 1].index) != letters.quarter(map[e + 1].index))
      continue;
    // No glyph left out between them (its room would be taken for a gap).
    bool left_out = false;
    for (int k = map[e - 1].index + map[e - 1].count;
         k < map[e + 1].index && !left_out; ++k)
      left_out = k != map[e].index && !glyphs.generated(k);
    if (left_out) continue;
    const LineSpacing line =
        letters.between(map[e - 1].index, map[e + 1].index);
    if (!blank_without_room(spacing(room(e - 1), room(e + 1), line),
                            glyphs.generated(map[e].index), line))
      continue;
    if (drop.empty()) drop.assign(map.size(), false);
    drop[e] = true;
  }
  if (drop.empty()) return;
  PageText out;
  out.text.reserve(pt.text.size());
  out.map.reserve(map.size());
  // Everything but the dropped bytes, the entries after each shifted.
  std::size_t shift = 0, copied = 0;
  for (std::size_t e = 0; e < map.size(); ++e) {
    if (drop[e]) {
      out.text.append(pt.text, copied, map[e].byte - copied);
      copied = map[e].byte + 1;
      ++shift;
      continue;
    }
    auto moved = map[e];
    moved.byte -= shift;
    out.map.push_back(moved);
  }
  out.text.append(pt.text, copied, std::string::npos);
  pt = std::move(out);
}

// The page text of what `glyphs` read: every character that has a Unicode
// value and lies on the page box itself (so rotated pages and boxes away
// from the origin lose nothing), with the spaces and line breaks PDFium
// generates between them. Generated characters are only written between
// two kept ones, so text cut off by the page box leaves no stray breaks.
// Asks PDFium nothing.
PageText text_of(const Glyphs& glyphs, bool with_map) {
  PageText out;
  const PageGeometry& g = glyphs.page();
  const UserBox bounds{g.x, g.y, static_cast<double>(g.x) + g.width,
                       static_cast<double>(g.y) + g.height};
  out.text.reserve(static_cast<std::size_t>(glyphs.count()));
  out.map.reserve(static_cast<std::size_t>(glyphs.count()));
  const std::vector<bool> repeated = repeated_replacements(glyphs);
  bool dropped = false;  // characters left out since the last one kept
  std::string pending;
  std::vector<PageText::Entry> pending_map;
  bool any_kept = false;
  // The room the last kept character takes, to tell word gaps made
  // without a blank glyph.
  struct Kept {
    int index = -1;
    std::optional<Room> room;
    std::optional<UserBox> ink;  // where no room is known
    int quarter = 0;
  } last;
  const LetterSpacing letters(glyphs);
  const ReadingOrder reading = reading_order(glyphs);
  for (const int at : reading.order) {
    if (at == ReadingOrder::kBreak) {
      // A blank PDFium put after the moved run goes with the line's end.
      while (!pending.empty() && pending.back() == ' ') {
        pending.pop_back();
        if (!pending_map.empty() && pending_map.back().byte >= pending.size())
          pending_map.pop_back();
      }
      if (any_kept && pending.find('\n') == std::string::npos)
        pending += "\r\n";
      continue;
    }
    const CodePoint c = code_point_at(glyphs, at);
    // A glyph left out stands between its neighbours: the room between
    // them says nothing of a word gap.
    const bool generated = glyphs.generated(at);
    const Kept before = generated ? last : std::exchange(last, Kept{});
    if (c.cp == 0) continue;  // no Unicode value known
    if (is_repeated(repeated, at)) {
      dropped = true;
      continue;
    }
    std::uint32_t cp = is_scalar(c.cp) ? c.cp : 0xFFFD;
    // Control characters are never text. PDFium marks a hyphen that splits
    // a word at a line end (kLineEndHyphen) and joins the two halves
    // without a break: dropping the mark gives the word whole, as meant.
    // A hyphen after which nothing continues the line stays, and the line
    // ends there.
    const bool kept_hyphen = reading.kept_hyphens.contains(at);
    if (kept_hyphen) cp = '-';
    if (is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') continue;
    if (generated) {
      if (!any_kept) continue;
      // The breaks around characters left out are one break.
      if (dropped && (pending.find('\n') != std::string::npos ||
                      (cp == ' ' && !pending.empty())))
        continue;
      pending_map.push_back({pending.size(), at, c.count});
      append_utf8(pending, cp);
      continue;
    }
    if (!on_page(glyphs, at, bounds)) {
      // Outside the page: drop it and the generated characters before it.
      pending.clear();
      pending_map.clear();
      continue;
    }
    // A line break PDFium made between two glyphs of one line parts no
    // lines: the room between them tells whether it parts words.
    if (pending.find('\n') != std::string::npos && before.room &&
        letters.room(at) && before.quarter == letters.quarter(at) &&
        continues_line(*before.room, *letters.room(at))) {
      std::string kept;
      std::vector<PageText::Entry> kept_map;
      for (std::size_t e = 0; e < pending_map.size(); ++e) {
        const std::size_t end = e + 1 < pending_map.size()
                                    ? pending_map[e + 1].byte
                                    : pending.size();
        if (pending[pending_map[e].byte] == '\r' ||
            pending[pending_map[e].byte] == '\n')
          continue;
        kept_map.push_back(
            {kept.size(), pending_map[e].index, pending_map[e].count});
        kept.append(pending, pending_map[e].byte, end - pending_map[e].byte);
      }
      // Only where PDFium made all of it (a break of our own stays).
      if (pending_map.size() == pending.size()) {
        pending = std::move(kept);
        pending_map = std::move(kept_map);
      }
    }
    if (!pending.empty()) {
      for (auto e : pending_map) {
        e.byte += out.text.size();
        out.map.push_back(e);
      }
      out.text += pending;
      pending.clear();
      pending_map.clear();
    }
    // A word gap made of room alone (see spacing) is a blank.
    Kept here;
    if (judged_by_room(cp)) {
      here.index = at;
      here.room = letters.room(at);
      here.quarter = here.room ? letters.quarter(at) : glyphs.quarter(at);
      // A kept hyphen is read as what PDFium marks it with.
      if (!here.room && kept_hyphen)
        here.room = room_of(glyphs, at, here.quarter);
      if (!here.room) here.ink = ink_box(glyphs, at, here.quarter);
      const bool joined = !out.text.empty() && out.text.back() != ' ' &&
                          out.text.back() != '\n' && out.text.back() != '\t';
      if (joined && here.quarter == before.quarter &&
          (spacing(before.room, here.room, letters.between(before.index, at)) ==
               Spacing::Apart ||
           far_apart(before.ink, here.ink)))
        out.text += ' ';
    }
    last = here;
    out.map.push_back({out.text.size(), at, c.count});
    append_utf8(out.text, cp);
    any_kept = true;
    dropped = false;
    if (kept_hyphen) pending += "\r\n";
  }
  drop_blanks_without_room(glyphs, letters, out);
  read_right_to_left_lines(glyphs, bounds, out);
  restore_non_joiners(glyphs, out);
  join_accents(accent_joins(glyphs), out);
  if (!with_map) out.map.clear();
  return out;
}

}  // namespace

PageText build_page_text(const pdfium::Api& api, FPDF_PAGE page,
                         FPDF_TEXTPAGE tp, bool with_map) {
  return text_of(Glyphs(api, page, tp), with_map);
}

std::shared_ptr<const Glyphs> read_glyphs(const pdfium::Api& api,
                                          FPDF_PAGE page, FPDF_TEXTPAGE tp) {
  return std::make_shared<const Glyphs>(api, page, tp);
}

PageText text_from(const Glyphs& glyphs, bool with_map) {
  return text_of(glyphs, with_map);
}

int char_count(const Glyphs& glyphs) { return glyphs.count(); }

char_runs::PlacedChar placed_char(const Glyphs& glyphs, int i) {
  return char_runs::placed(glyphs, i);
}

std::string loaded_page_text(const pdfium::Api& api, FPDF_DOCUMENT doc,
                             FPDF_PAGE page, std::size_t index,
                             TextLayers layers) {
  if (layers == TextLayers::Hidden && !has_hidden_layers(doc, index)) return {};
  TextPage tp = load_text_page(api, doc, page, index, layers);
  if (!tp) {
    log::warn("folvane_core::renderer::engine",
              "Seite " + std::to_string(index) +
                  " ohne Text, nicht ladbar: " + last_error(api));
    return {};
  }
  return build_page_text(api, page, tp.get(), false).text;
}

namespace {

// Page `i` loaded for its text alone (page_guard::ReadingText): the form
// environment is not told of it, since that would read its annotations,
// which the text leaves out and its check therefore does too.
template <typename Document>
pdfium::Page open_for_text(const Document& d, std::size_t i) {
  const page_guard::ReadingText text_only;
  return pdfium::Page(d.api(),
                      d.api().FPDF_LoadPage(d.handle(), static_cast<int>(i)));
}

}  // namespace

std::string PdfEngine::extract_page_text(ByteView doc,
                                         std::size_t page_index) const {
  LoadedDocument d(*this, doc);
  d.check_page_index(page_index);
  auto page = open_for_text(d, page_index);
  auto tp = load_text_page(api(), d.handle(), page.get(), page_index);
  if (!tp)
    throw FolvaneError::search("Textextraktion fehlgeschlagen für Seite " +
                               std::to_string(page_index) + ": " +
                               last_error(api()));
  return build_page_text(api(), page.get(), tp.get(), false).text;
}

namespace {

// The text of page `i` of a loaded document, of the layers asked for; a
// damaged page has none (the others are still read).
template <typename Document>
std::string page_text_or_empty(const Document& d, std::size_t i,
                               TextLayers layers = TextLayers::Shown) {
  // Hidden layers are read only where the page has some.
  if (layers == TextLayers::Hidden && !has_hidden_layers(d.handle(), i))
    return {};
  auto page = open_for_text(d, i);
  return loaded_page_text(d.api(), d.handle(), page.get(), i, layers);
}

// The texts of pages first, first + 1, ... of a loaded document, at most
// `max_pages` of them, stopping after the first page read at or past the
// deadline.
std::vector<std::string> text_run(
    const LoadedDocument& d, std::size_t first, std::size_t max_pages,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    TextLayers layers) {
  const std::size_t n = d.page_count();
  std::vector<std::string> texts;
  if (first >= n || max_pages == 0) return texts;
  const std::size_t end = first + std::min(max_pages, n - first);
  texts.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    texts.push_back(page_text_or_empty(d, i, layers));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  return texts;
}

}  // namespace

struct PdfEngine::TextReader::Held {
  SteppedDocument doc;
};

// The page checks of the file, kept across its loads: each load would
// otherwise read the file's object model again and judge again what all its
// pages share.
struct PdfEngine::TextReader::Checks {
  std::shared_ptr<page_guard::KeptChecks> kept;
};

PdfEngine::TextReader::TextReader(const PdfEngine& engine, ByteView doc,
                                  TextLayers layers)
    : engine_(engine),
      doc_(doc),
      layers_(layers),
      checks_(new Checks{page_guard::new_kept_checks(doc, nullptr)}),
      held_([&] {
        const page_guard::KeepingChecks keeping(checks_->kept);
        return new Held{{engine, doc}};
      }()) {
  const auto guard = held_->doc.lock();
  count_ = held_->doc.page_count();
}

PdfEngine::TextReader::~TextReader() = default;

std::vector<std::string> PdfEngine::TextReader::next(
    std::size_t max_pages,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::string> texts;
  if (done() || max_pages == 0) return texts;
  if (read_on_held_ >= kTextRunPages) {
    held_.reset();  // closed before the next parse grows beside it
    const page_guard::KeepingChecks keeping(checks_->kept);
    held_.reset(new Held{{engine_, doc_}});
    read_on_held_ = 0;
  }
  const std::size_t end = next_ + std::min({max_pages, count_ - next_,
                                            kTextRunPages - read_on_held_});
  texts.reserve(end - next_);
  const auto guard = held_->doc.lock();
  // Hidden layers are read only on pages that have some: nothing is
  // loaded ahead for them.
  std::optional<page_guard::CheckingAhead> checks;
  if (layers_ == TextLayers::Shown)
    checks.emplace(held_->doc.handle(), static_cast<int>(next_),
                   static_cast<int>(end), page_guard::PageUse::Text);
  while (next_ < end) {
    texts.push_back(page_text_or_empty(held_->doc, next_, layers_));
    ++next_;
    ++read_on_held_;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  return texts;
}

std::vector<std::string> PdfEngine::extract_all_text(ByteView doc,
                                                     TextLayers layers) const {
  TextReader reader(*this, doc, layers);
  std::vector<std::string> texts;
  texts.reserve(reader.page_count());
  while (!reader.done())
    for (auto& t : reader.next(kTextRunPages)) texts.push_back(std::move(t));
  return texts;
}

std::vector<std::string> PdfEngine::extract_page_texts(
    ByteView doc, std::span<const std::size_t> pages) const {
  std::vector<std::string> texts;
  texts.reserve(pages.size());
  while (texts.size() < pages.size()) {
    LoadedDocument d(*this, doc, LoadedDocument::kOwnCopy);
    const std::size_t n = d.page_count();
    const std::size_t end =
        std::min(pages.size(), texts.size() + kTextRunPages);
    while (texts.size() < end) {
      const std::size_t i = pages[texts.size()];
      texts.push_back(i < n ? page_text_or_empty(d, i) : std::string());
    }
  }
  return texts;
}

std::vector<std::string> PdfEngine::extract_text_run(
    ByteView doc, std::size_t first, std::size_t max_pages,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    TextLayers layers) const {
  LoadedDocument d(*this, doc);
  return text_run(d, first, max_pages, deadline, layers);
}

namespace {

// How a character runs on its line: right to left (Hebrew, Arabic), left to
// right (letters of other scripts), a number (left to right, but in
// right-to-left text a run of its own, placed apart from the letters around
// it) or either (blanks, punctuation).
enum class Run { Neutral, Ltr, Rtl, Number };
Run run_of(std::uint32_t cp) {
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return Run::Rtl;
    case U_LEFT_TO_RIGHT:
      return Run::Ltr;
    case U_EUROPEAN_NUMBER:
    case U_ARABIC_NUMBER:
      return Run::Number;
    default:
      return Run::Neutral;
  }
}

// Numbers lines in reading order. Lines are decided in the frame in which
// the text is upright (the page's own space, turned with the text), not on
// the displayed page, where the next character of a line on a rotated page
// lies below or left of the previous one; right-to-left runs go leftwards
// in that frame too.
class LineCounter {
 public:
  // `em` is the character's font size (0 when unknown).
  std::size_t place(const UserBox& box, int quarter, Run run, bool joins,
                    double em) {
    const UserBox f = in_text_frame(box, quarter);
    const double height = f.top - f.bottom;
    const double centre = (f.bottom + f.top) / 2;
    // Glyph boxes of one line differ in height (an Arabic meem is a third
    // of an alef): the line's own height, not the glyph's, tells how far
    // from its middle a character of it may sit.
    const double line_height = count_ > 0 ? height_sum_ / count_ : 0;
    // Nor is a glyph's box a measure where PDFium gives only its ink (as for
    // shaped Arabic a browser names): a yeh hangs below a feh by a third
    // of the font size.
    const double tol = std::max({height, line_height, em, 1.0}) / 2;
    // A point-sized box (PDFium's generated blanks have one, at the
    // baseline) says nothing about the line: it joins the current one
    // instead of starting a new line in the middle of the text. So do
    // marks that only shape or direct their neighbours (combining marks,
    // joiners, direction marks), above or below it as they stand; not a
    // mark drawn before the letters of the next line, which PDFium may
    // read first.
    const bool near = count_ > 0 && quarter == quarter_ &&
                      std::fabs(centre - sum_ / count_) <= 1.25 * tol;
    if ((height <= 0 && f.right - f.left <= 0) || (joins && near)) {
      if (run == Run::Neutral && !joins) word_ended_ = true;
      return line_;
    }
    if (count_ > 0) {
      // Going backwards against the run of the text inside a word ends a
      // line; where the direction changes (a Latin word in Hebrew text) or
      // a new word starts (the words of a mixed line are not always placed
      // in reading order) nothing can be told from the position, only from
      // the height.
      const bool backwards = run != Run::Neutral && run == last_run_ &&
                             !word_ended_ &&
                             (run == Run::Rtl ? f.left > prev_.left + tol
                                              : f.right < prev_.right - tol);
      if (quarter != quarter_ || std::fabs(centre - sum_ / count_) > tol ||
          backwards) {
        ++line_;
        count_ = 0;
        sum_ = 0;
        height_sum_ = 0;
        last_run_ = Run::Neutral;
      }
    }
    ++count_;
    sum_ += centre;
    height_sum_ += height;
    prev_ = f;
    quarter_ = quarter;
    if (run != Run::Neutral) last_run_ = run;
    word_ended_ = run == Run::Neutral;
    return line_;
  }

 private:
  std::size_t line_ = 0;
  std::size_t count_ = 0;  // characters with a box on the current line
  double sum_ = 0;         // sum of their vertical centres
  double height_sum_ = 0;  // and of their heights
  UserBox prev_{};
  int quarter_ = 0;
  Run last_run_ = Run::Neutral;
  bool word_ended_ = false;  // a blank or other neutral since last_run_
};

}  // namespace

namespace {

// The page box in user space.
UserBox page_box(const PageGeometry& g) {
  return {g.x, g.y, static_cast<double>(g.x) + g.width,
          static_cast<double>(g.y) + g.height};
}

// Puts the characters of every layout line that holds right-to-left text
// into reading order, as the page text has them, so that copying a
// selection gives the words as they are read; a blank goes between words
// where the page text has one. `chars` and `quarters` run along the
// layout's characters.
void read_right_to_left_lines(const Glyphs& glyphs, const UserBox& page,
                              std::vector<LineChar> chars,
                              const std::vector<int>& quarters,
                              TextLayout& layout) {
  std::u32string all;
  for (const LineChar& c : chars) all.push_back(c.cp);
  if (!bidi::has_right_to_left(all)) return;
  const auto ranks = content_ranks(glyphs);
  for (LineChar& c : chars) c.rank = rank_of(glyphs, c.pdfium_index, ranks);
  const auto actual = [&](int index) {
    return actual_character(glyphs, index);
  };
  std::vector<TextChar> out;
  out.reserve(layout.chars.size());
  for (std::size_t first = 0; first < layout.chars.size();) {
    std::size_t end = first;
    while (end < layout.chars.size() &&
           layout.chars[end].line == layout.chars[first].line)
      ++end;
    const std::span<const LineChar> line(chars.data() + first, end - first);
    if (!bidi::has_right_to_left(all.substr(first, end - first))) {
      for (std::size_t i = first; i < end; ++i)
        out.push_back(std::move(layout.chars[i]));
      first = end;
      continue;
    }
    const UserBox frame_page = in_text_frame(page, quarters[first]);
    // Earlier lines read anew may have gained blanks: the line starts
    // where the output stands now, not at its old position.
    const std::size_t line_start = out.size();
    for (const ReadChar& r :
         read_mixed_line(line, line_direction(line, frame_page), actual)) {
      if (r.from == kBlank) {
        // Between the words, at the end of the character before it.
        if (out.size() == line_start) continue;
        TextChar blank = out.back();
        blank.ch = " ";
        blank.x += blank.width;
        blank.width = 0;
        out.push_back(std::move(blank));
        continue;
      }
      TextChar c = layout.chars[first + r.from];
      c.ch.clear();
      append_utf8(c.ch, r.cp);
      out.push_back(std::move(c));
    }
    first = end;
  }
  layout.chars = std::move(out);
}

// A character `ch` of no width at the join of two characters of a line:
// midway between the facing edges of their boxes, along the line (across
// the page, or up and down it on a page turned by a quarter).
TextChar at_join(const TextChar& prev, const TextChar& next,
                 std::string_view ch) {
  TextChar joint = prev;
  joint.ch = ch;
  const double dx = (next.x + next.width / 2) - (prev.x + prev.width / 2);
  const double dy = (next.y + next.height / 2) - (prev.y + prev.height / 2);
  if (std::fabs(dx) >= std::fabs(dy)) {
    joint.x = dx >= 0 ? (prev.x + prev.width + next.x) / 2
                      : (next.x + next.width + prev.x) / 2;
    joint.width = 0;
  } else {
    joint.y = dy >= 0 ? (prev.y + prev.height + next.y) / 2
                      : (next.y + next.height + prev.y) / 2;
    joint.height = 0;
  }
  return joint;
}

// The layout with its non-joiners put back, each as a character of no
// width at the join of the two characters it stands between, so that a
// selection across the word copies it as typed. `chars` are in reading
// order, a line's right-to-left text read anew.
void restore_non_joiners(const Glyphs& glyphs, TextLayout& layout) {
  if (layout.chars.empty()) return;
  const std::vector<NonJoinerPlace> places = non_joiner_places(glyphs);
  if (places.empty()) return;
  // Where each PDFium character stands in the layout; a blank put between
  // the words of a line read anew carries the index of the character
  // before it and comes after it.
  std::map<std::size_t, std::size_t> position_of;
  for (std::size_t p = 0; p < layout.chars.size(); ++p)
    position_of.emplace(layout.chars[p].index, p);
  std::set<std::size_t> before;  // characters a joiner goes before
  for (const NonJoinerPlace& place : places) {
    const auto a = position_of.find(static_cast<std::size_t>(place.before));
    const auto b = position_of.find(static_cast<std::size_t>(place.after));
    if (a == position_of.end() || b == position_of.end()) continue;
    // Side by side on one line, in either order, nothing between them.
    const std::size_t first = std::min(a->second, b->second);
    if (std::max(a->second, b->second) != first + 1 ||
        layout.chars[first].line != layout.chars[first + 1].line)
      continue;
    before.insert(first + 1);
  }
  if (before.empty()) return;
  std::vector<TextChar> out;
  out.reserve(layout.chars.size() + before.size());
  for (std::size_t p = 0; p < layout.chars.size(); ++p) {
    if (before.contains(p)) {
      std::string joiner;
      append_utf8(joiner, kNonJoiner);
      out.push_back(at_join(out.back(), layout.chars[p], joiner));
    }
    out.push_back(std::move(layout.chars[p]));
  }
  layout.chars = std::move(out);
}

}  // namespace

namespace {

// The layout with lines of right-to-left text that are pieces of one drawn
// line (see one_drawn_line) joined into one, as the page text joins them,
// and the lines numbered anew. `chars` run along the layout's characters.
void join_drawn_lines(const std::vector<LineChar>& chars, TextLayout& layout) {
  auto& out = layout.chars;
  std::size_t number = 0;
  // The line kept last, as a range of characters.
  std::size_t kept_first = 0, kept_end = 0;
  bool kept_right_to_left = false;
  for (std::size_t first = 0; first < out.size();) {
    std::size_t end = first;
    while (end < out.size() && out[end].line == out[first].line) ++end;
    std::u32string text;
    for (std::size_t i = first; i < end; ++i) text.push_back(chars[i].cp);
    const bool right_to_left = bidi::has_right_to_left(text);
    const std::span<const LineChar> all(chars);
    const bool joins =
        first > 0 && right_to_left && kept_right_to_left &&
        one_drawn_line(all.subspan(kept_first, kept_end - kept_first),
                       all.subspan(first, end - first));
    if (first > 0 && !joins) {
      ++number;
      kept_first = first;
    }
    kept_end = end;
    kept_right_to_left = right_to_left;
    for (std::size_t i = first; i < end; ++i) out[i].line = number;
    first = end;
  }
}

// The layout with its accents joined, as the page text has them (see
// join_accents): copying and a double click take the accented letter. A
// mark that Unicode has no letter with stays a character of no width at
// its letter's end.
void join_accents(const std::vector<AccentJoin>& joins, TextLayout& layout) {
  auto& chars = layout.chars;
  const AccentPlaces places = accent_places(
      joins, chars.size(),
      [&](std::size_t p) { return static_cast<int>(chars[p].index); });
  if (places.accents.empty()) return;
  std::vector<TextChar> out;
  out.reserve(chars.size());
  for (std::size_t p = 0; p < chars.size(); ++p) {
    if (places.accents.contains(p)) {
      // A blank before it that now parts nothing goes too.
      const bool next_blank = p + 1 == chars.size() || chars[p + 1].ch == " " ||
                              chars[p + 1].line != chars[p].line;
      if (!out.empty() && out.back().ch == " " && next_blank) out.pop_back();
      continue;
    }
    const auto letter = places.on_letter.find(p);
    if (letter == places.on_letter.end()) {
      out.push_back(std::move(chars[p]));
      continue;
    }
    const std::u32string read =
        accented(utf::utf8_to_code_points(chars[p].ch).front(), letter->second);
    TextChar c = std::move(chars[p]);
    c.ch.clear();
    append_utf8(c.ch, read[0]);
    out.push_back(c);
    for (std::size_t k = 1; k < read.size(); ++k) {
      TextChar mark = out.back();
      mark.ch.clear();
      append_utf8(mark.ch, read[k]);
      mark.index = static_cast<std::size_t>(letter->second[k - 1]->accent);
      mark.x += mark.width;
      mark.width = 0;
      out.push_back(std::move(mark));
    }
  }
  chars = std::move(out);
}

}  // namespace

TextLayout PdfEngine::get_page_text_layout(ByteView doc,
                                           std::size_t page_index) const {
  LoadedDocument d(*this, doc);
  auto page = d.open_page(page_index);
  const PageGeometry g =
      page ? page_geometry(api(), page.get()) : PageGeometry{};
  auto tp = load_text_page(api(), d.handle(), page.get(), page_index);
  if (!tp)
    throw FolvaneError::search("Textseite laden fehlgeschlagen: " +
                               last_error(api()));

  TextLayout layout;
  const Glyphs glyphs(api(), page.get(), tp.get());
  const int n = glyphs.count();
  const std::vector<bool> repeated = repeated_replacements(glyphs);
  const LetterSpacing letters(glyphs);
  bool right_to_left = false;
  for (int i = 0; i < n && !right_to_left; ++i) {
    const auto d = u_charDirection(static_cast<UChar32>(glyphs.unicode(i)));
    right_to_left = d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
  }
  const std::map<int, Cluster> clusters =
      right_to_left ? cluster_boxes(glyphs) : std::map<int, Cluster>{};
  LineCounter lines;
  // Each kept character in the frame of its text, for lines read anew.
  std::vector<LineChar> line_chars;
  std::vector<int> quarters;
  // The room each kept character takes (see spacing), to tell word gaps
  // made without a blank glyph and blank glyphs that leave no gap.
  std::vector<std::optional<Room>> rooms;
  // A glyph left out stands between its neighbours: the room between them
  // says nothing of a word gap, nor does that across a blank before it.
  const auto forget_room = [&] {
    for (std::size_t k = rooms.size(); k-- > 0;) {
      rooms[k].reset();
      if (layout.chars[k].ch != " ") break;
    }
  };
  const auto drop_last = [&] {
    layout.chars.pop_back();
    line_chars.pop_back();
    quarters.pop_back();
    rooms.pop_back();
  };
  bool broken = false;  // PDFium broke the line after the last kept one
  for (int i = 0; i < n;) {
    CodePoint c = code_point_at(glyphs, i);
    const int at = i;
    i += c.count;
    // The hyphen that splits a word at a line end (PDFium's U+0002) is on
    // the page, and copying the two lines keeps it.
    if (c.cp == kLineEndHyphen) c.cp = '-';
    // A glyph left out stands between its neighbours: the room between
    // them says nothing of a word gap.
    const bool generated = glyphs.generated(at);
    broken = broken || (generated && (c.cp == '\r' || c.cp == '\n'));
    UserBox b{};
    if (!is_scalar(c.cp) || is_control(c.cp) || is_repeated(repeated, at) ||
        !char_box(glyphs, at, b)) {
      if (!generated) forget_room();
      continue;
    }
    if (c.count == 2) {
      // A surrogate pair is one character: its box covers both halves.
      UserBox second{};
      if (char_box(glyphs, at + 1, second))
        b = {std::min(b.left, second.left), std::min(b.bottom, second.bottom),
             std::max(b.right, second.right), std::max(b.top, second.top)};
    }
    const auto cluster = clusters.find(at);
    if (cluster != clusters.end()) b = cluster->second.box;
    const ViewBox v = to_view(g, b);

    if (!u_isUWhiteSpace(static_cast<UChar32>(c.cp))) layout.has_text = true;
    TextChar ch;
    ch.index = static_cast<std::size_t>(at);
    append_utf8(ch.ch, c.cp);
    ch.x = v.x;
    ch.y = v.y;
    ch.width = v.width;
    ch.height = v.height;
    const int8_t category = u_charType(static_cast<UChar32>(c.cp));
    // A mark read from a cluster has the cluster's box: it is placed by it.
    const bool joins =
        (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_FORMAT_CHAR) &&
        !clusters.contains(at);
    const int quarter = glyphs.quarter(at);
    const double em = glyphs.em(at);
    ch.line = lines.place(b, quarter, run_of(c.cp), joins, em);
    std::optional<Room> line_room;
    if (!generated && !u_isUWhiteSpace(static_cast<UChar32>(c.cp)))
      line_room =
          letters.room(at) ? letters.room(at) : room_of(glyphs, at, quarter);
    const std::optional<Room> room =
        judged_by_room(c.cp) ? line_room : std::nullopt;
    // The character before this one on its line, and whether a lone blank
    // stands between them.
    const auto on_line = [&](std::size_t k) {
      return layout.chars[k].line == ch.line && quarters[k] == quarter;
    };
    const std::size_t kept = layout.chars.size();
    // How the line is spaced between this one and the kept character `k`.
    const auto line_spacing = [&](std::size_t k) {
      return letters.between(static_cast<int>(layout.chars[k].index), at);
    };
    const auto lone_blank = [&] {
      return kept >= 2 && layout.chars[kept - 1].ch == " " &&
             on_line(kept - 1) && on_line(kept - 2);
    };
    const bool blank_generated =
        kept >= 1 &&
        glyphs.generated(static_cast<int>(layout.chars[kept - 1].index));
    if (room && lone_blank() &&
        blank_without_room(
            spacing(rooms[kept - 2], room, line_spacing(kept - 2)),
            blank_generated, line_spacing(kept - 2)))
      drop_last();
    else if (room && kept >= 1 && on_line(kept - 1) &&
             (spacing(rooms[kept - 1], room, line_spacing(kept - 1)) ==
                  Spacing::Apart ||
              (broken && rooms[kept - 1] &&
               set_off_before(*rooms[kept - 1], *room)))) {
      layout.chars.push_back(at_join(layout.chars[kept - 1], ch, " "));
      LineChar blank;
      blank.cp = U' ';
      line_chars.push_back(blank);
      quarters.push_back(quarter);
      rooms.emplace_back();
    }
    LineChar lc;
    lc.cp = c.cp;
    lc.pdfium_index = at;
    lc.room = line_room;

    lc.em = em;
    lc.box = in_text_frame(b, quarter);
    lc.has_box = b.right - b.left > 0 || b.top - b.bottom > 0;
    if (cluster != clusters.end()) lc.cluster = cluster->second.id;
    line_chars.push_back(lc);
    quarters.push_back(quarter);
    rooms.push_back(room);
    layout.chars.push_back(std::move(ch));
    broken = false;
  }
  if (right_to_left) join_drawn_lines(line_chars, layout);
  layout.line_count = layout.chars.empty() ? 0 : layout.chars.back().line + 1;
  read_right_to_left_lines(glyphs, page_box(g), std::move(line_chars), quarters,
                           layout);
  restore_non_joiners(glyphs, layout);
  join_accents(accent_joins(glyphs), layout);
  // A joiner PDFium reads from a glyph of its own (a font that has one, as
  // the fallback font an office suite takes for it) takes no room either:
  // it stands at the join of its neighbours, so that a selection up to it
  // never takes half a letter.
  auto& chars = layout.chars;
  for (std::size_t p = 1; p + 1 < chars.size(); ++p) {
    const char32_t cp = utf::utf8_to_code_points(chars[p].ch).front();
    if ((cp != kNonJoiner && cp != kJoiner) ||
        chars[p - 1].line != chars[p].line ||
        chars[p + 1].line != chars[p].line)
      continue;
    const std::size_t index = chars[p].index;
    chars[p] = at_join(chars[p - 1], chars[p + 1], chars[p].ch);
    chars[p].index = index;
  }
  return layout;
}

std::vector<CharRect> PdfEngine::get_page_char_rects(
    ByteView doc, std::size_t page_index) const {
  TextLayout layout = get_page_text_layout(doc, page_index);
  std::vector<CharRect> rects;
  rects.reserve(layout.chars.size());
  for (auto& c : layout.chars)
    rects.push_back({c.index, std::move(c.ch), c.x, c.y, c.width, c.height});
  return rects;
}

namespace {

// For each match of the page text `pt` (read with its map from `tp`), the
// rectangles that cover its characters, in view coordinates of a page
// with geometry `g`.
std::vector<std::vector<TextRect>> match_rects(
    const pdfium::Api& api, const PageGeometry& g, FPDF_TEXTPAGE tp,
    const PageText& pt, std::span<const TextMatch> matches) {
  const std::size_t len = pt.text.size();
  const auto& map = pt.map;

  std::vector<std::vector<TextRect>> result;
  result.reserve(matches.size());
  for (const TextMatch& m : matches) {
    auto& rects = result.emplace_back();
    if (m.length == 0) continue;
    const std::size_t start = std::min(m.offset, len);
    const std::size_t end =
        m.length > len - start ? len : start + m.length;  // no overflow
    if (start >= end) continue;
    // The characters that the byte stretch touches; an offset inside a
    // character takes in the whole character.
    auto first = std::upper_bound(
        map.begin(), map.end(), start,
        [](std::size_t off, const PageText::Entry& e) { return off < e.byte; });
    if (first != map.begin()) --first;
    // An accented letter read from two glyphs has an entry for each.
    while (first != map.begin() && std::prev(first)->byte == first->byte)
      --first;
    auto last = std::lower_bound(
        map.begin(), map.end(), end,
        [](const PageText::Entry& e, std::size_t off) { return e.byte < off; });
    // Consecutive PDFium indices form one run; PDFium returns one rectangle
    // per line (and font run) of it.
    for (auto it = first; it != last;) {
      const int run_start = it->index;
      int run_end = it->index + it->count;
      for (++it; it != last && it->index == run_end; ++it)
        run_end = it->index + it->count;
      const int count =
          api.FPDFText_CountRects(tp, run_start, run_end - run_start);
      for (int r = 0; r < count; ++r) {
        double l = 0, t = 0, rt = 0, b = 0;
        if (!api.FPDFText_GetRect(tp, r, &l, &t, &rt, &b)) continue;
        const ViewBox v = to_view(g, {std::min(l, rt), std::min(b, t),
                                      std::max(l, rt), std::max(b, t)});
        rects.push_back({v.x, v.y, v.x + v.width, v.y + v.height});
      }
    }
  }
  return result;
}

// A page's text with the matches found in it.
struct PageFound {
  PageText text;
  std::vector<TextMatch> matches;
};

}  // namespace

std::vector<std::vector<TextRect>> PdfEngine::get_text_rects_for_page_matches(
    ByteView doc, std::size_t page_index, std::span<const TextMatch> matches,
    TextLayers layers) const {
  LoadedDocument d(*this, doc);
  auto page = d.open_page(page_index);
  const PageGeometry g =
      page ? page_geometry(api(), page.get()) : PageGeometry{};
  auto tp = load_text_page(api(), d.handle(), page.get(), page_index, layers);
  if (!tp)
    throw FolvaneError::search("Textseite für Seite " +
                               std::to_string(page_index) +
                               " laden fehlgeschlagen: " + last_error(api()));
  const PageText pt = build_page_text(api(), page.get(), tp.get(), true);
  return match_rects(api(), g, tp.get(), pt, matches);
}

void PdfEngine::find_in_all_text(ByteView doc, const PageMatcher& matches_of,
                                 const PageMatchRects& on_rects) const {
  // The runs share what the checks of their pages read.
  const auto kept = page_guard::new_kept_checks(doc, nullptr);
  // PDFium reads one page (loads it, its text page and what its text is
  // made of) while the text of the page before is worked out and searched
  // beside it. The work beside never asks PDFium anything, and it is over
  // before this returns, whatever is thrown.
  BesidePdfium beside;
  for (std::size_t first = 0;;) {
    // One parse per run of pages, closed before the next grows beside it
    // (as TextReader reads).
    const auto d = [&] {
      const page_guard::KeepingChecks keeping(kept);
      return std::make_unique<SteppedDocument>(*this, doc);
    }();
    const auto guard = d->lock();
    const std::size_t n = d->page_count();
    if (first >= n) return;
    const std::size_t end = first + std::min(kTextRunPages, n - first);
    const pdfium::Api& a = d->api();
    const page_guard::CheckingAhead checks(d->handle(), static_cast<int>(first),
                                           static_cast<int>(end),
                                           page_guard::PageUse::Text);
    // A page read, open until its matches' rectangles are measured on it.
    struct Read {
      std::size_t index = 0;
      pdfium::Page page;
      TextPage tp;
      std::shared_ptr<const Glyphs> glyphs;
      std::future<PageFound> found;
    };
    std::optional<Read> searching;
    // The page being searched beside, done: its rectangles go out, and
    // whatever its search threw.
    const auto finish = [&] {
      if (!searching) return;
      Read read = std::move(*searching);
      searching.reset();
      const PageFound found = read.found.get();
      if (found.matches.empty()) return;
      on_rects(read.index, match_rects(a, read.glyphs->page(), read.tp.get(),
                                       found.text, found.matches));
    };
    for (; first < end; ++first) {
      std::optional<Read> next;
      std::exception_ptr failed;
      try {
        auto page = open_for_text(*d, first);
        TextPage tp = load_text_page(a, d->handle(), page.get(), first);
        if (tp) {
          auto glyphs = std::make_shared<const Glyphs>(a, page.get(), tp.get());
          next = Read{
              first, std::move(page), std::move(tp), std::move(glyphs), {}};
        }
      } catch (...) {
        failed = std::current_exception();
      }
      // Pages are done in order: what the page before found, or threw,
      // comes first.
      finish();
      if (failed) std::rethrow_exception(failed);
      // A page passed over would be reported as searched and redacted.
      if (!next) throw FolvaneError::redaction(unreadable_page_text(first));
      next->found = beside.start([&matches_of, glyphs = next->glyphs, first] {
        PageFound found{text_of(*glyphs, true), {}};
        found.matches = matches_of(first, found.text.text);
        return found;
      });
      searching = std::move(next);
    }
    finish();
  }
}

std::optional<std::size_t> PdfEngine::first_unreadable_page(
    ByteView doc, std::span<const std::size_t> pages) const {
  if (pages.empty()) return std::nullopt;
  LoadedDocument d(*this, doc);
  const std::size_t n = d.page_count();
  for (std::size_t p : pages) {
    if (p >= n) continue;
    auto page = open_for_text(d, p);
    if (!page) return p;
    if (!load_text_page(api(), d.handle(), page.get(), p)) return p;
  }
  return std::nullopt;
}

}  // namespace folvane
