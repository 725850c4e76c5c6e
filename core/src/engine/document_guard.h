// What PDFium decodes the moment a document is loaded, checked before it is
// loaded. PDFium inflates the catalog's XMP packet whole while it loads a
// document (it looks in it for shared-review markers), with no limit of its
// own: 14 KB of Flate in /Metadata hold the command thread for minutes and
// take gigabytes. So before PDFium sees the bytes, the same document is
// looked at on qpdf's object model; a packet over the metadata bound is left
// out of what PDFium loads (an incremental update that drops /Metadata from
// the catalog), with a German warning naming it in the log. The document
// opens and everything else in it stays as it was; a save through PDFium
// writes it without the packet.
//
// The checked load (guarded_api.h) calls this on every load from memory
// and keeps the replacement bytes alive until the document is closed; the
// packet it leaves out is emptied too, so that no save decodes it. The
// same bytes are loaded again by every command on the open document, while
// reading the cross-reference table of a file of a million objects takes
// seconds: the verdicts of the last few documents are kept, keyed by the
// SHA-256 of their bytes (and password), which costs a fraction of that.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pdfium/types.h"

class QPDF;

namespace folvane {
class StoredObjects;
}

namespace folvane::document_guard {

// The bytes PDFium loads in place of `bytes` (opened with `password`, may
// be null), or null when nothing in them is over a limit, or qpdf cannot
// read them (PDFium then judges them on its own). `left_out`, when given,
// receives the German text of each part left out.
std::shared_ptr<const std::vector<std::uint8_t>> without_oversized_parts(
    std::span<const std::uint8_t> bytes, const char* password,
    std::vector<std::string>* left_out = nullptr);

// The same, with `model` the bytes already read on qpdf's object model (the
// page checks' reading ahead, which it stays unchanged for), so that
// nothing is read again where nothing is over a limit: neither a digest of
// the bytes nor another parse. Null `model`: qpdf cannot read them.
std::shared_ptr<const std::vector<std::uint8_t>> without_oversized_parts(
    std::span<const std::uint8_t> bytes, const char* password, QPDF* model);

// The same, with `stored` the bytes' own objects (stored_objects.h) and
// `trailer` their trailer dictionary: the catalog's packet is measured from
// its stored text, without qpdf's object model, where its filters allow
// (Flate or none); qpdf reads the bytes only where they do not, or where
// the packet is over the bound and an update must leave it out.
std::shared_ptr<const std::vector<std::uint8_t>> without_oversized_parts(
    std::span<const std::uint8_t> bytes, const char* password,
    StoredObjects& stored, std::string_view trailer);

// `doc` was loaded from `bytes` (with `password`, may be null), which stay
// alive and unchanged while it is loaded; `replacement`, when given, is
// what without_oversized_parts() gave in their place (`bytes` point into
// it), kept alive here until the document is closed.
void attach(FPDF_DOCUMENT doc, std::span<const std::uint8_t> bytes,
            const char* password,
            std::shared_ptr<const std::vector<std::uint8_t>> replacement);
// `doc` was closed: what attach() held for it goes.
void release(FPDF_DOCUMENT doc);

// PDFium writes every XMP packet of a document (/Type /Metadata /Subtype
// /XML, the catalog's, a page's, an image's) decoded, with no limit, when
// it saves the document whole; appending an edit writes only what changed.
// So before a whole save, the packets of what the document was loaded from,
// and of every document it took pages from (imported()), are judged: one
// past the metadata bound refuses the save with that bound's German error.
// Each loaded document is looked at once, on its first whole save or
// import.
void imported(FPDF_DOCUMENT dest, FPDF_DOCUMENT src);
void check_whole_save(FPDF_DOCUMENT doc);

}  // namespace folvane::document_guard
