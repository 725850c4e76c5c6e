// Object-level work through qpdf where PDFium cannot do it without losing
// parts of the document: inherited page attributes, text strings for the
// outline, and writing a password-protected document without its encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

class QPDF;
class QPDFObjectHandle;

namespace folvane::qpdf_rewrite {

// The pages of `q` in the order and number PDFium counts them: every kid of
// the page tree that is not a /Pages node is one page, a damaged one (no
// dictionary) too, so that page indices agree with PDFium's. qpdf's own page
// list repairs a damaged tree and may count otherwise; a page or node the
// tree lists twice is counted at each listing, as PDFium counts it. Throws
// std::exception when there is no page tree, or where it cannot be numbered
// like PDFium for certain (see page_lookup.h).
std::vector<QPDFObjectHandle> pages_as_counted(QPDF& q);

// A UTF-8 text as a PDF text string: a literal string when it is printable
// ASCII, else UTF-16BE with byte-order mark as a hexadecimal string.
std::string pdf_text_string(const std::string& utf8);

// When a /Pages node holds one of `keys` (attributes its pages inherit:
// "/Resources", "/MediaBox", "/CropBox", "/Rotate"), the document rewritten
// with every page holding all it inherits itself and the nodes holding
// none; nullopt when no such node exists, so the bytes can be used as they
// are. The root node counts only with `include_root`. Moving a page out
// from under such a node would otherwise lose them, and a page put in under
// one would take on what it does not set itself. Throws std::exception on
// unreadable bytes.
std::optional<Bytes> with_inherited_attributes_on_pages(
    std::span<const std::uint8_t> pdf, std::span<const char* const> keys,
    bool include_root);

// The document without page `index`, pages counted as PDFium counts them:
// every kid of the page tree that is not a /Pages node is one page, a
// damaged one too. The kid leaves its parent's /Kids (where the tree lists
// the page or a node above it more than once, only this occurrence goes)
// and every node's /Count is written true; its widgets leave the form's field
// tree (and calculation order), and so does every field left without a widget;
// named destinations, links and the opening action that lead to it go,
// outline entries that lead to it lead nowhere, and any other reference to
// the page or its annotations becomes null, so that neither is written. Throws
// std::exception when the bytes cannot be read or there is no such page.
Bytes without_page(std::span<const std::uint8_t> pdf, std::size_t index);

// Takes the widget annotations `widgets` out of the form's field tree and
// calculation order, with every field left without a widget, so that their
// values and appearances are not written. Widgets still listed by a page
// must not be given.
void drop_widgets_from_form(QPDF& q,
                            const std::vector<QPDFObjectHandle>& widgets);

// Opens with `password` and writes the document unencrypted, everything
// else unchanged. Throws std::exception on failure.
Bytes write_decrypted(std::span<const std::uint8_t> pdf,
                      const std::string& password);

// Flattening burns in what the user sees on screen (PDFium's
// FLAT_NORMALDISPLAY): every annotation and widget that is not hidden and
// has a normal appearance, whatever its Print flag. PDFium then drops the
// page's whole /Annots: links and every annotation it did not burn in
// would be lost. Before flattening, `with_unflattened_annotations_set_aside`
// lists those on each page also under a private page key (which keeps them
// in the saved file), hides what is marked "no view" from the flattening
// (PDFium would burn it in), and makes a page with annotations hold the
// attributes it inherits (PDFium reads the boxes of the page's own
// dictionary, taking US Letter where it has none, and writes the burnt-in
// appearances into the page's own resources). A text or choice widget
// without a /DA of its own gets the one its field ancestors or the form
// give it, so that the appearance drawn for flattening has the size the
// field shows with. nullopt when there is nothing to do, so the bytes can
// be used as they are. After flattening,
// `with_set_aside_annotations_restored` makes the list the page's /Annots again
// where flattening removed it, but for what PDFium burnt in with an
// appearance of its own drawing (notes, shapes, markup and ink without one
// of their own) and their pop-ups, puts the hidden flags back, and drops the
// key. /Annots itself is left alone where it stayed, so annotation indices
// stay as they were. It also takes the fields of widgets that no page lists
// any more out of the form, and the form dictionary when no field is left
// (PDFium adds one without fields). Both throw std::exception on unreadable
// bytes.
// With `only`, just the pages listed there (0-based) are prepared.
std::optional<Bytes> with_unflattened_annotations_set_aside(
    std::span<const std::uint8_t> pdf,
    std::span<const std::uint64_t> only = {});
// The pages of `pages` on which flattening would burn in anything: a page
// whose annotations are all kept (links, hidden ones, pop-ups) needs no
// flattening at all.
std::vector<std::uint64_t> pages_flattening_burns_in(
    std::span<const std::uint8_t> pdf, std::span<const std::uint64_t> pages);
// The same on `q`, read from exactly `pdf`, for a caller that goes on
// working on that model.
std::vector<std::uint64_t> pages_flattening_burns_in(
    QPDF& q, std::span<const std::uint8_t> pdf,
    std::span<const std::uint64_t> pages);
Bytes with_set_aside_annotations_restored(std::span<const std::uint8_t> pdf);

// PDFium writes a drawing into a content stream of its own that first sets
// a graphics state by name. A later drawing leaves that stream as it is but
// may drop the state from the page's resources, since no object it knows
// still names it. Returns `after` with every graphics state that page
// `index` of `before` had and that page lacks in `after` put back; `after`
// as it is when none is missing or either document cannot be read.
Bytes with_lost_graphics_states_restored(std::span<const std::uint8_t> before,
                                         Bytes after, std::size_t index);

}  // namespace folvane::qpdf_rewrite
