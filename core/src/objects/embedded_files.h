// Attachments (the catalog's /Names /EmbeddedFiles) added and read on qpdf's
// object model, so that a large file passes through memory about once: its
// data goes into an appended update as it is, and comes out decoded into
// one buffer of its size. PDFium copies the data it is given, decodes a
// whole file to report its length and again to hand it out, and writes the
// whole document anew.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <span>
#include <string>

#include "folvane/objects/document.h"

class QPDF;

namespace folvane::embedded_files {

// `doc` with `data` embedded as a file named `name` (UTF-8), appended as an
// update: a file specification in the name tree of embedded files (made
// where the document has none), sorted by name, and the file's stream with
// its size, date and MD5 checksum; its data Flate-compressed where that
// makes it smaller by a useful part, else stored as it is. `data` is
// released once it is no longer needed. Throws FolvaneError (Attachment)
// for an empty name or one the document already holds, and when the bytes
// cannot be read or written.
Bytes with_file(std::span<const std::uint8_t> doc, const std::string& name,
                Bytes data);

// The decoded data of the embedded-file stream `stream`, at most `budget`
// bytes, in one buffer of that size; nullopt when qpdf cannot undo its
// filters (the caller may try another way). Throws FolvaneError (Limit,
// limits::attachment_too_large naming `name`) past the budget.
std::optional<Bytes> decoded(QPDFObjectHandle stream, std::uint64_t budget,
                             const std::string& name);

// The same data handed to `piece` as it is decoded, in order, so that a
// large file is never whole in memory: read from the stored data in
// `file`, the bytes `q` read, where the file is stored as it is or
// Flate-encoded (without parameters). `piece` returns false to stop the
// decoding there. false (nothing handed) for other filters, an encrypted
// file, or data not found where the cross-reference data says. Throws
// FolvaneError: Limit (limits::attachment_too_large naming `name`) once
// the data pass `budget`, Attachment when they end broken.
bool decode_to(QPDF& q, std::span<const std::uint8_t> file,
               QPDFObjectHandle stream, std::uint64_t budget,
               const std::string& name,
               const std::function<bool(std::span<const std::uint8_t>)>& piece);

}  // namespace folvane::embedded_files
