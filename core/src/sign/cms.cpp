/*
 * Builds a CMS SignedData blob around one signature over the SHA-256 digest of the given bytes,
 * and turns a PKCS#12 identity into a signer whose callback makes RSA PKCS#1 v1.5 signatures.
 * build_cms_signed_data decodes the signer certificate first to take its issuer and serial. It
 * then hashes the bytes, calls the signer's callback once, and nests the fixed algorithm
 * identifiers, the certificates and one signer info with the der writers. When time-stamp settings
 * are given, the signature value is sent for a time stamp and the reply is embedded before the
 * size check against kMaxCmsSize.
 */
#include "folvane/sign/cms.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "folvane/base/error.h"
#include "sign/der.h"
#include "sign/openssl_util.h"

namespace folvane::sign::crypto {

namespace {

const std::uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x07, 0x02};
const std::uint8_t kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                 0xF7, 0x0D, 0x01, 0x07, 0x01};
const std::uint8_t kInteger1[] = {0x02, 0x01, 0x01};
const std::uint8_t kSha256AlgId[] = {0x30, 0x0D, 0x06, 0x09, 0x60,
                                     0x86, 0x48, 0x01, 0x65, 0x03,
                                     0x04, 0x02, 0x01, 0x05, 0x00};
const std::uint8_t kRsaEncryptionAlgId[] = {0x30, 0x0D, 0x06, 0x09, 0x2A,
                                            0x86, 0x48, 0x86, 0xF7, 0x0D,
                                            0x01, 0x01, 0x01, 0x05, 0x00};
// ecdsa-with-SHA256, parameters absent (RFC 5758).
const std::uint8_t kEcdsaSha256AlgId[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                          0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

// Runs an OpenSSL i2d-style encoder twice: first with a null output pointer to learn the length,
// then into a buffer of exactly that size. A length of zero or less is reported with the OpenSSL
// error text, using `what` to name the part.
template <typename F>
Bytes i2d_bytes(const char* what, F encode) {
  const int n = encode(nullptr);
  if (n <= 0)
    throw FolvaneError::signature(
        std::string(what) +
        " DER-Kodierung fehlgeschlagen: " + ossl::last_error_text());
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  encode(&p);
  return out;
}

// Strips leading zero octets of an unsigned big-endian number and writes it
// as a positive DER INTEGER.
Bytes unsigned_integer(View v) {
  // Example: {0x00, 0x00, 0x85} skips two zeros; 0x85 has its high bit set, so the content becomes
  // {0x00, 0x85} and the result is 02 02 00 85. The loop stops before the last octet, so an
  // all-zero input keeps one zero.
  std::size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0) ++i;
  Bytes content;
  // An empty input gets a single zero octet here, so it encodes as INTEGER 0.
  if (v.empty() || (v[i] & 0x80)) content.push_back(0);
  content.insert(content.end(), v.begin() + static_cast<std::ptrdiff_t>(i),
                 v.end());
  if (content.empty()) content.push_back(0);
  return der::tlv(0x02, content);
}

}  // namespace

// Expects r and s as two equal-length big-endian halves, concatenated; a 64-byte input gives two
// 32-byte halves. Empty or odd lengths cannot be split evenly and are refused.
Bytes ecdsa_raw_to_der(View raw) {
  if (raw.empty() || raw.size() % 2 != 0)
    throw FolvaneError::signature("ECDSA-Signatur hat eine ungültige Länge: " +
                                  std::to_string(raw.size()));
  const std::size_t half = raw.size() / 2;
  const Bytes r = unsigned_integer(raw.first(half));
  const Bytes s = unsigned_integer(raw.subspan(half));
  return der::sequence({r, s});
}

CmsSigner signer_for(const Pkcs12Identity& identity) {
  CmsSigner signer;
  signer.certificate = identity.certificate;
  signer.further_certificates = identity.further_certificates;
  signer.scheme = SignatureScheme::RsaPkcs1Sha256;
  EVP_PKEY* key = identity.key.get();
  // The callback captures the raw key pointer without owning it, so the identity must outlive the
  // returned signer. It signs the precomputed digest in SignInput, not the data.
  signer.sign = [key](const SignInput& in) {
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::size_t len = 0;
    // With PKCS#1 padding and SHA-256 set as the signature digest, OpenSSL wraps the 32-byte
    // digest in a DigestInfo before signing.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, in.digest.data(),
                      in.digest.size()) != 1)
      throw FolvaneError::signature("RSA-Signatur fehlgeschlagen: " +
                                    ossl::last_error_text());
    // The first EVP_PKEY_sign call, with a null buffer, only reports the largest possible length.
    // The second call writes the signature and may shorten len, hence the resize.
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, in.digest.data(),
                      in.digest.size()) != 1)
      throw FolvaneError::signature("RSA-Signatur fehlgeschlagen: " +
                                    ossl::last_error_text());
    sig.resize(len);
    return sig;
  };
  return signer;
}

