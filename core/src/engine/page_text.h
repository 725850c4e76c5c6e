// The page text as every text command reads it, with the map from its
// characters back to PDFium's character indices: search, match rectangles
// and text replacement work on the same text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/char_runs.h"
#include "engine/pdfium/handles.h"
#include "folvane/engine/types_text.h"

namespace folvane {

struct PageText {
  std::string text;
  struct Entry {
    std::size_t byte;  // start of the character in `text`
    int index;         // first PDFium index
    int count;         // number of PDFium indices
  };
  std::vector<Entry> map;  // in text order; empty unless asked for
};

// The text page of page `index` of `doc`, read in the page's own space (the
// display rotation taken off for the moment, so that characters come in
// writing order), with the text the page shows or that of its hidden layers
// (`layers`).
pdfium::TextPage load_text_page(const pdfium::Api& api, FPDF_DOCUMENT doc,
                                FPDF_PAGE page, std::size_t index,
                                TextLayers layers = TextLayers::Shown);

// Every character that has a Unicode value and lies on the page box, with
// the spaces and line breaks PDFium generates between them; the map only
// when `with_map` is set.
PageText build_page_text(const pdfium::Api& api, FPDF_PAGE page,
                         FPDF_TEXTPAGE tp, bool with_map);

// Everything a page's text is worked out from, asked of PDFium at once on
// its thread (read_glyphs); text_from works the text out from it on any
// thread, the same as build_page_text, while PDFium goes on with other work.
class Glyphs;
std::shared_ptr<const Glyphs> read_glyphs(const pdfium::Api& api,
                                          FPDF_PAGE page, FPDF_TEXTPAGE tp);
PageText text_from(const Glyphs& glyphs, bool with_map);
// The number of characters of the text page `glyphs` was read from, and
// character `i` as char_runs::read_char reads it from that text page.
int char_count(const Glyphs& glyphs);
char_runs::PlacedChar placed_char(const Glyphs& glyphs, int i);

// The text of page `index` of `doc`, already loaded as `page`, of the
// layers asked for, as every text command reads it: empty for hidden layers
// where the page has none and when no text page can be made of it.
std::string loaded_page_text(const pdfium::Api& api, FPDF_DOCUMENT doc,
                             FPDF_PAGE page, std::size_t index,
                             TextLayers layers);

}  // namespace folvane
