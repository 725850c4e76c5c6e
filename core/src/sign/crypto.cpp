/*
 * Wraps OpenSSL for the signing code: hashing, summarising a certificate, reading a common name,
 * loading an RSA identity from PKCS#12, and judging which algorithms a PKCS#12 file uses.
 * load_pkcs12 parses the container and checks that it yielded a private RSA key and its
 * certificate. It returns that certificate and any further ones in DER, and moves ownership of the
 * key into the result. analyze_pkcs12_algorithms scans the raw bytes for encoded object
 * identifiers and matches them against a fixed table. It fills one slot each for MAC, key
 * derivation and cipher, then words a summary naming every slot judged legacy.
 */
#include "folvane/sign/crypto.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "folvane/base/error.h"
#include "sign/openssl_util.h"

namespace folvane::sign::crypto {

// The deleter for the key holder; EVP_PKEY_free drops one reference to the key.
void EvpPkeyFree::operator()(evp_pkey_st* key) const noexcept {
  EVP_PKEY_free(key);
}

// Always returns SHA256_DIGEST_LENGTH bytes; an empty view gives the digest of no data.
std::vector<std::uint8_t> sha256(View data) {
  std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

namespace {

// Shared by certificate_summary and load_pkcs12, so both report a certificate the same way.
CertificateInfo summary_of(const X509* cert) {
  CertificateInfo info;
  info.common_name = ossl::common_name_of(X509_get_subject_name(cert));
  info.issuer = ossl::common_name_of(X509_get_issuer_name(cert));
  info.valid_from = ossl::time_text(X509_get0_notBefore(cert));
  info.valid_to = ossl::time_text(X509_get0_notAfter(cert));
  info.serial = ossl::serial_hex(cert);
  info.is_valid = ossl::within_validity(cert);
  return info;
}

Bytes to_bytes(const std::vector<unsigned char>& v) {
  return Bytes(v.begin(), v.end());
}

}  // namespace

// An unreadable certificate gives a default-constructed CertificateInfo instead of an exception.
CertificateInfo certificate_summary(View certificate_der) {
  ossl::X509Ptr cert = ossl::decode_certificate(certificate_der, true);
  if (!cert) return {};
  return summary_of(cert.get());
}

// Returns nullopt only when the bytes do not decode as a name. d2i advances a local copy of the
// pointer, so name_der itself is not touched.
std::optional<std::string> common_name_of(View name_der) {
  const unsigned char* p = name_der.data();
  ossl::NamePtr name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(name_der.size())));
  if (!name) return std::nullopt;
  return ossl::common_name_of(name.get());
}

Pkcs12Identity load_pkcs12(View file, const std::string& password) {
  ossl::ensure_providers();
  // Older queued errors are cleared so that the error text and the library check below reflect
  // only this load.
  ERR_clear_error();
  const unsigned char* p = file.data();
  ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
  if (!p12)
    throw FolvaneError::signature("Ungültige PKCS#12-Datei: " +
                                  ossl::last_error_text());

  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  // The reader pairs the key with the certificate that holds its public key;
  // every other certificate goes to the list.
  const int ok =
      PKCS12_parse(p12.get(), password.c_str(), &raw_key, &raw_cert, &raw_ca);
  // Each output is wrapped at once, so every throw below frees what PKCS12_parse returned, whether
  // it succeeded or not.
  ossl::PkeyPtr key(raw_key);
  ossl::X509Ptr cert(raw_cert);
  ossl::X509Stack ca(raw_ca);
  if (ok != 1) {
    // An error from the ASN.1 library is answered with a re-export hint; any other failure is
    // answered with a password hint.
    const bool asn1 = ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_ASN1;
    const std::string message = ossl::last_error_text();
    const std::string hint =
        asn1 ? ". Das Zertifikat verwendet möglicherweise ein nicht "
               "unterstütztes Format (z.\u00a0B. PBES2/AES von OpenSSL 3.x). "
               "Bitte exportieren Sie es mit Legacy-Verschlüsselung neu: "
               "openssl pkcs12 -legacy -export -in cert.pem -inkey key.pem "
               "-out cert_legacy.p12"
             : ". Prüfen Sie, ob das Passwort korrekt ist";
    throw FolvaneError::signature(
        "PKCS#12 Schlüssel-Extraktion fehlgeschlagen: " + message + hint);
  }
  if (!key)
    throw FolvaneError::signature("PKCS#12 enthält keinen privaten Schlüssel");
  // Only RSA keys pass, which matches the RSA-only callback that signer_for builds.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw FolvaneError::signature(
        std::string("RSA-Schlüssel konnte nicht geladen werden: "
                    "Schlüsselalgorithmus ") +
        (EVP_PKEY_get0_type_name(key.get()) != nullptr
             ? EVP_PKEY_get0_type_name(key.get())
             : "unbekannt") +
        " wird nicht unterstützt");
  // The two checks separate a file with no certificate at all from one whose certificates do not
  // belong to the key.
  if (!cert && (!ca || sk_X509_num(ca.get()) == 0))
    throw FolvaneError::signature("PKCS#12 enthält kein Zertifikat");
  if (!cert)
    throw FolvaneError::signature(
        "PKCS#12 enthält kein Zertifikat zum privaten Schlüssel");

  Pkcs12Identity id;
  id.certificate = to_bytes(ossl::encode_certificate(cert.get()));
  id.info = summary_of(cert.get());
  // Further certificates keep the order of the parsed stack.
  if (ca) {
    for (int i = 0; i < sk_X509_num(ca.get()); ++i)
      id.further_certificates.push_back(
          to_bytes(ossl::encode_certificate(sk_X509_value(ca.get(), i))));
  }
  // The key moves from the local holder to the identity only at the end, so any earlier throw
  // still frees it.
  id.key.reset(key.release());
  return id;
}

