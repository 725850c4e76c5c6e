// Whether readers of a file part ways on what its objects are. PDFium
// follows an object number's newest entry whatever generation a reference
// names, takes the later of two entries one section gives a number, and
// rebuilds the cross-reference data by scanning the file where it cannot
// read a section as written; qpdf reads each of these otherwise. A command
// that writes the document anew on qpdf's object model would then write
// what qpdf reads, not what PDFium showed the user, so it refuses such a
// file instead.
#pragma once

#include "folvane/base/bytes.h"

namespace folvane {

// True where the file's cross-reference data cannot be read for certain,
// where its readings (as written, as PDFium reads it, as a rebuilding
// reader takes it) name different definitions for a number, where a
// definition carries another identity than its entry names, or where a
// reference names another generation than the one its number is listed
// under.
bool readers_part_ways(ByteView file);

}  // namespace folvane
