// Text search over page texts, and the text facility that every search in
// the program shares: regular expressions, literal escaping and Unicode
// lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "folvane/engine/types_text.h"
#include "folvane/search/regex.h"
#include "folvane/search/text_case.h"

namespace folvane::search {

// Finds `query` in each page text and returns one hit per occurrence (page
// order, then position). Throws Search "Suchbegriff darf nicht leer sein" for
// an empty query, InvalidRegex for a pattern that does not compile and
// Search when a match limit is hit.
//
// Query and texts are compared in canonical composition (NFC), so
// canonically equivalent spellings find each other. Plain mode finds
// overlapping occurrences (aa in aaaa: 0, 1, 2); regular expression mode
// lists non-overlapping matches. Offsets always refer to the page texts as
// given, also where composition or lower-casing changes a character's length.
SearchResults search_in_text(const std::vector<std::string>& page_texts,
                             std::string_view query,
                             const SearchOptions& options);

// The hit for the stretch [start, end) of `text`, with up to `context_bytes`
// bytes of context on each side, every cut moved outwards to a character
// boundary.
SearchHit context_snippet(std::size_t page, std::size_t start, std::size_t end,
                          std::string_view text, std::size_t context_bytes);

}  // namespace folvane::search
