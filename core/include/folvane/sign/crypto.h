// Keys and certificates for signing: PKCS#12 files opened with the user's
// password, the display summary of a certificate, and a password-free rating
// of the algorithms a PKCS#12 file uses.
//
// Failures are FolvaneError::Signature; the commands show them behind
// "Signaturfehler: ".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

struct evp_pkey_st;

namespace folvane::sign::crypto {

using View = std::span<const std::uint8_t>;

// Display summary of one certificate. Dates read YYYY-MM-DDTHH:MM:SSZ (UTC),
// the serial is its INTEGER content octets as upper-case hexadecimal.
struct CertificateInfo {
  std::optional<std::string> common_name;
  std::optional<std::string> issuer;  // the issuer's common name
  std::string valid_from;
  std::string valid_to;
  std::string serial;
  // The certificate decodes and the current time lies within its validity
  // period (both ends included).
  bool is_valid = false;
};

struct EvpPkeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, EvpPkeyFree>;

// What signing needs from a PKCS#12 file.
struct Pkcs12Identity {
  PrivateKey key;  // RSA, used with RSASSA-PKCS1-v1_5 and SHA-256
  // The certificate whose public key belongs to `key`, whichever bag holds it.
  Bytes certificate;
  // Every other certificate of the file, in file order.
  std::vector<Bytes> further_certificates;
  CertificateInfo info;  // of `certificate`
};

// Opens a PKCS#12 file. Old files encrypted with RC2 or RC4 open as well.
Pkcs12Identity load_pkcs12(View file, const std::string& password);

// Never fails: an undecodable certificate gives empty texts, null names and
// is_valid false.
CertificateInfo certificate_summary(View certificate_der);

// The first commonName of a DER-encoded X.509 Name, when it is a UTF8String
// of valid UTF-8 or a PrintableString of printable characters; none else.
std::optional<std::string> common_name_of(View name_der);

enum class AlgorithmSecurity { Modern, Legacy, Unknown };
const char* security_text(AlgorithmSecurity s);

struct AlgorithmInfo {
  std::string name;
  std::string oid;  // dotted, as found
  AlgorithmSecurity security = AlgorithmSecurity::Unknown;
};

struct Pkcs12Analysis {
  std::optional<AlgorithmInfo> mac_algorithm;
  std::optional<AlgorithmInfo> kdf;
  std::optional<AlgorithmInfo> cipher;
  bool has_legacy = false;
  std::string summary;
};

// Name and rating of a dotted object identifier; "Unbekannt"/Unknown for any
// identifier not in the table.
AlgorithmInfo algorithm_label(const std::string& oid);

// Rates the algorithms of a PKCS#12 file from the object identifiers in its
// bytes; needs no password and never fails.
Pkcs12Analysis analyze_pkcs12_algorithms(View file);

// SHA-256 of the bytes.
std::vector<std::uint8_t> sha256(View data);

}  // namespace folvane::sign::crypto
