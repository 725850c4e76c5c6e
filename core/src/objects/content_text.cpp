/*
 * Interprets a page's content operations to place each shown glyph and record the text state at
 * each text-showing operation, then writes edited content back from that reading. read walks the
 * operations with a q/Q stack of graphics state plus text and line matrices. It fills glyphs,
 * shows, images and whether the content ends in its starting state. rewrite takes read's byte
 * ranges, glyph indices and show states and rewrites only the operations an Edit touches. Its
 * ShowWriter turns removed glyphs into kern numbers and inserted text into Tj runs.
 * transformed_show rewrites one show under a user-space change. Both need the PageContent that
 * read produced from the same content.
 */
#include "objects/content_text.h"

#include <algorithm>
#include <cmath>

#include "folvane/base/error.h"
#include "folvane/base/hex.h"
#include "objects/content_writer.h"

namespace folvane::content_text {

namespace {

using editor::multiply_matrices;

// A missing or non-numeric operand counts as 0.
double num(QPDFObjectHandle v) {
  return v.isNumber() ? v.getNumericValue() : 0.0;
}

ContentMatrix translate(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }

void apply(const ContentMatrix& m, double x, double y, double& ox, double& oy) {
  ox = m[0] * x + m[2] * y + m[4];
  oy = m[1] * x + m[3] * y + m[5];
}

// The second operand is either an inline dictionary or a name looked up in the resources'
// /Properties; a name without /Properties finds nothing and gives false.
bool has_actual_text(ContentOperation op, QPDFObjectHandle resources) {
  if (op.operands.size() < 2) return false;
  QPDFObjectHandle props = op.operands[1];
  if (props.isName() && resources.isDictionary()) {
    QPDFObjectHandle all = resources.getKey("/Properties");
    props = all.isDictionary() ? all.getKey(props.getName())
                               : QPDFObjectHandle::newNull();
  }
  // A replacement text, an alternate description or the expansion of an
  // abbreviation: each says in words what the span's glyphs draw.
  return props.isDictionary() && (props.hasKey("/ActualText") ||
                                  props.hasKey("/Alt") || props.hasKey("/E"));
}

}  // namespace

FolvaneError too_many_glyphs() {
  return FolvaneError::edit("Die Seite zeigt mehr als " +
                            std::to_string(kMaxEditedGlyphs) +
                            " Zeichen und ist zu groß, um sie zu bearbeiten");
}

PageContent read(std::string content, QPDFObjectHandle resources,
                 content_fonts::FontSet& fonts) {
  PageContent out;
  out.content = std::move(content);
  out.ops = editor::parse_content(out.content);

  // Only this part is saved and restored by q/Q. tm, tlm and pen live outside it, so q/Q inside a
  // text object leave them where they are.
  struct State {
    ContentMatrix ctm = editor::kIdentity;
    std::string font_name;
    const content_fonts::Font* font = nullptr;
    double size = 0, tc = 0, tw = 0, th = 1, tl = 0, rise = 0;
  };
  State st;
  std::vector<State> stack;
  ContentMatrix tm = editor::kIdentity, tlm = editor::kIdentity;
  // How far tm has moved from tlm along the line, in text space.
  double pen = 0;
  // Only clipping at stack depth 0 is counted, since a clip inside q … Q ends with its Q.
  bool in_text = false, clipped = false;
  // Marked-content spans: for each open one, whether it carries a
  // replacement text (then its BDC's index).
  std::vector<std::optional<std::size_t>> spans;
  bool next_is_inline_image = false;
  std::size_t inline_start = 0;

  // The innermost span that carries a replacement text, even when spans without one are nested
  // inside it.
  const auto current_span = [&]() -> std::optional<std::size_t> {
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
      if (*it) return *it;
    return std::nullopt;
  };
  // With no font found, nothing is recorded and the pen does not move.
  const auto show = [&](std::size_t k, std::size_t element,
                        const std::string& bytes) {
    if (!st.font) return;
    const content_fonts::Font& f = *st.font;
    // A code takes at most four bytes: judged before the string is split.
    if (bytes.size() / 4 > kMaxEditedGlyphs - out.glyphs.size())
      throw too_many_glyphs();
    const std::vector<content_fonts::Code> codes = f.split(bytes);
    if (codes.size() > kMaxEditedGlyphs - out.glyphs.size())
      throw too_many_glyphs();
    for (const content_fonts::Code& c : codes) {
      Glyph g;
      g.op = k;
      g.element = element;
      g.code = c;
      g.font = st.font;
      g.unicode = f.unicode(c.value);
      // The text rendering matrix is [size·Th 0 0 size 0 rise] × Tm × CTM.
      const ContentMatrix trm = multiply_matrices(
          multiply_matrices({st.size * st.th, 0, 0, st.size, 0, st.rise}, tm),
          st.ctm);
      g.trm = trm;
      apply(trm, 0, 0, g.x, g.y);
      const double w0 = f.width(c.value);
      // Example: width 0.5, size 12, Tc 0, Tw 2 on a single byte 32, Th 1 gives (6 + 0 + 2)·1 = 8.
      g.advance = (w0 * st.size + st.tc +
                   (content_fonts::Font::word_space(c) ? st.tw : 0)) *
                  st.th;
      double xs[4], ys[4];
      // A negative width is taken as 0 for the box only; the advance keeps the signed width.
      const double w = w0 > 0 ? w0 : 0;
      // The four corners of the glyph cell go through trm, and their extremes give an axis-aligned
      // box that also holds for rotated or mirrored text.
      apply(trm, 0, f.descent(), xs[0], ys[0]);
      apply(trm, w, f.descent(), xs[1], ys[1]);
      apply(trm, 0, f.ascent(), xs[2], ys[2]);
      apply(trm, w, f.ascent(), xs[3], ys[3]);
      g.left = *std::min_element(xs, xs + 4);
      g.right = *std::max_element(xs, xs + 4);
      g.bottom = *std::min_element(ys, ys + 4);
      g.top = *std::max_element(ys, ys + 4);
      g.span = current_span();
      // Where this glyph starts on its line, before its own advance is added.
      g.pen = pen;
      tm = multiply_matrices(translate(g.advance, 0), tm);
      pen += g.advance;
      out.glyphs.push_back(std::move(g));
    }
  };
  // Taken before any glyph moves tm, and for ' and " after their line move, so the recorded
  // matrices are where the show begins.
  const auto remember = [&](std::size_t k) {
    Show s;
    s.font_name = st.font_name;
    s.font = st.font;
    s.size = st.size;
    s.char_spacing = st.tc;
    s.word_spacing = st.tw;
    s.scale = st.th;
    s.rise = st.rise;
    s.text_matrix = tm;
    s.line_matrix = tlm;
    s.ctm = st.ctm;
    out.shows[k] = s;
  };
  const auto ended = [&](std::size_t k) { out.shows[k].pen_end = pen; };
  // Moves down by the leading, as T* does, and the pen starts again at the line's start.
  const auto next_line = [&] {
    tlm = multiply_matrices(translate(0, -st.tl), tlm);
    tm = tlm;
    pen = 0;
  };

  for (std::size_t k = 0; k < out.ops.size(); ++k) {
    const ContentOperation& op = out.ops[k];
    const std::string& o = op.op;
    std::vector<QPDFObjectHandle> a = op.operands;
    if (o == "q") {
      stack.push_back(st);
    } else if (o == "Q") {
      if (!stack.empty()) {
        st = stack.back();
        stack.pop_back();
      }
    } else if (o == "cm" && a.size() == 6) {
      st.ctm = multiply_matrices(
          {num(a[0]), num(a[1]), num(a[2]), num(a[3]), num(a[4]), num(a[5])},
          st.ctm);
    } else if ((o == "W" || o == "W*") && stack.empty()) {
      clipped = true;
    } else if (o == "BT") {
      in_text = true;
      // A text object starts with both matrices at identity.
      tm = tlm = editor::kIdentity;
      pen = 0;
    } else if (o == "ET") {
      in_text = false;
    } else if (o == "Tf" && a.size() == 2 && a[0].isName()) {
      st.font_name = a[0].getName();
      st.font = fonts.find(resources, st.font_name);
      st.size = num(a[1]);
    } else if (o == "Tc" && a.size() == 1) {
      st.tc = num(a[0]);
    } else if (o == "Tw" && a.size() == 1) {
      st.tw = num(a[0]);
    } else if (o == "Tz" && a.size() == 1) {
      // Tz is a percentage: 50 gives 0.5.
      st.th = num(a[0]) / 100;
    } else if (o == "TL" && a.size() == 1) {
      st.tl = num(a[0]);
    } else if (o == "Ts" && a.size() == 1) {
      st.rise = num(a[0]);
    } else if ((o == "Td" || o == "TD") && a.size() == 2) {
      // TD also sets the leading to −ty: "0 -14 TD" sets TL to 14.
      if (o == "TD") st.tl = -num(a[1]);
      tlm = multiply_matrices(translate(num(a[0]), num(a[1])), tlm);
      tm = tlm;
      pen = 0;
    } else if (o == "Tm" && a.size() == 6) {
      // Tm replaces both matrices outright rather than combining with the previous ones.
      tlm = tm = {num(a[0]), num(a[1]), num(a[2]),
                  num(a[3]), num(a[4]), num(a[5])};
      pen = 0;
    } else if (o == "T*") {
      next_line();
    } else if (o == "Tj" && a.size() == 1 && a[0].isString()) {
      remember(k);
      show(k, 0, a[0].getStringValue());
      ended(k);
    } else if (o == "'" && a.size() == 1 && a[0].isString()) {
      next_line();
      remember(k);
      show(k, 0, a[0].getStringValue());
      ended(k);
    } else if (o == "\"" && a.size() == 3 && a[2].isString()) {
      // " sets word and then character spacing before moving to the next line and showing its
      // third operand (element 2).
      st.tw = num(a[0]);
      st.tc = num(a[1]);
      next_line();
      remember(k);
      show(k, 2, a[2].getStringValue());
      ended(k);
    } else if (o == "TJ" && a.size() == 1 && a[0].isArray()) {
      remember(k);
      const int n = a[0].getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle item = a[0].getArrayItem(i);
        if (item.isString()) {
          // The element is the TJ array index, so rewrite can find the string a glyph came from.
          show(k, static_cast<std::size_t>(i), item.getStringValue());
        } else if (item.isNumber()) {
          // A kern is in thousandths of text space, and a negative number moves right: −120 at
          // size 12 and Th 1 moves 1.44.
          const double move = -item.getNumericValue() / 1000 * st.size * st.th;
          tm = multiply_matrices(translate(move, 0), tm);
          pen += move;
        }
      }
      ended(k);
    } else if (o == "BDC") {
      spans.push_back(has_actual_text(op, resources)
                          ? std::optional<std::size_t>(k)
                          : std::nullopt);
    } else if (o == "BMC") {
      spans.push_back(std::nullopt);
    } else if (o == "EMC") {
      if (!spans.empty()) spans.pop_back();
    } else if (o == "Do" && a.size() == 1 && a[0].isName()) {
      // Only image XObjects are listed, with the range [k, k]; form XObjects are not entered.
      QPDFObjectHandle xo = resources.isDictionary()
                                ? resources.getKey("/XObject")
                                : QPDFObjectHandle::newNull();
      QPDFObjectHandle img = xo.isDictionary() ? xo.getKey(a[0].getName())
                                               : QPDFObjectHandle::newNull();
      if (img.isStream() && img.getDict().getKey("/Subtype").isName() &&
          img.getDict().getKey("/Subtype").getName() == "/Image")
        out.images.push_back({k, k, a[0].getName(), st.ctm});
    } else if (o == "BI") {
      inline_start = k;
      next_is_inline_image = true;
    } else if (o == "EI" && next_is_inline_image) {
      out.images.push_back({inline_start, k, "", st.ctm});
      next_is_inline_image = false;
    }
  }
  // True when no q or BT is left open, no clip was set at top level and the CTM is back at
  // identity. Only then can appended content follow the page's content directly.
  out.ends_clean =
      stack.empty() && !in_text && !clipped && st.ctm == editor::kIdentity;
  out.open_states = stack.size();
  out.open_text = in_text;
  return out;
}

