// Saving a file incrementally without changing it, on the same appending
// writer as every other incremental update (objects/incremental_update.h in
// the core).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "folvane/objects/document.h"

namespace folvane {

// `file` (opened with `password` when encrypted) with an update that holds
// only its catalog again: a new section that changes nothing. Throws
// std::exception as append_incremental_update does.
Bytes append_unchanged_update(std::span<const std::uint8_t> file,
                              const std::string& password);

}  // namespace folvane
