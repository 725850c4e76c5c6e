// search_in_text: plain (overlapping, optionally case-folded) and regular
// expression (non-overlapping) search over page texts.
#include "search/search.h"

#include <algorithm>
#include <limits>

#include "error.h"

namespace folvane::search {

namespace {

bool is_boundary(std::string_view t, std::size_t i) {
  return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
}

std::size_t back_to_boundary(std::string_view t, std::size_t i) {
  while (i > 0 && !is_boundary(t, i)) --i;
  return i;
}

std::size_t forward_to_boundary(std::string_view t, std::size_t i) {
  while (i < t.size() && !is_boundary(t, i)) ++i;
  return std::min(i, t.size());
}

std::size_t char_length_at(std::string_view t, std::size_t i) {
  std::size_t j = i + 1;
  while (j < t.size() && !is_boundary(t, j)) ++j;
  return j - i;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a
             ? std::numeric_limits<std::size_t>::max()
             : a + b;
}

}  // namespace

SearchHit context_snippet(std::size_t page, std::size_t start, std::size_t end,
                          std::string_view text, std::size_t context_bytes) {
  const std::size_t len = text.size();
  std::size_t cs = start > context_bytes ? start - context_bytes : 0;
  cs = cs < len ? back_to_boundary(text, cs) : len;
  std::size_t ce = std::min(saturating_add(end, context_bytes), len);
  ce = forward_to_boundary(text, ce);
  const std::size_t ms = start >= len ? len : back_to_boundary(text, start);
  const std::size_t me = end >= len ? len : forward_to_boundary(text, end);

  SearchHit hit;
  hit.page = page;
  hit.offset = start;
  hit.length = end >= start ? end - start : 0;
  hit.matched_text = std::string(text.substr(ms, me > ms ? me - ms : 0));
  hit.context = std::string(text.substr(cs, ce > cs ? ce - cs : 0));
  return hit;
}

SearchResults search_in_text(const std::vector<std::string>& page_texts,
                             std::string_view query,
                             const SearchOptions& options) {
  if (query.empty())
    throw FolvaneError::search("Suchbegriff darf nicht leer sein");

  SearchResults results;
  results.query = std::string(query);
  if (page_texts.empty()) return results;
  auto& hits = results.hits;
  const auto full = [&] {
    return options.max_results != 0 && hits.size() >= options.max_results;
  };

  if (options.use_regex) {
    const Regex re = Regex::compile(query, !options.case_sensitive);
    for (std::size_t p = 0; p < page_texts.size() && !full(); ++p) {
      const std::string& text = page_texts[p];
      re.for_each_match(text, [&](const MatchRange& m) {
        hits.push_back(
            context_snippet(p, m.start, m.end, text, options.context_bytes));
        return !full();
      });
    }
  } else if (options.case_sensitive) {
    for (std::size_t p = 0; p < page_texts.size() && !full(); ++p) {
      const std::string_view text = page_texts[p];
      std::size_t pos = 0;
      while (!full()) {
        const std::size_t s = text.find(query, pos);
        if (s == std::string_view::npos) break;
        hits.push_back(context_snippet(p, s, s + query.size(), text,
                                       options.context_bytes));
        pos = s + char_length_at(text, s);
      }
    }
  } else {
    // Matches are found in case-folded copies (so that Σ, σ and the final ς
    // are one letter) and taken back to the original text: where folding
    // changes a character's byte length or makes several of it (İ, ß, the
    // Kelvin sign) offsets in the copy would point beside the found words.
    const std::string needle = fold_case(query);
    for (std::size_t p = 0; p < page_texts.size() && !full(); ++p) {
      const std::string& text = page_texts[p];
      const FoldedText lowered(text);
      const std::string_view hay = lowered.text();
      std::size_t pos = 0;
      while (!full()) {
        const std::size_t s = hay.find(needle, pos);
        if (s == std::string_view::npos) break;
        pos = s + char_length_at(hay, s);
        const std::size_t os = lowered.original_start(s);
        const std::size_t oe = lowered.original_end(s + needle.size());
        // Two matches inside one expanded character are one occurrence.
        if (!hits.empty() && hits.back().page == p &&
            hits.back().offset == os &&
            hits.back().offset + hits.back().length == oe)
          continue;
        hits.push_back(context_snippet(p, os, oe, text, options.context_bytes));
      }
    }
  }
  results.total = hits.size();
  return results;
}

}  // namespace folvane::search
