// Byte blocks: a whole PDF (or an image, a patch) is passed as Bytes when it
// is owned and as ByteView when it is only read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace folvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Whether two byte blocks hold the same bytes.
inline bool same_bytes(ByteView a, ByteView b) {
  return std::ranges::equal(a, b);
}

}  // namespace folvane
