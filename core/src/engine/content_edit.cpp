#include "engine/content_edit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "folvane/base/error.h"
#include "folvane/base/utf.h"
#include "objects/content_stream.h"
#include "objects/decode_limits.h"
#include "objects/inherited_attributes.h"

namespace folvane::content_edit {

Char char_of(const char_runs::PlacedChar& c) {
  Char out;
  out.drawn = c.object != nullptr;
  utf::append_utf8(out.unicode, static_cast<char32_t>(c.unicode));
  out.x = c.origin_x, out.y = c.origin_y;
  out.left = c.box_l, out.bottom = c.box_b, out.right = c.box_r,
  out.top = c.box_t;
  out.size = c.font_size * std::hypot(c.matrix.c, c.matrix.d);
  if (!(out.size > 0)) out.size = c.font_size;
  return out;
}

std::vector<std::optional<std::size_t>> glyphs_of(
    const std::vector<Char>& chars, const content_text::PageContent& page) {
  // Glyphs ordered by x, to find those near an origin at once. Their
  // origins are kept apart in that order: each character passes over the
  // glyphs of every line at its x, and the glyphs themselves are far apart
  // in memory.
  std::vector<std::pair<double, std::size_t>> sorted(page.glyphs.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    sorted[i] = {page.glyphs[i].x, i};
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> by_x(sorted.size());
  std::vector<double> xs(sorted.size()), ys(sorted.size());
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    by_x[k] = sorted[k].second;
    xs[k] = sorted[k].first;
    ys[k] = page.glyphs[by_x[k]].y;
  }
  std::vector<bool> taken(page.glyphs.size(), false);
  std::vector<std::optional<std::size_t>> out(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (!c.drawn) continue;
    // Readers place glyphs a little apart along long lines (widths from
    // the font's table or its program, rounding): a glyph is looked for
    // within half an em along the line, a third across, the nearest first.
    const double em = std::max(c.size, 1.0);
    const double along = 0.5 * em, across = 0.3 * em;
    std::size_t k = static_cast<std::size_t>(
        std::lower_bound(xs.begin(), xs.end(), c.x - along) - xs.begin());
    std::optional<std::size_t> best;
    int best_rank = 99;
    double best_d = 1e300;
    for (; k < xs.size() && xs[k] <= c.x + along; ++k) {
      if (std::abs(ys[k] - c.y) > across) continue;
      const std::size_t at = by_x[k];
      const content_text::Glyph& g = page.glyphs[at];
      const double d = std::hypot(g.x - c.x, g.y - c.y);
      // A free glyph that reads as the character first; then the nearest of
      // the other free ones and of one a ligature shares (its letters stand
      // at its origin). A blank the text page puts in a gap is no glyph's
      // but its own.
      const bool agrees = g.unicode == c.unicode;
      if (!agrees && (c.unicode == " " || c.unicode == "\xC2\xA0")) continue;
      int rank = agrees ? 0 : 1;
      if (taken[at]) {
        if (d > 0.1 * em) continue;
        rank = 1;
      }
      if (rank < best_rank || (rank == best_rank && d < best_d)) {
        best = at;
        best_rank = rank;
        best_d = d;
      }
    }
    if (best) {
      taken[*best] = true;
      out[i] = best;
    }
  }
  return out;
}

void add_span_glyphs(const content_text::PageContent& page,
                     std::vector<std::size_t>& glyphs) {
  std::set<std::size_t> spans, have(glyphs.begin(), glyphs.end());
  for (std::size_t g : glyphs)
    if (page.glyphs[g].span) spans.insert(*page.glyphs[g].span);
  if (spans.empty()) return;
  for (std::size_t g = 0; g < page.glyphs.size(); ++g)
    if (page.glyphs[g].span && spans.count(*page.glyphs[g].span) &&
        have.insert(g).second)
      glyphs.push_back(g);
}

void open_page(EditablePage& out, QPDF& pdf, QPDFObjectHandle page,
               content_fonts::FontSet* fonts) {
  (void)pdf;
  out.page = page;
  QPDFObjectHandle res = inherited_attributes::value_of(page, "/Resources");
  out.resources = res.isDictionary() ? res.shallowCopy()
                                     : QPDFObjectHandle::newDictionary();
  page.replaceKey("/Resources", out.resources);
  std::string content = editor::editable_content(page);
  out.content = content_text::read(std::move(content), out.resources,
                                   fonts ? *fonts : out.fonts);
  editor::check_streams_join_at_tokens(page);
}

std::string standard_font(QPDF& pdf, EditablePage& page,
                          const std::string& standard) {
  QPDFObjectHandle fonts = page.resources.getKey("/Font");
  fonts = fonts.isDictionary() ? fonts.shallowCopy()
                               : QPDFObjectHandle::newDictionary();
  page.resources.replaceKey("/Font", fonts);
  for (const std::string& key : fonts.getKeys()) {
    QPDFObjectHandle f = fonts.getKey(key);
    if (key.rfind("/FolvaneF", 0) == 0 && f.isDictionary() &&
        f.getKey("/BaseFont").isName() &&
        f.getKey("/BaseFont").getName() == "/" + standard)
      return key;
  }
  std::string name;
  for (int n = 1;; ++n) {
    name = "/FolvaneF" + std::to_string(n);
    if (!fonts.hasKey(name)) break;
  }
  fonts.replaceKey(name,
                   content_fonts::Font::standard_dictionary(pdf, standard));
  return name;
}

void write_page(QPDF& pdf, EditablePage& page, const content_text::Edit& edit) {
  editor::replace_page_contents(pdf, page.page,
                                content_text::rewrite(page.content, edit));
}

void change_objects(QPDF& pdf, EditablePage& page,
                    const std::vector<Char>& chars,
                    const std::vector<ObjectChange>& changes) {
  const content_text::PageContent& content = page.content;
  const auto glyph_of = glyphs_of(chars, content);
  content_text::Edit edit;
  const auto not_found = [](const ObjectChange& c) {
    return FolvaneError::edit("Objekt " + std::to_string(c.index) +
                              " im Seiteninhalt nicht eindeutig gefunden");
  };
  for (const ObjectChange& c : changes) {
    if (c.kind == ObjectChange::Kind::Text) {
      // The one show operation whose glyphs drew the object's characters.
      std::optional<std::size_t> op;
      for (std::size_t k : c.chars) {
        const auto& g = k < glyph_of.size() ? glyph_of[k] : std::nullopt;
        if (!g) continue;
        const std::size_t o = content.glyphs[*g].op;
        if (op && *op != o) throw not_found(c);
        op = o;
      }
      if (!op || edit.replaced_ops.count(*op)) throw not_found(c);
      if (c.matrix) {
        edit.replaced_ops[*op] =
            content_text::transformed_show(content, *op, *c.matrix);
      } else {
        for (std::size_t g = 0; g < content.glyphs.size(); ++g)
          if (content.glyphs[g].op == *op) edit.removed_glyphs.insert(g);
        // A show operation drawing nothing the text page reads.
        if (edit.removed_glyphs.empty()) throw not_found(c);
      }
      continue;
    }
    if (c.image_ordinal >= content.images.size()) throw not_found(c);
    const content_text::ImageDraw& img = content.images[c.image_ordinal];
    // The image fills the unit square of its placement: a draw elsewhere is
    // not the object PDFium lists (an image it does not resolve).
    const auto& m = img.ctm;
    const double cx = 0.5 * m[0] + 0.5 * m[2] + m[4];
    const double cy = 0.5 * m[1] + 0.5 * m[3] + m[5];
    if (!(std::abs(cx - c.centre_x) <= 0.5 + 1e-4 * std::abs(c.centre_x)) ||
        !(std::abs(cy - c.centre_y) <= 0.5 + 1e-4 * std::abs(c.centre_y)))
      throw not_found(c);
    for (std::size_t k = img.first + 1; k <= img.last; ++k)
      edit.removed_ops.insert(k);
    if (!c.matrix) {
      edit.removed_ops.insert(img.first);
      continue;
    }
    // The matrix applies to the image alone, in its own saved state: the
    // placement C becomes C x M, by X = C M C^-1 put before C.
    const auto inverse = editor::invert_matrix(img.ctm);
    if (!inverse)
      throw FolvaneError::edit("Transformationsmatrix nicht umkehrbar");
    const auto& first = content.ops[img.first];
    const auto& last = content.ops[img.last];
    std::string drawn = "q ";
    for (double v : editor::multiply_matrices(
             editor::multiply_matrices(img.ctm, *c.matrix), *inverse))
      drawn += editor::format_content_number(v) + " ";
    drawn += "cm\n";
    drawn.append(content.content, first.start, last.end - first.start);
    drawn += "\nQ";
    edit.replaced_ops[img.first] = std::move(drawn);
  }
  write_page(pdf, page, edit);
}

}  // namespace folvane::content_edit
