// What removing a document's metadata and rewriting it does to the claims
// its XMP packet makes: the packet never keeps what the document
// information no longer says, and a PDF/A identification stays only on a
// result that still conforms.
#pragma once

#include <cstdint>
#include <qpdf/QPDF.hh>
#include <span>

#include "folvane/objects/document.h"
#include "objects/page_copy.h"

namespace folvane::metadata {

// Removes every entry of the document information that could name a
// person, a program or a date: all but a small list of kept ones (/Trapped),
// whatever their key (a producer's own entries such as pdfTeX's
// /PTEX.Fullbanner included); an information left empty goes. Every object
// loses what a program recorded on it of its making, whatever its kind:
// its XMP packet, /PieceInfo, /LastModified, and the /PTEX.* entries pdfTeX
// and LuaTeX write on embedded graphics (the information of the file each
// came from, its name and page). Writes the
// XMP packet anew in its own stream: what the information kept, and the
// PDF/A identification only when the document still conforms. A document
// without a packet gets none. `object_streams`: the document will be
// written with object streams, which PDF/A-1 does not allow.
void strip(QPDF& q, bool object_streams);

// After a document was rebuilt from the pages of `source` by PDFium's page
// import (the metadata command): `rebuilt` with what its pages need to work
// and look as before (every link leading where it led, as an explicit
// destination; the layers, page_copy::CopiedPages::restore_rebuilt),
// without the information entries the new document was given (its creator
// and date), without what its objects record of their making (as strip
// removes it), and with what `source` claims as PDF/A when the rebuilt
// document still conforms: the identification in a packet of its own and
// the output intents the claim rests on. Throws std::exception when
// `rebuilt` cannot be read or written.
// `named_page` says which page a named destination of `source` names (see
// page_copy::CopiedPages::NamedPage).
Bytes settle_rebuilt(std::span<const std::uint8_t> rebuilt,
                     std::span<const std::uint8_t> source,
                     const page_copy::CopiedPages::NamedPage& named_page);

// Takes the PDF/A identification out of the packet when the document, as
// it will be written, no longer conforms; leaves everything else as it is.
void settle_archive_claim(QPDF& q, bool object_streams);

}  // namespace folvane::metadata
