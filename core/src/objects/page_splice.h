// Editing a few pages of a large document at the cost of a small one.
// PDFium writes a page's content anew only after walking the whole
// document's object tree (to find shared resources), so editing k pages of
// an n-page document costs k whole-document walks. Instead the pages are
// copied into a small document of their own (content, resources, boxes; no
// annotations, so nothing else of the document comes along), edited there,
// and their new content and resources are put back into the large document
// on qpdf's object model, where resources the edit left as they were stay
// the large document's own objects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "folvane/objects/document.h"

class QPDF;

namespace folvane::page_splice {

// The pages `pages` (0-based, as qpdf lists them; each listed once) as a
// document of their own, in the order given: page i of the result is
// pages[i]. Every resource the pages use directly is marked with where it
// came from. Throws std::exception on unreadable bytes or a page that does
// not exist.
Bytes extract(std::span<const std::uint8_t> pdf,
              std::span<const std::uint64_t> pages);
// The same from `big`, read from exactly `pdf`, for a caller that has
// read it for another step already; `big` is left as it was read.
Bytes extract(QPDF& big, std::span<const std::uint8_t> pdf,
              std::span<const std::uint64_t> pages);
// The document `extract` writes, as qpdf's model, not written: for a
// caller that edits it without reading its bytes.
std::unique_ptr<QPDF> extract_model(QPDF& big,
                                    std::span<const std::uint8_t> pdf,
                                    std::span<const std::uint64_t> pages);

// `pdf` with the content and resources of page pages[i] taken from page i
// of `edited` (a document made by `extract` from the same bytes, then
// edited). A marked resource whose object is unchanged is the large
// document's own object again; anything new or changed is copied in.
// Annotations of page pages[i] whose rectangle meets one of
// `annotation_areas[i]` (left, bottom, right, top in user space; the list
// may be shorter than `pages`) leave that page: annotations stay in the
// large document only. Everything else of the large document stays as it
// is. Throws std::exception on unreadable bytes or a page count that does
// not match. With `tidy`, the pages are then tidied as
// qpdf_tidy::tidy_pages_appended does, in the same update.
using Area = std::array<double, 4>;
Bytes put_back(std::span<const std::uint8_t> pdf,
               std::span<const std::uint64_t> pages,
               std::span<const std::uint8_t> edited,
               std::span<const std::vector<Area>> annotation_areas = {},
               bool tidy = false);
// The same from `edited` as a model (edited in memory, not written), whose
// pages' objects are copied into the update. The model of `pdf` kept for
// the steps of its version (kept_versions.h) is the one changed here, and
// is let go after: handed to `let_go` where that is given (also when this
// throws), for the caller to free beside other work.
Bytes put_back(std::span<const std::uint8_t> pdf,
               std::span<const std::uint64_t> pages, QPDF& edited,
               std::span<const std::vector<Area>> annotation_areas = {},
               bool tidy = false, std::unique_ptr<QPDF>* let_go = nullptr);

}  // namespace folvane::page_splice
