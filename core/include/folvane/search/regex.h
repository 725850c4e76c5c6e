// Regular expressions for every search of the program: PCRE2 in UTF mode with
// Unicode properties, so \b, \w and (?i) know letters beyond ASCII.
//
// Matching is bounded: a pattern that needs more than the match, depth or
// heap limit on some text fails with Search "Der Suchausdruck ist zu
// aufwendig ..." instead of quietly reporting no match.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folvane::search {

// A match as UTF-8 byte offsets [start, end) into the subject.
struct MatchRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Scanner;  // one scan's match state (regex.cpp)

class Regex {
 public:
  // Compiles `pattern`; `case_insensitive` has the effect of a leading (?i).
  // Throws InvalidRegex(pattern, message) where the message is the engine's
  // error text followed by " at offset {n}" (n in bytes of the pattern).
  static Regex compile(std::string_view pattern, bool case_insensitive = false);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Calls `on_match` for the successive non-overlapping matches in `subject`
  // from left to right until it returns false. Empty matches are reported;
  // after an empty match at p the next match may start at p only when it is
  // not empty, otherwise the search goes on one character further. Matches
  // never start or end inside a UTF-8 character.
  //
  // Throws Search when the subject is not valid UTF-8 or a limit is hit.
  void for_each_match(
      std::string_view subject,
      const std::function<bool(const MatchRange&)>& on_match) const;
  // All matches (at most `limit` when it is not 0).
  std::vector<MatchRange> find_all(std::string_view subject,
                                   std::size_t limit = 0) const;
  // Whether there is at least one match.
  bool is_match(std::string_view subject) const;

  // Replaces every match (the matches of for_each_match) and returns the new
  // text and the number of matches. A literal replacement is inserted as it
  // stands; otherwise it is a template (expand_template) over the match's
  // groups: "$0" the whole match, "$1" or "${1}" a numbered group, "$name"
  // or "${name}" a named group, "$$" a dollar sign.
  // The matches of for_each_match, each with the text that replaces it
  // (as replace_all builds it); a match that overlaps the one before is
  // cut to begin where that one ended.
  void for_each_replacement(
      std::string_view subject, std::string_view replacement,
      bool literal_replacement,
      const std::function<void(const MatchRange&, std::string&&)>& on_match)
      const;

  std::pair<std::string, std::size_t> replace_all(
      std::string_view subject, std::string_view replacement,
      bool literal_replacement) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  void scan(std::string_view subject,
            const std::function<bool(const MatchRange&, const Scanner&)>&
                on_match) const;
  std::unique_ptr<Impl> impl_;
};

// Appends a replacement template to `out`: "$$" is one dollar sign; "$"
// followed by the longest run of letters, digits and underscores, or by a
// non-empty name in braces, calls `group` with that name (all digits: a group
// number), which appends the group's text or nothing; any other "$" stays.
void expand_template(
    std::string_view tmpl,
    const std::function<void(std::string_view, std::string&)>& group,
    std::string& out);

// Puts a backslash before every ASCII character other than letters and
// digits, so the result matches `literal` exactly.
std::string escape_literal(std::string_view literal);

}  // namespace folvane::search
