#include "search_pattern.h"

#include "search/regex.h"

namespace folvane::app {

std::string build_search_pattern(std::string_view query, bool whole_word,
                                 bool use_regex) {
  std::string core =
      use_regex ? std::string(query) : search::escape_literal(query);
  if (!whole_word) return core;
  return "\\b" + core + "\\b";
}

}  // namespace folvane::app
