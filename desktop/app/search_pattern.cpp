#include "search_pattern.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

// Whether a code point counts as part of a word for kWordBoundary.
bool is_word_character(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_PC_MASK)) != 0;
}

// The first and last character of a literal query: a side whose character
// is no word character (a sign such as "%" or "#") needs no boundary, since
// that character parts the query from whatever stands beside it. Only a
// query's ends are looked at; an empty one keeps both boundaries.
struct Ends {
  bool first_in_word = true, last_in_word = true;
};
Ends word_ends(std::string_view query) {
  Ends ends;
  if (query.empty()) return ends;
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto n = static_cast<int32_t>(query.size());
  int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(s, at, n, c);
  ends.first_in_word = c < 0 || is_word_character(c);
  at = n;
  U8_PREV(s, 0, at, c);
  ends.last_in_word = c < 0 || is_word_character(c);
  return ends;
}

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
  if (use_regex) {
    search::Regex::compile(query);
    return kWordBoundary + core + kWordBoundary;
  }
  const Ends ends = word_ends(query);
  return (ends.first_in_word ? kWordBoundary : "") + core +
         (ends.last_in_word ? kWordBoundary : "");
}

}  // namespace folvane::app
