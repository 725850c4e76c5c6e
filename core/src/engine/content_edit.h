// Edits of a page's text done on its content operators: what PDFium's text
// page reads (the characters search finds, with their places) tied to the
// glyphs the content draws, and the content written again with only the
// glyphs asked for taken out or replaced (content_text.h). Redaction and
// text replacement work this way, so that nothing else of the page is
// re-encoded.
#pragma once

#include <cstddef>
#include <optional>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "engine/char_runs.h"
#include "objects/content_text.h"

namespace folvane::content_edit {

// What one character of PDFium's text page is, kept after the page closes.
struct Char {
  bool drawn = false;   // a glyph of the content (not a generated blank)
  std::string unicode;  // UTF-8
  double x = 0, y = 0;  // origin, user space
  double left = 0, bottom = 0, right = 0, top = 0;  // glyph box
  double size = 0;                                  // font size in user space
};
Char char_of(const char_runs::PlacedChar& c);

// The glyph each character was drawn by (nothing for a generated one, or
// one no glyph stands for): the glyph at its origin, one whose text agrees
// first. The letters of a ligature share its glyph.
std::vector<std::optional<std::size_t>> glyphs_of(
    const std::vector<Char>& chars, const content_text::PageContent& page);

// Adds to `glyphs` (indices into the content's glyphs) every other glyph
// of the marked-content spans with a replacement text that any of them is
// drawn in, in content order after them.
void add_span_glyphs(const content_text::PageContent& page,
                     std::vector<std::size_t>& glyphs);

// A page of a document read on qpdf's object model, ready to be edited:
// its content read, its resources its own (a copy, so that pages sharing
// them keep theirs).
struct EditablePage {
  QPDFObjectHandle page;
  QPDFObjectHandle resources;
  content_fonts::FontSet fonts;
  content_text::PageContent content;
};
// Throws Edit (content that cannot be read) or what qpdf throws. With
// `fonts`, the fonts are read into that set instead of the page's own, so
// that pages of one document edited one after another read each shared
// font once; it must outlive `out`'s use.
void open_page(EditablePage& out, QPDF& pdf, QPDFObjectHandle page,
               content_fonts::FontSet* fonts = nullptr);

// A resource name of the page's fonts that draws the standard font
// `standard` (WinAnsi), added when there is none yet.
std::string standard_font(QPDF& pdf, EditablePage& page,
                          const std::string& standard);

// Writes the edited content as the page's one content stream.
void write_page(QPDF& pdf, EditablePage& page, const content_text::Edit& edit);

// A top-level object of PDFium's list of a page, as the content draws it,
// and what becomes of it: moved or scaled by a matrix of user space, or
// taken out.
struct ObjectChange {
  std::size_t index = 0;  // in PDFium's list, for messages
  enum class Kind { Text, Image } kind = Kind::Text;
  // Text: the characters of the page (indices into the `chars` given
  // with the changes) that the object draws.
  std::vector<std::size_t> chars;
  // Image: how many image objects come before it, and the centre of its
  // box in user space.
  std::size_t image_ordinal = 0;
  double centre_x = 0, centre_y = 0;
  std::optional<content_text::ContentMatrix> matrix;  // none: taken out
};

// The page's content written again with only the operators that draw the
// changed objects changed: a text object's show operator drawn with a
// text matrix of its own (the line matrix and pen set back after it), an
// image wrapped in a saved state with the matrix, a removed text object's
// glyphs taken out with the pen kept, a removed image's draw dropped.
// `chars` are the page's characters as PDFium's text page reads them.
// Throws Edit when an object cannot be told apart in the content.
void change_objects(QPDF& pdf, EditablePage& page,
                    const std::vector<Char>& chars,
                    const std::vector<ObjectChange>& changes);

}  // namespace folvane::content_edit
