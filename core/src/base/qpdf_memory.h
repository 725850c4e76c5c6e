// Writing a document through qpdf into memory.
#pragma once

#include "folvane/base/bytes.h"

class QPDFWriter;

namespace folvane {

// Writes the document of `w`, with the options the caller has set, into
// memory and returns the bytes. Throws what QPDFWriter::write throws.
Bytes write_to_bytes(QPDFWriter& w);

}  // namespace folvane
