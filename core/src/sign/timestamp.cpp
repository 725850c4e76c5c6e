/*
 * Obtains RFC 3161 time stamps for signature data and splices them into CMS signatures.
 * build_request hashes the data with SHA-256 into a DER request, and request_timestamp POSTs it
 * through libcurl with size, protocol and time limits. token_from_response then checks the reply
 * status, cuts out the token and, through check_imprint, confirms that the token's imprint is
 * SHA-256 of that same data. embed_timestamp_in_cms rewrites a CMS ContentInfo so that its
 * SignerInfo carries the token as an unsigned attribute, copying the SignedData fields before
 * signerInfos byte for byte. The only shared state is libcurl's once-only global initialisation.
 */
#include "folvane/sign/timestamp.h"

#include <curl/curl.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "folvane/base/error.h"
#include "folvane/sign/crypto.h"
#include "sign/der.h"

namespace folvane::sign::timestamp {

namespace {

const std::uint8_t kSha256AlgId[] = {0x30, 0x0D, 0x06, 0x09, 0x60,
                                     0x86, 0x48, 0x01, 0x65, 0x03,
                                     0x04, 0x02, 0x01, 0x05, 0x00};
const std::uint8_t kTimeStampTokenOid[] = {0x06, 0x0B, 0x2A, 0x86, 0x48,
                                           0x86, 0xF7, 0x0D, 0x01, 0x09,
                                           0x10, 0x02, 0x0E};

// Only reached for refused statuses, because token_from_response accepts 0 and 1 first; any value
// outside 2 to 5, including the 255 used for an empty INTEGER, maps to the fallback text.
const char* status_name(unsigned status) {
  switch (status) {
    case 2:
      return "rejection";
    case 3:
      return "waiting";
    case 4:
      return "revocationWarning";
    case 5:
      return "revocationNotification";
    default:
      return "unbekannt";
  }
}

// The token's TSTInfo must carry SHA-256 over `data`; a token for other
// data would time-stamp a signature it does not belong to.
void check_imprint(View token, View data) {
  const unsigned char* p = token.data();
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
      d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())), PKCS7_free);
  std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> info(
      p7 ? PKCS7_to_TS_TST_INFO(p7.get()) : nullptr, TS_TST_INFO_free);
  if (!info)
    throw FolvaneError::signature(
        "TimeStampToken: TSTInfo konnte nicht gelesen werden");
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
  const ASN1_OBJECT* alg_oid = nullptr;
  X509_ALGOR_get0(&alg_oid, nullptr, nullptr, alg);
  const Bytes digest = crypto::sha256(data);
  // All three must agree: the named algorithm, the digest length, and every digest byte.
  if (OBJ_obj2nid(alg_oid) != NID_sha256 ||
      static_cast<std::size_t>(ASN1_STRING_length(msg)) != digest.size() ||
      std::memcmp(ASN1_STRING_get0_data(msg), digest.data(), digest.size()) !=
          0)
    throw FolvaneError::signature(
        "Zeitstempel passt nicht zur Signatur (abweichender Message Imprint)");
}

// libcurl write callback that appends each chunk to the Bytes passed as WRITEDATA; declining a
// chunk makes curl_easy_perform return CURLE_WRITE_ERROR, which request_timestamp reports as an
// oversized reply.
size_t collect_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Bytes*>(userdata);
  const size_t n = size * nmemb;
  if (body->size() + n > kMaxReplySize) return 0;  // aborts the transfer
  body->insert(body->end(), ptr, ptr + n);
  return n;
}

// Deleters so the easy handle and header list are released on every exit path, including throws.
struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const noexcept { curl_slist_free_all(s); }
};

}  // namespace

// Depends only on `data`, so the same data always yields the same request bytes; the three parts
// are encoded in this fixed order.
Bytes build_request(View data) {
  const Bytes digest = crypto::sha256(data);
  const std::uint8_t version[] = {0x02, 0x01, 0x01};
  const std::uint8_t cert_req[] = {0x01, 0x01, 0xFF};
  const Bytes hashed = der::octet_string(digest);
  const Bytes imprint = der::sequence({kSha256AlgId, hashed});
  return der::sequence({version, imprint, cert_req});
}

Bytes token_from_response(View response, View data) {
  const der::Element resp = der::read(response);
  if (resp.tag != 0x30)
    throw FolvaneError::signature("TimeStampResp: Keine SEQUENCE");
  const der::Element status_info = der::read(resp.content);
  if (status_info.tag != 0x30)
    throw FolvaneError::signature("PKIStatusInfo: Keine SEQUENCE");
  const der::Element status = der::read(status_info.content);
  if (status.tag != 0x02)
    throw FolvaneError::signature("PKIStatus: Kein INTEGER");
  // Only the first content byte is read; content {0x00} gives 0 and is accepted, {0x02} gives 2
  // and throws with "rejection".
  const unsigned value = status.content.empty() ? 255 : status.content[0];
  if (value != 0 && value != 1)
    throw FolvaneError::signature("TSA lehnte Anfrage ab: Status " +
                                  std::to_string(value) + " (" +
                                  status_name(value) + ")");
  // The token follows PKIStatusInfo inside the response; skipping status_info.size bytes lands on
  // it, so with a 5-byte status the token starts at offset 5.
  const View rest = resp.content.subspan(status_info.size);
  if (rest.empty())
    throw FolvaneError::signature("TimeStampResp enthält kein TimeStampToken");
  const der::Element token = der::read(rest);
  if (token.tag != 0x30)
    throw FolvaneError::signature("TimeStampToken: Keine ContentInfo SEQUENCE");
  // Exactly the token's own encoding; any bytes after it in the response are dropped.
  const View token_bytes = rest.first(token.size);
  check_imprint(token_bytes, data);
  return Bytes(token_bytes.begin(), token_bytes.end());
}

