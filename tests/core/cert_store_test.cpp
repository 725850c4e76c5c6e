// The machine's certificate store: certificate files in known folders.
#include "folvane/sign/cert_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kit/check.h"
#include "kit/sign_kit.h"

namespace folvane {
namespace {

using testkit::text_of;

namespace fs = std::filesystem;
using sign::SystemCertificate;

// SHA-1 fingerprint as openssl prints it, without colons.
std::string openssl_sha1(const fs::path& pem) {
  // Runs the openssl command-line tool on the file; the fingerprint follows the first '=' of its
  // output.
  auto r = testkit::run("openssl x509 -noout -fingerprint -sha1 -in '" +
                        pem.string() + "'");
  // Without any '=', find gives npos, npos + 1 wraps to 0, and the whole output is kept.
  std::string out = r.output.substr(r.output.find('=') + 1);
  // Colons and the newline go, leaving the 40 hex digits a thumbprint is compared with.
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](char c) { return c == ':' || c == '\n'; }),
            out.end());
  return out;
}

TEST(CertStore, ListsCertificatesOfKnownFolders) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "src");
  const auto f = testkit::make_signing_files(dir.path() / "src");
  const fs::path user = dir.path() / "user";
  const fs::path admin = dir.path() / "admin";
  fs::create_directories(user / "sub");
  fs::create_directories(admin);
  // A bundle of two certificates, one DER file in a subfolder, the same
  // certificate again in the second folder, and files that are none.
  std::ofstream(user / "bundle.PEM")
      << text_of(f.user_cert) << text_of(f.ca_cert);
  // Every readable certificate below is the user's or the CA's, so exactly two results means
  // copies across files, formats and folders count once.
  testkit::run("openssl x509 -in '" + f.ca_cert.string() +
               "' -outform DER -out '" + (user / "sub" / "ca.der").string() +
               "'");
  std::ofstream(admin / "again.crt") << text_of(f.user_cert);
  std::ofstream(admin / "kaputt.crt") << "-----BEGIN CERTIFICATE-----\nxx\n";
  std::ofstream(admin / "notiz.txt") << text_of(f.ca_cert);
  // The link leads back into the first folder; the listing must still end and still report only
  // two certificates.
  fs::create_symlink(user, admin / "link-to-folder");

  // The folder "fehlt" does not exist and sits between two real ones; it is expected to be
  // skipped, not to fail the listing.
  const auto certs = sign::list_system_certificates(
      {user.string(), (dir.path() / "fehlt").string(), admin.string()});
  ASSERT_EQ(certs.size(), 2u);
  // The user's certificate comes first, as it does in the bundle.
  EXPECT_EQ(certs[0].display_name, "Erika Mustermann");
  EXPECT_EQ(certs[0].thumbprint, openssl_sha1(f.user_cert));
  EXPECT_EQ(certs[1].display_name, "Folvane Test CA");
  EXPECT_EQ(certs[1].thumbprint, openssl_sha1(f.ca_cert));
  for (const SystemCertificate& c : certs) {
    EXPECT_EQ(c.thumbprint.size(), 40u);
    // Only the name and the thumbprint are filled in; the other fields stay empty.
    EXPECT_TRUE(c.issuer.empty() && c.serial.empty() && c.valid_from.empty() &&
                c.valid_to.empty());
  }

  // A subject without a common name is shown by its one-line form.
  const fs::path only = dir.path() / "only";
  fs::create_directories(only);
  fs::copy_file(dir.path() / "src" / "nocn.pem", only / "nocn.pem");
  const auto nocn = sign::list_system_certificates({only.string()});
  ASSERT_EQ(nocn.size(), 1u);
  // This subject has an organisation but no common name.
  EXPECT_EQ(nocn[0].display_name, "O=Ohne Namen");
}

TEST(CertStore, Folders) {
  // The application's folder goes under the data folder when one is given, otherwise under
  // ~/.local/share.
  EXPECT_EQ(sign::certificate_folders("/x/data", "/home/u"),
            (std::vector<std::string>{"/x/data/de.folvane.Folvane/certificates",
                                      "/usr/local/share/ca-certificates"}));
  EXPECT_EQ(sign::certificate_folders(std::nullopt, "/home/u"),
            (std::vector<std::string>{
                "/home/u/.local/share/de.folvane.Folvane/certificates",
                "/usr/local/share/ca-certificates"}));
  // A relative data folder and no home folder leave only the shared system folder.
  EXPECT_EQ(sign::certificate_folders("relativ", std::nullopt),
            (std::vector<std::string>{"/usr/local/share/ca-certificates"}));
}

}  // namespace
}  // namespace folvane
