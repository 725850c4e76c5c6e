// The short size text of merged and password-protected documents: bytes
// below 1 KiB, whole KB below 1 MiB, MB with one decimal above (no larger
// unit).
#pragma once

#include <cstdint>
#include <string>

namespace folvane::app {

std::string compact_size_text(std::uint64_t bytes);

}  // namespace folvane::app
