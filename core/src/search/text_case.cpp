// Lower-casing through ICU's case mapper working directly on UTF-8, with its
// record of edits telling where a character's byte length changed.
#include "search/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>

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

}  // namespace

std::string to_lower(std::string_view text) { return lower(text, nullptr); }

LoweredText::LoweredText(std::string_view original) {
  icu::Edits edits;
  lowered_ = lower(original, &edits);
  UErrorCode status = U_ZERO_ERROR;
  auto it = edits.getFineChangesIterator();
  std::ptrdiff_t shift = 0;
  while (it.next(status)) {
    if (it.oldLength() == it.newLength()) continue;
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

std::size_t LoweredText::map(std::size_t offset, bool is_end) const {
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

std::size_t LoweredText::original_start(std::size_t lowered_offset) const {
  return spans_.empty() ? lowered_offset : map(lowered_offset, false);
}

std::size_t LoweredText::original_end(std::size_t lowered_offset) const {
  return spans_.empty() ? lowered_offset : map(lowered_offset, true);
}

}  // namespace folvane::search
