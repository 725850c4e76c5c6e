/*
 * Makes the certificate and PKCS#12 files the signing tests need, mostly by running the openssl
 * command line. Where the command cannot produce a needed layout (a CA-first bag order, fixed past
 * validity dates), it uses the OpenSSL library directly. It also checks a CMS signature with
 * openssl cms and compares a wrong-password message with the expected German wording. LocalTsa
 * writes its own key and config in its constructor, answers timestamp queries over HTTP on a
 * loopback port from a background thread, and stops that thread when it is destroyed.
 */
#include "kit/sign_kit.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace folvane::testkit {

namespace fs = std::filesystem;

namespace {

// Any nonzero exit aborts fixture setup with an exception that carries the command and its
// captured output.
void must(const std::string& command) {
  const CommandResult r = run(command);
  if (r.exit_code != 0)
    throw std::runtime_error("fixture command failed: " + command + "\n" +
                             r.output);
}

// Wraps the path in single quotes so spaces in the directory survive the shell.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Turns an OpenSSL free function, given as a template argument, into a unique_ptr deleter.
template <auto Free>
struct Del {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Del<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Del<PKCS12_free>>;

// Both readers return an empty pointer when the PEM cannot be parsed.
X509Ptr read_cert(const fs::path& p) {
  std::unique_ptr<BIO, Del<BIO_free>> bio(BIO_new_file(p.c_str(), "r"));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}
KeyPtr read_key(const fs::path& p) {
  std::unique_ptr<BIO, Del<BIO_free>> bio(BIO_new_file(p.c_str(), "r"));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

void write_p12(PKCS12* p12, const fs::path& out) {
  std::unique_ptr<BIO, Del<BIO_free>> bio(BIO_new_file(out.c_str(), "wb"));
  if (!p12 || !bio || i2d_PKCS12_bio(bio.get(), p12) != 1)
    throw std::runtime_error("fixture: cannot write " + out.string());
}

// openssl pkcs12 -export always puts the certificate matching the key first,
// so the CA-first order is made with the library: no certificate is named
// as the key's, and the bags follow the list.
void write_ca_first_p12(const SigningFiles& f, const fs::path& out) {
  KeyPtr key = read_key(f.user_key);
  X509Ptr ca = read_cert(f.ca_cert);
  X509Ptr user = read_cert(f.user_cert);
  // The stack only borrows the certificates: sk_X509_free releases the stack itself, while `ca`
  // and `user` still own and free the certificates.
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, ca.get());
  sk_X509_push(certs, user.get());
  // The certificate argument is null, so no certificate is marked as the key's. The zeros ask for
  // the library's default algorithms, iteration counts and key type.
  P12Ptr p12(PKCS12_create(kP12Password, nullptr, key.get(), nullptr, certs, 0,
                           0, 0, 0, 0));
  sk_X509_free(certs);
  write_p12(p12.get(), out);
}

// A certificate for `cn` valid from 2020-01-01 to 2021-01-01: self-signed,
// or issued by `ca` with `ca_key` (the file then carries `ca` too).
void write_expired_p12(const fs::path& out, const char* cn, long serial,
                       X509* ca = nullptr, EVP_PKEY* ca_key = nullptr) {
  // Version value 2 means an X.509 v3 certificate.
  KeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20210101000000Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  // With no `ca`, issuer and subject are the same name and the certificate is signed with its own
  // key, which makes it self-signed.
  X509_set_issuer_name(cert.get(), ca ? X509_get_subject_name(ca) : name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), ca_key ? ca_key : key.get(), EVP_sha256());
  // `certs` stays null without a CA, and sk_X509_free on null does nothing.
  STACK_OF(X509)* certs = nullptr;
  if (ca) {
    certs = sk_X509_new_null();
    sk_X509_push(certs, ca);
  }
  P12Ptr p12(PKCS12_create(kP12Password, nullptr, key.get(), cert.get(), certs,
                           0, 0, 0, 0, 0));
  sk_X509_free(certs);
  write_p12(p12.get(), out);
}

}  // namespace

