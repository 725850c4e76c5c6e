/*
 * Compacts held bytes through save_layout, and asks qpdf whether a file's bytes read as
 * linearized.
 */
#include "folvane/objects/whole_save.h"

#include <exception>
#include <qpdf/QPDF.hh>

#include "base/qpdf_memory.h"
#include "objects/save_layout.h"

namespace folvane {

Bytes compact_whole(std::span<const std::uint8_t> held) {
  return save_layout::compact(held);
}

bool is_linearized(std::span<const std::uint8_t> file) {
  try {
    QPDF q;
    read_bytes(q, file);
    return q.isLinearized();
  } catch (const std::exception&) {
    // A file qpdf fails to read counts as not linearized.
    return false;
  }
}

}  // namespace folvane
