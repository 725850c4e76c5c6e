// PKCS#11 module access against a real token (SoftHSM), module loading
// failures, hex IDs and module discovery.
#include "folvane/sign/pkcs11.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/token_kit.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;
using namespace sign::pkcs11;
using testkit::error_of;

// Fixture that shares one SoftHSM token among all tests of the suite; dir_ and token_ stay null
// until SetUpTestSuite has run.
class TokenTest : public ::testing::Test {
 protected:
  // The directory must exist first because make_soft_token keeps the token's files under
  // dir_->path().
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    token_ = new testkit::SoftToken(testkit::make_soft_token(dir_->path()));
  }
  // Frees in reverse order of creation, so the token goes before the directory that holds its
  // files.
  static void TearDownTestSuite() {
    delete token_;
    delete dir_;
  }
  // Every call loads and initialises the module again; WrongPinFailsAndALaterLoginWorks shows that
  // a second live context of the same module is refused, so one context must be destroyed before
  // the next is opened.
  static Pkcs11Context open() { return Pkcs11Context::open(token_->module); }
  static testkit::TempDir* dir_;
  static testkit::SoftToken* token_;
};
testkit::TempDir* TokenTest::dir_ = nullptr;
testkit::SoftToken* TokenTest::token_ = nullptr;

// Verifies `signature` over `data` (SHA-256) with the certificate's key.
bool verifies(const Bytes& cert_der, const Bytes& data,
              const Bytes& signature) {
  // d2i_X509 moves the pointer past the parsed bytes, so it gets a modifiable copy of
  // cert_der.data().
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!cert) return false;
  // X509_get_pubkey hands out its own reference to the key, which EVP_PKEY_free releases below.
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The && skips the verify when init fails; both calls must return exactly 1, so a mismatch (0)
  // and an error (negative) both give false.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(),
                       data.size()) == 1;
  // ok is computed before cleanup, and cleanup runs on every path once the certificate has parsed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

TEST_F(TokenTest, ListsTheTokenAndItsCertificates) {
  Pkcs11Context m = open();
  // SoftHSM also offers a free slot with an uninitialised token.
  const auto tokens = m.list_tokens();
  // The test token is found by slot id, not by position, so the test does not depend on the order
  // of the two slots.
  ASSERT_EQ(tokens.size(), 2u);
  const auto it = std::find_if(tokens.begin(), tokens.end(), [](auto& t) {
    return t.slot_id == token_->slot_id;
  });
  ASSERT_NE(it, tokens.end());
  EXPECT_EQ(it->label, "Folvane Test");  // padding blanks removed
  EXPECT_EQ(it->manufacturer, "SoftHSM project");
  EXPECT_EQ(it->model, "SoftHSM v2");
  EXPECT_FALSE(it->serial.empty());

  // Listing certificates takes the PIN; the wrong-PIN test shows that the listing fails without a
  // valid login.
  auto certs = m.list_certificates(token_->slot_id, token_->pin);
  ASSERT_EQ(certs.size(), 4u);
  // The listing order is not assumed. The sort compares hex strings, so "01ab" < "02" < the third
  // id < "04".
  std::sort(certs.begin(), certs.end(),
            [](auto& a, auto& b) { return a.id_hex < b.id_hex; });
  // IDs come back in lower case, while sign_data also accepts "01AB" for the same object.
  EXPECT_EQ(certs[0].id_hex, "01ab");
  EXPECT_EQ(certs[0].label, "Signatur");
  // The owner's name, not the issuing CA's.
  EXPECT_EQ(certs[0].subject_cn.value_or("-"), "Erika Mustermann");
  EXPECT_EQ(certs[1].id_hex, "02");
  EXPECT_EQ(certs[1].subject_cn.value_or("-"), "EC Signer");
  EXPECT_EQ(certs[2].subject_cn.value_or("-"), "Folvane Test CA");
  EXPECT_EQ(certs[3].id_hex, "04");
  // A certificate without a common name gives an empty optional, not an empty string.
  EXPECT_FALSE(certs[3].subject_cn);
}

