// The token commands against a real token (SoftHSM in a temporary folder);
// token-signed documents checked by pdfsig and openssl cms.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>

#include "app_fixture.h"
#include "kit/token_kit.h"
#include "sign/der.h"

namespace folvane::app::testing {
namespace {

class Pkcs11Commands : public AppTest {
 protected:
  // Runs once before the first test of the suite. The temporary folder is made first because
  // make_soft_token sets the token up under its path. Both pointers stay set until
  // TearDownTestSuite, so each test shares the same token.
  static void SetUpTestSuite() {
    dir_static_ = new testkit::TempDir();
    token_ =
        new testkit::SoftToken(testkit::make_soft_token(dir_static_->path()));
  }
  // Frees the two in reverse order of creation: the token first, then the folder it was made in.
  static void TearDownTestSuite() {
    delete token_;
    delete dir_static_;
  }
  // Builds the arguments of sign_document_pkcs11 from the shared token's module, slot and PIN.
  // `id` picks the key by its hex id: the tests below sign with "01ab" (RSA) and "02" (ECDSA), and
  // expect "03" to have no private key.
  Json sign_args(const std::string& id) {
    return {{"libraryPath", token_->module},
            {"slotId", token_->slot_id},
            {"pin", token_->pin},
            {"certIdHex", id},
            {"reason", "Freigabe"}};
  }
  // The exit code is not returned, so callers judge only by the combined stdout and stderr text.
  std::string pdfsig(const Bytes& pdf) {
    return testkit::run("pdfsig '" + write_pdf("sig.pdf", pdf) + "' 2>&1")
        .output;
  }
  // The CMS value and the bytes it covers, read through qpdf.
  struct Parts {
    Bytes cms, covered;
    std::string reason;
  };
  // Takes the last entry of /AcroForm /Fields as the newest signature. /Contents holds the CMS
  // followed by padding, and der::read gives the size of the leading DER element, so only that
  // element is kept. The covered bytes join the two spans of /ByteRange. For example, [0 1000 9000
  // 500] yields bytes 0 to 999 and then 9000 to 9499, 1500 bytes in all.
  Parts signature_parts(const Bytes& pdf) {
    QPDF q;
    q.processMemoryFile("s", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
    QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    QPDFObjectHandle v =
        fields.getArrayItem(fields.getArrayNItems() - 1).getKey("/V");
    std::uint64_t r[4];
    for (int i = 0; i < 4; ++i)
      r[i] = static_cast<std::uint64_t>(
          v.getKey("/ByteRange").getArrayItem(i).getIntValue());
    const std::string c = v.getKey("/Contents").getStringValue();
    const Bytes all(c.begin(), c.end());
    const auto e = sign::der::read(all);
    Bytes cms(all.begin(), all.begin() + static_cast<long>(e.size));
    // The first span always starts at the file's start, so r[0] is never read.
    Bytes covered(pdf.begin(), pdf.begin() + r[1]);
    covered.insert(covered.end(), pdf.begin() + r[2],
                   pdf.begin() + r[2] + r[3]);
    return {cms, covered, v.getKey("/Reason").getUTF8Value()};
  }

  static testkit::TempDir* dir_static_;
  static testkit::SoftToken* token_;
};
testkit::TempDir* Pkcs11Commands::dir_static_ = nullptr;
testkit::SoftToken* Pkcs11Commands::token_ = nullptr;

// Each module path may appear only once, and none may be the p11-kit proxy. The token's serial is
// copied from the reply itself, so only the other fields are compared.
TEST_F(Pkcs11Commands, DiscoversTheTokenOnce) {
  const Json modules = ok("discover_pkcs11_tokens");
  ASSERT_TRUE(modules.is_array());
  std::set<std::string> paths;
  const Json* softhsm = nullptr;
  for (const Json& m : modules) {
    EXPECT_EQ(m.begin().key(), "path");
    // set::insert returns false for a path already seen, which flags a duplicate module.
    EXPECT_TRUE(paths.insert(m["path"]).second) << "twice: " << m["path"];
    EXPECT_EQ(m["path"].get<std::string>().find("p11-kit-proxy"),
              std::string::npos);
    if (m["path"] == token_->module) softhsm = &m;
  }
  ASSERT_NE(softhsm, nullptr) << modules.dump();
  bool found = false;
  for (const Json& t : (*softhsm)["tokens"]) {
    if (t["slot_id"] != token_->slot_id) continue;
    found = true;
    EXPECT_EQ(t.dump(), Json({{"slot_id", token_->slot_id},
                              {"label", "Folvane Test"},
                              {"manufacturer", "SoftHSM project"},
                              {"model", "SoftHSM v2"},
                              {"serial", t["serial"]}})
                            .dump());
  }
  EXPECT_TRUE(found) << softhsm->dump();
}

// The wrong PIN must give kLowCountText, and a login with the right PIN must still work
// afterwards.
TEST_F(Pkcs11Commands, ListsCertificatesAndReportsAWrongPin) {
  Json args = {{"libraryPath", token_->module},
               {"slotId", token_->slot_id},
               {"pin", "0000"}};
  EXPECT_EQ(err("list_pkcs11_certificates", args), testkit::kLowCountText);
  args["pin"] = token_->pin;
  const Json certs = ok("list_pkcs11_certificates", args);
  // The token holds four certificates. Key 04 has no CN, so its subject_cn is null.
  ASSERT_EQ(certs.size(), 4u);
  bool rsa = false, nocn = false;
  for (const Json& c : certs) {
    if (c["id_hex"] == "01ab") {
      rsa = true;
      EXPECT_EQ(c.dump(), R"({"label":"Signatur","id_hex":"01ab",)"
                          R"("subject_cn":"Erika Mustermann"})");
    }
    if (c["id_hex"] == "04") {
      nocn = true;
      EXPECT_TRUE(c["subject_cn"].is_null());
    }
  }
  EXPECT_TRUE(rsa && nocn) << certs.dump();

  // A one-byte file is not a library. rfind(prefix, 0) == 0 tests only that the error starts with
  // the loading message.
  const std::string not_lib = write_pdf("kein.so", Bytes{'x'});
  EXPECT_EQ(
      err("list_pkcs11_certificates",
          {{"libraryPath", not_lib}, {"slotId", 0}, {"pin", "1"}})
          .rfind("Signaturfehler: PKCS#11-Bibliothek konnte nicht geladen "
                 "werden: ",
                 0),
      0u);
}

TEST_F(Pkcs11Commands, SignsTheDocumentOnTheToken) {
  Json args = sign_args("01ab");
  args["libraryPath"] = "/nicht/da.so";
  // With no document open, this error wins even though the library path does not exist.
  EXPECT_EQ(err("sign_document_pkcs11", args), "Kein Dokument geöffnet");
  Json no_id = sign_args("01ab");
  no_id.erase("certIdHex");
  const std::string arg_error = err("sign_document_pkcs11", no_id);
  EXPECT_NE(arg_error.find("`certIdHex`"), std::string::npos) << arg_error;
  EXPECT_NE(arg_error.find("sign_document_pkcs11"), std::string::npos);

  open(testkit::PdfBuilder().numbered_pages(3).build());
  const Bytes before = current_bytes();
  // Signs twice: first with RSA, then with ECDSA over the file already signed. After the second
  // pass, pdfsig must count two valid signatures.
  for (const char* id : {"01ab", "02"}) {
    SCOPED_TRACE(id);
    const Json reply = ok("sign_document_pkcs11", sign_args(id));
    const std::string mechanism =
        std::string(id) == "02" ? "SHA256withECDSA" : "SHA256withRSA";
    EXPECT_EQ(reply.dump(),
              Json({{"success", true},
                    {"signer_name", "PKCS#11 Token (" + std::string(id) + ")"},
                    {"message",
                     "Dokument erfolgreich mit Hardware-Token signiert "
                     "(Mechanismus: " +
                         mechanism + ")"}})
                  .dump());
    const Bytes signed_pdf = current_bytes();
    const std::string sig = pdfsig(signed_pdf);
    // Every signature so far is valid, the last covers the whole file.
    std::size_t valid = 0;
    // Counts each occurrence; ++at steps past the start of the last match so the search goes on.
    for (std::size_t at = 0;
         (at = sig.find("Signature Validation: Signature is Valid.", at)) !=
         std::string::npos;
         ++at)
      ++valid;
    EXPECT_EQ(valid, std::string(id) == "02" ? 2u : 1u) << sig;
    EXPECT_NE(sig.rfind("- Total document signed"), std::string::npos) << sig;
    // After one signature, "Not total document signed" is absent and rfind returns npos; npos + 1
    // wraps to 0, so any position of the total line passes.
    EXPECT_GT(sig.rfind("- Total document signed"),
              sig.rfind("Not total document signed") + 1)
        << sig;
    const Parts parts = signature_parts(signed_pdf);
    EXPECT_EQ(parts.reason, "Freigabe");
    const auto verify =
        testkit::openssl_cms_verify(dir_.path(), parts.cms, parts.covered);
    EXPECT_EQ(verify.exit_code, 0) << verify.output;
    // Our own verifier agrees.
    const Json checks = ok("validate_signatures");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back()["signature_valid"], true) << checks.dump();
    EXPECT_EQ(checks.back()["tampered"], false) << checks.dump();
    EXPECT_EQ(testkit::engine().page_count(signed_pdf), 3u);
    EXPECT_EQ(*state_->page_count.lock(), 3u);
  }
  // Each signing added one undo step, and the oldest step holds the unsigned bytes.
  EXPECT_EQ(undo_depth(), 2u);
  EXPECT_EQ(state_->undo_stack.lock()->front().copy(), before);
  ok("undo");
  ok("undo");
  EXPECT_EQ(current_bytes(), before);

  // A wrong PIN: its error, the document unchanged, and a later login works.
  Json wrong = sign_args("01ab");
  wrong["pin"] = "9999";
  // The failed login leaves the bytes as they were. It pushes no undo step, so the two redo steps
  // from the undos above remain.
  EXPECT_EQ(err("sign_document_pkcs11", wrong), testkit::kLowCountText);
  EXPECT_EQ(current_bytes(), before);
  // ... and no undo step that changes nothing; the redo history stays.
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(redo_depth(), 2u);
  EXPECT_EQ(err("sign_document_pkcs11", sign_args("03")),
            "Signaturfehler: Kein privater Schlüssel mit ID 03 auf dem Token "
            "gefunden");
  // After a wrong PIN, a signing with the right PIN succeeds.
  ok("sign_document_pkcs11", sign_args("01ab"));
  EXPECT_NE(current_bytes(), before);
}

}  // namespace
}  // namespace folvane::app::testing
