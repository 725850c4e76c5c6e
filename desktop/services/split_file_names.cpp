/*
 * Builds the names of split output files, either from a user pattern with "{n}" or from a bookmark
 * title, using file_number_text for the number and kMaxOutputNameBytes as the length bound. Both
 * paths throw CommandError with a German message when no valid name can be made.
 * check_name_pattern validates a pattern once, before use, by building its first name through
 * pattern_file_name.
 */
#include "split_file_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "command_error.h"
#include "folvane/base/utf.h"

namespace folvane::app {

namespace {

constexpr std::string_view kPlaceholder = "{n}";

std::string too_long_text() {
  return "Dateiname zu lang (höchstens " + std::to_string(kMaxOutputNameBytes) +
         " Bytes)";
}

// A code point is kept when ICU gives it the Alphabetic property or a decimal, letter or other
// number category. Everything else, punctuation and symbols included, becomes "_".
bool keeps(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Steps back over continuation bytes (10xxxxxx). For "aé" (61 C3 A9) and max 2, text[2] is A9,
  // so cut falls to 1 and the result is "a".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut);
}

}  // namespace

// Examples: 7 gives "007", 42 gives "042", 1234 gives "1234".
std::string file_number_text(std::size_t k) {
  std::string digits = std::to_string(k);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

void check_name_pattern(std::string_view pattern) {
  if (pattern.find(kPlaceholder) == std::string_view::npos)
    throw CommandError("Dateiname-Muster muss {n} enthalten");
  // Only a name inside the chosen folder: no folder part, so neither ".."
  // nor an absolute path can lead elsewhere.
  if (pattern.find_first_of(std::string_view("/\\\0", 3)) !=
      std::string_view::npos)
    throw CommandError(
        "Dateiname-Muster darf keine Pfadangabe enthalten (kein / oder \\)");
  // The first name is the shortest one.
  pattern_file_name(pattern, 1);
}

std::string pattern_file_name(std::string_view pattern, std::size_t k) {
  const std::string number = file_number_text(k);
  std::string name;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = pattern.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    name.append(pattern.substr(from, at - from));
    name.append(number);
    from = at + kPlaceholder.size();
    // Checked inside the loop as well, so a pattern with many placeholders is refused as soon as
    // the name passes the limit, before the rest is appended.
    if (name.size() > kMaxOutputNameBytes) throw CommandError(too_long_text());
  }
  name.append(pattern.substr(from));
  if (name.size() > kMaxOutputNameBytes) throw CommandError(too_long_text());
  return name;
}

std::string bookmark_file_name(std::size_t k, std::string_view title) {
  std::string clean;
  clean.reserve(title.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
  const std::size_t n = title.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    UChar32 c = 0;
    // ICU's offsets are 32-bit; a title is far below that.
    std::int32_t pos = 0;
    // At most 8 bytes from each start are offered to U8_NEXT, which keeps the length in int32
    // range. An ill-formed sequence yields a negative c, and the bytes it consumed become one "_".
    const auto len =
        static_cast<std::int32_t>(std::min<std::size_t>(n - start, 8));
    U8_NEXT(s + start, pos, len, c);
    i = start + static_cast<std::size_t>(pos);
    if (c >= 0 && keeps(c))
      clean.append(title.substr(start, i - start));
    else
      clean.push_back('_');
  }
  std::string head = file_number_text(k) + "_";
  const std::string tail = ".pdf";
  // Example: k = 3 gives head "003_" (4 bytes), so 200 - 4 - 4 = 192 bytes remain for the title.
  // "Kapitel 1: Einführung" becomes "003_Kapitel 1_ Einführung.pdf".
  const std::size_t room = kMaxOutputNameBytes > head.size() + tail.size()
                               ? kMaxOutputNameBytes - head.size() - tail.size()
                               : 0;
  // Trimmed before cutting so edge spaces use no room, and again after, since the cut can end on a
  // space.
  const std::string_view trimmed = utf::trim_unicode_space(
      utf8_prefix(utf::trim_unicode_space(clean), room));
  return head.append(trimmed).append(tail);
}

}  // namespace folvane::app
