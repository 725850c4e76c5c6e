/*
 * Wraps OpenSSL for the signing code. It loads the providers once, turns OpenSSL's error queue
 * into failure text, converts certificates between DER bytes and X509 objects, and renders a
 * certificate's times, serial, common name and validity. Apart from the one-time provider load,
 * the functions share only OpenSSL's per-thread error queue, which last_error_text reads and
 * empties.
 */
#include "sign/openssl_util.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "folvane/base/failure_text.h"
#include "folvane/base/hex.h"
#include "folvane/base/utf.h"

namespace folvane::sign::ossl {

void ensure_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider explicitly disables the implicit default one, so
    // both are loaded. A missing legacy module only costs the old formats.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Load failures leave entries on the queue; clearing them keeps a later last_error_text from
    // reporting them.
    ERR_clear_error();
  });
}

std::string last_error_text(const char* fallback) {
  // Takes the oldest queued error and discards the rest, so only the first cause is reported.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // OpenSSL's text is English: the user reads it in German, the log keeps
  // it as it stands.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return translated_failure(FailureSource::Crypto, buf);
}

X509Ptr decode_certificate(std::span<const unsigned char> der, bool whole) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // With `whole`, trailing bytes after the certificate yield null rather than a certificate that
  // covers only part of the input.
  if (cert && whole && p != der.data() + der.size()) cert.reset();
  return cert;
}

std::vector<unsigned char> encode_certificate(const X509* cert) {
  // Two passes: a null output only measures the encoding, and the second call writes it into the
  // sized buffer.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[40];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the result is UTC with seconds.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string serial_hex(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  // The content octets as encoded: a leading 00 of a positive number whose
  // top bit is set stays.
  const int n = i2d_ASN1_INTEGER(serial, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_ASN1_INTEGER(serial, &p);
  std::size_t pos = 1;  // tag
  // Skips the DER length. In long form the first byte has bit 7 set and its low bits count the
  // length bytes that follow, so 0x82 skips three bytes in all; in short form it skips one.
  if (der[pos] & 0x80)
    pos += 1 + (der[pos] & 0x7F);
  else
    pos += 1;
  // An encoding with no content octets yields an empty string.
  if (pos >= der.size()) return {};
  return hex::of(std::span(der).subspan(pos), hex::Digits::Upper);
}

namespace {
bool printable_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::optional<std::string> common_name_of(const X509_NAME* name) {
  if (name == nullptr) return std::nullopt;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != NID_commonName) continue;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    const unsigned char* s = ASN1_STRING_get0_data(v);
    const auto n = static_cast<std::size_t>(ASN1_STRING_length(v));
    // Only the first common name counts, whatever its type.
    if (ASN1_STRING_type(v) == V_ASN1_UTF8STRING &&
        utf::is_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(s), n)))
      return std::string(reinterpret_cast<const char*>(s), n);
    // A UTF8String that is not valid UTF-8 skips this branch and ends at the final return, as any
    // other string type does.
    if (ASN1_STRING_type(v) == V_ASN1_PRINTABLESTRING) {
      for (std::size_t k = 0; k < n; ++k)
        if (!printable_char(s[k])) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(s), n);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool within_validity(const X509* cert) {
  const ASN1_TIME* from = X509_get0_notBefore(cert);
  const ASN1_TIME* to = X509_get0_notAfter(cert);
  if (from == nullptr || to == nullptr) return false;
  const int a = X509_cmp_current_time(from);  // -1: before now
  const int b = X509_cmp_current_time(to);    // 1: after now
  // 0 means the comparison failed.
  return a == -1 && b == 1;
}

}  // namespace folvane::sign::ossl
