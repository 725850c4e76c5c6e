// Keys, certificates, the CMS writer and the time-stamp client, checked
// against openssl's own tools and a local time-stamp authority.
#include <gtest/gtest.h>

#include <string>

#include "folvane/base/error.h"
#include "folvane/sign/cms.h"
#include "folvane/sign/crypto.h"
#include "folvane/sign/sign.h"
#include "folvane/sign/timestamp.h"
#include "kit/check.h"
#include "kit/sign_kit.h"
#include "sign/der.h"

namespace folvane {
namespace {

using namespace sign;
using testkit::kP12Password;

// Builds Bytes from int literals so byte tables need no casts; each value is cast to std::uint8_t,
// so anything outside 0..255 keeps only its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Suite-wide fixture: one temporary directory and one set of signing files, made once in
// SetUpTestSuite and shared by every test here and by TimestampTest, which derives from it. A test
// that altered the files would affect the tests after it.
class SignFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    files_ =
        new testkit::SigningFiles(testkit::make_signing_files(dir_->path()));
  }
  // files_ is freed before dir_, the directory whose path the files were made under.
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }
  // Reads a PKCS#12 file and opens it with the shared test password unless another is passed; any
  // error from load_pkcs12 reaches the caller, which error_of relies on in the wrong-password
  // case.
  static crypto::Pkcs12Identity load(const std::filesystem::path& p,
                                     const std::string& pw = kP12Password) {
    return crypto::load_pkcs12(testkit::read_file(p), pw);
  }
  static testkit::TempDir* dir_;
  static testkit::SigningFiles* files_;
};
// Both stay null until SetUpTestSuite runs, so only tests of this suite may use them.
testkit::TempDir* SignFixtures::dir_ = nullptr;
testkit::SigningFiles* SignFixtures::files_ = nullptr;

// Below 128 the length is one octet holding the value itself; from 128 on, a first octet 0x80 plus
// the count of big-endian octets follows, with no leading zero octet. So 256 becomes 0x82, 0x01,
// 0x00, and 65536 needs three octets, hence 0x83.
TEST(Der, LengthsUseTheFewestOctets) {
  const struct {
    std::size_t n;
    Bytes octets;
  } cases[] = {{0, B({0})},
               {127, B({0x7F})},
               {128, B({0x81, 0x80})},
               {255, B({0x81, 0xFF})},
               {256, B({0x82, 0x01, 0x00})},
               {65535, B({0x82, 0xFF, 0xFF})},
               {65536, B({0x83, 0x01, 0x00, 0x00})},
               {0x1000000, B({0x84, 0x01, 0x00, 0x00, 0x00})}};
  for (const auto& c : cases) EXPECT_EQ(der::length(c.n), c.octets) << c.n;
  // sequence puts tag 0x30 and the children's total length, here 2 + 1 = 3, before their
  // concatenated bytes.
  EXPECT_EQ(der::sequence({B({1, 2}), B({3})}), B({0x30, 3, 1, 2, 3}));
}

