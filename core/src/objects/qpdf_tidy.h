// Whole-document rewrites on qpdf's object model that finish work PDFium
// leaves half done: what a redaction took off the pages must not stay
// reachable elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <qpdf/QPDF.hh>
#include <span>
#include <stdexcept>
#include <vector>

#include "folvane/objects/document.h"
#include "objects/page_lookup.h"

namespace folvane::qpdf_tidy {

// The document written anew with only the objects it still refers to:
// the pages listed in `pages` (0-based) lose the resources their content no
// longer uses (an image taken off the page goes with its data), form fields
// whose widgets are on no page any more (flattened or removed) leave the form
// (with their values and appearances), pop-up annotations whose parent is no
// longer on their page go, and an empty form is removed. Throws std::exception
// on unreadable bytes.
Bytes drop_unreachable_parts(std::span<const std::uint8_t> pdf,
                             std::span<const std::uint64_t> pages);

// The same tidying for an edit between saves: the pages listed in `pages`
// lose the resources their content no longer uses and the pop-ups whose
// parent left them, and fields without a widget on a page leave the form;
// the objects this changes are appended to `pdf` as an update instead of
// writing the document anew. What nothing refers to any more then stays in
// the earlier sections until the document is written whole for the user
// (compact_whole). Throws std::exception on unreadable bytes.
Bytes tidy_pages_appended(std::span<const std::uint8_t> pdf,
                          std::span<const std::uint64_t> pages);

// The tidying of tidy_pages_appended on a document already open in `q`
// (`find` looks pages up in it): the objects it changes are added to
// `changed`, for the caller's update. Without `resources` the pages keep
// their resources (the caller has left out the unused ones itself).
void tidy_pages(QPDF& q, PageFinder& find, std::span<const std::uint64_t> pages,
                std::vector<QPDFObjGen>& changed, bool resources = true);

// How deep the viewer (PDFium) draws forms inside forms: a form nested
// deeper is not drawn, and what it holds is not read; other readers draw
// it.
inline constexpr int kDrawnFormDepth = 40;

// A page draws forms nested deeper than kDrawnFormDepth: what lies there
// can be neither read nor edited as the viewer shows the page.
struct FormsTooDeep : std::runtime_error {
  FormsTooDeep(std::size_t position)
      : std::runtime_error("Formularobjekte zu tief verschachtelt"),
        position(position) {}
  std::size_t position;  // of the page in the list of pages given
};

// The pages listed in `pages` (0-based) with every form XObject their
// content draws written into the content itself (under the form's matrix
// and clipped to its box, its resources renamed into the page's), as deep
// as the viewer draws them, so that everything a page shows is an object
// of the page itself. Forms that draw themselves are left as they are.
// Throws FormsTooDeep for a page that draws forms nested deeper (nothing
// is left half unfolded), std::exception on unreadable bytes.
Bytes inline_form_xobjects(std::span<const std::uint8_t> pdf,
                           std::span<const std::uint64_t> pages);

// The pages (0-based, as PDFium numbers them) whose resources reach forms
// nested deeper than kDrawnFormDepth, forms inside forms through their
// resources (a form without resources of its own counted with those it
// inherits). Work grows with the pages and their forms, each form looked
// at once, none decoded. Throws std::exception on unreadable bytes.
std::vector<std::uint64_t> pages_with_deep_forms(
    std::span<const std::uint8_t> pdf);
// The first of those pages; nothing also where the bytes cannot be read,
// which the steps that read them refuse on their own.
std::optional<std::uint64_t> first_page_with_deep_forms(
    std::span<const std::uint8_t> pdf);

// For each page listed in `pages` (0-based): how many form XObjects the
// page can reach through its resources (inherited ones and those of the
// forms it draws included) show text although nothing the page draws draws
// them. What a page does not draw is not seen by a text extraction of the
// page, yet stays in the file. Throws std::exception on unreadable bytes.
std::vector<std::size_t> undrawn_text_forms(
    std::span<const std::uint8_t> pdf, std::span<const std::uint64_t> pages);

}  // namespace folvane::qpdf_tidy
