// The size text of a merged document.
#pragma once

#include <cstdint>
#include <string>

namespace folvane::app {

// Bytes below 1024 ("1023 B"), whole kilobytes below 1048576 ("2 KB"), else
// megabytes with one decimal, also beyond a gigabyte ("3072.0 MB").
std::string merge_size_text(std::uint64_t bytes);

}  // namespace folvane::app
