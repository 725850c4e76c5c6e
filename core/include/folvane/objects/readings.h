// Whether qpdf and PDFium read a file's objects alike. PDFium follows an
// object number's newest entry whatever generation a reference names,
// takes the later of two entries one section gives a number, and rebuilds
// the cross-reference data by scanning the file where it cannot read a
// section as written; qpdf keys its table by number and generation, takes
// the first of two entries, reads such sections as written, and repairs
// its table by its own scan once an entry does not lead to the object it
// names. A command that writes the document anew on qpdf's object model
// writes what qpdf reads, so where the two readings name different
// definitions for an object the document reaches, it would not write
// what PDFium showed the user.
//
// Damage alone does not part them: where both rebuild (offsets that all
// miss, a final section cut short) they take the same definitions, and
// the file is written as usual.
#pragma once

#include "folvane/base/bytes.h"

namespace folvane {

class XrefTable;

// True where, for some reference the document reaches from its trailer,
// qpdf's reading (as it reads the file, and as it repairs it) and a reading
// PDFium may take (XrefTable::pdfium_readings) lead to different
// definitions, or to a definition in one and to nothing in the other;
// also where either cannot read the file or an object it reaches. Reads
// every object once (without an object model): a check to run beside the
// write it guards.
// `own`, where given, is the file's cross-reference data as XrefTable::read
// reads it (kept from an earlier reading of the same bytes).
bool readers_part_ways(ByteView file, const XrefTable* own = nullptr);

}  // namespace folvane
