/*
 * Runs a prepared QPDFWriter into memory and copies the written PDF into a byte vector.
 */
#include "qpdf_memory.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

namespace folvane {

Bytes write_to_bytes(QPDFWriter& w) {
  w.setOutputMemory();
  w.write();
  auto buffer = w.getBufferSharedPointer();
  const auto* p = buffer->getBuffer();
  return Bytes(p, p + buffer->getSize());
}

}  // namespace folvane
