// Page selections typed by the user, such as "1-3,5": page numbers and
// ranges counted from 1, separated by commas.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace folvane::app {

// A selection may repeat pages, so its length is not bounded by the page
// count. Beyond this many entries (or the page count, when that is larger) a
// selection is refused instead of building a list that could exhaust memory.
inline constexpr std::size_t kMaxSelectedPages = 100000;

inline std::size_t selection_limit(std::size_t page_count) {
  return std::max(kMaxSelectedPages, page_count);
}

// The 0-based page indices the text selects in a document of `page_count`
// pages, in the order of the text, repeats kept. A blank text selects every
// page. Throws CommandError with the German message of the first part that
// fails. Every number is checked against the page count before any index is
// added, so a range such as 1-18446744073709551615 costs nothing.
std::vector<std::size_t> parse_page_selection(std::string_view text,
                                              std::size_t page_count);

}  // namespace folvane::app
