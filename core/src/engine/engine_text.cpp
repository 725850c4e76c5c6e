// PdfEngine: page text, character layout and match rectangles.
//
// The page text is assembled here from PDFium's characters rather than taken
// from one of its text calls, so that each UTF-8 character of the text is
// known to come from a definite range of PDFium character indices. Match
// rectangles use that map; they do not assume one character per index, which
// fails for characters outside the Basic Multilingual Plane (a surrogate pair
// takes two indices) and for characters that are left out.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "engine/geometry.h"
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
// anyway. The rotation is put back at once, so the page stays as it was.
TextPage load_text_page(const pdfium::Api& api, FPDF_PAGE page) {
  if (!page) return {};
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

// The character at PDFium index i: its code point and how many indices it
// takes (2 when PDFium holds it as a surrogate pair). A lone surrogate or an
// impossible value is returned as is with a count of 1.
struct CodePoint {
  std::uint32_t cp;
  int count;
};
CodePoint code_point_at(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i,
                        int n) {
  const std::uint32_t u = api.FPDFText_GetUnicode(tp, i);
  if (is_high_surrogate(u) && i + 1 < n) {
    const std::uint32_t lo = api.FPDFText_GetUnicode(tp, i + 1);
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
bool char_box(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i, UserBox& out) {
  FS_RECTF r{};
  double l = 0, rt = 0, b = 0, t = 0;
  if (api.FPDFText_GetLooseCharBox(tp, i, &r)) {
    l = r.left;
    rt = r.right;
    b = r.bottom;
    t = r.top;
  } else if (!api.FPDFText_GetCharBox(tp, i, &l, &rt, &b, &t)) {
    return false;
  }
  out = {std::min(l, rt), std::min(b, t), std::max(l, rt), std::max(b, t)};
  return true;
}

// Whether a character belongs to the visible page: the middle of its glyph
// box (the loose box when PDFium has no glyph box) lies inside the page box.
// Characters whose box cannot be read are kept.
bool on_page(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i,
             const UserBox& page) {
  double l = 0, r = 0, b = 0, t = 0;
  if (!api.FPDFText_GetCharBox(tp, i, &l, &r, &b, &t)) {
    UserBox loose{};
    if (!char_box(api, tp, i, loose)) return true;
    l = loose.left;
    r = loose.right;
    b = loose.bottom;
    t = loose.top;
  }
  const double cx = (l + r) / 2, cy = (b + t) / 2;
  return cx >= page.left && cx <= page.right && cy >= page.bottom &&
         cy <= page.top;
}

// The quarter turns (counter-clockwise) by which a character's text runs
// off the page's x axis, from its matrix; 0 when PDFium has none.
int quarter_of(const pdfium::Api& api, FPDF_TEXTPAGE tp, int i) {
  FS_MATRIX m{};
  if (!api.FPDFText_GetMatrix(tp, i, &m) || (m.a == 0 && m.b == 0)) return 0;
  const double turns = std::atan2(m.b, m.a) / (std::acos(-1.0) / 2);
  const long q = std::lround(turns);
  return static_cast<int>(((q % 4) + 4) % 4);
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

}  // namespace

// Builds the page text: every character that has a Unicode value and lies
// on the page box itself (so rotated pages and boxes away from the origin
// lose nothing), with the spaces and line breaks PDFium generates between
// them. Generated characters are only written between two kept ones, so
// text cut off by the page box leaves no stray breaks.
PageText build_page_text(const pdfium::Api& api, FPDF_PAGE page,
                         FPDF_TEXTPAGE tp, bool with_map) {
  PageText out;
  const PageGeometry g = page_geometry(api, page);
  const UserBox bounds{g.x, g.y, static_cast<double>(g.x) + g.width,
                       static_cast<double>(g.y) + g.height};
  const int n = api.FPDFText_CountChars(tp);
  std::string pending;
  std::vector<PageText::Entry> pending_map;
  bool any_kept = false;
  // The last kept character, to tell runs far apart on one line.
  struct Kept {
    UserBox box{};  // in the frame where its text is upright
    int quarter = 0;
    double size = 0;
    bool judged = false;  // a left-to-right letter or digit with a box
  } last;
  for (int i = 0; i < n;) {
    const CodePoint c = code_point_at(api, tp, i, n);
    const int at = i;
    i += c.count;
    if (c.cp == 0) continue;  // no Unicode value known
    const std::uint32_t cp = is_scalar(c.cp) ? c.cp : 0xFFFD;
    // Control characters are never text. PDFium marks a hyphen that splits
    // a word at a line end (kLineEndHyphen) and joins the two halves
    // without a break: dropping the mark gives the word whole, as meant.
    if (is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') continue;
    if (api.FPDFText_IsGenerated(tp, at) == 1) {
      if (!any_kept) continue;
      if (with_map) pending_map.push_back({pending.size(), at, c.count});
      append_utf8(pending, cp);
      continue;
    }
    if (!on_page(api, tp, at, bounds)) {
      // Outside the page: drop it and the generated characters before it.
      pending.clear();
      pending_map.clear();
      continue;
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
    // Two runs of one line placed far apart (a page number at the margin
    // and the running head beside it) are two words, though PDFium puts no
    // blank between them: more than an em of empty line between two
    // characters is never the inside of a word.
    Kept here;
    // Only left-to-right letters and digits are judged: the characters of
    // right-to-left and mixed lines come in reading order, not in the order
    // they stand on the line.
    const UCharDirection dir = u_charDirection(static_cast<UChar32>(cp));
    here.judged = dir == U_LEFT_TO_RIGHT || dir == U_EUROPEAN_NUMBER;
    double l = 0, r = 0, b = 0, t = 0;
    if (here.judged && api.FPDFText_GetCharBox(tp, at, &l, &r, &b, &t)) {
      here.quarter = quarter_of(api, tp, at);
      here.box = in_text_frame(
          {std::min(l, r), std::min(b, t), std::max(l, r), std::max(b, t)},
          here.quarter);
      // The em from the loose box (the font's ascent to descent), not the
      // font size: producers that scale text by its matrix set a size of 1.
      UserBox loose{};
      if (char_box(api, tp, at, loose))
        here.size = in_text_frame(loose, here.quarter).top -
                    in_text_frame(loose, here.quarter).bottom;
      const bool joined = !out.text.empty() && out.text.back() != ' ' &&
                          out.text.back() != '\n' && out.text.back() != '\t';
      if (joined && last.judged && last.size > 0 && here.size > 0 &&
          here.quarter == last.quarter) {
        const double em = std::max(here.size, last.size);
        const double centre = (here.box.bottom + here.box.top) / 2;
        const double last_centre = (last.box.bottom + last.box.top) / 2;
        // Either way: a running head may follow the page number that stands
        // right of it.
        const double gap = std::max(here.box.left - last.box.right,
                                    last.box.left - here.box.right);
        if (std::fabs(centre - last_centre) < em / 2 && gap > em)
          out.text += ' ';
      }
    } else {
      here.judged = false;
    }
    last = here;
    if (with_map) out.map.push_back({out.text.size(), at, c.count});
    append_utf8(out.text, cp);
    any_kept = true;
  }
  return out;
}

std::string PdfEngine::extract_page_text(ByteView doc,
                                         std::size_t page_index) const {
  LoadedDocument d(*this, doc);
  auto page = d.open_page(page_index);
  auto tp = load_text_page(api(), page.get());
  if (!tp)
    throw FolvaneError::search("Textextraktion fehlgeschlagen für Seite " +
                               std::to_string(page_index) + ": " +
                               last_error(api()));
  return build_page_text(api(), page.get(), tp.get(), false).text;
}

namespace {

// The text of page `i` of a loaded document; a damaged page has none (the
// others are still read).
std::string page_text_or_empty(const LoadedDocument& d, std::size_t i) {
  const pdfium::Api& api = d.api();
  auto page = d.open_page(i);
  TextPage tp = load_text_page(api, page.get());
  if (!tp) {
    log::warn("folvane_core::renderer::engine",
              "Seite " + std::to_string(i) +
                  " ohne Text, nicht ladbar: " + last_error(api));
    return {};
  }
  return build_page_text(api, page.get(), tp.get(), false).text;
}

// The texts of pages first, first + 1, ... of a loaded document, at most
// `max_pages` of them, stopping after the first page read at or past the
// deadline.
std::vector<std::string> text_run(
    const LoadedDocument& d, std::size_t first, std::size_t max_pages,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::size_t n = d.page_count();
  std::vector<std::string> texts;
  if (first >= n || max_pages == 0) return texts;
  const std::size_t end = first + std::min(max_pages, n - first);
  texts.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    texts.push_back(page_text_or_empty(d, i));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  return texts;
}

}  // namespace

std::vector<std::string> PdfEngine::extract_all_text(ByteView doc) const {
  std::vector<std::string> texts;
  for (;;) {
    std::vector<std::string> run;
    {
      LoadedDocument d(*this, doc, LoadedDocument::kOwnCopy);
      run = text_run(d, texts.size(), kTextRunPages, std::nullopt);
    }
    for (auto& t : run) texts.push_back(std::move(t));
    if (run.size() < kTextRunPages) break;
  }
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
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  LoadedDocument d(*this, doc);
  return text_run(d, first, max_pages, deadline);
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
  std::size_t place(const UserBox& box, int quarter, Run run,
                    bool joins = false) {
    const UserBox f = in_text_frame(box, quarter);
    const double height = f.top - f.bottom;
    // A point-sized box (PDFium's generated blanks have one, at the
    // baseline) says nothing about the line: it joins the current one
    // instead of starting a new line in the middle of the text. So do
    // marks that only shape or direct their neighbours (combining marks,
    // joiners, direction marks), wherever their box is.
    if ((height <= 0 && f.right - f.left <= 0) || (joins && count_ > 0)) {
      if (run == Run::Neutral && !joins) word_ended_ = true;
      return line_;
    }
    const double centre = (f.bottom + f.top) / 2;
    // Glyph boxes of one line differ in height (an Arabic meem is a third
    // of an alef): the line's own height, not the glyph's, tells how far
    // from its middle a character of it may sit.
    const double line_height = count_ > 0 ? height_sum_ / count_ : 0;
    const double tol = std::max({height, line_height, 1.0}) / 2;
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

TextLayout PdfEngine::get_page_text_layout(ByteView doc,
                                           std::size_t page_index) const {
  LoadedDocument d(*this, doc);
  auto page = d.open_page(page_index);
  const PageGeometry g =
      page ? page_geometry(api(), page.get()) : PageGeometry{};
  auto tp = load_text_page(api(), page.get());
  if (!tp)
    throw FolvaneError::search("Textseite laden fehlgeschlagen: " +
                               last_error(api()));

  TextLayout layout;
  const int n = api().FPDFText_CountChars(tp.get());
  LineCounter lines;
  for (int i = 0; i < n;) {
    CodePoint c = code_point_at(api(), tp.get(), i, n);
    const int at = i;
    i += c.count;
    // The hyphen that splits a word at a line end (PDFium's U+0002) is on
    // the page, and copying the two lines keeps it.
    if (c.cp == kLineEndHyphen) c.cp = '-';
    if (!is_scalar(c.cp) || is_control(c.cp)) continue;
    UserBox b{};
    if (!char_box(api(), tp.get(), at, b)) continue;
    if (c.count == 2) {
      // A surrogate pair is one character: its box covers both halves.
      UserBox second{};
      if (char_box(api(), tp.get(), at + 1, second))
        b = {std::min(b.left, second.left), std::min(b.bottom, second.bottom),
             std::max(b.right, second.right), std::max(b.top, second.top)};
    }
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
    const bool joins = category == U_NON_SPACING_MARK ||
                       category == U_ENCLOSING_MARK ||
                       category == U_FORMAT_CHAR;
    ch.line =
        lines.place(b, quarter_of(api(), tp.get(), at), run_of(c.cp), joins);
    layout.chars.push_back(std::move(ch));
  }
  layout.line_count = layout.chars.empty() ? 0 : layout.chars.back().line + 1;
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

std::vector<std::vector<TextRect>> PdfEngine::get_text_rects_for_page_matches(
    ByteView doc, std::size_t page_index,
    std::span<const TextMatch> matches) const {
  LoadedDocument d(*this, doc);
  auto page = d.open_page(page_index);
  const PageGeometry g =
      page ? page_geometry(api(), page.get()) : PageGeometry{};
  auto tp = load_text_page(api(), page.get());
  if (!tp)
    throw FolvaneError::search("Textseite für Seite " +
                               std::to_string(page_index) +
                               " laden fehlgeschlagen: " + last_error(api()));
  const PageText pt = build_page_text(api(), page.get(), tp.get(), true);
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
          api().FPDFText_CountRects(tp.get(), run_start, run_end - run_start);
      for (int r = 0; r < count; ++r) {
        double l = 0, t = 0, rt = 0, b = 0;
        if (!api().FPDFText_GetRect(tp.get(), r, &l, &t, &rt, &b)) continue;
        const ViewBox v = to_view(g, {std::min(l, rt), std::min(b, t),
                                      std::max(l, rt), std::max(b, t)});
        rects.push_back({v.x, v.y, v.x + v.width, v.y + v.height});
      }
    }
  }
  return result;
}

}  // namespace folvane
