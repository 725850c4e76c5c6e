// The detached CMS SignedData (RFC 5652) that a PDF signature carries, built
// with our own DER writer, and the signing of a document with it.
//
// The signer is described by its certificates and a signing callback, so a
// key that never leaves its device (a PKCS#11 token) signs the same way as a
// key from a PKCS#12 file:
//
//   CmsSigner signer;
//   signer.certificate = cert_der;            // the signer's certificate
//   signer.further_certificates = {ca_der};   // written after it, in order
//   signer.scheme = SignatureScheme::EcdsaSha256;
//   signer.sign = [&](const SignInput& in) {
//     // in.data: the bytes to sign; in.digest: their SHA-256
//     return ecdsa_raw_to_der(token_sign_digest(in.digest));
//   };
//   Bytes cms = build_cms_signed_data(signer, signed_bytes, std::nullopt);
//
// (sign_pdf in pdf_signature.h puts such a value into a PDF.)
//
// SignedData layout: version 1, one digest algorithm (SHA-256), detached
// id-data content, the certificates (signer first), one SignerInfo version 1
// identified by issuer and serial number, no signed attributes (the
// signature covers the signed bytes directly), the signature value, and,
// with a time stamp, the RFC 3161 token as unsigned attribute.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"
#include "folvane/sign/crypto.h"
#include "folvane/sign/timestamp.h"

namespace folvane::sign::crypto {

enum class SignatureScheme {
  RsaPkcs1Sha256,  // RSASSA-PKCS1-v1_5 with SHA-256 (rsaEncryption)
  EcdsaSha256,     // ecdsa-with-SHA256
};

struct SignInput {
  View data;                              // the bytes being signed
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of `data`
};

struct CmsSigner {
  Bytes certificate;                        // DER of the signer certificate
  std::vector<Bytes> further_certificates;  // DER, written after it in order
  SignatureScheme scheme = SignatureScheme::RsaPkcs1Sha256;
  // Returns the signature value as CMS carries it: for RSA the PKCS#1 v1.5
  // signature (as long as the modulus), for ECDSA the DER Ecdsa-Sig-Value.
  // Throws FolvaneError on failure; the error ends the signing unchanged.
  std::function<Bytes(const SignInput&)> sign;
};

// A signer for a PKCS#12 identity (RSA, SHA-256). The identity must outlive
// the signer.
CmsSigner signer_for(const Pkcs12Identity& identity);

// A raw ECDSA signature r || s (as PKCS#11 returns it, both halves of equal
// length) as a DER Ecdsa-Sig-Value.
Bytes ecdsa_raw_to_der(View raw);

// The ContentInfo holding the SignedData for `signed_bytes`. With `tsa`, a
// time stamp over the signature value is requested and added. Throws
// FolvaneError::Signature.
Bytes build_cms_signed_data(const CmsSigner& signer, View signed_bytes,
                            const std::optional<timestamp::TsaSettings>& tsa);

// Room for the CMS value inside the signature's /Contents.
inline constexpr std::size_t kMaxCmsSize = 32768;

}  // namespace folvane::sign::crypto
