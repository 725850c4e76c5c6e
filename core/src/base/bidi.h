// Right-to-left lines as PDF producers draw them and readers read them.
//
// A producer draws a line's glyphs left to right in the order the Unicode
// bidirectional algorithm lays the logical text out (right-to-left runs
// reversed, brackets in them as their mirror images); a reader that turns
// the drawn line back applies the same algorithm in reverse. Both halves
// live here so that what the program writes and what it reads agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::bidi {

enum class Direction { LeftToRight, RightToLeft };

// Whether the text holds a letter of a right-to-left script (Hebrew,
// Arabic, Syriac, Thaana, ...).
bool has_right_to_left(std::u32string_view text);

// The direction of a paragraph as the algorithm takes it from its text:
// that of its first strong letter, left to right when it has none.
Direction paragraph_direction(std::u32string_view logical);

// A drawn line read back: `order[k]` is the position on the line (0 at its
// left end) of the k-th character read; `mirrored[i]` tells whether the
// character at position i is read as its mirror image (a bracket drawn in
// right-to-left text).
struct Reading {
  std::vector<std::size_t> order;
  std::vector<bool> mirrored;
};
// A bracket pair whose content runs one way is read with that content
// (the algorithm's own rule looks at what stands before the opening
// bracket, which in drawn text is the wrong side); `right_to_left` marks
// positions known to be drawn in right-to-left text (a producer named the
// glyph's text).
Reading read_drawn_line(std::u32string_view drawn, Direction paragraph,
                        const std::vector<bool>& right_to_left = {});

// The logical text of a line laid out: `order[k]` is the logical position
// of the k-th character from the left; `mirrored[i]` tells whether logical
// character i is drawn as its mirror image, `odd[i]` whether it is set
// right to left (an odd embedding level).
struct Layout {
  std::vector<std::size_t> order;
  std::vector<bool> mirrored;
  std::vector<bool> odd;
};
Layout lay_out_line(std::u32string_view logical, Direction paragraph);

// The logical text of a line laid out left to right as it is drawn, mirror
// images included.
std::u32string drawn_line(std::u32string_view logical, Direction paragraph);

}  // namespace folvane::bidi