SigningFiles make_signing_files(const fs::path& dir) {
  SigningFiles f;
  f.dir = dir;
  f.ca_cert = dir / "ca.pem";
  f.user_cert = dir / "user.pem";
  f.user_key = dir / "user.key";
  const fs::path ca_key = dir / "ca.key";
  const std::string pass = std::string("pass:") + kP12Password;

  // The CA key is written unencrypted (-nodes) and the CA certificate is valid for ten years.
  must("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(ca_key) +
       " -out " + q(f.ca_cert) +
       " -subj '/CN=Folvane Test CA' -days 3650 2>&1");
  must("openssl req -newkey rsa:2048 -nodes -keyout " + q(f.user_key) +
       " -out " + q(dir / "user.csr") +
       " -subj '/O=Folvane/CN=Erika Mustermann' 2>&1");
  // -CAcreateserial writes a serial file next to the CA certificate so that openssl can number the
  // certificates it issues.
  must("openssl x509 -req -in " + q(dir / "user.csr") + " -CA " + q(f.ca_cert) +
       " -CAkey " + q(ca_key) + " -CAcreateserial -days 365 -out " +
       q(f.user_cert) + " 2>&1");

  f.modern_p12 = dir / "modern.p12";
  must("openssl pkcs12 -export -inkey " + q(f.user_key) + " -in " +
       q(f.user_cert) + " -certfile " + q(f.ca_cert) + " -passout " + pass +
       " -out " + q(f.modern_p12) + " 2>&1");
  f.legacy_p12 = dir / "legacy.p12";
  // Holds the same key and chain as the modern file, but -legacy encrypts it with OpenSSL's older
  // algorithms.
  must("openssl pkcs12 -export -legacy -inkey " + q(f.user_key) + " -in " +
       q(f.user_cert) + " -certfile " + q(f.ca_cert) + " -passout " + pass +
       " -out " + q(f.legacy_p12) + " 2>&1");

  f.ca_first_p12 = dir / "ca_first.p12";
  write_ca_first_p12(f, f.ca_first_p12);
  f.expired_p12 = dir / "expired.p12";
  // Self-signed, so this chain ends at no trusted CA.
  write_expired_p12(f.expired_p12, "Abgelaufen", 7);
  // A chain that ends at the trusted test CA, by a certificate long
  // expired.
  f.expired_issued_p12 = dir / "expired-issued.p12";
  {
    X509Ptr ca = read_cert(f.ca_cert);
    KeyPtr ca_private = read_key(ca_key);
    write_expired_p12(f.expired_issued_p12, "Erika Abgelaufen", 2020, ca.get(),
                      ca_private.get());
  }

  // The subject has only an O entry, so the certificate carries no common name.
  const fs::path nocn_key = dir / "nocn.key";
  const fs::path nocn_cert = dir / "nocn.pem";
  must("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(nocn_key) +
       " -out " + q(nocn_cert) + " -subj '/O=Ohne Namen' -days 30 2>&1");
  f.no_cn_p12 = dir / "nocn.p12";
  must("openssl pkcs12 -export -inkey " + q(nocn_key) + " -in " + q(nocn_cert) +
       " -passout " + pass + " -out " + q(f.no_cn_p12) + " 2>&1");

  // A second, separate CA with its own user, so a chain that is complete in itself still does not
  // lead to the test CA.
  const fs::path rogue_ca_key = dir / "rogue-ca.key";
  const fs::path rogue_key = dir / "rogue.key";
  const fs::path rogue_cert = dir / "rogue.pem";
  f.rogue_ca_cert = dir / "rogue-ca.pem";
  must("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(rogue_ca_key) +
       " -out " + q(f.rogue_ca_cert) +
       " -subj '/CN=Fremde Test CA' -days 3650 2>&1");
  must("openssl req -newkey rsa:2048 -nodes -keyout " + q(rogue_key) +
       " -out " + q(dir / "rogue.csr") + " -subj '/CN=Mallory Fremd' 2>&1");
  must("openssl x509 -req -in " + q(dir / "rogue.csr") + " -CA " +
       q(f.rogue_ca_cert) + " -CAkey " + q(rogue_ca_key) +
       " -CAcreateserial -days 365 -out " + q(rogue_cert) + " 2>&1");
  f.rogue_p12 = dir / "rogue.p12";
  must("openssl pkcs12 -export -inkey " + q(rogue_key) + " -in " +
       q(rogue_cert) + " -certfile " + q(f.rogue_ca_cert) + " -passout " +
       pass + " -out " + q(f.rogue_p12) + " 2>&1");
  return f;
}

