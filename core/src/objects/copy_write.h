// The whole write of an edited document at the cost of copying its file.
// A document that an edit took something away from (a redaction, a removed
// page) is written once as a whole, so that nothing the edit replaced stays
// in earlier sections of the file. qpdf's writer reads every object into
// its object model for that, which on a manual of 90,000 objects takes
// seconds; this writer copies what did not change as it stands:
//   - every object the trailer still reaches (/Root, /Info, ...), in its
//     newest version, and nothing else: earlier versions, the replaced
//     content streams, images and fonts nothing uses any more, old
//     cross-reference sections and a linearization stay behind;
//   - an object stream all of whose objects are reached and newest is
//     copied whole, as stored; the reached objects of any other object
//     stream, and the objects stored on their own (streams excepted), go
//     into new object streams when the file keeps objects in object
//     streams; streams keep their data as stored;
//   - one cross-reference section of the file's kind (a stream when any
//     object is in an object stream or the last section was a stream, else
//     a classic table), a trailer with /Root, /Info, the file's other
//     entries and an /ID whose first part is the file's own.
// Objects keep their numbers. The written file is read back (qpdf) before
// it is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "folvane/base/bytes.h"

namespace folvane::copy_write {

// `held` written whole as described above; nullopt when it is not a file
// this writer copies: encrypted, damaged (qpdf repaired its
// cross-reference data or warned while reading it), objects whose stored
// text is not well-formed (a stream /Length that does not meet
// "endstream"), an object number used with two generations, object
// streams past the decode bound. The caller then writes it through qpdf.
std::optional<Bytes> whole(std::span<const std::uint8_t> held);

}  // namespace folvane::copy_write
