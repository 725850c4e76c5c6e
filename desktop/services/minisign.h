// Ed25519 signatures in the minisign text format, as update packages and
// patches are signed.
//
// A public key text has two lines: an "untrusted comment:" line and the
// base64 of "Ed" | key id (8 bytes) | public key (32 bytes). A signature text
// has four: an untrusted comment, the base64 of algorithm (2 bytes: "Ed" for
// a signature over the data, "ED" over its BLAKE2b-512 digest) | key id |
// signature (64 bytes), a "trusted comment:" line, and the base64 of the
// global signature over (signature | trusted comment text).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::app::minisign {

// Lenient standard-alphabet base64: leading and trailing white space trimmed,
// "=", "\r" and "\n" skipped wherever they stand, left-over bits dropped.
// An error text "Ungültiges Base64-Zeichen: {c}" for any other character.
struct Decoded {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty on success
};
Decoded decode_base64(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string> split_lines(std::string_view text);

// Verifies `data` against a signature text with the public key text (both as
// text, not base64 of text). Returns an empty text when the signature is
// good, else a German reason.
std::string verify(std::span<const std::uint8_t> data,
                   std::string_view public_key_text,
                   std::string_view signature_text);

// The trusted comment of a signature text (after "trusted comment: "),
// checked against its global signature with the public key; no data is
// needed for that, so a release can be judged before it is downloaded.
// Returns an empty text and sets `comment`, else a German reason.
std::string trusted_comment(std::string_view public_key_text,
                            std::string_view signature_text,
                            std::string& comment);

// The value of the field `name` in a trusted comment made of fields
// "name:value" separated by tabs or blanks (as minisign writes
// "timestamp:1700000000\tfile:folvane"); nullopt without such a field.
std::optional<std::string> comment_field(std::string_view comment,
                                         std::string_view name);

}  // namespace folvane::app::minisign
