// Checking the signatures a PDF carries: every signature field of the form is
// verified as a detached CMS SignedData over its byte ranges, and the byte
// ranges are checked to cover the file except the signature value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folvane::sign::crypto {

struct CertChainEntry {
  std::optional<std::string> subject;  // common name
  std::optional<std::string> issuer;   // common name
  std::string valid_from;
  std::string valid_to;
  std::string serial;
  bool is_self_signed = false;  // both names present and equal
};

struct SignatureValidation {
  std::optional<std::string> signer_name;
  std::optional<std::string> sign_date;  // the /M text as written
  bool signature_valid = false;          // the CMS check over the byte ranges
  bool cert_valid = false;  // signer certificate within its validity period
  std::optional<std::string> cert_expiry;
  // The signature fails, or the signed bytes are not the whole file (a later
  // change), or the byte ranges leave out more than the signature value.
  bool tampered = false;
  std::vector<CertChainEntry> cert_chain;  // signer first, then by issuer
  std::vector<std::string> messages;
};

// One record per signature field with a value, in file order. Never fails:
// a signature that cannot be read gives a record whose one message reads
// "Validierungsfehler: Signaturfehler: {}"; an unreadable file gives none.
std::vector<SignatureValidation> validate_pdf_signatures(
    std::span<const std::uint8_t> file);

}  // namespace folvane::sign::crypto
