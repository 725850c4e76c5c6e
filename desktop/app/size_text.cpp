/*
 * Picks the unit by fixed binary thresholds; 2621440 bytes divide to exactly 2.5, written as "2.5
 * MB".
 */
#include "size_text.h"

#include "folvane/base/number_format.h"

namespace folvane::app {

std::string compact_size_text(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576)
    return format_fixed(static_cast<double>(n) / 1024.0, 0) + " KB";
  return format_fixed(static_cast<double>(n) / 1048576.0, 1) + " MB";
}

}  // namespace folvane::app