// The show's advance formula with the caller's size and horizontal scale. The state gives only the
// spacings, and kerns are not counted.
double advance_of(const content_fonts::Font& font, double size,
                  const std::string& bytes, const Show& state, double scale) {
  double tx = 0;
  for (const content_fonts::Code& c : font.split(bytes))
    tx += (font.width(c.value) * size + state.char_spacing +
           (content_fonts::Font::word_space(c) ? state.word_spacing : 0)) *
          scale;
  return tx;
}

namespace {

// One text-showing operation written again.
class ShowWriter {
 public:
  // Builds one TJ array. Code bytes gather in pending_ until a number or the close, and the
  // distance still owed (deficit_) becomes a kern before the next code.
  ShowWriter(const Show& st, std::string& out) : st_(st), out_(out) {}

  void open() {
    if (!open_) out_ += "[";
    open_ = true;
  }
  void code(const std::string& bytes) {
    flush_deficit();
    open();
    pending_ += bytes;
  }
  void number(double n) {
    close_string();
    open();
    out_ += editor::format_content_number(n) + " ";
  }
  // A removed glyph's advance is owed rather than written, so later glyphs keep their places.
  void skip(double advance) { deficit_ += advance; }
  // The owed distance is paid even at the end, so the pen leaves the show where the original left
  // it. A show with nothing in it writes nothing.
  void close() {
    flush_deficit();
    close_string();
    if (open_) out_ += "] TJ ";
    open_ = false;
  }
  // `pen`: where on its line the insertion starts (Glyph::pen).
  void insert(const Insertion& ins, double pen) {
    flush_deficit();
    close_string();
    if (open_) out_ += "] TJ ";
    open_ = false;
    // An insertion at another horizontal scale is wrapped in its own Tz and the show's Tz
    // afterwards.
    const bool scaled = std::abs(ins.scale - st_.scale) > 1e-9;
    if (scaled) out_ += editor::format_content_number(ins.scale * 100) + " Tz ";
    std::string font = st_.font_name;
    // A run whose glyphs stand otherwise than the text's own font would
    // draw them gets a text matrix of its own, turned about the baseline
    // (with the rise); the line matrix is set back after the insertion.
    bool moved = false;
    const double start = pen;
    for (const Insertion::Run& r : ins.runs) {
      if (r.font_name != font) {
        out_ += r.font_name + " " + editor::format_content_number(st_.size) +
                " Tf ";
        font = r.font_name;
      }
      // A run whose y_scale is not 1 gets Tm = [1 0 0 k 0 (1−k)·rise] × translate(pen, 0) × line
      // matrix. The baseline at height rise maps to k·rise + (1−k)·rise = rise. Once one run is
      // placed this way, each later run also gets its own Tm.
      const bool turned = std::abs(r.y_scale - 1) > 1e-9;
      if (turned || moved) {
        const double k = turned ? r.y_scale : 1;
        matrix(editor::multiply_matrices(
            {1, 0, 0, k, 0, (1 - k) * st_.rise},
            editor::multiply_matrices({1, 0, 0, 1, pen, 0}, st_.line_matrix)));
        moved = true;
      }
      out_ += hex::pdf_string(r.bytes) + " Tj ";
      pen += r.advance;
    }
    if (font != st_.font_name)
      out_ += st_.font_name + " " + editor::format_content_number(st_.size) +
              " Tf ";
    if (scaled) out_ += editor::format_content_number(st_.scale * 100) + " Tz ";
    // In both branches the original glyphs after the insertion are drawn where they stood. After a
    // Tm back to the line start, the owed distance is the insertion's start. Otherwise the width
    // the runs added is taken back.
    if (moved) {
      // Back at the start of the line; the pen is brought to where the
      // text goes on as the deficit is paid.
      matrix(st_.line_matrix);
      deficit_ = start;
    } else {
      deficit_ -= pen - start;
    }
  }

