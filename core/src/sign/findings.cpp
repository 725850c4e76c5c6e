/*
 * Turns one signature's findings into a verdict and the ordered German message lines of its
 * record. tampered combines the findings that say the document may differ from what was signed.
 * messages reuses tampered, so a document time stamp is never confirmed when tampered would report
 * a change.
 */
#include "sign/findings.h"

namespace folvane::sign::crypto {

// True for an invalid value, for ranges that leave out more than the value, or for later changes.
// NotJudged alone does not count.
bool tampered(const Findings& f) {
  return !f.signature_valid || !f.exact_gap ||
         f.later == LaterRevisions::Changed;
}

std::vector<std::string> messages(const Findings& f) {
  std::vector<std::string> out;
  out.push_back(f.signature_valid
                    ? "Kryptografische Signatur gültig"
                    : "Kryptografische Signatur UNGÜLTIG — Dokument "
                      "möglicherweise verändert");
  // A wrong gap replaces any line about later revisions. None and NotJudged add no line here.
  if (!f.exact_gap) {
    out.push_back(
        "Signierter Bereich lässt mehr als den Signaturwert aus — Dokument "
        "möglicherweise verändert");
  } else if (f.later == LaterRevisions::OnlySignatures) {
    out.push_back("Nach dem Signieren wurden nur weitere Signaturen angefügt");
  } else if (f.later == LaterRevisions::Changed) {
    out.push_back(
        "Dokument wurde nach dem Signieren verändert (Signatur deckt nicht "
        "die ganze Datei ab)");
    // An empty common name stands for an unknown signer.
    const auto later = [](const std::string& name) {
      return name.empty() ? std::string(
                                "Später angefügte Signatur eines "
                                "unbekannten Unterzeichners")
                          : "Später angefügte Signatur von „" + name + "“";
    };
    // Untrusted later signers come before expired ones, each list in its given order.
    for (const std::string& name : f.untrusted_later)
      out.push_back(later(name) +
                    " ist nicht vertrauenswürdig — was sie anfügt, gilt als "
                    "Veränderung");
    for (const std::string& name : f.expired_later)
      out.push_back(later(name) +
                    ": ihr Zertifikat ist nicht mehr oder noch nicht gültig — "
                    "was sie anfügt, gilt als Veränderung");
  }
  // The validity line appears only when a signer certificate was found, but a trust line is always
  // added.
  if (f.has_signer)
    out.push_back(f.in_time ? "Zertifikat zeitlich gültig"
                            : "Zertifikat abgelaufen oder noch nicht gültig");
  out.push_back(f.distrust ? *f.distrust
                           : "Zertifikat vertrauenswürdig (Kette endet bei "
                             "einer vertrauenswürdigen Stelle)");
  // A chain of one certificate gets no count line; the self-signed note needs a chain that is not
  // empty.
  if (f.chain_size >= 2)
    out.push_back("Zertifikatskette: " + std::to_string(f.chain_size) +
                  " Zertifikate");
  if (f.chain_size > 0 && f.self_signed_root)
    out.push_back("Root-CA ist selbstsigniert");
  // A time stamp confirms the document's state only where its record is
  // sound throughout: a value that holds over an unchanged document, from
  // an authority that is trusted and whose certificate is valid.
  if (f.document_timestamp)
    out.push_back(
        !f.signature_valid
            ? "Dokument-Zeitstempel (RFC 3161): ungültig — bestätigt keinen "
              "Stand des Dokuments"
        : tampered(f)
            ? "Dokument-Zeitstempel (RFC 3161): bestätigt den vorliegenden "
              "Stand des Dokuments nicht"
        : f.distrust
            ? "Dokument-Zeitstempel (RFC 3161): Zeitstempelstelle nicht "
              "vertrauenswürdig — bestätigt keinen Stand des Dokuments"
        : !f.in_time
            ? "Dokument-Zeitstempel (RFC 3161): Zertifikat der "
              "Zeitstempelstelle nicht gültig — bestätigt keinen Stand des "
              "Dokuments"
            : "Dokument-Zeitstempel (RFC 3161): bestätigt den Stand des "
              "Dokuments zur Zeit des Zeitstempels");
  return out;
}

}  // namespace folvane::sign::crypto
