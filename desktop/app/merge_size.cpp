#include "merge_size.h"

#include <array>
#include <charconv>

namespace folvane::app {

namespace {

// Fixed notation without the C locale, which could write a decimal comma.
std::string fixed(double value, int decimals) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, decimals);
  return std::string(buf.data(), end);
}

}  // namespace

std::string merge_size_text(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576) return fixed(static_cast<double>(n) / 1024.0, 0) + " KB";
  return fixed(static_cast<double>(n) / 1048576.0, 1) + " MB";
}

}  // namespace folvane::app
