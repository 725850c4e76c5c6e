// What removing a document's metadata and rewriting it does to the claims
// its XMP packet makes: the packet never keeps what the document
// information no longer says, and a PDF/A identification stays only on a
// result that still conforms.
#pragma once

#include <qpdf/QPDF.hh>

namespace folvane::metadata {

// Empties the text entries of the document information (/Author,
// /Creator, /Producer, /Title, /Subject, /Keywords), leaves out its dates
// (/CreationDate, /ModDate), and writes the XMP packet anew in its own
// stream: the same entries, as empty as in the information, and the PDF/A
// identification only when the document still conforms. A document
// without a packet gets none. `object_streams`: the document will be
// written with object streams, which PDF/A-1 does not allow.
void strip(QPDF& q, bool object_streams);

// Takes the PDF/A identification out of the packet when the document, as
// it will be written, no longer conforms; leaves everything else as it is.
void settle_archive_claim(QPDF& q, bool object_streams);

}  // namespace folvane::metadata