TEST_F(TokenTest, WrongPinFailsAndALaterLoginWorks) {
  {
    // A module is initialised once per context: a second context of the
    // same module while the first lives is refused by the module.
    Pkcs11Context first = open();
    // open() runs while first is still alive, and error_of returns the text of the exception it
    // throws.
    EXPECT_EQ(error_of([] { open(); }),
              "Signaturfehler: C_Initialize fehlgeschlagen: 0x00000191");
  }
  // first was destroyed at the end of the block above, so this context can initialise the module
  // again.
  Pkcs11Context m = open();
  // Both a listing and a signature with the wrong PIN fail with the kit's expected wrong-PIN text.
  EXPECT_EQ(error_of([&] { m.list_certificates(token_->slot_id, "0000"); }),
            testkit::kLowCountText);
  EXPECT_EQ(error_of([&] {
              m.sign_data(token_->slot_id, "0000", "01ab", Bytes{1, 2});
            }),
            testkit::kLowCountText);
  // The right PIN still works after two failures, so a failed login leaves no session behind that
  // blocks the next one.
  EXPECT_EQ(m.list_certificates(token_->slot_id, token_->pin).size(), 4u);
}

TEST_F(TokenTest, SignaturesVerifyWithTheCertificate) {
  Pkcs11Context m = open();
  const Bytes data = testkit::simple_pdf();
  // The upper-case "01AB" selects the key listed as "01ab", so the hex ID is matched without
  // regard to case.
  const TokenSignature rsa =
      m.sign_data(token_->slot_id, token_->pin, "01AB", data);
  EXPECT_EQ(rsa.mechanism, "SHA256withRSA");
  // 256 bytes is the signature length of an RSA key with a 2048-bit modulus.
  EXPECT_EQ(rsa.signature.size(), 256u);
  EXPECT_TRUE(verifies(rsa.certificate, data, rsa.signature));
  Bytes other = data;
  // Flipping the lowest bit of the last byte must break verification, which shows that verifies()
  // really checks the data.
  other.back() ^= 1;
  EXPECT_FALSE(verifies(rsa.certificate, other, rsa.signature));

  const TokenSignature ec =
      m.sign_data(token_->slot_id, token_->pin, "02", data);
  EXPECT_EQ(ec.mechanism, "SHA256withECDSA");
  // The ECDSA result is DER-encoded, not raw r and s, which is the form EVP_DigestVerify accepts
  // in verifies().
  EXPECT_EQ(ec.signature[0], 0x30);  // DER SEQUENCE of r and s
  EXPECT_TRUE(verifies(ec.certificate, data, ec.signature));
}

TEST_F(TokenTest, SigningErrors) {
  Pkcs11Context m = open();
  const std::uint64_t slot = token_->slot_id;
  const std::string& pin = token_->pin;
  // ID 03 fails on the private key while ff fails on the certificate, so the certificate is looked
  // up first and 03 has one.
  EXPECT_EQ(error_of([&] { m.sign_data(slot, pin, "03", Bytes{1}); }),
            "Signaturfehler: Kein privater Schlüssel mit ID 03 auf dem Token "
            "gefunden");
  EXPECT_EQ(error_of([&] { m.sign_data(slot, pin, "ff", Bytes{1}); }),
            "Signaturfehler: Kein Zertifikat mit ID ff gefunden");
  // An odd-length ID gives decode_hex's own message.
  EXPECT_EQ(error_of([&] { m.sign_data(slot, pin, "abc", Bytes{1}); }),
            "Signaturfehler: Ungültiger Hex-String (ungerade Länge)");
  // Each failure logged out and closed its session.
  EXPECT_NO_THROW(m.sign_data(slot, pin, "01ab", Bytes{1}));
}

TEST(Pkcs11Module, LoadingFailures) {
  // A path that does not exist gets its own message, apart from a file that exists but cannot be
  // loaded.
  EXPECT_EQ(error_of([] { Pkcs11Context::open("/nicht/da.so"); }),
            "Signaturfehler: PKCS#11-Bibliothek nicht gefunden: /nicht/da.so");
  testkit::TempDir dir;
  // This file exists but is no shared library. Only the prefix and the file name are checked,
  // because the rest of the message comes from the loader and can vary.
  const auto text = dir.write("kein_modul.so", Bytes{'h', 'a', 'l', 'l', 'o'});
  const std::string not_lib = error_of([&] { Pkcs11Context::open(text); });
  EXPECT_EQ(not_lib.rfind("Signaturfehler: PKCS#11-Bibliothek konnte nicht "
                          "geladen werden: ",
                          0),
            0u)
      << not_lib;
  EXPECT_NE(not_lib.find("kein_modul.so"), std::string::npos) << not_lib;
  // A shared library that is no PKCS#11 module.
  const std::string libz = "/lib/x86_64-linux-gnu/libz.so.1";
  // The library is not present on every system; where it is missing, this part of the test is
  // skipped without failing.
  if (fs::exists(libz)) {
    EXPECT_EQ(error_of([&] {
                // The library loads, but it has no C_Initialize symbol.
                Pkcs11Context::open(libz);
              }).rfind("Signaturfehler: C_Initialize nicht gefunden: ", 0),
              0u);
  }
}