// Each text gets the "Signaturfehler: " prefix from the error type. A length-of-length of 5 is
// refused, and 0x80, which gives no length octets at all, is refused as a count of 0.
TEST(Der, ReaderRefusesWhatDoesNotFit) {
  const struct {
    Bytes data;
    const char* text;
  } cases[] = {
      {{}, "DER-TLV: Leere Daten"},
      {B({0x30}), "DER-Länge: Keine Daten"},
      {B({0x30, 0x85, 1, 2, 3, 4, 5}), "DER-Länge: Ungültige Anzahl Bytes: 5"},
      {B({0x30, 0x80}), "DER-Länge: Ungültige Anzahl Bytes: 0"},
      {B({0x30, 0x82, 0x01}), "DER-Länge: Unerwartetes Ende"},
      {B({0x30, 0x05, 1, 2}),
       "DER-TLV: Länge 5 übersteigt verfügbare Daten (2)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testkit::error_of([&] { der::read(c.data); }),
              std::string("Signaturfehler: ") + c.text);
  // 0x81 says one length octet follows, giving two content bytes, 7 and 8; the trailing 9 is not
  // part of the element. size is the whole encoding, 1 tag + 2 length + 2 content = 5, not the
  // content length.
  const Bytes long_form = B({0x04, 0x81, 0x02, 7, 8, 9});
  const der::Element e = der::read(long_form);
  EXPECT_EQ(e.tag, 0x04);
  EXPECT_EQ(e.size, 5u);
  EXPECT_EQ(Bytes(e.content.begin(), e.content.end()), B({7, 8}));
}

TEST(SignTexts, CivilTimeAndHash) {
  // Output is UTC in ISO-8601 form with a trailing Z. The cases pin the epoch, the 2000 leap day
  // and the last second of 2099.
  EXPECT_EQ(civil_from_unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(civil_from_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(civil_from_unix(4102444799), "2099-12-31T23:59:59Z");
  EXPECT_EQ(civil_from_unix(1740821400), "2025-03-01T09:30:00Z");

  const Bytes abc = B({'a', 'b', 'c'});
  const std::string h =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The well-known SHA-256 of "abc", written as lowercase hex.
  EXPECT_EQ(compute_sha256_hex(abc), h);
  EXPECT_TRUE(verify_document_hash(abc, h));
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The comparison is exact: uppercase hex and a trailing space both fail, so callers must pass
  // the digest just as compute_sha256_hex writes it.
  EXPECT_FALSE(verify_document_hash(abc, upper));
  EXPECT_FALSE(verify_document_hash(abc, h + " "));
}

// The checks run in a fixed order. A visible signature without a field fails first. A zero width
// is reported before the negative x in the same field, so dimensions come before coordinates. The
// extension check is case-sensitive, and a bare ".p12" or a directory path is reported with ".".
// An invisible signature needs no field.
TEST(SignTexts, ConfigurationChecks) {
  const SignatureField ok{0, 10, 10, 100, 40};
  const struct {
    SignConfig config;
    std::string error;  // empty: accepted
  } cases[] = {
      {{std::nullopt, "a/b.pfx", std::nullopt, std::nullopt, true},
       "Sichtbare Signatur benötigt ein Signaturfeld"},
      {{SignatureField{0, -1, 10, 0, 40}, "c.p12", {}, {}, true},
       "Signaturfeld muss positive Abmessungen haben"},
      {{SignatureField{0, -1, 10, 100, 40}, "c.p12", {}, {}, true},
       "Signaturfeld-Koordinaten dürfen nicht negativ sein"},
      {{ok, "id.P12", {}, {}, true},
       "Zertifikat muss .p12 oder .pfx sein, ist: .P12"},
      {{ok, ".p12", {}, {}, true},
       "Zertifikat muss .p12 oder .pfx sein, ist: ."},
      {{ok, "dir/", {}, {}, true},
       "Zertifikat muss .p12 oder .pfx sein, ist: ."},
      {{ok, "a/b.pfx", {}, {}, true}, ""},
      {{std::nullopt, "cert.p12", {}, {}, false}, ""},
  };
  for (const auto& c : cases) {
    const std::string got =
        testkit::error_of([&] { validate_config(c.config); });
    // error_of returns "(kein Fehler)" when nothing is thrown, so accepted configurations compare
    // against that text.
    EXPECT_EQ(got,
              c.error.empty() ? "(kein Fehler)" : "Signaturfehler: " + c.error)
        << c.config.cert_path;
  }
}

TEST_F(SignFixtures, Pkcs12FormsOpenWithTheMatchingCertificate) {
  // openssl turns the PEM certificate into DER, od prints its bytes as hex, and tr removes spaces
  // and newlines. The result is one lowercase hex string to compare with the loaded certificate.
  const std::string user_der = [] {
    const auto r =
        testkit::run("openssl x509 -in '" + files_->user_cert.string() +
                     "' -outform DER | od -An -tx1 | tr -d ' \\n'");
    return r.output;
  }();
  // All three files must give the same identity: the user certificate as id.certificate and the CA
  // as the only further certificate.
  for (const auto* p :
       {&files_->modern_p12, &files_->legacy_p12, &files_->ca_first_p12}) {
    const crypto::Pkcs12Identity id = load(*p);
    SCOPED_TRACE(p->string());
    ASSERT_TRUE(id.key);
    EXPECT_EQ(id.info.common_name, "Erika Mustermann");
    EXPECT_EQ(id.info.issuer, "Folvane Test CA");
    EXPECT_TRUE(id.info.is_valid);
    // 20 characters is the YYYY-MM-DDTHH:MM:SSZ form that civil_from_unix writes.
    EXPECT_EQ(id.info.valid_from.size(), 20u);
    EXPECT_FALSE(id.info.serial.empty());
    ASSERT_EQ(id.further_certificates.size(), 1u);
    EXPECT_EQ(
        crypto::certificate_summary(id.further_certificates[0]).common_name,
        "Folvane Test CA");
    // Lowercase hex digits, high nibble first, to match od's output.
    std::string hex;
    for (std::uint8_t b : id.certificate) {
      static const char* d = "0123456789abcdef";
      hex += d[b >> 4];
      hex += d[b & 15];
    }
    EXPECT_EQ(hex, user_der);
  }
}

TEST_F(SignFixtures, Pkcs12FailuresAndCertificateDates) {
  testkit::expect_wrong_password_error(
      testkit::error_of([] { load(files_->modern_p12, "falsch"); }));

  const std::string junk = testkit::error_of([] {
    crypto::load_pkcs12(B({'n', 'o', 'p', 'e'}), "x");
  });
  // rfind at position 0 matches only at the start, so this checks a prefix; the rest of the text
  // depends on the PKCS#12 parser.
  EXPECT_EQ(junk.rfind("Signaturfehler: Ungültige PKCS#12-Datei: ", 0), 0u)
      << junk;

  const crypto::Pkcs12Identity old = load(files_->expired_p12);
  EXPECT_FALSE(old.info.is_valid);
  EXPECT_EQ(old.info.valid_from, "2020-01-01T00:00:00Z");
  EXPECT_EQ(old.info.valid_to, "2021-01-01T00:00:00Z");
  // The serial is given as two hex digits.
  EXPECT_EQ(old.info.serial, "07");
  EXPECT_EQ(old.info.common_name, "Abgelaufen");

  const crypto::Pkcs12Identity nocn = load(files_->no_cn_p12);
  EXPECT_FALSE(nocn.info.common_name.has_value());
  EXPECT_FALSE(nocn.info.issuer.has_value());
  EXPECT_TRUE(nocn.info.is_valid);

  // An empty SEQUENCE is no certificate, yet certificate_summary does not throw. It returns a
  // record marked invalid, with no name and empty dates.
  const crypto::CertificateInfo bad = crypto::certificate_summary(B({0x30, 0}));
  EXPECT_FALSE(bad.is_valid);
  EXPECT_FALSE(bad.common_name.has_value());
  EXPECT_TRUE(bad.valid_from.empty());
}

TEST_F(SignFixtures, AlgorithmReport) {
  // The identifiers in the order the two usual exports write them.
  const Bytes modern_ids =
      B({0x30, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D,
         0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C, 0x04,
         0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09, 0x06, 0x09,
         0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A, 0x31, 0x06, 0x09,
         0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});
  const crypto::Pkcs12Analysis modern =
      crypto::analyze_pkcs12_algorithms(modern_ids);
  // The identifiers are found in loose bytes, with no PKCS#12 structure around them. Each is
  // sorted into MAC, key derivation or cipher.
  ASSERT_TRUE(modern.mac_algorithm && modern.kdf && modern.cipher);
  EXPECT_EQ(modern.mac_algorithm->name, "HMAC-SHA-256");
  EXPECT_EQ(modern.kdf->name, "PBKDF2");
  EXPECT_EQ(modern.cipher->name, "AES-256-CBC");
  EXPECT_FALSE(modern.has_legacy);
  EXPECT_EQ(modern.summary,
            "✅ Modernes PKCS#12-Format (AES + SHA-256/PBKDF2).");

  const Bytes legacy_ids =
      B({0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01,
         0x06, 0xAA, 0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
         0x0C, 0x01, 0x03, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A});
  const crypto::Pkcs12Analysis legacy =
      crypto::analyze_pkcs12_algorithms(legacy_ids);
  ASSERT_TRUE(legacy.mac_algorithm && legacy.kdf && legacy.cipher);
  EXPECT_EQ(legacy.mac_algorithm->name, "SHA-1");
  EXPECT_EQ(legacy.kdf->name, "SHA-1-basierte PBE (Legacy)");
  EXPECT_EQ(legacy.cipher->name, "PBE-SHA1-RC2-40 (Legacy)");
  // The oid field holds the identifier in dotted form.
  EXPECT_EQ(legacy.cipher->oid, "1.2.840.113549.1.12.1.6");
  // Ciphertext before an identifier may hold a stray 0x06 whose length byte
  // reaches into the real identifier: the real one is still found.
  const Bytes stray =
      B({0x9C, 0x06, 0x05, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A});
  const auto found = crypto::analyze_pkcs12_algorithms(stray);
  ASSERT_TRUE(found.mac_algorithm);
  EXPECT_EQ(found.mac_algorithm->name, "SHA-1");
  EXPECT_TRUE(legacy.has_legacy);
  EXPECT_EQ(legacy.summary,
            "⚠ Legacy-Algorithmen erkannt: SHA-1, SHA-1-basierte PBE "
            "(Legacy), PBE-SHA1-RC2-40 (Legacy). Empfehlung: Zertifikat mit "
            "modernen Algorithmen (AES-256 + SHA-256) neu exportieren.");

  // The files openssl writes are rated the same way.
  EXPECT_FALSE(
      crypto::analyze_pkcs12_algorithms(testkit::read_file(files_->modern_p12))
          .has_legacy);
  EXPECT_TRUE(
      crypto::analyze_pkcs12_algorithms(testkit::read_file(files_->legacy_p12))
          .has_legacy);

  // None of these inputs yields an algorithm or the legacy flag: no bytes, plain text, and an
  // identifier whose length uses the long form.
  for (const Bytes& none :
       {Bytes{}, B({'k', 'e', 'i', 'n', ' ', 'P', 'K', 'C', 'S'}),
        // SHA-256's identifier behind a long-form length is not decoded.
        B({0x06, 0x81, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
           0x01})}) {
    const crypto::Pkcs12Analysis a = crypto::analyze_pkcs12_algorithms(none);
    EXPECT_FALSE(a.mac_algorithm || a.kdf || a.cipher);
    EXPECT_FALSE(a.has_legacy);
  }
  // An identifier the table does not know gets the name "Unbekannt" and Unknown security, not an
  // error.
  EXPECT_EQ(crypto::algorithm_label("1.2.3").name, "Unbekannt");
  EXPECT_EQ(crypto::algorithm_label("1.2.3").security,
            crypto::AlgorithmSecurity::Unknown);
}

TEST_F(SignFixtures, CmsValueVerifiesWithOpensslAndHasNoSignedAttributes) {
  const crypto::Pkcs12Identity id = load(files_->modern_p12);
  const Bytes content = B({'%', 'P', 'D', 'F', '-', 0, 0xFF, '\n', 'x'});
  // Without time-stamp settings the SignerInfo carries no unsigned attribute.
  const Bytes cms = crypto::build_cms_signed_data(crypto::signer_for(id),
                                                  content, std::nullopt);
  const auto ok = testkit::openssl_cms_verify(dir_->path(), cms, content);
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  Bytes other = content;
  other.back() = 'y';
  // Changing only the last content byte makes openssl's check fail, so the signature covers all of
  // the content.
  EXPECT_NE(testkit::openssl_cms_verify(dir_->path(), cms, other).exit_code, 0);

  // ContentInfo { signedData, [0] { SignedData } }: SignerInfo with exactly
  // version, sid, digest alg, signature alg and signature.
  const der::Element ci = der::read(cms);
  const auto top = der::children(ci.content);
  ASSERT_EQ(top.size(), 2u);
  const der::Element sd = der::read(top[1].content);
  const auto fields = der::children(sd.content);
  // The five SignedData fields are version, digest algorithms, encapsulated content info,
  // certificates [0] and signer infos; no CRL field is written.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[3].tag, 0xA0);
  const der::Element first_cert = der::read(fields[3].content);
  // The signer's own certificate comes first in [0], byte for byte.
  EXPECT_TRUE(std::equal(id.certificate.begin(), id.certificate.end(),
                         fields[3].content.begin()));
  EXPECT_EQ(first_cert.size, id.certificate.size());
  const der::Element si = der::read(fields[4].content);
  const auto si_fields = der::children(si.content);
  ASSERT_EQ(si_fields.size(), 5u);
  EXPECT_EQ(si_fields[4].tag, 0x04);
  // An RSA signature is as long as the key's modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(si_fields[4].content.size(), 256u);
}

// The raw value is split into two equal halves, r and s, each written as a minimal INTEGER. 0x80
// 0x01 gains a leading 0x00 to stay positive (02 03 00 80 01), 0x00 0x7F loses its zero (02 01
// 7F), and 0x00 0x00 keeps a single zero byte. Three bytes cannot be split evenly, so they throw.
TEST(Cms, EcdsaRawSignatureBecomesDer) {
  EXPECT_EQ(crypto::ecdsa_raw_to_der(B({0x80, 0x01, 0x00, 0x7F})),
            B({0x30, 0x08, 0x02, 0x03, 0x00, 0x80, 0x01, 0x02, 0x01, 0x7F}));
  EXPECT_EQ(crypto::ecdsa_raw_to_der(B({0x00, 0x00, 0x00, 0x05})),
            B({0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05}));
  EXPECT_NE(testkit::error_of([] {
              crypto::ecdsa_raw_to_der(B({1, 2, 3}));
            }),
            "(kein Fehler)");
}

// Each test gets its own local time-stamp authority under the shared directory, so a respond hook
// set in one test never reaches another.
class TimestampTest : public SignFixtures {
 protected:
  void SetUp() override {
    tsa_ = std::make_unique<testkit::LocalTsa>(dir_->path());
  }
  // The authority's URL, with 15 as the second setting.
  timestamp::TsaSettings settings() const { return {tsa_->url(), 15}; }
  std::unique_ptr<testkit::LocalTsa> tsa_;
};

TEST_F(TimestampTest, RequestIsFixedAndTokenIsTakenAsSent) {
  const Bytes data = B({1, 2, 3});
  const Bytes req = timestamp::build_request(data);
  // 59 bytes: an outer SEQUENCE of 0x39 = 57 content bytes, version 1, then a 49-byte message
  // imprint. The data is hashed, so its own length does not show. The last three bytes are a DER
  // BOOLEAN true.
  ASSERT_EQ(req.size(), 59u);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 7),
            B({0x30, 0x39, 0x02, 0x01, 0x01, 0x30, 0x31}));
  EXPECT_EQ(Bytes(req.end() - 3, req.end()), B({0x01, 0x01, 0xFF}));

  std::string sent_reply;
  // The hook keeps the exact reply openssl built, so the token can be compared with it byte for
  // byte.
  tsa_->respond = [&](const std::string& query) {
    sent_reply = tsa_->openssl_reply(query);
    return testkit::LocalTsa::Reply{200, "application/octet-stream",
                                    sent_reply};
  };
  const timestamp::TimestampReply reply =
      timestamp::request_timestamp(data, settings());
  EXPECT_EQ(reply.tsa_url, tsa_->url());
  // The token is the element after the PKIStatusInfo, byte for byte.
  const std::string token(reply.token.begin(), reply.token.end());
  ASSERT_GE(sent_reply.size(), token.size());
  // The token must be the last bytes of the reply.
  EXPECT_EQ(sent_reply.substr(sent_reply.size() - token.size()), token);
}

TEST_F(TimestampTest, ServiceFailuresAreReported) {
  const Bytes data = B({9, 9});
  const std::string prefix = "Signaturfehler: ";
  // Seven bytes with the status as the last one; nothing follows the status info, so the reply
  // holds no token.
  const auto status_reply = [](int status) {
    // TimeStampResp { PKIStatusInfo { status } }
    std::string s = {
        0x30, 0x05, 0x30, 0x03, 0x02, 0x01, static_cast<char>(status)};
    return s;
  };
  // Status 2 is named rejection, and 7, a status it does not know, is "unbekannt". Status 0
  // without a token is still an error. A 204 reply is refused although it is a success code. A
  // reply one byte over kMaxReplySize is refused, with 1048576 named in the text.
  const struct {
    testkit::LocalTsa::Reply reply;
    std::string error;
  } cases[] = {
      {{200, "text/html", "x"}, "Unerwarteter Content-Type vom TSA: text/html"},
      {{200, "application/timestamp-reply", status_reply(2)},
       "TSA lehnte Anfrage ab: Status 2 (rejection)"},
      {{200, "application/timestamp-reply", status_reply(7)},
       "TSA lehnte Anfrage ab: Status 7 (unbekannt)"},
      {{200, "application/timestamp-reply", status_reply(0)},
       "TimeStampResp enthält kein TimeStampToken"},
      {{204, "application/timestamp-reply", ""},
       "TSA-Server antwortete mit HTTP 204"},
      {{200, "application/timestamp-reply",
        std::string(timestamp::kMaxReplySize + 1, 'x')},
       "Fehler beim Lesen der TSA-Antwort: Antwort größer als 1048576 Bytes"},
  };
  for (const auto& c : cases) {
    // The hook captures c by reference; this holds because request_timestamp returns before the
    // loop moves on.
    tsa_->respond = [&](const std::string&) { return c.reply; };
    EXPECT_EQ(testkit::error_of(
                  [&] { timestamp::request_timestamp(data, settings()); }),
              prefix + c.error);
  }
  tsa_->respond = [](const std::string&) {
    return testkit::LocalTsa::Reply{500, "text/plain", "kaputt"};
  };
  const std::string failed = testkit::error_of(
      [&] { timestamp::request_timestamp(data, settings()); });
  // Only the prefix is checked, because the rest of this message depends on the HTTP layer.
  EXPECT_EQ(
      failed.rfind(
          prefix + "TSA-Anfrage fehlgeschlagen (" + tsa_->url() + "): ", 0),
      0u)
      << failed;

  // A token for other data is refused before it is used.
  tsa_->respond = [&](const std::string&) {
    // A reply built for other data carries another message imprint. request_timestamp compares it
    // with the imprint of {9, 9} and throws.
    const Bytes other = timestamp::build_request(B({1}));
    return testkit::LocalTsa::Reply{
        200, "application/timestamp-reply",
        tsa_->openssl_reply(std::string(other.begin(), other.end()))};
  };
  EXPECT_EQ(testkit::error_of(
                [&] { timestamp::request_timestamp(data, settings()); }),
            prefix +
                "Zeitstempel passt nicht zur Signatur (abweichender Message "
                "Imprint)");
}

TEST_F(TimestampTest, EmbeddedTokenKeepsTheSignatureVerifiable) {
  const crypto::Pkcs12Identity id = load(files_->modern_p12);
  const Bytes content = B({'a', 'b', 'c', 0});
  const Bytes plain = crypto::build_cms_signed_data(crypto::signer_for(id),
                                                    content, std::nullopt);
  const Bytes stamped = crypto::build_cms_signed_data(crypto::signer_for(id),
                                                      content, settings());
  // One request in all: the plain signature asked for none, the stamped one for exactly one.
  EXPECT_EQ(tsa_->requests.load(), 1);
  const auto ok = testkit::openssl_cms_verify(dir_->path(), stamped, content);
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  // Same SignerInfo content up to its end, then [1] with the attribute.
  const der::Element si_plain = der::read(
      der::children(
          der::read(der::children(der::read(plain).content)[1].content).content)
          .back()
          .content);
  const der::Element si_stamped = der::read(
      der::children(
          der::read(der::children(der::read(stamped).content)[1].content)
              .content)
          .back()
          .content);
  const auto plain_fields = der::children(si_plain.content);
  const auto stamped_fields = der::children(si_stamped.content);
  // The stamped SignerInfo has exactly one more field, at the end, tagged 0xA1: the unsigned
  // attributes that hold the token.
  ASSERT_EQ(stamped_fields.size(), plain_fields.size() + 1);
  EXPECT_EQ(stamped_fields.back().tag, 0xA1);
  // RSA PKCS#1 v1.5 is deterministic: the signature value is the same.
  EXPECT_TRUE(std::equal(
      plain_fields[4].content.begin(), plain_fields[4].content.end(),
      stamped_fields[4].content.begin(), stamped_fields[4].content.end()));
}

}  // namespace
}  // namespace folvane
