// Smart cards and hardware tokens through their PKCS#11 (Cryptoki) modules:
// a module file is loaded at run time, its standard entry points resolved by
// name, and its tokens, certificates and keys used through them. No PKCS#11
// library is linked.
//
// Failures are FolvaneError::Signature ("Signaturfehler: {}"); messages that
// report a PKCS#11 return value end in "0x" and eight hexadecimal digits
// ("C_Login fehlgeschlagen (falsche PIN?): 0x000000a0").
//
//   Pkcs11Context module = Pkcs11Context::open(path);
//   for (const Pkcs11Token& t : module.list_tokens()) ...
//   module.with_key(slot, pin, "01ab", [&](TokenKey& key) {
//     Bytes signature = key.sign_digest(sha256_of_data);
//   });
//   // the module is finalised and unloaded when `module` goes
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::sign::pkcs11 {

using View = std::span<const std::uint8_t>;

struct Pkcs11Token {
  std::uint64_t slot_id = 0;
  std::string label;  // token fields without their trailing white space
  std::string manufacturer;
  std::string model;
  std::string serial;
};

struct Pkcs11Certificate {
  std::string label;                      // stripped at both ends
  std::string id_hex;                     // CKA_ID, lower-case hexadecimal
  std::optional<std::string> subject_cn;  // the subject's common name
};

enum class KeyKind { Rsa, Ec };

// The result of sign_data.
struct TokenSignature {
  Bytes signature;        // RSA: PKCS#1 v1.5; EC: DER Ecdsa-Sig-Value
  Bytes certificate;      // DER (CKA_VALUE)
  std::string mechanism;  // "SHA256withRSA" or "SHA256withECDSA"
};

class Module;  // the loaded library and its entry points
class Session;

// A certificate and its private key on a token, inside a logged-in session.
class TokenKey {
 public:
  const Bytes& certificate() const { return certificate_; }
  KeyKind kind() const { return kind_; }
  // "SHA256withECDSA" for an EC key, else "SHA256withRSA".
  const char* mechanism_name() const;
  // Signs a SHA-256 digest computed on the host with the key's raw
  // mechanism: RSA PKCS#1 v1.5 over the SHA-256 DigestInfo, or ECDSA, whose
  // r || s is returned as a DER Ecdsa-Sig-Value. So the signature verifies
  // as SHA-256 with RSA or ECDSA over the data the digest was taken of.
  Bytes sign_digest(const std::array<std::uint8_t, 32>& digest);

 private:
  friend class Pkcs11Context;
  TokenKey(Session& session, unsigned long key, Bytes certificate, KeyKind kind)
      : session_(session),
        key_(key),
        certificate_(std::move(certificate)),
        kind_(kind) {}
  Session& session_;
  unsigned long key_;
  Bytes certificate_;
  KeyKind kind_;
};

// One loaded and initialised module. Ending it (the destructor) calls
// C_Finalize and unloads the library.
class Pkcs11Context {
 public:
  // Loads the module file at `path` and initialises it.
  static Pkcs11Context open(const std::string& path);
  Pkcs11Context(Pkcs11Context&&) noexcept;
  Pkcs11Context& operator=(Pkcs11Context&&) = delete;
  ~Pkcs11Context();

  // The tokens present, in slot order; a slot whose token information
  // cannot be read is left out.
  std::vector<Pkcs11Token> list_tokens() const;

  // The X.509 certificates on a token (at most 64) after a user login; one
  // whose attributes cannot be read is left out.
  std::vector<Pkcs11Certificate> list_certificates(
      std::uint64_t slot_id, const std::string& pin) const;

  // Logs in, finds the certificate and the private key with the ID
  // `cert_id_hex` and hands them to `use`; logs out and closes the session
  // afterwards, also when `use` throws.
  void with_key(std::uint64_t slot_id, const std::string& pin,
                const std::string& cert_id_hex,
                const std::function<void(TokenKey&)>& use) const;

  // Signs SHA-256 of `data` with the key of `cert_id_hex` (with_key and
  // TokenKey::sign_digest).
  TokenSignature sign_data(std::uint64_t slot_id, const std::string& pin,
                           const std::string& cert_id_hex, View data) const;

 private:
  explicit Pkcs11Context(std::unique_ptr<Module> module);
  std::unique_ptr<Module> module_;
};

// Where module files are looked for.
struct ModuleSearch {
  std::vector<std::string> known_files;  // module paths tried in order
  // Folders of p11-kit module registrations (*.module files with a
  // "module:" line), read in order, files by name.
  std::vector<std::string> registration_dirs;
  // Where a registration's relative module name is found.
  std::string module_dir;
};

// The Linux places of the OpenSC, YubiKey and SoftHSM modules and the
// p11-kit registrations of the system and of the user
// ($XDG_CONFIG_HOME or HOME/.config, then "pkcs11/modules").
ModuleSearch default_module_search(
    const std::optional<std::string>& home,
    const std::optional<std::string>& config_home);

// The module files that exist, in search order: each file once (paths that
// lead to the same file count as one), the p11-kit proxy left out (it would
// list every registered module a second time). Never fails.
std::vector<std::string> discover_pkcs11_libraries(const ModuleSearch& search);

// Hexadecimal text to bytes: pairs of digits (either case); "Ungültiger
// Hex-String (ungerade Länge)" for an odd length, "Ungültiges Hex-Zeichen an
// Position {}" for the first pair that is not two hexadecimal digits.
Bytes decode_hex(const std::string& text);

}  // namespace folvane::sign::pkcs11
