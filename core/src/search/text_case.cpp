// Lower-casing and case folding through ICU's case mapper working directly on
// UTF-8, with its record of edits telling where a character changed.
#include "search/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "error.h"

namespace folvane::search {

namespace {

// Root locale: the same result whatever the user's language settings.
std::string lower(std::string_view text, icu::Edits* edits) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out,
                                        static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(
      "", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
      sink, edits, status);
  if (U_FAILURE(status))
    throw FolvaneError::search(std::string("Kleinschreibung fehlgeschlagen: ") +
                               u_errorName(status));
  return out;
}

// Whether `len` bytes at `at` hold exactly one character.
bool one_character(const std::string& s, std::size_t at, std::size_t len) {
  if (len == 0 || at + len > s.size()) return false;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + at), i,
          static_cast<int32_t>(len), c);
  return c >= 0 && static_cast<std::size_t>(i) == len;
}

std::string fold(std::string_view text, icu::Edits* edits) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out,
                                        static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(
      U_FOLD_CASE_DEFAULT,
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
      edits, status);
  if (U_FAILURE(status))
    throw FolvaneError::search(std::string("Schreibweise angleichen "
                                           "fehlgeschlagen: ") +
                               u_errorName(status));
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return lower(text, nullptr); }

std::string fold_case(std::string_view text) { return fold(text, nullptr); }

FoldedText::FoldedText(std::string_view original) {
  icu::Edits edits;
  folded_ = fold(original, &edits);
  UErrorCode status = U_ZERO_ERROR;
  auto it = edits.getFineChangesIterator();
  std::ptrdiff_t shift = 0;
  while (it.next(status)) {
    if (!it.hasChange()) continue;
    // A change of one character into one of the same byte length keeps
    // every offset; ß into "ss" does not, though the lengths agree.
    const std::size_t dst = static_cast<std::size_t>(it.destinationIndex());
    if (it.oldLength() == it.newLength() &&
        one_character(folded_, dst, static_cast<std::size_t>(it.newLength())))
      continue;
    Span s;
    s.src = static_cast<std::size_t>(it.sourceIndex());
    s.dst = static_cast<std::size_t>(it.destinationIndex());
    s.src_len = static_cast<std::size_t>(it.oldLength());
    s.dst_len = static_cast<std::size_t>(it.newLength());
    shift += static_cast<std::ptrdiff_t>(s.src_len) -
             static_cast<std::ptrdiff_t>(s.dst_len);
    s.shift_after = shift;
    spans_.push_back(s);
  }
}

std::size_t FoldedText::map(std::size_t offset, bool is_end) const {
  // The first span that ends after `offset`; all before it lie at or before.
  auto it = std::upper_bound(
      spans_.begin(), spans_.end(), offset,
      [](std::size_t off, const Span& s) { return off < s.dst + s.dst_len; });
  if (it != spans_.end() && it->dst < offset)
    return is_end ? it->src + it->src_len : it->src;
  const std::ptrdiff_t shift =
      it == spans_.begin() ? 0 : std::prev(it)->shift_after;
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + shift);
}

std::size_t FoldedText::original_start(std::size_t folded_offset) const {
  return spans_.empty() ? folded_offset : map(folded_offset, false);
}

std::size_t FoldedText::original_end(std::size_t folded_offset) const {
  return spans_.empty() ? folded_offset : map(folded_offset, true);
}

}  // namespace folvane::search
