// Lower-casing and case folding through ICU's case mapper working directly on
// UTF-8, with its record of edits telling where a character changed.
#include "folvane/search/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "folvane/base/error.h"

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
bool one_character(std::string_view s, std::size_t at, std::size_t len) {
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

namespace {

// The stretches that an ICU transformation changed in a way that moves
// offsets. A change of one character into one of the same byte length keeps
// every offset (ß into "ss" does not, though the lengths agree).
void record_edits(const icu::Edits& edits, std::string_view copy,
                  OffsetMap& map) {
  UErrorCode status = U_ZERO_ERROR;
  auto it = edits.getFineChangesIterator();
  while (it.next(status)) {
    if (!it.hasChange()) continue;
    const auto src = static_cast<std::size_t>(it.sourceIndex());
    const auto dst = static_cast<std::size_t>(it.destinationIndex());
    const auto src_len = static_cast<std::size_t>(it.oldLength());
    const auto dst_len = static_cast<std::size_t>(it.newLength());
    if (src_len == dst_len && one_character(copy, dst, dst_len)) continue;
    map.add(src, dst, src_len, dst_len);
  }
}

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !n)
    throw FolvaneError::search(std::string("Normalisierung nicht verfügbar: ") +
                               u_errorName(status));
  return *n;
}

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

bool is_composed(std::string_view text) {
  // Below U+0300 every character is composed and composes with nothing: in
  // UTF-8 such text has no byte from 0xCC on (continuation bytes stay
  // below). Most page texts end here, without asking ICU.
  if (std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0xCC;
      }))
    return true;
  UErrorCode status = U_ZERO_ERROR;
  const bool yes = nfc().isNormalizedUTF8(piece(text), status);
  return U_SUCCESS(status) && yes;
}

std::string composed(std::string_view text, icu::Edits* edits) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out,
                                        static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  nfc().normalizeUTF8(0, piece(text), sink, edits, status);
  if (U_FAILURE(status))
    throw FolvaneError::search(std::string("Normalisierung fehlgeschlagen: ") +
                               u_errorName(status));
  return out;
}

}  // namespace

void OffsetMap::add(std::size_t src, std::size_t dst, std::size_t src_len,
                    std::size_t dst_len) {
  Span s{src, dst, src_len, dst_len, 0};
  s.shift_after = (spans_.empty() ? 0 : spans_.back().shift_after) +
                  static_cast<std::ptrdiff_t>(src_len) -
                  static_cast<std::ptrdiff_t>(dst_len);
  spans_.push_back(s);
}

std::size_t OffsetMap::map(std::size_t offset, bool is_end) const {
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

std::size_t OffsetMap::original_start(std::size_t copy_offset) const {
  return spans_.empty() ? copy_offset : map(copy_offset, false);
}

std::size_t OffsetMap::original_end(std::size_t copy_offset) const {
  return spans_.empty() ? copy_offset : map(copy_offset, true);
}

FoldedText::FoldedText(std::string_view original) {
  icu::Edits edits;
  folded_ = fold(original, &edits);
  record_edits(edits, folded_, *this);
}

std::string compose(std::string_view text) {
  return is_composed(text) ? std::string(text) : composed(text, nullptr);
}

ComposedText::ComposedText(std::string_view original) : text_(original) {
  if (is_composed(original)) return;
  icu::Edits edits;
  composed_ = composed(original, &edits);
  text_ = composed_;
  record_edits(edits, composed_, *this);
}

}  // namespace folvane::search
