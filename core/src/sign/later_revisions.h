// What the revisions appended after a signature did to the document: only
// add signatures and their validation data, or change what it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <span>

namespace folvane::sign::crypto {

// Where a signature value of the whole file counts as a signature added: the
// end of the bytes its byte range covers, when it holds over them (a range
// that starts the file and leaves out exactly the value, whose digest
// matches) and its signer is trusted; nothing otherwise.
using SignatureCoverage =
    std::function<std::optional<std::uint64_t>(QPDFObjectHandle value)>;

// A file's bytes and qpdf's model read from exactly them.
struct Revision {
  QPDF& model;
  std::span<const std::uint8_t> bytes;
};

// Whether the document `full` (the whole file) shows what `signed_rev` (the
// file cut after the signed revision) shows, with nothing added but what a
// later signature needs. Objects are read the way the renderer resolves
// them: by the newest cross-reference entry for their number, whatever
// generation it or a reference names; a number whose newest definition
// differs, is unclear (readers take different entries) or cannot be read so
// through qpdf counts as changed wherever the document reaches it, and so
// does a file whose sections cannot be followed, or that some reader would
// not read as its data says: a section appended after the signed revision
// not written exactly as the standard writes it (PDFium then rebuilds the
// data by scanning the file, MuPDF repairs it), or a definition no section
// lists that a rebuilding reader would take over the one the data names (in
// the signed revision too). Decided positively: a later
// revision may add signature fields with their widgets and appearances, the
// form's /Fields, /SigFlags and new resources for those appearances, a document
// security store whose certificates, CRLs and OCSP responses nothing draws, and
// the catalog's extension declarations and XMP metadata. Everything the
// document shows is compared, from the trailer's /Root down: objects a later
// revision defines anew, objects it points at other bytes of the file (also at
// bytes inside the signed range), and objects the signed revision referred to
// without defining them. A field or widget added or changed after the signed
// revision counts as a signature added only where it carries a signature
// value of its own, added after the signed revision, used by no other field,
// that holds (`coverage`) over bytes that contain the field's definition,
// its widget's and everything new they draw: a new kid of an earlier field,
// a widget without a value, or a value borrowed from another field is a
// change. Throws (std::exception) on an object that cannot be read, or
// that qpdf would read from another definition than the renderer.
bool later_revisions_only_sign(const Revision& signed_rev, const Revision& full,
                               const SignatureCoverage& coverage);

}  // namespace folvane::sign::crypto
