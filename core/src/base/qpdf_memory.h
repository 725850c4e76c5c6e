// qpdf on documents held in memory: the one way a document's bytes are read
// onto qpdf's object model, and the one way qpdf writes one into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "folvane/base/bytes.h"
#include "folvane/base/held_bytes.h"

class QPDF;
class QPDFWriter;

namespace folvane {

// Reads `bytes` into `q`, with qpdf's warnings kept out of the output (a
// damaged file that qpdf repairs is no news to the user). Settings that must
// precede reading (recovery, a password taken as key) are made on `q`
// before. `password` may be null; `name` is the file name qpdf's messages
// give. qpdf reads objects lazily: the bytes stay alive and unchanged while
// `q` is used. Throws what QPDF::processMemoryFile throws.
void read_bytes(QPDF& q, ByteView bytes, const char* password = nullptr,
                const char* name = "document");

// The same reading into a QPDF of its own, for a caller that keeps it.
std::unique_ptr<QPDF> read_bytes(ByteView bytes, const char* password = nullptr,
                                 const char* name = "document");

// How many readings read_bytes has started in this process so far, on any
// thread (for tests that check that a step reads what was read before
// instead of reading again).
std::uint64_t readings_started();

// Whatever qpdf compresses (streams written without a filter, object
// streams, streams recompressed by the compression, content compressed
// through its Pl_Flate) uses zlib's best level. The level is global to
// qpdf, set once by the first caller: every write calls this first, and so
// does any other compression through qpdf, so that what it makes does not
// depend on whether the process has written before.
void use_best_compression();

// Writes the document of `w`, with the options the caller has set, into
// memory and returns the bytes. `written`, when given, is told the length of
// each piece as it is written. Throws what QPDFWriter::write throws.
Bytes write_to_bytes(QPDFWriter& w,
                     const std::function<void(std::size_t)>& written = {});

// The same write into a file of the process's own without a name
// (spill_file.h), held mapped: a large result stays out of the process's
// memory until its pages are read. Throws what QPDFWriter::write throws,
// and FolvaneError::io where the file cannot be written or read.
HeldBytes write_to_own_file(
    QPDFWriter& w, const std::function<void(std::size_t)>& written = {});

}  // namespace folvane
