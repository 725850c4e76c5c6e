// Grouping the text objects of a page into lines, paragraphs and headings, so
// the object editor can offer whole paragraphs instead of single text runs.
// Pure work on the records; every threshold below shapes the blocks the page
// shows.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/page_objects.h"

namespace folvane {

namespace {

using Objects = std::vector<const TextObject*>;

// Coordinates treat y as the bottom edge with values growing upward, so top is y plus height and a
// larger centre means higher on the page.
double centre(const TextObject& o) { return o.y + o.height / 2; }
double right(const TextObject& o) { return o.x + o.width; }
double top(const TextObject& o) { return o.y + o.height; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so the two-byte "é" counts
// as one.
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool starts_with_space(const std::string& s) {
  if (s.empty()) return false;
  int32_t i = 0;
  UChar32 c;
  // U8_NEXT leaves a negative c on a malformed sequence, and the c >= 0 test then reports no
  // space.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i,
          static_cast<int32_t>(s.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool ends_with_space(const std::string& s) {
  if (s.empty()) return false;
  int32_t i = static_cast<int32_t>(s.size());
  UChar32 c;
  // U8_PREV walks back from the end to decode only the last code point.
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

// The object with the most characters; the later one among equals.
const TextObject* dominant(const Objects& objs) {
  const TextObject* best = nullptr;
  std::size_t most = 0;
  for (const TextObject* o : objs) {
    const std::size_t n = char_count(o->text);
    // The !best test lets the first object win even with zero characters, and >= hands ties to the
    // later object.
    if (!best || n >= most) best = o, most = n;
  }
  return best;
}

// Whether `o` shares a row with `m`: centres close for the smaller size, or
// the boxes overlap by half the smaller height.
bool same_row(const TextObject& o, const TextObject& m) {
  // Half the smaller font size, floored at 0.5; sizes 10 and 12 give a tolerance of 5.
  const double tolerance =
      std::max(std::min(o.font_size, m.font_size), 1.0) * 0.5;
  if (std::fabs(centre(o) - centre(m)) <= tolerance) return true;
  const double h = std::min(o.height, m.height);
  // Rejects a zero height and NaN, since !(h > 0) is true for both.
  if (!(h > 0)) return false;
  const double overlap = std::min(top(o), top(m)) - std::max(o.y, m.y);
  return overlap >= 0.5 * h;
}

// Edges start inverted at infinity, so the first add sets all four; an empty list leaves an
// infinite box.
struct Box {
  double left = std::numeric_limits<double>::infinity();
  double bottom = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  double top = -std::numeric_limits<double>::infinity();
  void add(const TextObject& o) {
    left = std::min(left, o.x);
    bottom = std::min(bottom, o.y);
    right = std::max(right, folvane::right(o));
    top = std::max(top, folvane::top(o));
  }
};

Box box_of(const Objects& objs) {
  Box b;
  for (const TextObject* o : objs) b.add(*o);
  return b;
}

bool joins_block(const Objects& last, const Objects& line) {
  // Both lists must be non-empty, because dominant returns null for an empty one; the caller only
  // passes built lines.
  const double a = dominant(last)->font_size;
  const double b = dominant(line)->font_size;
  const double larger = std::max(a, b);
  // Sizes must lie within 10% of the larger: 10 and 11 give 0.09 and pass, while 10 and 12 give
  // 0.17 and fail.
  if (!(larger > 0) || !(std::fabs(a - b) / larger <= 0.1)) return false;
  const Box lb = box_of(last), nb = box_of(line);
  const double gap = lb.bottom - nb.top;
  // The gap runs from the block's bottom down to the new line's top. Pieces of one row cut apart
  // at a wide gap share a height, so their gap is negative and they start separate blocks.
  if (!(gap >= 0 && gap <= 0.9 * b)) return false;
  const double shorter = std::min(lb.right - lb.left, nb.right - nb.left);
  if (!(shorter > 0)) return false;
  const double overlap =
      std::min(lb.right, nb.right) - std::max(lb.left, nb.left);
  // The two lines must overlap horizontally by 30% of the narrower width.
  return overlap >= 0.3 * shorter;
}

std::string line_text(const Objects& line) {
  std::string text;
  const TextObject* prev = nullptr;
  for (const TextObject* o : line) {
    // A space is added only across a real gap: a previous run ending at 100 in 12-point type needs
    // the next to start past 103.
    if (prev && !ends_with_space(text) && !starts_with_space(o->text) &&
        o->x > right(*prev) + 0.25 * prev->font_size)
      text += ' ';
    text += o->text;
    prev = o;
  }
  return text;
}

double body_size(const Objects& usable) {
  // Sizes in order of first appearance with their character totals.
  std::vector<std::pair<double, std::size_t>> totals;
  for (const TextObject* o : usable) {
    // Sizes are rounded to half points, so 11.8 becomes 12.0 and 11.7 becomes 11.5.
    const double size = std::round(o->font_size * 2) / 2;
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&](const auto& t) { return t.first == size; });
    if (it == totals.end())
      totals.emplace_back(size, char_count(o->text));
    else
      it->second += char_count(o->text);
  }
  double body = 0;
  std::size_t most = 0;
  bool any = false;
  for (const auto& [size, total] : totals)
    if (!any || total >= most) body = size, most = total, any = true;
  return body;
}

}  // namespace

std::vector<TextBlock> group_text_objects_into_blocks(
    const std::vector<TextObject>& objects) {
  Objects usable;
  for (const auto& o : objects)
    if (!o.text.empty() && o.width > 0 && o.height > 0) usable.push_back(&o);
  if (usable.empty()) return {};
  // Page size is taken from the first usable object alone.
  const double page_width = usable.front()->page_width;
  const double page_height = usable.front()->page_height;

  // Rows, in reading order; an object only ever joins the last row.
  Objects sorted = usable;
  // Sorts top to bottom, then left to right for equal centres; the stable sort keeps input order
  // for full ties.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TextObject* a, const TextObject* b) {
                     const double ca = centre(*a), cb = centre(*b);
                     if (ca > cb) return true;
                     if (ca < cb) return false;
                     return a->x < b->x;
                   });
  std::vector<Objects> rows;
  for (const TextObject* o : sorted) {
    // Matching any member of the row lets a row chain downward through slightly offset objects.
    if (!rows.empty() &&
        std::any_of(rows.back().begin(), rows.back().end(),
                    [&](const TextObject* m) { return same_row(*o, *m); }))
      rows.back().push_back(o);
    else
      rows.push_back({o});
  }

