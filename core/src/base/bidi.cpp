#include "base/bidi.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

namespace folvane::bidi {

namespace {

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};
using Bidi = std::unique_ptr<UBiDi, BidiCloser>;

// UTF-16 for ICU, with the code point each UTF-16 unit belongs to.
struct Utf16 {
  std::vector<UChar> units;
  std::vector<std::size_t> owner;
};
Utf16 to_utf16(std::u32string_view text) {
  Utf16 out;
  out.units.reserve(text.size());
  out.owner.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<UChar32>(text[i]);
    if (c > 0xFFFF && c <= 0x10FFFF) {
      out.units.push_back(U16_LEAD(c));
      out.units.push_back(U16_TRAIL(c));
      out.owner.push_back(i);
      out.owner.push_back(i);
    } else {
      out.units.push_back(c > 0x10FFFF ? 0xFFFD : static_cast<UChar>(c));
      out.owner.push_back(i);
    }
  }
  return out;
}

bool is_right_to_left(char32_t c) {
  const auto d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

// Runs the algorithm over `text` (taken as logical text, or in `inverse`
// mode as drawn text), returning for each output position the input code
// point it shows and the input's embedding levels per code point.
struct Levels {
  std::vector<std::size_t> order;
  std::vector<bool> odd;
};
Levels run(std::u32string_view text, Direction paragraph, bool inverse) {
  Levels out;
  const Utf16 u = to_utf16(text);
  out.odd.assign(text.size(), false);
  const auto identity = [&] {
    out.order.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out.order[i] = i;
    return out;
  };
  if (u.units.empty()) return identity();
  UErrorCode err = U_ZERO_ERROR;
  const auto length = static_cast<int32_t>(u.units.size());
  Bidi b(ubidi_openSized(length, 0, &err));
  if (U_FAILURE(err) || !b) return identity();
  if (inverse)
    ubidi_setReorderingMode(b.get(), UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(b.get(), u.units.data(), length,
                paragraph == Direction::RightToLeft ? 1 : 0, nullptr, &err);
  if (U_FAILURE(err)) return identity();
  std::vector<int32_t> map(static_cast<std::size_t>(length));
  ubidi_getVisualMap(b.get(), map.data(), &err);
  if (U_FAILURE(err)) return identity();
  for (std::size_t i = 0; i < u.units.size(); ++i)
    out.odd[u.owner[i]] =
        (ubidi_getLevelAt(b.get(), static_cast<int32_t>(i)) & 1) != 0;
  // One entry per code point: a surrogate pair shows as one character.
  std::vector<bool> seen(text.size(), false);
  for (int32_t unit : map) {
    if (unit < 0) continue;
    const std::size_t cp = u.owner[static_cast<std::size_t>(unit)];
    if (!seen[cp]) out.order.push_back(cp);
    seen[cp] = true;
  }
  return out;
}

// A number drawn right after a left-to-right run in a right-to-left line,
// with nothing but blanks and signs between ("Windows 10", "COVID-19",
// "a?b=1"), is read as part of that run: drawn alike are a run that ends
// in the number and a number read before the run ("10 Windows"), and the
// first is what people write. Its characters are given the stand-in
// `left`.
void numbers_after_latin(std::u32string& drawn, char32_t left) {
  const auto kind = [](char32_t c) {
    return u_charDirection(static_cast<UChar32>(c));
  };
  for (std::size_t i = 0; i < drawn.size();) {
    const auto in_number = [&](std::size_t k) {
      const auto d = kind(drawn[k]);
      return d == U_EUROPEAN_NUMBER || d == U_ARABIC_NUMBER ||
             d == U_EUROPEAN_NUMBER_SEPARATOR ||
             d == U_EUROPEAN_NUMBER_TERMINATOR ||
             d == U_COMMON_NUMBER_SEPARATOR;
    };
    if (!in_number(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool digits = false;
    while (end < drawn.size() && in_number(end)) {
      const auto d = kind(drawn[end]);
      digits = digits || d == U_EUROPEAN_NUMBER || d == U_ARABIC_NUMBER;
      ++end;
    }
    // The nearest letter to its left, over blanks and signs.
    std::size_t k = i;
    while (k > 0 && (kind(drawn[k - 1]) == U_WHITE_SPACE_NEUTRAL ||
                     kind(drawn[k - 1]) == U_OTHER_NEUTRAL))
      --k;
    if (digits && k > 0 && kind(drawn[k - 1]) == U_LEFT_TO_RIGHT)
      for (std::size_t n = i; n < end; ++n) drawn[n] = left;
    i = end;
  }
}

}  // namespace

bool has_right_to_left(std::u32string_view text) {
  for (char32_t c : text)
    if (is_right_to_left(c)) return true;
  return false;
}

Direction paragraph_direction(std::u32string_view logical) {
  for (char32_t c : logical) {
    if (is_right_to_left(c)) return Direction::RightToLeft;
    if (u_charDirection(static_cast<UChar32>(c)) == U_LEFT_TO_RIGHT)
      return Direction::LeftToRight;
  }
  return Direction::LeftToRight;
}

Reading read_drawn_line(std::u32string_view drawn, Direction paragraph,
                        const std::vector<bool>& right_to_left) {
  // Stand-ins that carry a direction for the algorithm.
  constexpr char32_t kRight = 0x05D0, kLeft = U'a';
  std::u32string as_read(drawn);
  for (std::size_t i = 0; i < right_to_left.size() && i < drawn.size(); ++i)
    if (right_to_left[i]) as_read[i] = kRight;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const auto c = static_cast<UChar32>(drawn[i]);
    const auto type = u_getIntPropertyValue(c, UCHAR_BIDI_PAIRED_BRACKET_TYPE);
    if (type == U_BPT_OPEN) {
      open.push_back(i);
      continue;
    }
    if (type != U_BPT_CLOSE) continue;
    // The nearest open bracket that this one closes.
    auto it = std::find_if(open.rbegin(), open.rend(), [&](std::size_t o) {
      return u_getBidiPairedBracket(static_cast<UChar32>(drawn[o])) == c;
    });
    if (it == open.rend()) continue;
    const std::size_t o = *it;
    open.erase(std::next(it).base(), open.end());
    std::size_t rtl = 0, ltr = 0;
    for (std::size_t k = o + 1; k < i; ++k) {
      if (as_read[k] == kRight || is_right_to_left(as_read[k]))
        ++rtl;
      else if (u_charDirection(static_cast<UChar32>(as_read[k])) ==
               U_LEFT_TO_RIGHT)
        ++ltr;
    }
    if (as_read[o] == kRight || as_read[i] == kRight) continue;
    if (rtl > 0 && ltr == 0) as_read[o] = as_read[i] = kRight;
    if (ltr > 0 && rtl == 0) as_read[o] = as_read[i] = kLeft;
  }
  if (paragraph == Direction::RightToLeft) numbers_after_latin(as_read, kLeft);
  Levels l = run(as_read, paragraph, true);
  Reading r;
  r.order = std::move(l.order);
  r.mirrored.resize(drawn.size());
  for (std::size_t i = 0; i < drawn.size(); ++i)
    r.mirrored[i] = l.odd[i] && u_isMirrored(static_cast<UChar32>(drawn[i]));
  return r;
}

Layout lay_out_line(std::u32string_view logical, Direction paragraph) {
  Levels l = run(logical, paragraph, false);
  Layout out;
  out.order = std::move(l.order);
  out.mirrored.resize(logical.size());
  for (std::size_t i = 0; i < logical.size(); ++i)
    out.mirrored[i] =
        l.odd[i] && u_isMirrored(static_cast<UChar32>(logical[i]));
  out.odd = std::move(l.odd);
  return out;
}

std::u32string drawn_line(std::u32string_view logical, Direction paragraph) {
  const Layout l = lay_out_line(logical, paragraph);
  std::u32string out;
  out.reserve(l.order.size());
  for (std::size_t i : l.order) {
    const auto c = static_cast<UChar32>(logical[i]);
    out.push_back(static_cast<char32_t>(l.mirrored[i] ? u_charMirror(c) : c));
  }
  return out;
}

}  // namespace folvane::bidi
