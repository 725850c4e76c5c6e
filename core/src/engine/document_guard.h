// What PDFium decodes the moment a document is loaded, checked before it is
// loaded. PDFium inflates the catalog's XMP packet whole while it loads a
// document (it looks in it for shared-review markers), with no limit of its
// own: 14 KB of Flate in /Metadata hold the command thread for minutes and
// take gigabytes. So before PDFium sees the bytes, the same document is
// looked at on qpdf's object model; a packet over kMaxMetadataBytes is left
// out of what PDFium loads (an incremental update that drops /Metadata from
// the catalog), with a German warning naming it in the log. The document
// opens and everything else in it stays as it was; a save through PDFium
// writes it without the packet.
//
// The checked load (guarded_api.h) calls this on every load from memory
// and keeps the replacement bytes alive until the document is closed. The
// same bytes are loaded again by every command on the open document, while
// reading the cross-reference table of a file of a million objects takes
// seconds: the verdicts of the last few documents are kept, keyed by the
// SHA-256 of their bytes (and password), which costs a fraction of that.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/pdfium/types.h"

namespace folvane::document_guard {

// The bytes PDFium loads in place of `bytes` (opened with `password`, may
// be null), or null when nothing in them is over a limit, or qpdf cannot
// read them (PDFium then judges them on its own). `left_out`, when given,
// receives the German text of each part left out.
std::shared_ptr<const std::vector<std::uint8_t>> without_oversized_parts(
    std::span<const std::uint8_t> bytes, const char* password,
    std::vector<std::string>* left_out = nullptr);

// Keeps `bytes` alive while `doc`, loaded from them, stays loaded.
void keep(FPDF_DOCUMENT doc,
          std::shared_ptr<const std::vector<std::uint8_t>> bytes);
// `doc` was closed: what keep() held for it goes.
void release(FPDF_DOCUMENT doc);

}  // namespace folvane::document_guard