// The stand-in module, with its behaviour chosen for the next load.
Pkcs11Context open_fake(const char* mode) {
  ::setenv("FAKE_P11_MODE", mode, 1);
  // The overwrite flag of 1 replaces a mode left by an earlier call, so each open sees the mode
  // set just before it.
  return Pkcs11Context::open(FOLVANE_FAKE_PKCS11);
}

TEST(Pkcs11Module, WhatARealTokenRarelyShows) {
  {
    Pkcs11Context m = open_fake("empty");
    EXPECT_TRUE(m.list_tokens().empty());
    // Without a token the list is not asked for a second time.
    void* again = dlopen(FOLVANE_FAKE_PKCS11, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(again, nullptr);
    auto calls =
        reinterpret_cast<int (*)()>(dlsym(again, "fake_slot_list_calls"));
    ASSERT_NE(calls, nullptr);
    // A slot list is usually read in two calls, one for the count and one to fill it. With a count
    // of zero only the first call is made.
    EXPECT_EQ(calls(), 1);
    dlclose(again);
  }
  {
    Pkcs11Context m = open_fake("tokens");
    const auto tokens = m.list_tokens();
    // Slot 9's token information cannot be read: left out. Leading blanks
    // stay, trailing white space goes.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].slot_id, 7u);
    EXPECT_EQ(tokens[0].label, "  Test");
    EXPECT_EQ(tokens[0].manufacturer, "Hersteller");
    EXPECT_EQ(tokens[0].model, "Modell");
    EXPECT_EQ(tokens[0].serial, "0042");
    // Listing certificates passes on the module's C_FindObjects failure, with its code in hex.
    EXPECT_EQ(error_of([&] { m.list_certificates(7, "1234"); }),
              "Signaturfehler: C_FindObjects fehlgeschlagen: 0x00000030");
    // In the same mode sign_data does not report the C_FindObjects failure; it says that no
    // certificate was found.
    EXPECT_EQ(error_of([&] { m.sign_data(7, "1234", "01", Bytes{1}); }),
              "Signaturfehler: Kein Zertifikat mit ID 01 gefunden");
    // A locked PIN and a PIN about to lock are told apart from a wrong one.
    const std::pair<const char*, const char*> logins[] = {
        {"gesperrt",
         "Signaturfehler: C_Login fehlgeschlagen: Die PIN ist gesperrt (zu "
         "viele Fehlversuche). Bitte den Token mit der PUK oder dem Werkzeug "
         "des Herstellers entsperren: 0x000000a4"},
        {"letzter",
         "Signaturfehler: C_Login fehlgeschlagen: Falsche PIN. Nur noch ein "
         "Versuch, dann wird die PIN gesperrt: 0x000000a0"},
        {"wenige",
         "Signaturfehler: C_Login fehlgeschlagen: Falsche PIN. Nur noch "
         "wenige Versuche, bevor die PIN gesperrt wird: 0x000000a0"},
    };
    // Each PIN selects a login outcome of the module. The whole message is compared, including the
    // code at its end: the locked PIN ends in one code, and the two wrong-PIN cases share another
    // and differ only in their wording.
    for (const auto& [pin, text] : logins)
      EXPECT_EQ(error_of([&] { m.list_certificates(7, pin); }), text) << pin;
  }
  // This mode makes C_Initialize fail with the same code as a second context of a real module.
  EXPECT_EQ(error_of([] { open_fake("initialized"); }),
            "Signaturfehler: C_Initialize fehlgeschlagen: 0x00000191");
  ::setenv("FAKE_P11_MODE", "tokens", 1);
  // The mode is set by hand because this module is not opened through open_fake. A module without
  // C_Sign is refused when it is opened, before any signing.
  EXPECT_EQ(
      error_of([] {
        Pkcs11Context::open(FOLVANE_FAKE_PKCS11_WITHOUT_SIGN);
      }).rfind("Signaturfehler: PKCS#11-Funktion C_Sign nicht gefunden: ", 0),
      0u);
}

TEST(Pkcs11Module, DecodeHex) {
  // Upper- and lower-case digits decode alike.
  EXPECT_EQ(decode_hex("0A1b"), (Bytes{0x0A, 0x1B}));
  // Empty input gives no bytes and no error.
  EXPECT_EQ(decode_hex(""), Bytes{});
  EXPECT_EQ(decode_hex("+a"), Bytes{0x0A});
  EXPECT_EQ(error_of([] { decode_hex("abc"); }),
            "Signaturfehler: Ungültiger Hex-String (ungerade Länge)");
  // Positions count from zero: in "00zz" the first 'z' is at index 2.
  EXPECT_EQ(error_of([] { decode_hex("00zz"); }),
            "Signaturfehler: Ungültiges Hex-Zeichen an Position 2");
  // Length and position are counted in bytes. "0" plus a two-byte sequence is three bytes and so
  // odd. "00" plus the same two bytes is four bytes, and the error points at the first byte of the
  // sequence, index 2.
  EXPECT_EQ(error_of([] { decode_hex("0\xC3\xA4"); }),
            "Signaturfehler: Ungültiger Hex-String (ungerade Länge)");
  EXPECT_EQ(error_of([] { decode_hex("00\xC3\xA4"); }),
            "Signaturfehler: Ungültiges Hex-Zeichen an Position 2");
}

TEST(Pkcs11Module, DiscoveryListsEachModuleOnceWithoutTheProxy) {
  testkit::TempDir dir;
  const std::string softhsm = testkit::softhsm_module();
  const fs::path libdir = dir.path() / "lib";
  const fs::path regs = dir.path() / "modules";
  fs::create_directories(libdir);
  fs::create_directories(regs);
  // The link names the same module as the known file, and the expected result lists softhsm once,
  // so a registration that resolves to a module already found adds nothing.
  fs::create_symlink(softhsm, libdir / "softhsm-link.so");
  // One-byte files are enough: other.so turns up in the result, so discovery does not require a
  // module to be loadable.
  dir.write("lib/p11-kit-proxy.so", Bytes{0});
  dir.write("lib/other.so", Bytes{0});
  // A '#' line and, in c-other, leading blanks and extra spaces after "module:" are tolerated.
  // Relative names resolve against module_dir.
  std::ofstream(regs / "a-soft.module")
      << "# SoftHSM\nmodule: softhsm-link.so\n";
  std::ofstream(regs / "b-proxy.module") << "module: p11-kit-proxy.so\n";
  std::ofstream(regs / "c-other.module")
      << "  module:   " << (libdir / "other.so").string() << "\n";
  // d-missing names a file that is not in libdir, and e-notes lacks the .module suffix; neither
  // appears in the result.
  std::ofstream(regs / "d-missing.module") << "module: fehlt.so\n";
  std::ofstream(regs / "e-notes.txt") << "module: other2.so\n";

  ModuleSearch s;
  // The missing known file is dropped, and the existing one leads the result, ahead of the modules
  // from registrations.
  s.known_files = {"/nicht/da/opensc-pkcs11.so", softhsm};
  // The second directory does not exist; discovery skips it without throwing.
  s.registration_dirs = {regs.string(), (dir.path() / "fehlt").string()};
  s.module_dir = libdir.string();
  // Expected order: the known softhsm first, then other.so from c-other. The a-soft duplicate is
  // dropped and b-proxy is left out.
  EXPECT_EQ(
      discover_pkcs11_libraries(s),
      (std::vector<std::string>{softhsm, (libdir / "other.so").string()}));

  // The machine's own search never offers the proxy.
  for (const std::string& p :
       discover_pkcs11_libraries(default_module_search("/root", std::nullopt)))
    EXPECT_EQ(p.find("p11-kit-proxy"), std::string::npos) << p;
}

}  // namespace
}  // namespace folvane
