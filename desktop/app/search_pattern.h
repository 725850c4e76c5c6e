// The pattern every search command hands to the text search: the user's
// query, literal or as a regular expression, optionally bound to whole words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace folvane::app {

// The query unchanged (regular expression) or escaped so that it matches
// literally; with `whole_word` wrapped in a Unicode word boundary on both
// sides (that of "\b", with combining marks counted as word characters),
// except at an end of a literal query that is no word character ("45%",
// "#12"): a sign there parts the query from its neighbour by itself. No
// group is put around the query, so with a regular expression the boundaries
// bind to its first and last alternative only ("a|b" becomes "\ba|b\b",
// with the wider boundary for "\b"). The query is never trimmed; an empty
// query without whole word gives an empty pattern, which the search refuses.
// A regular expression bound to whole words that does not compile throws
// InvalidRegex for the query itself.
// Refuses the query first when it is longer than kMaxQueryCharacters
// (check_query_length).
std::string build_search_pattern(std::string_view query, bool whole_word,
                                 bool use_regex);

// The most characters a search query may have: a sentence or an expression
// is far shorter; a pasted page of text or more is no query.
inline constexpr std::size_t kMaxQueryCharacters = 1000;

// Throws CommandError when `query` (UTF-8) has more than
// kMaxQueryCharacters characters. The message names its length, never the
// query itself.
void check_query_length(std::string_view query);

}  // namespace folvane::app
