// Password protection of documents: the standard security handler of PDF 2.0
// (revision 6, AES-256 for strings and streams) written on the core's
// ciphers (base/cipher.h) and OpenSSL's digests, and the reading of a
// document's security settings.
//
// Failures are FolvaneError::Encryption ("Verschlüsselungsfehler: {}").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "folvane/objects/document.h"

namespace folvane::protect {

using View = std::span<const std::uint8_t>;

// The eight permission flags of the permission value P, in this order.
struct PdfPermissions {
  bool allow_printing = true;            // bit 3 (4)
  bool allow_modification = true;        // bit 4 (8)
  bool allow_copying = true;             // bit 5 (16)
  bool allow_annotation = true;          // bit 6 (32)
  bool allow_form_filling = true;        // bit 9 (256)
  bool allow_accessibility = true;       // bit 10 (512)
  bool allow_assembly = true;            // bit 11 (1024)
  bool allow_high_quality_print = true;  // bit 12 (2048)
};

// P with every reserved bit set (0xFFFFF0C0) and the allowed flags: -4 with
// everything allowed, -3904 with nothing.
std::int32_t permission_value(const PdfPermissions& p);
// The flags of the lowest 16 bits of P.
PdfPermissions permissions_from_value(std::uint32_t p);

// Passwords are hashed as the UTF-8 bytes of their SASLprep form (see
// saslprep below), cut to 127 bytes as every reader of revision 6 cuts them,
// so a longer password still opens the file elsewhere.
inline constexpr std::size_t kMaxPasswordBytes = 127;

// The password hash of revision 6 (ISO 32000-2, algorithm 2.B). `user_key`
// is empty or the 48 bytes of /U.
std::array<std::uint8_t, 32> r6_hash(View password, View salt, View user_key);

// Encrypts a whole document: a new encryption dictionary (V 5, R 6, AESV3),
// every string and stream encrypted with a fresh IV, written out completely
// (no object streams). An absent user password is the empty one; an absent
// owner password is the user password. `aes256` false is refused ("AES-128
// wird noch nicht unterstützt. ..."), as is a document that already has
// /Encrypt in its trailer.
Bytes encrypt_document(View document,
                       const std::optional<std::string>& user_password,
                       const std::optional<std::string>& owner_password,
                       bool aes256, const PdfPermissions& permissions);

struct SecurityInfo {
  bool is_encrypted = false;
  std::optional<std::string>
      algorithm;  // "RC4", "AES-128", "AES-256", "V=1/R=2"
  std::optional<std::uint32_t> key_length;  // bits
  std::optional<PdfPermissions> permissions;
  // Whether opening needs a password: false when the empty password opens
  // the document as its user.
  bool has_user_password = false;
  // Whether the owner's rights need a password: false when the empty
  // password is the owner password.
  bool has_owner_password = false;
};

// Reads the security settings of a document as stored (no password needed).
SecurityInfo get_security_info(View document);

// Whether the trailer of a readable document has /Encrypt. Throws the parse
// error of get_security_info for unreadable bytes.
bool is_encrypted(View document);

// A password as the AES-256 handlers (V 5) compare it: normalised with
// SASLprep (RFC 4013: mapped, NFKC), so that a password typed in decomposed
// form ("a" + combining diaeresis) matches the composed one it was set
// with. A text SASLprep refuses (prohibited or unpaired characters) is
// returned as typed, which is what every other reader falls back to.
std::string saslprep(const std::string& password);

// The password bytes `document` is opened with: SASLprep'd when its
// encryption dictionary is of the AES-256 kind (V 5), as typed otherwise
// (older handlers compare bytes) and for bytes that cannot be read.
std::string password_for(View document, const std::string& typed);

// `plain` (an unencrypted document) written whole with the protection of
// `protected_file` opened with `password`: the same handler and key length,
// the same passwords, permissions and file key. Throws FolvaneError
// (Encryption) when either cannot be read or the password does not open
// `protected_file`.
Bytes with_protection_of(View plain, View protected_file,
                         const std::string& password);

}  // namespace folvane::protect
