/*
 * Opens the file with its password and appends an incremental update that writes the document
 * catalog again, unchanged, after the original bytes.
 */
#include "folvane/objects/incremental_save.h"

#include <qpdf/QPDF.hh>

#include "base/qpdf_memory.h"
#include "objects/incremental_update.h"

namespace folvane {

Bytes append_unchanged_update(std::span<const std::uint8_t> file,
                              const std::string& password) {
  QPDF q;
  read_bytes(q, file, password.c_str());
  // Only the bytes are kept; the written objects' offsets and the new section's position are
  // dropped.
  return append_incremental_update(file, q, {q.getRoot().getObjGen()}).bytes;
}

}  // namespace folvane