Bytes build_cms_signed_data(const CmsSigner& signer, View signed_bytes,
                            const std::optional<timestamp::TsaSettings>& tsa) {
  // A signer without a callback is refused before any other work.
  if (!signer.sign)
    throw FolvaneError::signature("Kein Signaturverfahren angegeben");
  ossl::X509Ptr cert = ossl::decode_certificate(signer.certificate, false);
  if (!cert)
    throw FolvaneError::signature("Zertifikat konnte nicht gelesen werden: " +
                                  ossl::last_error_text());
  X509* c = cert.get();
  const Bytes issuer = i2d_bytes("Issuer", [c](unsigned char** p) {
    return i2d_X509_NAME(X509_get_issuer_name(c), p);
  });
  const Bytes serial = i2d_bytes("SerialNumber", [c](unsigned char** p) {
    return i2d_ASN1_INTEGER(X509_get0_serialNumber(c), p);
  });

  // The certificate is read first, so a bad one never costs a signing
  // operation (on a token, a PIN-guarded one).
  SignInput input;
  input.data = signed_bytes;
  const Bytes digest = sha256(signed_bytes);
  // The digest is copied into the input's own buffer, which must hold the 32 bytes sha256 returns.
  std::copy(digest.begin(), digest.end(), input.digest.begin());
  const Bytes signature = signer.sign(input);
  if (signature.empty()) throw FolvaneError::signature("Signaturwert ist leer");

  const Bytes digest_algorithms = der::set({kSha256AlgId});
  // The encapsulated content names only the data type and carries no content, so the signed bytes
  // stay outside the blob.
  const Bytes encap = der::sequence({kDataOid});
  // The certificates are already DER, so they are concatenated as they are into the [0] set, with
  // the signer certificate first.
  Bytes all_certs = signer.certificate;
  for (const Bytes& extra : signer.further_certificates)
    all_certs.insert(all_certs.end(), extra.begin(), extra.end());
  const Bytes certificates = der::context(0, {all_certs});
  // The signer identifier is the issuer-and-serial form, built from the two encodings taken above.
  const Bytes sid = der::sequence({issuer, serial});
  // Only EcdsaSha256 selects the ECDSA identifier. Every other scheme, including the
  // RsaPkcs1Sha256 that signer_for sets, gets rsaEncryption.
  const View signature_alg = signer.scheme == SignatureScheme::EcdsaSha256
                                 ? View(kEcdsaSha256AlgId)
                                 : View(kRsaEncryptionAlgId);
  const Bytes signature_value = der::octet_string(signature);
  // No signed attributes are included, so the signature value covers the content digest directly.
  const Bytes signer_info = der::sequence(
      {kInteger1, sid, kSha256AlgId, signature_alg, signature_value});
  const Bytes signer_infos = der::set({signer_info});
  const Bytes signed_data = der::sequence(
      {kInteger1, digest_algorithms, encap, certificates, signer_infos});
  const Bytes content = der::context(0, {signed_data});
  Bytes cms = der::sequence({kSignedDataOid, content});

  // The time stamp is requested over the signature value, so it must follow signing; the reply is
  // merged into the finished blob.
  if (tsa) {
    const timestamp::TimestampReply reply =
        timestamp::request_timestamp(signature, *tsa);
    cms = timestamp::embed_timestamp_in_cms(cms, reply);
  }
  // The limit is checked after embedding, so a time-stamp reply counts toward it.
  if (cms.size() > kMaxCmsSize)
    throw FolvaneError::signature(
        "CMS-Signatur zu groß: " + std::to_string(cms.size()) + " Bytes (max " +
        std::to_string(kMaxCmsSize) + ")");
  return cms;
}

}  // namespace folvane::sign::crypto
