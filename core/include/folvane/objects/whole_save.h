// Writing an edited document for the user. Edits between two saves append
// only what they change to the document's bytes; the one whole-document pass
// runs when the document is written: what no section refers to any more goes,
// and a file that kept its objects in object streams keeps them.
#pragma once

#include <cstdint>
#include <span>

#include "folvane/objects/document.h"

namespace folvane {

// `held` written once as a whole, what did not change copied as stored
// (qpdf's writer for files that copy does not take), with object streams
// when any of its objects is in one or its last cross-reference section is
// a stream. Never fails: bytes qpdf cannot read come back as they are
// (PDFium has read them).
Bytes compact_whole(std::span<const std::uint8_t> held);

// Whether `file` is linearized as it stands (ISO 32000-1 Annex F): its first
// object is a linearization dictionary that gives the file's length. False
// for bytes qpdf cannot read without a password.
bool is_linearized(std::span<const std::uint8_t> file);

}  // namespace folvane
