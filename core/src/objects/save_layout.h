// How a whole-file save lays out the objects it writes. PDFium's complete
// rewrite writes every object on its own and a classic cross-reference
// table, also for a document that kept most of its objects (pages, links,
// outline entries, destinations) compressed in object streams; for such a
// document every edit would multiply the file's size. One function decides
// the writer settings of these saves.
#pragma once

#include <span>

#include "folvane/objects/document.h"

class QPDF;
class QPDFWriter;

namespace folvane::save_layout {

// Whether any object of the document is stored in an object stream.
bool uses_object_streams(QPDF& q);

// The writer settings of a whole-file save: with `object_streams` the
// objects that may go into object streams do and the cross-reference
// section is a stream; otherwise object streams are kept as they are.
void choose_writer_settings(QPDFWriter& w, bool object_streams);

// `written` (a complete rewrite of `source`) as it is when `source` kept no
// objects in object streams or `written` already does; otherwise written
// again with object streams. Never fails: what qpdf cannot read comes back
// unchanged.
Bytes like_source(Bytes written, std::span<const std::uint8_t> source);

// The document `held` (a file with the sections that edits appended to it)
// written once as a whole: only what is still reachable, with object
// streams when any object of it is in one or its last cross-reference
// section is a stream. This is the one whole-document
// pass an edited document costs, when it is written for the user: what did
// not change is copied as stored (copy_write.h), and only a file that
// writer does not take is written again through qpdf. Never fails: bytes
// qpdf cannot read come back unchanged.
Bytes compact(std::span<const std::uint8_t> held);

}  // namespace folvane::save_layout
