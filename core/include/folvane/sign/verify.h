// Checking the signatures a PDF carries: every signature field of the form is
// verified as a detached CMS SignedData over its byte ranges, and the byte
// ranges are checked to cover the file except the signature value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "folvane/base/bytes.h"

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
  // The signer certificate is within its validity period and its chain ends
  // at a trust anchor.
  bool cert_valid = false;
  std::optional<std::string> cert_expiry;
  // The signature fails, or the byte ranges leave out more than the
  // signature value, or a later revision changes more than adding
  // signatures (their fields, widgets, form entries, security store).
  bool tampered = false;
  std::vector<CertChainEntry> cert_chain;  // signer first, then by issuer
  std::vector<std::string> messages;
};

// Where a signer's chain may end: the system's CA store (OpenSSL's default
// locations) and the certificate files in `folders` (any certificate placed
// there is trusted, an intermediate one too).
struct TrustAnchors {
  bool system_store = true;
  std::vector<std::string> folders;
};

// One record per signature field with a value, in file order. `file` is the
// file's bytes as they are on disk (signatures cover those), opened with
// `password` when encrypted. A signature that cannot be read gives a record
// whose one message reads "Validierungsfehler: Signaturfehler: {}"; a file
// the object model cannot read is an error (FolvaneError Signature), never
// an empty list.
std::vector<SignatureValidation> validate_pdf_signatures(
    std::span<const std::uint8_t> file, const std::string& password = {},
    const TrustAnchors& anchors = {});

// A file whose signatures a write must keep, opened with `password` when
// encrypted. The bytes are viewed, not kept: they are taken only from a
// buffer that outlives the record, never from a temporary one, which would
// be gone before they are read.
struct SignedFile {
  SignedFile(std::span<const std::uint8_t> file, std::string file_password)
      : bytes(file), password(std::move(file_password)) {}
  SignedFile(Bytes&&, std::string) = delete;

  std::span<const std::uint8_t> bytes;
  std::string password;
};

// What a written file does to the signatures it does not keep, by what a
// validator then reads of each.
struct LostSignatures {
  // Still in the file as signed, with more than signatures appended after
  // them: valid over their bytes, which are no longer the whole document.
  std::size_t outdated = 0;
  // Their value is carried into a file whose bytes differ from the signed
  // ones (written anew), or the file cannot be read: they no longer hold.
  std::size_t broken = 0;
  // Their value is in no signature field of the file.
  std::size_t removed = 0;

  std::size_t total() const { return outdated + broken + removed; }
};

// The signatures that hold over one of `files` (each counted once, however
// many of the files carry it) which the file that `output()` makes will not
// keep: it does not start with the bytes a signature covers, carries its
// value in no signature field, cannot be read (with `output_password`), or
// changes after those bytes more than adding signatures. `output` is called
// only when some file holds a signature. FolvaneError Signature when one of
// `files` cannot be read.
LostSignatures count_lost_signatures(std::span<const SignedFile> files,
                                     const std::function<Bytes()>& output,
                                     const std::string& output_password = {});

}  // namespace folvane::sign::crypto
