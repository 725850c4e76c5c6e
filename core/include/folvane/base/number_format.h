// Number formatting that never goes through the C locale (a German locale
// would write a decimal comma into file sizes, JSON and content streams).
#pragma once

#include <array>
#include <charconv>
#include <string>

namespace folvane {

// `value` in fixed notation with `decimals` digits after the point.
inline std::string format_fixed(double value, int decimals) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, decimals);
  return std::string(buf.data(), end);
}

}  // namespace folvane
