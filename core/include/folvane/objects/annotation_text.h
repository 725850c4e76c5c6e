// What annotations say in words: every text a viewer shows or exports of
// them (contents, author, subject, rich text, name, a field's value,
// tooltip, options and captions, an attachment's file name and
// description: every text entry, found by walking the annotation and its
// field) and the text its appearance draws. A page's text extraction
// does not see them, yet a viewer shows them on the page, so a search that
// removes a term from pages looks there as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::annotation_text {

struct AnnotationText {
  std::size_t page = 0;   // 0-based, pages counted as PDFium counts them
  std::size_t index = 0;  // position in the page's /Annots
  // UTF-8, each source of the annotation's text on its own: each text
  // entry, what its appearance draws.
  std::vector<std::string> texts;
};

// Every annotation of the document with text of its own, pop-ups (which
// show their parent's contents) left out. Throws std::exception on
// unreadable bytes.
std::vector<AnnotationText> read(std::span<const std::uint8_t> pdf);
// The same for the pages listed in `pages` only (found without listing
// every page); a page that does not exist has none.
std::vector<AnnotationText> read(std::span<const std::uint8_t> pdf,
                                 std::span<const std::uint64_t> pages);

// The document without the annotations listed (page, index as `read` gives
// them): each leaves its page with its pop-up, a widget leaves the form
// too. Throws std::exception on unreadable bytes.
Bytes without(std::span<const std::uint8_t> pdf,
              std::span<const AnnotationText> which);

}  // namespace folvane::annotation_text