// Unknown, and any value outside the listed cases, falls through to "Unknown".
const char* security_text(AlgorithmSecurity s) {
  switch (s) {
    case AlgorithmSecurity::Modern:
      return "Modern";
    case AlgorithmSecurity::Legacy:
      return "Legacy";
    case AlgorithmSecurity::Unknown:
      break;
  }
  return "Unknown";
}

namespace {

// A known identifier in dotted form, its display name, its rating, and which result slot of
// analyze_pkcs12_algorithms it fills.
struct Label {
  const char* oid;
  const char* name;
  AlgorithmSecurity security;
  enum Slot { Mac, Cipher, Pbes2, Pbkdf2, Pbe } slot;
};

constexpr AlgorithmSecurity kModern = AlgorithmSecurity::Modern;
constexpr AlgorithmSecurity kLegacy = AlgorithmSecurity::Legacy;

// Searched linearly by exact dotted text; the first match wins.
const Label kLabels[] = {
    {"1.3.14.3.2.26", "SHA-1", kLegacy, Label::Mac},
    {"1.2.840.113549.2.7", "HMAC-SHA-1", kLegacy, Label::Mac},
    {"1.2.840.113549.2.9", "HMAC-SHA-256", kModern, Label::Mac},
    {"2.16.840.1.101.3.4.2.1", "SHA-256", kModern, Label::Mac},
    {"2.16.840.1.101.3.4.2.2", "SHA-384", kModern, Label::Mac},
    {"2.16.840.1.101.3.4.2.3", "SHA-512", kModern, Label::Mac},
    {"1.2.840.113549.3.7", "3DES-CBC (Legacy)", kLegacy, Label::Cipher},
    {"1.2.840.113549.3.2", "RC2-CBC (Legacy)", kLegacy, Label::Cipher},
    {"1.2.840.113549.3.4", "RC4 (Legacy)", kLegacy, Label::Cipher},
    {"2.16.840.1.101.3.4.1.2", "AES-128-CBC", kModern, Label::Cipher},
    {"2.16.840.1.101.3.4.1.22", "AES-192-CBC", kModern, Label::Cipher},
    {"2.16.840.1.101.3.4.1.42", "AES-256-CBC", kModern, Label::Cipher},
    {"1.2.840.113549.1.5.13", "PBES2", kModern, Label::Pbes2},
    {"1.2.840.113549.1.5.12", "PBKDF2", kModern, Label::Pbkdf2},
    {"1.2.840.113549.1.12.1.3", "PBE-SHA1-3DES (Legacy)", kLegacy, Label::Pbe},
    {"1.2.840.113549.1.12.1.4", "PBE-SHA1-2DES (Legacy)", kLegacy, Label::Pbe},
    {"1.2.840.113549.1.12.1.5", "PBE-SHA1-RC2-128 (Legacy)", kLegacy,
     Label::Pbe},
    {"1.2.840.113549.1.12.1.6", "PBE-SHA1-RC2-40 (Legacy)", kLegacy,
     Label::Pbe},
};

const Label* find_label(const std::string& oid) {
  for (const Label& l : kLabels)
    if (oid == l.oid) return &l;
  return nullptr;
}

// The dotted text of an identifier's content octets; nullopt when an arc
// exceeds 32 bits. Octets of an unfinished last arc are ignored.
std::optional<std::string> dotted(View content) {
  // The first content octet holds the first two arcs as 40 * first + second; for example 0x2A (42)
  // gives "1.2".
  std::string out =
      std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
  std::uint64_t arc = 0;
  for (std::size_t i = 1; i < content.size(); ++i) {
    // Each later arc is base-128, seven bits per octet, with the high bit set on every octet but
    // the last; for example 0x86 0x48 gives 6 * 128 + 72 = 840.
    arc = (arc << 7) | (content[i] & 0x7F);
    // Checking after every octet keeps arc far below 64 bits, even on a long run of continuation
    // octets.
    if (arc > 0xFFFFFFFFull) return std::nullopt;
    if ((content[i] & 0x80) == 0) {
      out += "." + std::to_string(arc);
      arc = 0;
    }
  }
  return out;
}

}  // namespace

