#include "search_pattern.h"

#include "command_error.h"
#include "folvane/search/regex.h"

namespace folvane::app {

namespace {

// A word boundary like \b, but with combining marks counted as part of a
// word: for \b a mark is no word character, so a word ending in one (or a
// letter followed by one) would have a boundary in its middle and none at
// its end.
constexpr const char* kWordBoundary =
    "(?:(?<=[\\p{L}\\p{N}\\p{M}\\p{Pc}])(?![\\p{L}\\p{N}\\p{M}\\p{Pc}])|"
    "(?<![\\p{L}\\p{N}\\p{M}\\p{Pc}])(?=[\\p{L}\\p{N}\\p{M}\\p{Pc}]))";

}  // namespace

void check_query_length(std::string_view query) {
  std::size_t characters = 0;
  for (unsigned char c : query)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters > kMaxQueryCharacters)
    throw CommandError("Suchbegriff zu lang: " + std::to_string(characters) +
                       " Zeichen (höchstens " +
                       std::to_string(kMaxQueryCharacters) + ")");
}

std::string build_search_pattern(std::string_view query, bool whole_word,
                                 bool use_regex) {
  check_query_length(query);
  std::string core =
      use_regex ? std::string(query) : search::escape_literal(query);
  if (!whole_word) return core;
  // An expression that does not compile is reported as the user wrote it,
  // not inside the boundaries around it.
  if (use_regex) search::Regex::compile(query);
  return kWordBoundary + core + kWordBoundary;
}

}  // namespace folvane::app
