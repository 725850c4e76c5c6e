// OpenSSL helpers shared by the signature modules (not part of their public
// interface): owners for OpenSSL objects, the library's last error as text,
// and the certificate fields every report shows.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folvane::sign::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept {
    sk_X509_pop_free(s, X509_free);
  }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Makes the default and the legacy provider available (once per process),
// so PKCS#12 files encrypted with RC2, RC4 or DES open too.
void ensure_providers();

// The reason text of the oldest error in OpenSSL's queue (a fallback when
// the queue is empty); empties the queue.
std::string last_error_text(const char* fallback = "unbekannter Fehler");

// Decodes one certificate; with `whole` the input must hold nothing else.
X509Ptr decode_certificate(std::span<const unsigned char> der, bool whole);
std::vector<unsigned char> encode_certificate(const X509* cert);

// YYYY-MM-DDTHH:MM:SSZ, empty when the time cannot be read.
std::string time_text(const ASN1_TIME* t);
// The serial number's content octets, upper-case hexadecimal.
std::string serial_hex(const X509* cert);
std::optional<std::string> common_name_of(const X509_NAME* name);
// The current time lies within notBefore..notAfter, both included.
bool within_validity(const X509* cert);

}  // namespace folvane::sign::ossl