 private:
  void matrix(const ContentMatrix& m) {
    for (double v : m) out_ += editor::format_content_number(v) + " ";
    out_ += "Tm ";
  }
  void close_string() {
    if (pending_.empty()) return;
    out_ += hex::pdf_string(pending_) + " ";
    pending_.clear();
  }
  // Example: 6 owed at size 12 and scale 1 gives the kern −6·1000/12 = −500. With size·scale near
  // 0, no kern can express the distance.
  void flush_deficit() {
    if (std::abs(deficit_) < 1e-9) return;
    const double unit = st_.size * st_.scale;
    if (!(std::abs(unit) > 1e-12))
      throw FolvaneError::edit(
          "Text mit Schriftgröße 0 kann nicht bearbeitet werden");
    const double n = -deficit_ * 1000 / unit;
    deficit_ = 0;
    number(n);
  }

  const Show& st_;
  std::string& out_;
  bool open_ = false;
  std::string pending_;
  double deficit_ = 0;
};

}  // namespace

// Operations are written anew only when removed, replaced, holding a removed or inserted glyph, or
// being a span whose replacement text covers a removed glyph. Everything else, and the bytes
// between operations, is copied as it stands. `at` marks how far the content has been copied.
std::string rewrite(const PageContent& page, const Edit& edit) {
  // Per operation: its glyphs, and whether anything of it changes.
  std::map<std::size_t, std::vector<std::size_t>> glyphs_of;
  for (std::size_t i = 0; i < page.glyphs.size(); ++i)
    glyphs_of[page.glyphs[i].op].push_back(i);
  std::map<std::size_t, std::vector<const Insertion*>> inserted_before;
  std::set<std::size_t> changed_shows;
  for (const Insertion& ins : edit.insertions) {
    inserted_before[ins.before].push_back(&ins);
    // at() throws on an index that names no glyph.
    changed_shows.insert(page.glyphs.at(ins.before).op);
  }
  std::set<std::size_t> spans_to_drop;
  for (std::size_t g : edit.removed_glyphs) {
    changed_shows.insert(page.glyphs.at(g).op);
    if (page.glyphs[g].span) spans_to_drop.insert(*page.glyphs[g].span);
  }

  const std::string_view content = page.content;
  std::string out;
  out.reserve(page.content.size() + 256);
  std::size_t at = 0;
  for (std::size_t k = 0; k < page.ops.size(); ++k) {
    ContentOperation op = page.ops[k];
    const bool removed = edit.removed_ops.count(k) > 0;
    const auto replaced = edit.replaced_ops.find(k);
    const bool show = changed_shows.count(k) > 0;
    const bool span = spans_to_drop.count(k) > 0;
    // Untouched operations are copied later with the bytes around them.
    if (!removed && replaced == edit.replaced_ops.end() && !show && !span)
      continue;
    // What lies between the operations written anew is kept as it was;
    // the written text is set apart from it wherever the two would run
    // together (producers write "Tf[", "Tj(").
    content_writer::append(out, content.substr(at, op.start - at));
    at = op.end;
    if (removed) continue;
    if (replaced != edit.replaced_ops.end()) {
      content_writer::append(out, replaced->second);
      continue;
    }
    if (span) {
      // The tag stays, with no replacement text that would speak for
      // glyphs no longer drawn.
      content_writer::append(out,
                             (op.operands.empty() || !op.operands[0].isName()
                                  ? std::string("/Span")
                                  : op.operands[0].getName()) +
                                 " BMC");
      continue;
    }
    const Show& st = page.shows.at(k);
    std::string written;
    // The show is written as a TJ, so the line move and spacings of ' and " are written out in
    // front of it.
    if (op.op == "'") {
      written += "T* ";
    } else if (op.op == "\"") {
      written += editor::format_content_number(num(op.operands[0])) + " Tw " +
                 editor::format_content_number(num(op.operands[1])) + " Tc T* ";
    }
    ShowWriter w(st, written);
    const auto& mine = glyphs_of[k];
    // `next` walks this operation's glyphs, which read recorded in string order and element by
    // element.
    std::size_t next = 0;
    const auto glyphs_of_element = [&](std::size_t element) {
      while (next < mine.size() && page.glyphs[mine[next]].element == element) {
        const std::size_t g = mine[next++];
        // Insertions anchored before a glyph are written before it.
        if (auto it = inserted_before.find(g); it != inserted_before.end())
          for (const Insertion* ins : it->second)
            w.insert(*ins, page.glyphs[g].pen);
        const Glyph& gl = page.glyphs[g];
        if (edit.removed_glyphs.count(g)) {
          w.skip(gl.advance);
        } else {
          // A TJ glyph's bytes come from its array element; Tj, ' and " keep the string as their
          // last operand.
          QPDFObjectHandle s =
              op.op == "TJ"
                  ? op.operands[0].getArrayItem(static_cast<int>(element))
                  : op.operands.back();
          w.code(s.getStringValue().substr(gl.code.offset, gl.code.length));
        }
      }
    };
    if (op.op == "TJ") {
      const int n = op.operands[0].getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle item = op.operands[0].getArrayItem(i);
        if (!item.isNumber()) {
          glyphs_of_element(static_cast<std::size_t>(i));
          continue;
        }
        // A kern between two glyphs taken out goes with them.
        const bool inside = next > 0 && next < mine.size() &&
                            edit.removed_glyphs.count(mine[next - 1]) &&
                            edit.removed_glyphs.count(mine[next]) &&
                            !inserted_before.count(mine[next]);
        if (inside)
          w.skip(-item.getNumericValue() / 1000 * st.size * st.scale);
        else
          w.number(item.getNumericValue());
      }
    } else {
      // " shows its third operand, element 2.
      glyphs_of_element(op.op == "\"" ? 2 : 0);
    }
    w.close();
    content_writer::append(out, written);
  }
  content_writer::append(out, content.substr(at));
  if (!edit.appended.empty()) {
    if (page.ends_clean) {
      out += "\n" + edit.appended + "\n";
    } else {
      // Whatever the content leaves open is closed, then the state it
      // started from is restored.
      std::string closing = page.open_text ? "ET\n" : "";
      for (std::size_t i = 0; i < page.open_states; ++i) closing += "Q\n";
      out = "q\n" + out + "\n" + closing + "Q\n" + edit.appended + "\n";
    }
  }
  return out;
}

