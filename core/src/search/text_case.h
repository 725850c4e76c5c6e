// Full Unicode lower-casing (ICU, root locale: special cases such as the final
// sigma and İ included), case folding for comparisons, and the way back from
// offsets in a folded copy to offsets in the original text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::search {

// The full lower-case mapping of UTF-8 text. Ill-formed sequences are kept.
std::string to_lower(std::string_view text);

// Full Unicode case folding of UTF-8 text, the form in which texts are
// compared without regard to case: Σ, σ and the final ς fold alike, ẞ and ß
// to "ss". Ill-formed sequences are kept.
std::string fold_case(std::string_view text);

// A case-folded copy of a text that remembers where characters changed (in
// byte length, or into several characters), so offsets found in the copy can
// be taken back to whole characters of the original.
class FoldedText {
 public:
  explicit FoldedText(std::string_view original);

  const std::string& text() const { return folded_; }
  // Whether every offset is the same in both texts.
  bool same_offsets() const { return spans_.empty(); }

  // The original offset of a match start in the copy (a start inside a
  // changed character moves to that character's start).
  std::size_t original_start(std::size_t folded_offset) const;
  // The original offset of a match end in the copy (an end inside a changed
  // character moves to that character's end).
  std::size_t original_end(std::size_t folded_offset) const;

 private:
  // A character whose folded form has another byte length or several
  // characters.
  struct Span {
    std::size_t src = 0, dst = 0;          // starts in original and copy
    std::size_t src_len = 0, dst_len = 0;  // byte lengths
    std::ptrdiff_t shift_after = 0;  // original minus copy offset after it
  };
  std::size_t map(std::size_t offset, bool is_end) const;
  std::string folded_;
  std::vector<Span> spans_;  // ascending
};

}  // namespace folvane::search
