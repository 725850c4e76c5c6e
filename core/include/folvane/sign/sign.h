// The document fingerprint, the signing-time text and the configuration of a
// visible signature stamp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folvane {
class PdfEngine;
}

namespace folvane::sign {

struct SignatureField {
  std::size_t page = 0;                        // 0-based
  double x = 0, y = 0, width = 0, height = 0;  // PDF points, lower-left x/y
};

struct SignConfig {
  std::optional<SignatureField> signature_field;
  std::string cert_path;  // only its extension is checked
  std::optional<std::string> reason;
  std::optional<std::string> location;
  bool visible = false;
};

struct SignDocumentResult {
  std::string hash;  // SHA-256, 64 lower-case hexadecimal digits
  std::string timestamp;
  std::optional<std::string> reason;
};

// Throws FolvaneError::Signature when the configuration cannot be used.
void validate_config(const SignConfig& config);

// The bytes with the visible stamp of `config` (a copy when it is not
// visible): the reason (or "Signiert") over a light red highlight of the
// signature field. Checks the configuration first; engine errors pass
// unchanged.
std::vector<std::uint8_t> apply_visual_stamp(
    const PdfEngine& engine, std::span<const std::uint8_t> document,
    const SignConfig& config);

struct StampedDocument {
  std::vector<std::uint8_t> bytes;
  SignDocumentResult result;
};

// Stamps the document and fingerprints the result: the SHA-256 of the
// stamped bytes, the current UTC time and the reason.
StampedDocument sign_document(const PdfEngine& engine,
                              std::span<const std::uint8_t> document,
                              const SignConfig& config);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string compute_sha256_hex(std::span<const std::uint8_t> bytes);

// compute_sha256_hex(bytes) equals `expected` exactly (case and white space
// count).
bool verify_document_hash(std::span<const std::uint8_t> bytes,
                          const std::string& expected);

// Seconds since 1970-01-01T00:00:00Z as YYYY-MM-DDTHH:MM:SSZ.
std::string civil_from_unix(std::uint64_t seconds);

// The system clock in whole seconds since 1970 (0 before it).
std::uint64_t unix_now();

}  // namespace folvane::sign
