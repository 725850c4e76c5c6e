// Engine records: the objects of a page (text and image objects), the text
// blocks grouped from them, and where an object stands for a move or scale.
//
// Objects are named by their object index: the 0-based position among all
// top-level objects of the page in PDFium's order, every kind counted (text,
// path, image, shading, form). An index is valid until the page's object
// list changes: removing an object moves every later one down, and an edit
// that rebuilds an object appends the new one at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane {

using Rgba8 = std::array<std::uint8_t, 4>;

// One text object of a page; boxes in view coordinates (points).
struct TextObject {
  std::uint64_t index = 0;
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
  // The font size as drawn: the object's size times the length of the
  // matrix's vertical vector, so rotated text reports its real size.
  double font_size = 0;
  double page_width = 0, page_height = 0;  // the page as displayed
  std::string font_name;                   // base font name, may be empty
  std::string font_family;
  bool is_italic = false;    // descriptor flag Italic (64)
  bool is_bold = false;      // descriptor flag ForceBold (262144)
  bool is_embedded = false;  // the font program is in the file
  Rgba8 fill_color{0, 0, 0, 255};
};

// One image object of a page; box in view coordinates.
struct ImageObject {
  std::uint64_t index = 0;
  double x = 0, y = 0, width = 0, height = 0;
  double page_width = 0, page_height = 0;
};

// One line of a text block: objects on one row, left to right.
struct TextBlockLine {
  std::size_t index = 0;  // position within the block
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint64_t> object_indices;
  double font_size = 0;  // of the line's dominant object
};

// A paragraph or heading grouped from the text objects of a page. The style
// fields are those of the block's dominant object (the one with the most
// characters; the later one among equals).
struct TextBlock {
  std::size_t index = 0;  // position in the result
  std::string kind;       // "heading" or "paragraph"
  std::vector<std::uint64_t> object_indices;
  std::string text;  // line texts joined with "\n"
  double x = 0, y = 0, width = 0, height = 0;
  std::vector<TextBlockLine> lines;  // top to bottom
  double font_size = 0;
  std::string font_name, font_family;
  bool is_bold = false, is_italic = false, is_embedded = false;
  Rgba8 fill_color{0, 0, 0, 255};
  // Every object has the dominant object's font name, its size within 0.1
  // and its fill colour.
  bool uniform_style = true;
  double page_width = 0, page_height = 0;
};

// Where an object stands, for moving and scaling it (user space).
struct ObjectLocation {
  bool is_image = false;
  std::size_t image_ordinal = 0;  // image objects before it on the page
  double dx_user = 0, dy_user = 0;
  double center_x = 0, center_y = 0;
};

// The result of a replacement over the whole document: the new bytes, the
// number of matches replaced, and how many of the characters written had to
// be drawn in a substitute font because the font of their text lacks them.
// The most characters a replacement may have, as written (with its group
// references) and as it stands in the text once they are filled in: a word
// or a sentence is far shorter; a pasted page of text is no replacement,
// and drawing it at every match would cost without bound.
inline constexpr std::size_t kMaxReplacementCharacters = 1000;
inline constexpr std::size_t kMaxFilledReplacementCharacters = 10000;

struct TextReplacement {
  Bytes bytes;
  std::size_t count = 0;
  std::size_t fallback_characters = 0;
};

}  // namespace folvane
