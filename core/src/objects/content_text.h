// The text and images a page's content draws, read operator by operator,
// and the content written again with some glyphs taken out, new text put
// in and some image draws dropped or replaced -- every other operator,
// operand, string, font reference and marked-content span kept byte for
// byte. Redaction and text replacement edit a page this way instead of
// letting a renderer regenerate the whole page, which re-encodes text it
// never understood.
//
// Pure functions of their inputs: no engine lock, any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string>
#include <vector>

#include "folvane/base/error.h"
#include "objects/content_fonts.h"
#include "objects/content_stream.h"

namespace folvane::content_text {

using editor::ContentMatrix;
using editor::ContentOperation;

// One glyph a text-showing operator draws.
struct Glyph {
  std::size_t op = 0;        // the operation drawing it
  std::size_t element = 0;   // its string among the operation's operands
                             // (the item of a TJ array; 0 otherwise)
  content_fonts::Code code;  // where its bytes are in that string
  const content_fonts::Font* font = nullptr;
  std::string unicode;  // what its font says it reads as; may be empty
  double x = 0, y = 0;  // origin in user space
  // How far it moves the pen, in text space (spacing and horizontal
  // scaling included).
  double advance = 0;
  // Where its origin stands on its line: how far the text matrix has moved
  // from the line matrix, in text space.
  double pen = 0;
  // Its box in user space, from its width and the font's ascent and
  // descent.
  double left = 0, bottom = 0, right = 0, top = 0;
  // Size 1 text space to user space at its origin: (a, b) is the
  // direction of the baseline.
  ContentMatrix trm{};
  // The marked-content span that says in words what it draws (/ActualText,
  // /Alt, /E) it is drawn in (the index of the span's BDC operation).
  std::optional<std::size_t> span;
};

// The text state in force for a text-showing operation.
struct Show {
  std::string font_name;  // the resource name, with its slash
  const content_fonts::Font* font = nullptr;
  double size = 0, char_spacing = 0, word_spacing = 0;
  double scale = 1;  // horizontal scaling, 1 = 100 %
  double rise = 0;
  ContentMatrix text_matrix{};  // at its first glyph
  ContentMatrix line_matrix{};  // in force for all its glyphs
  double pen_end = 0;           // where the pen stands on the line after it
  ContentMatrix ctm{};
};

// An image the content draws: an XObject (`name`) or an inline image
// (operations first..last, BI to EI), filling the unit square of `ctm`.
struct ImageDraw {
  std::size_t first = 0, last = 0;
  std::string name;  // with its slash; empty for an inline image
  ContentMatrix ctm{};
};

struct PageContent {
  std::string content;
  std::vector<ContentOperation> ops;
  std::vector<Glyph> glyphs;
  std::map<std::size_t, Show> shows;
  std::vector<ImageDraw> images;
  // Whether the content leaves the graphics state as it found it (every q
  // closed, no text object open, the matrix and clip untouched), so that
  // what is appended draws in the page's own coordinates.
  bool ends_clean = true;
  // What is left open at its end: saved states, a text object.
  std::size_t open_states = 0;
  bool open_text = false;
};

// The most glyphs an edit reads of one page: a page of small print shows
// some ten thousand; a content that shows more than a million (a 100 KB
// file can hold a string of 100 million) would take memory and time
// without bound, and is refused.
inline constexpr std::size_t kMaxEditedGlyphs = 1'000'000;

// Edit "... mehr als kMaxEditedGlyphs Zeichen ...".
FolvaneError too_many_glyphs();

// Reads `content` (a page's or a form's, with the resources it draws
// with). Throws Edit when the content cannot be parsed or shows more than
// kMaxEditedGlyphs glyphs.
PageContent read(std::string content, QPDFObjectHandle resources,
                 content_fonts::FontSet& fonts);

// How far `bytes` in `font` move the pen in text space, with the spacing
// and scaling of `state` (whose font and size are replaced by these).
double advance_of(const content_fonts::Font& font, double size,
                  const std::string& bytes, const Show& state, double scale);

// New text drawn in place of the glyph `before` (which the edit takes
// out): runs in their fonts (resource names the page's resources hold),
// all at the size of the text they replace and horizontal scaling `scale`
// (1 = 100 %), each moving the pen by its `advance` (text space).
struct Insertion {
  std::size_t before = 0;
  struct Run {
    std::string font_name;
    std::string bytes;
    double advance = 0;
    // The signed height of its glyphs against their width, as the text it
    // replaces has them (Font::y_scale): other than 1, the run is drawn
    // with a text matrix of its own, turned and stretched to match.
    double y_scale = 1;
  };
  std::vector<Run> runs;
  double scale = 1;
};

struct Edit {
  std::set<std::size_t> removed_glyphs;
  std::vector<Insertion> insertions;
  std::set<std::size_t> removed_ops;
  std::map<std::size_t, std::string> replaced_ops;  // new operator text
  // Drawn after everything else, in the page's own coordinates.
  std::string appended;
};

// The content with the edit applied. A text-showing operation that loses
// glyphs or gains text is written again as TJ arrays of its own codes, the
// pen moved over what left so that every glyph kept stays where it stood
// and the operation ends where it ended;
// a span whose replacement text spoke for a glyph taken out loses that
// text. Throws Edit when a glyph cannot be taken out without moving the
// rest (a font size of 0).
std::string rewrite(const PageContent& page, const Edit& edit);

// The text-showing operation `op` written again so that what it draws is
// moved by `user` (a matrix of user space): it is drawn with a text
// matrix of its own, after which the line matrix and the pen are set
// back, so every later operation draws where it drew. Its string keeps
// its codes. Throws Edit when the pen cannot be set back (a font size of
// 0) or the transformation matrix cannot be inverted.
std::string transformed_show(const PageContent& page, std::size_t op,
                             const ContentMatrix& user);

}  // namespace folvane::content_text