// The change becomes CTM·user·CTM⁻¹ in the text's coordinates, and the show is drawn under Tm =
// text_matrix × change. Afterwards the line matrix is set again and a kern of −pen_end moves the
// pen back to where the show ended. With pen_end 30, size 12 and scale 1 that kern is [−2500].
std::string transformed_show(const PageContent& page, std::size_t k,
                             const ContentMatrix& user) {
  const ContentOperation& op = page.ops.at(k);
  const Show& st = page.shows.at(k);
  const auto ctm_inverse = editor::invert_matrix(st.ctm);
  if (!ctm_inverse)
    throw FolvaneError::edit("Transformationsmatrix nicht umkehrbar");
  // The user-space change in the text's own coordinates.
  const ContentMatrix change = editor::multiply_matrices(
      editor::multiply_matrices(st.ctm, user), *ctm_inverse);
  const auto matrix = [](const ContentMatrix& m) {
    std::string out;
    for (double v : m) out += editor::format_content_number(v) + " ";
    return out + "Tm ";
  };
  std::string out;
  // The line moves of ' and " happen first, as they did.
  if (op.op == "'") {
    out += "T* ";
  } else if (op.op == "\"") {
    out += editor::format_content_number(num(op.operands[0])) + " Tw " +
           editor::format_content_number(num(op.operands[1])) + " Tc T* ";
  }
  // The show's text matrix is the one recorded after a ' or " moved to its line, so the T* written
  // just before stands as it did.
  out += matrix(editor::multiply_matrices(st.text_matrix, change));
  // Tj and TJ keep their own bytes; the string of ' or " is written as a plain Tj.
  if (op.op == "Tj" || op.op == "TJ")
    out += page.content.substr(op.start, op.end - op.start) + " ";
  else
    out += QPDFObjectHandle(op.operands.back()).unparseBinary() + " Tj ";
  out += matrix(st.line_matrix);
  if (std::abs(st.pen_end) > 1e-9) {
    const double unit = st.size * st.scale;
    if (!(std::abs(unit) > 1e-12))
      throw FolvaneError::edit(
          "Text mit Schriftgröße 0 kann nicht bearbeitet werden");
    out += "[" + editor::format_content_number(-st.pen_end * 1000 / unit) +
           "] TJ ";
  }
  return out;
}

}  // namespace folvane::content_text
