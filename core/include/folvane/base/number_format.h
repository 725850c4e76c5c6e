// Number formatting that never goes through the C locale (a German locale
// would write a decimal comma into file sizes, JSON and content streams).
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace folvane {

// `value` in fixed notation with `decimals` digits after the point ("0" when
// it is not finite).
inline std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return "0";
  // Room for the largest double written out in full, with its decimals.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

// `value` as a real in PDF syntax (content and appearance streams): fixed
// notation with at most `decimals` digits after the point, trailing zeros
// and a trailing point dropped; "0" for a value that rounds to zero or is
// not finite.
inline std::string pdf_number(double value, int decimals) {
  std::string s = format_fixed(value, decimals);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

}  // namespace folvane
