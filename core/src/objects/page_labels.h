// Page labels (the catalog's /PageLabels: "iv", "A-3", "17" as a viewer
// shows a page's number) that follow their pages through a page edit. The
// table is a list of ranges by page index; an edit that deletes, moves or
// puts in pages leaves it as it was, so every page behind the edit would
// show another page's label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::page_labels {

// Where each page of an edited document came from: its 0-based page in the
// document before the edit, or nullopt for a page the edit put in.
using Origins = std::vector<std::optional<std::size_t>>;

// `after`, the result of a page edit of `before` whose pages came from
// `origins` (one entry per page of `after`), with a page-label table under
// which every page keeps the label it had in `before` (a copy the label of
// its original); a page put in continues the numbering of the page before
// it (put in first, it takes the style of the page after it). Appended to
// `after` as an update. nullopt when `before` has no page labels, when
// `after` already labels its pages so, or when either cannot be read (the
// edit then stands as it is).
std::optional<Bytes> follow_pages(std::span<const std::uint8_t> before,
                                  std::span<const std::uint8_t> after,
                                  const Origins& origins);

}  // namespace folvane::page_labels