// Unknown identifiers keep their dotted text, so the caller can still show it.
AlgorithmInfo algorithm_label(const std::string& oid) {
  if (const Label* l = find_label(oid)) return {l->name, oid, l->security};
  return {"Unbekannt", oid, AlgorithmSecurity::Unknown};
}

// A byte scan rather than a parse: any 0x06 byte followed by a fitting short length is tried as an
// identifier, so identifiers are found anywhere in the file, in file order.
Pkcs12Analysis analyze_pkcs12_algorithms(View file) {
  Pkcs12Analysis a;
  std::size_t i = 0;
  while (i < file.size()) {
    // Only the short length form is handled; a length octet above 127 makes the scan move on by
    // one byte.
    if (file[i] != 0x06 || i + 1 >= file.size()) {
      ++i;
      continue;
    }
    const std::size_t len = file[i + 1];
    if (len < 1 || len > 127 || i + 2 + len > file.size()) {
      ++i;
      continue;
    }
    // Encrypted parts of the file are random bytes and may look like an
    // identifier whose length runs over a real one: only a known identifier
    // is stepped over, anything else moves on by one byte.
    const std::optional<std::string> oid = dotted(file.subspan(i + 2, len));
    const Label* l = oid ? find_label(*oid) : nullptr;
    if (l == nullptr) {
      ++i;
      continue;
    }
    i += 2 + len;
    // Each slot keeps the first identifier found for it, except for the PBKDF2 case below.
    switch (l->slot) {
      case Label::Mac:
        if (!a.mac_algorithm) a.mac_algorithm = algorithm_label(*oid);
        break;
      case Label::Cipher:
        if (!a.cipher) a.cipher = algorithm_label(*oid);
        break;
      case Label::Pbes2:
        if (!a.kdf) a.kdf = AlgorithmInfo{"PBES2", *oid, kModern};
        break;
      case Label::Pbkdf2:
        // A PBKDF2 identifier replaces an earlier PBES2 entry but no other kdf entry, so a PBES2
        // file reports PBKDF2.
        if (!a.kdf || a.kdf->oid == "1.2.840.113549.1.5.13")
          a.kdf = AlgorithmInfo{"PBKDF2", *oid, kModern};
        break;
      // A legacy PBE identifier names both a cipher and a derivation, so it may fill both slots.
      case Label::Pbe:
        if (!a.cipher) a.cipher = algorithm_label(*oid);
        if (!a.kdf)
          a.kdf = AlgorithmInfo{"SHA-1-basierte PBE (Legacy)", *oid, kLegacy};
        break;
    }
  }
  std::string legacy;
  // Legacy names are joined in the order MAC, key derivation, cipher. For example, SHA-1 followed
  // by PBE-SHA1-3DES gives "SHA-1, SHA-1-basierte PBE (Legacy), PBE-SHA1-3DES (Legacy)".
  for (const auto* slot : {&a.mac_algorithm, &a.kdf, &a.cipher}) {
    if (*slot && (*slot)->security == AlgorithmSecurity::Legacy) {
      if (!legacy.empty()) legacy += ", ";
      legacy += (*slot)->name;
    }
  }
  a.has_legacy = !legacy.empty();
  // has_legacy is false when no slot was filled at all, so a file with no known identifier also
  // gets the modern summary.
  a.summary = a.has_legacy
                  ? "⚠ Legacy-Algorithmen erkannt: " + legacy +
                        ". Empfehlung: Zertifikat mit modernen Algorithmen "
                        "(AES-256 + SHA-256) neu exportieren."
                  : "✅ Modernes PKCS#12-Format (AES + SHA-256/PBKDF2).";
  return a;
}

}  // namespace folvane::sign::crypto
