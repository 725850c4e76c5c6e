// search_in_text: plain (overlapping, optionally case-folded) and regular
// expression (non-overlapping) search over page texts.
#include "folvane/search/search.h"

#include <algorithm>
#include <limits>

#include "folvane/base/error.h"
#include "folvane/base/utf.h"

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

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// A hit's texts are shown to the user: line breaks and tabs of the page text
// become blanks there, never control characters.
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
  hit.matched_text =
      utf::without_control_chars(text.substr(ms, me > ms ? me - ms : 0));
  hit.context =
      utf::without_control_chars(text.substr(cs, ce > cs ? ce - cs : 0));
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
  // Texts are compared in canonical composition, so "é" typed as one
  // character finds e with a combining accent and the other way round;
  // offsets are taken back to the page text as given. Two matches inside one
  // changed stretch of it are one occurrence.
  const auto add_hit = [&](std::size_t page, std::size_t os, std::size_t oe,
                           const std::string& text) {
    if (!hits.empty() && hits.back().page == page && hits.back().offset == os &&
        hits.back().offset + hits.back().length == oe)
      return;
    hits.push_back(context_snippet(page, os, oe, text, options.context_bytes));
  };
  const std::string composed_query = compose(query);

  if (options.use_regex) {
    const Regex re = Regex::compile(composed_query, !options.case_sensitive);
    for (std::size_t p = 0; p < page_texts.size() && !full(); ++p) {
      const std::string& text = page_texts[p];
      const ComposedText composed(text);
      re.for_each_match(composed.text(), [&](const MatchRange& m) {
        std::size_t os = composed.original_start(m.start);
        std::size_t oe = composed.original_end(m.end);
        // An expression ending in \s or . may take in the line break after
        // a word: the hit is the words, not the break (unless it is nothing
        // but a break).
        std::size_t ts = os, te = oe;
        while (ts < te && is_line_break(text[ts])) ++ts;
        while (te > ts && is_line_break(text[te - 1])) --te;
        if (te > ts) os = ts, oe = te;
        add_hit(p, os, oe, text);
        return !full();
      });
    }
  } else if (options.case_sensitive) {
    const std::string_view needle = composed_query;
    for (std::size_t p = 0; p < page_texts.size() && !full(); ++p) {
      const std::string& text = page_texts[p];
      const ComposedText composed(text);
      const std::string_view hay = composed.text();
      std::size_t pos = 0;
      while (!full()) {
        const std::size_t s = hay.find(needle, pos);
        if (s == std::string_view::npos) break;
        pos = s + char_length_at(hay, s);
        add_hit(p, composed.original_start(s),
                composed.original_end(s + needle.size()), text);
      }
    }
  } else {
    // Matches are found in case-folded copies (so that Σ, σ and the final ς
    // are one letter) and taken back to the original text: where folding
    // changes a character's byte length or makes several of it (İ, ß, the
    // Kelvin sign) offsets in the copy would point beside the found words.
    const std::string needle = fold_case(composed_query);
    for (std::size_t p = 0; p < page_texts.size() && !full(); ++p) {
      const std::string& text = page_texts[p];
      const ComposedText composed(text);
      const FoldedText lowered(composed.text());
      const std::string_view hay = lowered.text();
      std::size_t pos = 0;
      while (!full()) {
        const std::size_t s = hay.find(needle, pos);
        if (s == std::string_view::npos) break;
        pos = s + char_length_at(hay, s);
        add_hit(p, composed.original_start(lowered.original_start(s)),
                composed.original_end(lowered.original_end(s + needle.size())),
                text);
      }
    }
  }
  results.total = hits.size();
  return results;
}

}  // namespace folvane::search
