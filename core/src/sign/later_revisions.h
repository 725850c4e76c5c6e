// What the revisions appended after a signature did to the document: only
// add signatures and their validation data, or change what it shows.
#pragma once

#include <qpdf/QPDF.hh>

namespace folvane::sign::crypto {

// Whether the document `full` (the whole file) shows what `signed_rev` (the
// file cut after the signed revision) shows, with nothing added but what a
// later signature needs. Decided positively: a later revision may add
// signature fields with their widgets and appearances, the form's /Fields,
// /SigFlags and new resources for those appearances, a document security
// store whose certificates, CRLs and OCSP responses nothing draws, and
// the catalog's extension declarations and XMP metadata. Everything the
// document shows is compared, from the trailer's /Root down: objects a later
// revision defines anew, objects it points at other bytes of the file (also at
// bytes inside the signed range), and objects the signed revision referred to
// without defining them. Throws what qpdf throws on unreadable objects.
bool later_revisions_only_sign(QPDF& signed_rev, QPDF& full);

}  // namespace folvane::sign::crypto