TimestampReply request_timestamp(View data, const TsaSettings& settings) {
  static std::once_flag curl_init;
  // call_once keeps curl_global_init to a single run even when several threads request stamps at
  // once.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const Bytes request = build_request(data);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl)
    throw FolvaneError::signature("TSA-Anfrage fehlgeschlagen (" +
                                  settings.url +
                                  "): HTTP-Client nicht verfügbar");
  // The header list, error buffer and request must outlive curl_easy_perform, because libcurl
  // keeps pointers to them rather than copies.
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
  Bytes body;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, settings.url.c_str());
  // Both the first request and every redirect are restricted to HTTP and HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Folvane");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A redirect must not turn the POST into a GET.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A CURLOPT_TIMEOUT of 0 would mean no limit, so 0 becomes 1 second; a value above one day is
  // capped, so 100000 becomes 86400.
  const std::uint64_t limit =
      std::min<std::uint64_t>(settings.timeout_secs, 86400);
  curl_easy_setopt(c, CURLOPT_TIMEOUT,
                   static_cast<long>(limit == 0 ? 1 : limit));
  // Stops libcurl from using signals for its timeouts, which matters when other threads are
  // running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // With this set, HTTP errors of 400 and above fail the perform call and fill the error buffer.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR)
    throw FolvaneError::signature(
        "Fehler beim Lesen der TSA-Antwort: Antwort größer als " +
        std::to_string(kMaxReplySize) + " Bytes");
  if (rc != CURLE_OK)
    throw FolvaneError::signature(
        "TSA-Anfrage fehlgeschlagen (" + settings.url + "): " +
        (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any final status other than 200 is refused, including other 2xx codes.
  if (status != 200)
    throw FolvaneError::signature("TSA-Server antwortete mit HTTP " +
                                  std::to_string(status));
  const char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  // A missing Content-Type header becomes an empty string and is refused.
  const std::string content_type = type != nullptr ? type : "";
  if (content_type.find("timestamp-reply") == std::string::npos &&
      content_type.find("octet-stream") == std::string::npos)
    throw FolvaneError::signature("Unerwarteter Content-Type vom TSA: " +
                                  content_type);
  TimestampReply reply;
  reply.token = token_from_response(body, data);
  reply.tsa_url = settings.url;
  return reply;
}

Bytes embed_timestamp_in_cms(View cms, const TimestampReply& reply) {
  // The token becomes an attribute (the OID plus a SET holding the token), wrapped in context tag
  // 1, the unsignedAttrs slot at the end of a SignerInfo.
  const Bytes token_set = der::set({reply.token});
  const Bytes attribute = der::sequence({kTimeStampTokenOid, token_set});
  const Bytes unsigned_attrs = der::context(1, {attribute});

  const der::Element content_info = der::read(cms);
  const der::Element content_type = der::read(content_info.content);
  const der::Element explicit0 =
      der::read(content_info.content.subspan(content_type.size));
  if (explicit0.tag != 0xA0)
    throw FolvaneError::signature(
        "CMS ContentInfo: Kein [0] EXPLICIT gefunden");
  const der::Element signed_data = der::read(explicit0.content);
  const std::vector<der::Element> fields = der::children(signed_data.content);
  if (fields.empty()) throw FolvaneError::signature("SignedData ist leer");
  // signerInfos is taken to be the last SignedData field, and only its first SignerInfo is read
  // and carried over.
  const der::Element& signer_infos = fields.back();
  const der::Element signer_info = der::read(signer_infos.content);

  // The attribute block is appended after the existing SignerInfo fields, so the signed attributes
  // and signature bytes stay unchanged.
  const Bytes new_signer_info =
      der::sequence({signer_info.content, unsigned_attrs});
  const Bytes new_signer_infos = der::set({new_signer_info});
  // Every field before signerInfos, byte for byte.
  const View earlier =
      signed_data.content.first(signed_data.content.size() - signer_infos.size);
  const Bytes new_signed_data = der::sequence({earlier, new_signer_infos});
  const Bytes new_explicit = der::context(0, {new_signed_data});
  // The content-type element is reused as read, and any ContentInfo bytes after the [0] element
  // are not copied.
  return der::sequence(
      {content_info.content.first(content_type.size), new_explicit});
}

}  // namespace folvane::sign::timestamp