  // Lines: each row left to right, cut at wide gaps.
  std::vector<Objects> lines;
  for (auto& row : rows) {
    std::stable_sort(
        row.begin(), row.end(),
        [](const TextObject* a, const TextObject* b) { return a->x < b->x; });
    const TextObject* prev = nullptr;
    for (const TextObject* o : row) {
      // A new line starts after a gap wider than three font sizes, with a floor of 36: 10-point
      // text needs 36, 14-point text needs 42.
      if (!prev || o->x > right(*prev) + std::max(3 * prev->font_size, 36.0))
        lines.push_back({});
      lines.back().push_back(o);
      prev = o;
    }
  }

  // Blocks of consecutive lines.
  std::vector<std::vector<Objects>> blocks;
  for (auto& line : lines) {
    // Only the block's last line is compared, so lines join only in reading order.
    if (!blocks.empty() && joins_block(blocks.back().back(), line))
      blocks.back().push_back(std::move(line));
    else
      blocks.push_back({std::move(line)});
  }

  const double body = body_size(usable);
  std::vector<TextBlock> out;
  out.reserve(blocks.size());
  for (const auto& block_lines : blocks) {
    TextBlock block;
    block.index = out.size();
    Objects all;
    std::vector<std::string> texts;
    for (const auto& line : block_lines) {
      TextBlockLine l;
      l.index = block.lines.size();
      l.text = line_text(line);
      const Box b = box_of(line);
      l.x = b.left, l.y = b.bottom;
      l.width = b.right - b.left, l.height = b.top - b.bottom;
      // These are the records' own index fields, not positions in usable.
      for (const TextObject* o : line) l.object_indices.push_back(o->index);
      l.font_size = dominant(line)->font_size;
      block.object_indices.insert(block.object_indices.end(),
                                  l.object_indices.begin(),
                                  l.object_indices.end());
      all.insert(all.end(), line.begin(), line.end());
      texts.push_back(l.text);
      block.lines.push_back(std::move(l));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) block.text += '\n';
      block.text += texts[i];
    }
    const Box b = box_of(all);
    block.x = b.left, block.y = b.bottom;
    block.width = b.right - b.left, block.height = b.top - b.bottom;
    // The block takes every style field from the object with the most characters.
    const TextObject& dom = *dominant(all);
    block.font_size = dom.font_size;
    block.font_name = dom.font_name;
    block.font_family = dom.font_family;
    block.is_bold = dom.is_bold;
    block.is_italic = dom.is_italic;
    block.is_embedded = dom.is_embedded;
    block.fill_color = dom.fill_color;
    block.uniform_style =
        std::all_of(all.begin(), all.end(), [&](const TextObject* o) {
          // Font name and colour must match exactly, while size may differ by 0.1.
          return o->font_name == dom.font_name &&
                 std::fabs(o->font_size - dom.font_size) <= 0.1 &&
                 o->fill_color == dom.fill_color;
        });
    block.kind =
        body > 0 && dom.font_size >= 1.15 * body && block.lines.size() < 3
            ? "heading"
            : "paragraph";
    block.page_width = page_width;
    block.page_height = page_height;
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace folvane
