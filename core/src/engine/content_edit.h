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

}  // namespace folvane::content_edit
