// Appending an incremental update to a PDF file: the original bytes stay
// untouched, and the objects that changed or are new follow them with a
// cross-reference section of their own. Saving incrementally and signing
// both go through this writer, so that there is one piece of code that
// knows how a file's update section must look.
//
// Typical use:
//
//   QPDF q;
//   q.processMemoryFile("doc", data, size);
//   QPDFObjectHandle root = q.getRoot();          // change an object ...
//   root.replaceKey("/Lang", QPDFObjectHandle::newString("de"));
//   QPDFObjectHandle sig = q.makeIndirectObject(  // ... and add one
//       QPDFObjectHandle::newDictionary());
//   IncrementalUpdate u = append_incremental_update(
//       original, q, {root.getObjGen()},
//       {{sig.getObjGen(), "<< /Type /Sig /Contents <00...00> ... >>"}});
//   // u.bytes: original + update; u.objects.at(sig.getObjGen()).body_offset:
//   // where the verbatim text of the signature dictionary starts in u.bytes.
//
// What is written:
//   - every object in `changed`, every object of `q` that is not in the
//     file's cross-reference table (made with makeIndirectObject, copied
//     from another document, ...) and every object in `verbatim`, each as
//     "n g obj\n<body>\nendobj\n" in ascending object-number order. Streams
//     are written with their data as it is stored (filters kept, /Length
//     made direct and exact);
//   - a cross-reference section of the same kind as the file's last one: a
//     classic "xref" table, or a cross-reference stream (then one more new
//     object number is used for the stream itself);
//   - the trailer (or the stream's dictionary) with /Size, /Prev (the
//     previous section), /Root, and /Info and /ID when the file has them;
//   - "startxref", the section's offset and "%%EOF".
// The original bytes are never changed; when they do not end with an end of
// line, one "\n" is appended before the first object.
#pragma once

#include <cstdint>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"
#include "folvane/objects/incremental_save.h"

namespace folvane {

// Where one written object stands in IncrementalUpdate::bytes.
struct AppendedObject {
  std::uint64_t offset = 0;       // of "n g obj"
  std::uint64_t body_offset = 0;  // of the first byte after "n g obj\n"
  std::uint64_t body_size = 0;    // bytes of the body (up to "\nendobj")
};

struct IncrementalUpdate {
  Bytes bytes;  // the original bytes followed by the update
  std::map<QPDFObjGen, AppendedObject> objects;  // every written object
  std::uint64_t xref_offset = 0;  // where the new cross-reference section is
  bool xref_stream = false;       // whether it is a cross-reference stream
};

// Appends an update to `original` holding the objects described above.
// `q` must have been opened on exactly `original` (processMemoryFile). An
// encrypted file must have been opened with its password: the strings and
// streams of the appended objects are then encrypted with the file's key
// as its handler prescribes (RC4, AES-128 or AES-256), except the /Contents
// of a signature dictionary; the cross-reference section is never
// encrypted. `verbatim` gives an
// object's body as literal PDF text (for a signature dictionary whose
// /Contents and /ByteRange are patched afterwards at known offsets); the
// text is written unchanged and must be a complete PDF object. Throws
// std::exception (German text) when the file cannot take an update: no
// readable "startxref", or an object that cannot be written.
// `only_listed`: the caller made no object in `q` and lists every new one
// in `changed` or `verbatim`, so `q` is not searched for new objects (which
// reads every object of the file).
// `streams` gives new streams by their number (see NewObjects): their
// dictionary (direct; /Length is set) and stored data, written as it is and
// never copied whole (an attachment's data).
struct AppendedStream {
  QPDFObjectHandle dictionary;
  std::span<const std::uint8_t> data;
};
IncrementalUpdate append_incremental_update(
    std::span<const std::uint8_t> original, QPDF& q,
    const std::vector<QPDFObjGen>& changed,
    const std::map<QPDFObjGen, std::string>& verbatim = {},
    bool only_listed = false,
    const std::map<QPDFObjGen, AppendedStream>& streams = {});

// New objects for an update, numbered from the first number the file leaves
// unused (its trailer's /Size, or one past the highest number its
// cross-reference sections list), found without reading any object:
// QPDF::makeIndirectObject reads every object of the file first to find a
// free number, which on a manual of a thousand pages costs hundreds of
// megabytes. List all() in `changed` (and give the reserved streams in
// `streams`) and pass only_listed.
class NewObjects {
 public:
  explicit NewObjects(QPDF& q);
  // `value` (a direct object) as a new indirect object of `q`.
  QPDFObjectHandle add(QPDFObjectHandle value);
  // A number for an object written another way (a stream in `streams`); the
  // handle refers to it.
  QPDFObjectHandle reserve();
  // Every object made or reserved so far, for `changed`.
  const std::vector<QPDFObjGen>& all() const { return all_; }

 private:
  QPDF& q_;
  int next_;
  std::vector<QPDFObjGen> all_;
};

// A string value as it is written into object `og` of the file `q` was
// opened on: encrypted with the file's key (as a hexadecimal string) when
// the file is encrypted, else as qpdf writes the string. For verbatim
// bodies of encrypted files.
std::string sealed_string(QPDF& q, QPDFObjGen og, const std::string& value);

}  // namespace folvane
