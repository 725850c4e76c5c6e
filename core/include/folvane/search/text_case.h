// Full Unicode lower-casing (ICU, root locale: special cases such as the final
// sigma and İ included), case folding and canonical composition for
// comparisons, and the way back from offsets in a folded or composed copy to
// offsets in the original text.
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

// Where the characters of a transformed copy of a text came from: offsets
// found in the copy are taken back to whole characters of the original.
class OffsetMap {
 public:
  // Whether every offset is the same in both texts.
  bool same_offsets() const { return spans_.empty(); }
  // The original offset of a match start in the copy (a start inside a
  // changed stretch moves to that stretch's start).
  std::size_t original_start(std::size_t copy_offset) const;
  // The original offset of a match end in the copy (an end inside a changed
  // stretch moves to that stretch's end).
  std::size_t original_end(std::size_t copy_offset) const;

  // Records that `src_len` bytes at `src` became `dst_len` bytes at `dst`;
  // stretches are added in ascending order.
  void add(std::size_t src, std::size_t dst, std::size_t src_len,
           std::size_t dst_len);

 private:
  struct Span {
    std::size_t src = 0, dst = 0;          // starts in original and copy
    std::size_t src_len = 0, dst_len = 0;  // byte lengths
    std::ptrdiff_t shift_after = 0;  // original minus copy offset after it
  };
  std::size_t map(std::size_t offset, bool is_end) const;
  std::vector<Span> spans_;  // ascending
};

// A case-folded copy of a text that remembers where characters changed (in
// byte length, or into several characters), so offsets found in the copy can
// be taken back to whole characters of the original.
class FoldedText : public OffsetMap {
 public:
  explicit FoldedText(std::string_view original);
  const std::string& text() const { return folded_; }

 private:
  std::string folded_;
};

// The canonical composition (NFC) of UTF-8 text: the one form in which
// canonically equivalent texts are alike ("é" written as e and a combining
// accent, or as one character). Searches compare texts in this form.
std::string compose(std::string_view text);

// A text in canonical composition that remembers where it differs from the
// original. Text that is composed already (nearly all) is not copied: the
// original must then outlive this object.
class ComposedText : public OffsetMap {
 public:
  explicit ComposedText(std::string_view original);
  std::string_view text() const { return text_; }

 private:
  std::string composed_;
  std::string_view text_;
};

}  // namespace folvane::search
