// A page tree may list one page object, or one /Pages node, more than once
// (/Kids [A B A C], or a node N in /Kids [A N N D]): the viewer then shows
// the same object at several page numbers, and an edit of one of them
// would change every one. Before an edit, the occurrence the user works on
// is given objects of its own: each page object and node on its path that
// the tree reaches more than once is copied (the copy shares contents,
// resources and annotations, with an annotation list of its own) and the
// copy takes its place in its parent's /Kids. The other occurrences stay as
// they were; page numbers and /Count do not change.
#pragma once

#include <cstdint>
#include <optional>
#include <qpdf/QPDF.hh>
#include <span>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::page_occurrences {

// Gives pages `pages` (0-based, numbered as PDFium numbers them) objects
// of their own in `q` where the tree reaches them more than once. Returns
// the objects it changed or made (empty when nothing is shared). New
// objects are numbered past the file's own without reading every object.
// A page the tree does not hold is passed over. Throws PageTreeUnsure
// where the tree cannot be numbered for certain.
std::vector<QPDFObjGen> give_own_objects(QPDF& q,
                                         std::span<const std::uint64_t> pages);

// Whether the page tree of the file `q` has read (`pdf`) lists no page
// object and no /Pages node more than once, read from the objects' stored
// text (stored_objects.h) rather than qpdf's object model, which for a
// manual of a thousand pages reads nearly every object: true only where
// that is certain; false where something is listed twice or the tree is
// not read for certain (anything but references in a /Kids array, an
// object that cannot be read), and give_own_objects then decides.
bool listed_once_for_certain(QPDF& q, std::span<const std::uint8_t> pdf);

// Judges listed_once_for_certain for `pdf` where it is a kept version
// (kept_versions.h) and remembers it there, so that with_own_objects on the
// same bytes later answers at once: for bytes made beside other work, whose
// pages an edit will ask about. Throws what reading `pdf` throws.
void judge_listing(std::span<const std::uint8_t> pdf);

// `pdf` with give_own_objects applied, the changes appended as an update;
// nullopt when no page of `pages` is reached more than once (at once when
// listed_once_for_certain). Throws
// std::exception when the bytes cannot be read or the tree cannot be
// numbered for certain.
std::optional<Bytes> with_own_objects(std::span<const std::uint8_t> pdf,
                                      std::span<const std::uint64_t> pages);

// Writes the true number of pages under every /Pages node into its
// /Count, counting pages as PDFium numbers them.
void write_true_counts(QPDF& q);

// For work that lists pages through qpdf (getAllPages): qpdf gives a page
// object listed twice a copy of its own, but refuses a /Pages node listed
// twice as a loop. Such a tree then gets objects of its own for every
// occurrence (the pages shown stay the same) and qpdf's list is made anew.
// Throws what qpdf throws where that does not help.
void make_listable(QPDF& q);

}  // namespace folvane::page_occurrences