CommandResult openssl_cms_verify(const fs::path& dir, const Bytes& cms,
                                 const Bytes& content) {
  const fs::path cms_file = dir / "verify.cms";
  const fs::path content_file = dir / "verify.content";
  write_text(cms_file, std::string(cms.begin(), cms.end()));
  write_text(content_file, std::string(content.begin(), content.end()));
  // -noverify skips certificate chain checks, so only the signature over `content` is tested.
  // -binary keeps the content bytes untranslated.
  return run("openssl cms -verify -binary -noverify -inform DER -in " +
             q(cms_file) + " -content " + q(content_file) +
             " -out /dev/null 2>&1");
}

LocalTsa::LocalTsa(const fs::path& dir) : dir_(dir) {
  // openssl ts signs only with a certificate whose extended key usage is a critical timeStamping
  // entry.
  must("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
       q(dir / "tsa.key") + " -out " + q(dir / "tsa.pem") +
       " -subj '/CN=Folvane Test TSA' -days 30 -addext "
       "'extendedKeyUsage=critical,timeStamping' 2>&1");
  // The serial file starts at 01, and openssl ts advances it with each reply.
  write_text(dir / "tsaserial", "01\n");
  write_text(dir / "ts.cnf",
             "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " +
                 (dir / "tsaserial").string() +
                 "\ncrypto_device = builtin\nsigner_cert = " +
                 (dir / "tsa.pem").string() +
                 "\nsigner_key = " + (dir / "tsa.key").string() +
                 "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                 "digests = sha256\naccuracy = secs:1\nordering = no\n"
                 "tsa_name = no\ness_cert_id_chain = no\n"
                 "ess_cert_id_alg = sha256\n");
  server_ = std::make_unique<httplib::Server>();
  server_->Post(
      "/.*", [this](const httplib::Request& req, httplib::Response& res) {
        // Counts every POST. A test-set `respond` replaces the openssl reply, for example to send
        // an error status or an invalid body.
        ++requests;
        Reply reply = respond ? respond(req.body)
                              : Reply{200, "application/timestamp-reply",
                                      openssl_reply(req.body)};
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
      });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("local TSA: no port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The port is bound already, so connections queue until the loop runs;
  // waiting for it keeps stop() from racing the start.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

LocalTsa::~LocalTsa() {
  // Stopping before join makes listen_after_bind return so the thread can finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LocalTsa::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalTsa::openssl_reply(const std::string& query) const {
  // One counter is shared by every instance, and it is atomic because requests are answered on the
  // server thread. This gives each query and reply pair its own file names.
  static std::atomic<int> counter{0};
  const int n = ++counter;
  const fs::path in = dir_ / ("query" + std::to_string(n) + ".tsq");
  const fs::path out = dir_ / ("reply" + std::to_string(n) + ".tsr");
  write_text(in, query);
  run("openssl ts -reply -config " + q(dir_ / "ts.cnf") + " -queryfile " +
      q(in) + " -out " + q(out) + " 2>&1");
  // The reply is whatever openssl ts wrote to `out`; the command's exit code is not checked.
  const Bytes b = read_file(out);
  return std::string(b.begin(), b.end());
}

void expect_wrong_password_error(const std::string& message) {
  // rfind starting at position 0 matches only at the start, so this checks that the message begins
  // with the prefix.
  EXPECT_EQ(message.rfind("Signaturfehler: PKCS#12 Schlüssel-Extraktion "
                          "fehlgeschlagen: ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find(". Prüfen Sie, ob das Passwort korrekt ist"),
            std::string::npos)
      << message;
  // OpenSSL's reason told in German, its own English text only in the log.
  EXPECT_NE(message.find("fehlgeschlagen: falsches Passwort"),
            std::string::npos)
      << message;
  // OpenSSL's English reason ("mac verify") must not reach the user-facing message.
  EXPECT_EQ(message.find("mac verify"), std::string::npos) << message;
}

}  // namespace folvane::testkit
