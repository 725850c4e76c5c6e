// Signing fixtures made at test time with the openssl tool: a CA, a user
// certificate issued by it, PKCS#12 files in several forms, and a local RFC
// 3161 time-stamp authority (openssl ts -reply behind HTTP on 127.0.0.1).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "folvane/objects/document.h"
#include "kit/check.h"

namespace httplib {
class Server;
}

namespace folvane::testkit {

inline constexpr const char* kP12Password = "geheim";

struct SigningFiles {
  std::filesystem::path dir;
  std::filesystem::path ca_cert, user_cert, user_key;  // PEM
  // Key, user certificate and CA certificate, password kP12Password.
  std::filesystem::path modern_p12;    // OpenSSL 3 default (PBES2/AES, SHA-256)
  std::filesystem::path legacy_p12;    // -legacy (RC2-40, 3DES, SHA-1 MAC)
  std::filesystem::path ca_first_p12;  // the CA certificate's bag first
  std::filesystem::path expired_p12;   // a self-signed, expired certificate
  // "Erika Abgelaufen", issued by the test CA, valid 2020 to 2021.
  std::filesystem::path expired_issued_p12;
  std::filesystem::path no_cn_p12;  // self-signed, subject without CN
  // "Mallory Fremd", issued by a root of its own ("Fremde Test CA") that no
  // test trusts unless it places `rogue_ca_cert` among its anchors; the
  // file carries the root too.
  std::filesystem::path rogue_ca_cert, rogue_p12;
};

// Writes all files into `dir` once per call (RSA 2048).
SigningFiles make_signing_files(const std::filesystem::path& dir);

// The CMS value of a signature as `openssl cms -verify` sees it; returns the
// tool's result for the detached content.
CommandResult openssl_cms_verify(const std::filesystem::path& dir,
                                 const Bytes& cms, const Bytes& content);

// Checks the error text of a PKCS#12 file opened with a wrong password: the
// key extraction failed because of the password (said in German), and the
// user is asked to check it.
void expect_wrong_password_error(const std::string& message);

// A time-stamp authority on 127.0.0.1 (port chosen by the system). Each
// POST body is answered by `openssl ts -reply` unless `respond` is set, in
// which case it decides status, content type and body.
class LocalTsa {
 public:
  struct Reply {
    int status = 200;
    std::string content_type = "application/timestamp-reply";
    std::string body;
  };
  explicit LocalTsa(const std::filesystem::path& dir);
  ~LocalTsa();
  std::string url() const;
  // openssl's reply to a query (for tests that alter it).
  std::string openssl_reply(const std::string& query) const;
  std::function<Reply(const std::string& query)> respond;
  std::atomic<int> requests{0};

 private:
  std::filesystem::path dir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace folvane::testkit
