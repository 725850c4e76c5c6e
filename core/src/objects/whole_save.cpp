#include "folvane/objects/whole_save.h"

#include "objects/save_layout.h"

namespace folvane {

Bytes compact_whole(std::span<const std::uint8_t> held) {
  return save_layout::compact(held);
}

}  // namespace folvane
