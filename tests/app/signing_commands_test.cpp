// The signing and verification commands through the dispatcher: PKCS#12
// signatures (with a time stamp from a local authority), certificate and
// algorithm reports, signature validation, and the visible stamp with its
// document hash. Signed output is read back by pdfsig and qpdf.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "app_fixture.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/sign/sign.h"
#include "kit/scan_fixture.h"
#include "kit/sign_kit.h"

namespace folvane::app::testing {
namespace {

using testkit::kP12Password;

// Every test signs with keys made once for the suite. Each test runs with XDG_DATA_HOME pointed at
// a folder inside its own test directory, and the old value is restored afterwards.
class SigningCommandsTest : public AppTest {
 protected:
  // The signing files are made once and shared by every test in the suite. They sit in static
  // members because each test gets a new fixture object; the TempDir keeps their folder until
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    keys_dir_ = new testkit::TempDir();
    files_ = new testkit::SigningFiles(
        testkit::make_signing_files(keys_dir_->path()));
  }
  // files_ is deleted before keys_dir_, the reverse of their creation, so the folder holding the
  // files is removed last.
  static void TearDownTestSuite() {
    delete files_;
    delete keys_dir_;
  }
  // The test CA is a trust anchor as a certificate placed in the user's
  // certificate folder; `trust_test_ca(false)` leaves it out.
  void SetUp() override { trust_test_ca(true); }
  void TearDown() override { set_env("XDG_DATA_HOME", old_data_.value_or("")); }
  // Trusted uses the folder "data" with the CA copied in as ca.pem; untrusted switches to the
  // empty folder "leer". The copy happens only when ca.pem is missing, because copy_file without
  // options fails on an existing target and a test may switch trust back on.
  void trust_test_ca(bool trusted) {
    const auto data = dir_.path() / (trusted ? "data" : "leer");
    const auto folder = data / "de.folvane.Folvane" / "certificates";
    std::filesystem::create_directories(folder);
    if (trusted && !std::filesystem::exists(folder / "ca.pem"))
      std::filesystem::copy_file(files_->ca_cert, folder / "ca.pem");
    set_env("XDG_DATA_HOME", data.string());
  }
  // Read when the fixture is built, before SetUp changes the variable, so TearDown restores the
  // value from before the test.
  std::optional<std::string> old_data_ = get_env("XDG_DATA_HOME");

  // Arguments for the commands that open a PKCS#12 file. The password defaults to the one the test
  // files were made with.
  static Json p12_args(const std::filesystem::path& p,
                       const std::string& pw = kP12Password) {
    return {{"certPath", p.string()}, {"password", pw}};
  }
  // Writes to the same pdfsig.pdf on every call and returns pdfsig's stdout and stderr together.
  std::string pdfsig(const Bytes& pdf) {
    const auto p = dir_.write("pdfsig.pdf", pdf);
    return testkit::run("pdfsig '" + p.string() + "' 2>&1").output;
  }
  // 'Total document signed' in pdfsig's output means the signature covers the file to its end. The
  // bytes must also pass expect_sound_pdf.
  void expect_signed_everywhere(const Bytes& pdf) {
    const std::string sig = pdfsig(pdf);
    EXPECT_NE(sig.find("Signature Validation: Signature is Valid."),
              std::string::npos)
        << sig;
    EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
    testkit::expect_sound_pdf(pdf);
  }

  static testkit::TempDir* keys_dir_;
  static testkit::SigningFiles* files_;
};
// The static members start out null and are set only in SetUpTestSuite.
testkit::TempDir* SigningCommandsTest::keys_dir_ = nullptr;
testkit::SigningFiles* SigningCommandsTest::files_ = nullptr;

// For each command, its argument keys in the order the table lists them; commands that take no
// arguments have an empty list. All eight must run on the command thread.
TEST_F(SigningCommandsTest, ArgumentKeysInReadingOrder) {
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"sign_document_crypto",
       {"certPath", "password", "reason", "location", "contact"}},
      {"sign_document_with_timestamp",
       {"certPath", "password", "reason", "location", "contact", "tsaUrl"}},
      {"list_tsa_servers", {}},
      {"load_certificate", {"certPath", "password"}},
      {"analyze_pkcs12", {"path"}},
      {"validate_signatures", {}},
      {"sign_document",
       {"page", "x", "y", "width", "height", "reason", "location"}},
      {"validate_document_hash", {"expectedHash"}},
  };
  for (const auto& [name, keys] : expected) {
    const CommandEntry* e = command_table().find(name);
    // ASSERT ends this pass before e is used when a name is missing from the table.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->keys, keys) << name;
    EXPECT_EQ(e->runs_on, RunsOn::CommandThread) << name;
  }
}

TEST_F(SigningCommandsTest, KeyProblemsComeBeforeTheDocumentAndLeaveNoUndo) {
  // No document open: the file and the key are checked first.
  const std::string missing =
      err("sign_document_crypto", p12_args(dir_.path() / "fehlt.p12"));
  // A missing certificate file is reported with the OS error, 2 for a missing file, before any
  // open document is looked for.
  EXPECT_EQ(missing.rfind("Zertifikatsdatei nicht lesbar: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("(os error 2)"), std::string::npos) << missing;
  // The time-stamp command reports the same missing file under a different prefix.
  EXPECT_EQ(
      err("sign_document_with_timestamp", p12_args(dir_.path() / "fehlt.p12"))
          .rfind("Zertifikat lesen: ", 0),
      0u);
  // With a readable key and no document, the no-document message comes only at this point.
  EXPECT_EQ(err("sign_document_crypto", p12_args(files_->modern_p12)),
            "Kein Dokument geöffnet");
  EXPECT_EQ(err("sign_document_with_timestamp", p12_args(files_->modern_p12)),
            "Kein Dokument geöffnet");

  open(testkit::simple_pdf(2));
  const Bytes before = current_bytes();
  for (const char* command :
       {"sign_document_crypto", "sign_document_with_timestamp"}) {
    // Both commands refuse a wrong key password, checked by the shared helper.
    testkit::expect_wrong_password_error(
        err(command, p12_args(files_->modern_p12, "falsch")));
  }
  EXPECT_EQ(current_bytes(), before);
  // Key problems leave no undo entry at all, unlike edits refused on the document itself.
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(SigningCommandsTest, CryptoSignatureIsUndoableAndValidatesEverywhere) {
  open(testkit::simple_pdf(2));
  const Bytes unsigned_pdf = current_bytes();
  // An unsigned document validates to an empty list.
  EXPECT_EQ(ok("validate_signatures"), Json::array());

  Json args = p12_args(files_->legacy_p12);
  args["reason"] = "Prüfung (intern)";
  args["location"] = "Köln";
  // Reason and location hold non-ASCII text. The reply is compared as text, which also fixes its
  // key order.
  const Json reply = ok("sign_document_crypto", args);
  EXPECT_EQ(reply.dump(),
            R"({"success":true,"signer_name":"Erika Mustermann",)"
            R"("message":"Dokument erfolgreich kryptografisch signiert"})");
  // Signing is one undoable edit, and it leaves nothing to redo.
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(redo_depth(), 0u);
  EXPECT_EQ(ok("get_page_count"), 2);
  const Bytes signed_pdf = current_bytes();
  // The unsigned bytes must be a prefix of the signed ones, so signing appends an update instead
  // of rewriting the file. std::equal reads as many bytes of signed_pdf as unsigned_pdf holds.
  EXPECT_TRUE(
      std::equal(unsigned_pdf.begin(), unsigned_pdf.end(), signed_pdf.begin()));
  expect_signed_everywhere(signed_pdf);

  const Json records = ok("validate_signatures");
  ASSERT_EQ(records.size(), 1u);
  const Json& v = records[0];
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The record keys in the order items() yields them from the reply.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "signer_name", "sign_date", "signature_valid", "cert_valid",
                "cert_expiry", "tampered", "cert_chain", "messages"}));
  EXPECT_EQ(v["signer_name"], "Erika Mustermann");
  EXPECT_EQ(v["signature_valid"], true);
  EXPECT_EQ(v["tampered"], false);
  EXPECT_EQ(v["cert_valid"], true);
  // The chain holds two certificates: the signer's, then the test CA that issued it.
  ASSERT_EQ(v["cert_chain"].size(), 2u);
  std::vector<std::string> chain_keys;
  for (const auto& [k, _] : v["cert_chain"][0].items()) chain_keys.push_back(k);
  EXPECT_EQ(chain_keys,
            (std::vector<std::string>{"subject", "issuer", "valid_from",
                                      "valid_to", "serial", "is_self_signed"}));
  EXPECT_EQ(v["cert_chain"][1]["subject"], "Folvane Test CA");
  // messages[0] reports the cryptographic check; later tests read messages[1] for expiry and
  // messages[2] for trust.
  EXPECT_EQ(v["messages"][0], "Kryptografische Signatur gültig");

  // Undo brings the unsigned document back.
  ok("undo");
  EXPECT_EQ(current_bytes(), unsigned_pdf);
  EXPECT_EQ(ok("validate_signatures"), Json::array());
}

TEST_F(SigningCommandsTest, TimeStampedSignatureFromALocalAuthority) {
  // A time-stamp authority served locally from the test folder, counting the requests it receives.
  testkit::LocalTsa tsa(dir_.path());
  open(testkit::simple_pdf());
  const Bytes unsigned_pdf = current_bytes();

  // An authority that cannot be reached changes nothing.
  Json args = p12_args(files_->modern_p12);
  // Port 1 on the local machine, where no authority answers.
  args["tsaUrl"] = "http://127.0.0.1:1";
  const std::string failed = err("sign_document_with_timestamp", args);
  // The message must start with the unreachable URL; whatever follows is left open.
  EXPECT_EQ(
      failed.rfind(
          "Signaturfehler: TSA-Anfrage fehlgeschlagen (http://127.0.0.1:1): ",
          0),
      0u)
      << failed;
  EXPECT_EQ(current_bytes(), unsigned_pdf);
  EXPECT_EQ(undo_depth(), 0u);

  args["tsaUrl"] = tsa.url();
  args["contact"] = "erika@example.org";
  const Json reply = ok("sign_document_with_timestamp", args);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["signer_name"], "Erika Mustermann");
  EXPECT_EQ(
      reply["message"],
      "Dokument mit RFC 3161 Zeitstempel signiert (TSA: " + tsa.url() + ")");
  // Only the successful signing reached the local authority, exactly once.
  EXPECT_EQ(tsa.requests.load(), 1);
  expect_signed_everywhere(current_bytes());
  EXPECT_EQ(ok("validate_signatures")[0]["signature_valid"], true);
  // Like every edit, the signature can be undone.
  EXPECT_EQ(undo_depth(), 1u);
  ok("undo");
  EXPECT_EQ(current_bytes(), unsigned_pdf);
}

TEST_F(SigningCommandsTest, CertificateAndAlgorithmReportsNeedNoDocument) {
  // Reading a certificate needs no open document.
  const Json info = ok("load_certificate", p12_args(files_->ca_first_p12));
  std::vector<std::string> keys;
  for (const auto& [k, _] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"common_name", "issuer", "valid_from",
                                      "valid_to", "serial", "is_valid"}));
  // The certificate that belongs to the key, though the CA's comes first.
  EXPECT_EQ(info["common_name"], "Erika Mustermann");
  EXPECT_EQ(info["issuer"], "Folvane Test CA");
  EXPECT_EQ(info["is_valid"], true);

  // An expired certificate still loads, with is_valid false. Its end of validity and its serial
  // come back as text.
  const Json expired = ok("load_certificate", p12_args(files_->expired_p12));
  EXPECT_EQ(expired["is_valid"], false);
  EXPECT_EQ(expired["valid_to"], "2021-01-01T00:00:00Z");
  EXPECT_EQ(expired["serial"], "07");
  // Without a common name, the field is null rather than an empty string.
  EXPECT_EQ(ok("load_certificate", p12_args(files_->no_cn_p12))["common_name"],
            nullptr);
  EXPECT_EQ(err("load_certificate", p12_args(dir_.path() / "fehlt.p12"))
                .rfind("Zertifikatsdatei nicht lesbar: ", 0),
            0u);

  // The legacy file is flagged, and its MAC algorithm is rated Legacy.
  const Json legacy =
      ok("analyze_pkcs12", {{"path", files_->legacy_p12.string()}});
  EXPECT_EQ(legacy["has_legacy"], true);
  EXPECT_EQ(legacy["mac_algorithm"]["security"], "Legacy");
  // Bytes that are not PKCS#12 at all cause no error: every algorithm field is null and the
  // summary calls the format modern.
  const auto text = dir_.write("kein.p12", Bytes{'T', 'e', 'x', 't'});
  EXPECT_EQ(ok("analyze_pkcs12", {{"path", text.string()}}).dump(),
            R"({"mac_algorithm":null,"kdf":null,"cipher":null,)"
            R"("has_legacy":false,"summary":"✅ Modernes PKCS#12-Format )"
            R"((AES + SHA-256/PBKDF2)."})");
  // A missing path is an error, with a prefix different from load_certificate's.
  EXPECT_EQ(err("analyze_pkcs12", {{"path", (dir_.path() / "x").string()}})
                .rfind("Datei konnte nicht gelesen werden: ", 0),
            0u);

  // There must be four servers. Only the first two are checked: the first for its http scheme, the
  // second for https and for ending in /tsr.
  const Json servers = ok("list_tsa_servers");
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0].get<std::string>().rfind("http://", 0), 0u);
  EXPECT_EQ(servers[1].get<std::string>().rfind("https://", 0), 0u);
  const std::string second = servers[1];
  EXPECT_EQ(second.substr(second.size() - 4), "/tsr");
}

TEST_F(SigningCommandsTest, SignerWithoutCommonNameRepliesNull) {
  open(testkit::simple_pdf());
  // Signing works without a common name; both the reply and the validation record give null for
  // the signer.
  const Json reply = ok("sign_document_crypto", p12_args(files_->no_cn_p12));
  EXPECT_EQ(reply["signer_name"], nullptr);
  const Json v = ok("validate_signatures")[0];
  EXPECT_EQ(v["signer_name"], nullptr);
  EXPECT_EQ(v["signature_valid"], true);
}

TEST_F(SigningCommandsTest, ExpiredCertificateSignsButIsReported) {
  open(testkit::simple_pdf());
  // An expired certificate still signs. Validation keeps the signature valid but marks the
  // certificate invalid.
  ok("sign_document_crypto", p12_args(files_->expired_p12));
  const Json v = ok("validate_signatures")[0];
  EXPECT_EQ(v["signature_valid"], true);
  EXPECT_EQ(v["cert_valid"], false);
  EXPECT_EQ(v["cert_expiry"], "2021-01-01T00:00:00Z");
  EXPECT_EQ(v["messages"][1], "Zertifikat abgelaufen oder noch nicht gültig");
}

TEST_F(SigningCommandsTest, UntrustedRootIsReportedAsSuch) {
  open(testkit::simple_pdf());
  ok("sign_document_crypto", p12_args(files_->modern_p12));
  // Trust is switched off only after signing. Validation reads the trust folder each time it runs,
  // so the same signature is judged both ways.
  trust_test_ca(false);
  const Json v = ok("validate_signatures")[0];
  EXPECT_EQ(v["signature_valid"], true);
  EXPECT_EQ(v["tampered"], false);
  EXPECT_EQ(v["cert_valid"], false);
  EXPECT_EQ(v["messages"][2],
            "Zertifikat nicht vertrauenswürdig: Die Kette endet nicht bei "
            "einer vertrauenswürdigen Stelle");
  trust_test_ca(true);
  EXPECT_EQ(ok("validate_signatures")[0]["cert_valid"], true);
}

// A protected document is signed protected: the signature covers the
// encrypted file, is valid there after saving, and a second signature
// leaves the first one valid, in pdfsig and here.
TEST_F(SigningCommandsTest, ProtectedDocumentsAreSignedProtected) {
  // Two numbered pages, protected with a user and an owner password.
  testkit::EncryptSpec spec;
  spec.user = "nutzer";
  spec.owner = "besitzer";
  const std::string original =
      dir_.write("geschuetzt.pdf",
                 testkit::PdfBuilder().numbered_pages(2).build(spec))
          .string();
  // Encryption as qpdf sees it with the user password; it is compared with the original's after
  // each save.
  const auto show = [](const std::string& file) {
    return testkit::run("qpdf --show-encryption --password=nutzer '" + file +
                        "' 2>&1")
        .output;
  };
  const std::string expected = show(original);
  ok("open_document_with_password",
     {{"path", original}, {"password", "nutzer"}});
  // Signed while the bytes are held decrypted, then validated before any save.
  ok("sign_document_crypto", p12_args(files_->modern_p12));
  Json records = ok("validate_signatures");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["signature_valid"], true) << records[0]["messages"];
  EXPECT_EQ(records[0]["tampered"], false) << records[0]["messages"];

  Json second = p12_args(files_->legacy_p12);
  second["reason"] = "Zweite Prüfung";
  // A second signature, made with the legacy file and its own reason.
  ok("sign_document_crypto", second);
  const std::string saved = (dir_.path() / "signiert.pdf").string();
  ok("save_document", {{"path", saved}});
  EXPECT_EQ(show(saved), expected);
  const std::string sig =
      testkit::run("pdfsig -upw nutzer '" + saved + "' 2>&1").output;
  EXPECT_NE(sig.find("Signature #2"), std::string::npos) << sig;
  EXPECT_EQ(sig.find("Signature is Invalid"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;

  // Opened again from disk: both signatures valid, none flagged as changed.
  ok("open_document_with_password",
     {{"path", saved}, {"password", "besitzer"}});
  records = ok("validate_signatures");
  ASSERT_EQ(records.size(), 2u);
  for (const Json& v : records) {
    EXPECT_EQ(v["signature_valid"], true) << v["messages"];
    EXPECT_EQ(v["tampered"], false) << v["messages"];
    EXPECT_EQ(v["cert_valid"], true) << v["messages"];
  }
  // An edit rewrites the file: the signatures no longer hold.
  ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
  ok("save_document", {{"path", saved}});
  EXPECT_EQ(show(saved), expected);
  ok("open_document_with_password", {{"path", saved}, {"password", "nutzer"}});
  // After the rotation and the full rewrite, every signature validates false.
  for (const Json& v : ok("validate_signatures"))
    EXPECT_EQ(v["signature_valid"], false) << v["messages"];
}

// What the page asks before saving: how many signatures of the open
// document the save would leave broken, judged on the bytes it will write
// and whatever the target path is.
TEST_F(SigningCommandsTest, SaveCheckCountsTheSignaturesASaveWouldBreak) {
  // A scan, so that compression has something to shrink.
  const std::string path = open(
      testkit::scan_pdf({{612, 792, 0, 0, 0, 150}, {612, 792, 0, 0, 0, 150}}),
      "vertrag.pdf");
  // here is the opened file's own path, and elsewhere is a file that does not exist yet. Both give
  // the same count throughout.
  const Json here = {{"path", path}};
  const Json elsewhere = {{"path", (dir_.path() / "neu.pdf").string()}};
  const auto lost = [&](const Json& target) {
    return ok("check_save_signatures", target)["lost"];
  };
  // Nothing is signed yet, so there is nothing to lose.
  EXPECT_EQ(lost(here), 0);
  ok("sign_document_crypto", p12_args(files_->modern_p12));
  // Right after signing, a save writes the signed bytes as they are and breaks nothing.
  EXPECT_EQ(lost(here), 0);
  EXPECT_EQ(lost(elsewhere), 0);
  // Edited right after signing, before any save: the file on disk holds no
  // signature yet, the document does. A turned page is saved as an update
  // after the signed revision: the signature no longer covers the document.
  ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
  // One signature, and the rotation would leave it short of the document, so the count is 1 for
  // either target.
  EXPECT_EQ(lost(here), 1);
  EXPECT_EQ(lost(elsewhere), 1);
  // Undo removes the rotation, and the signed document is then saved over its own file.
  ok("undo");
  ok("save_document", here);
  // Saving again, a second signature or an incremental save keep them.
  EXPECT_EQ(lost(here), 0);
  // A second signature appended after the first breaks neither of them.
  ok("sign_document_crypto", p12_args(files_->legacy_p12));
  EXPECT_EQ(lost(here), 0);
  ok("save_document", here);
  // An edit, a compression or a new protection rewrites the file whole.
  ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
  // With two signatures, a rotation would leave both broken.
  EXPECT_EQ(lost(here), 2);
  ok("undo");
  EXPECT_EQ(lost(here), 0);
  const auto compressed = ok("compress_document", {{"profile", "email"}});
  // ASSERT that compression shrank the file, so it really rewrote it. The count of 2 is asked for
  // the other path, which shows the target makes no difference.
  ASSERT_LT(compressed["compressed_size"], compressed["original_size"]);
  EXPECT_EQ(lost(elsewhere), 2);
  ok("undo");
  EXPECT_EQ(lost(here), 0);
  // Encryption with a user password and every permission allowed.
  ok("encrypt_document", {{"userPassword", "x"},
                          {"algorithm", "aes256"},
                          {"permissions",
                           {{"allow_printing", true},
                            {"allow_modification", true},
                            {"allow_copying", true},
                            {"allow_annotation", true},
                            {"allow_form_filling", true},
                            {"allow_accessibility", true},
                            {"allow_assembly", true},
                            {"allow_high_quality_print", true}}}});
  // New protection rewrites the file whole, so both signatures are lost.
  EXPECT_EQ(lost(here), 2);
}

// Saved incrementally right after signing: the signed file itself, which
// the signature covers to its last byte.
TEST_F(SigningCommandsTest, IncrementalSaveAfterSigningAppendsNothingMore) {
  open(testkit::simple_pdf(2), "vertrag.pdf");
  ok("sign_document_crypto", p12_args(files_->modern_p12));
  const std::string saved = (dir_.path() / "inkrementell.pdf").string();
  ok("save_document_incremental", {{"path", saved}});
  // The written file equals the held signed bytes, so nothing was appended to it.
  EXPECT_EQ(testkit::read_file(saved), current_bytes());
  expect_signed_everywhere(testkit::read_file(saved));
}

TEST_F(SigningCommandsTest, VisibleStampAndDocumentHash) {
  // None of the three commands works without a document.
  EXPECT_EQ(err("validate_signatures"), "Kein Dokument geöffnet");
  EXPECT_EQ(err("validate_document_hash", {{"expectedHash", "x"}}),
            "Kein Dokument geöffnet");
  // The field at (50, 60), 200 by 40 points, on the first page. Each refused case below overrides
  // some of these values.
  const Json field = {
      {"page", 0}, {"x", 50}, {"y", 60}, {"width", 200}, {"height", 40}};
  EXPECT_EQ(err("sign_document", field), "Kein Dokument geöffnet");

  open(testkit::simple_pdf(2));
  const Bytes before = current_bytes();
  // Width 0 together with x −1 gives the size error, so size is checked before coordinates. Page
  // index 2 of two pages is reported as page 3. An x of 1e300 passes both checks and fails only on
  // the bounds of page 1.
  const struct {
    Json changes;
    std::string error;
  } refused[] = {
      {{{"width", 0}},
       "Signaturfehler: Signaturfeld muss positive Abmessungen haben"},
      {{{"width", 0}, {"x", -1}},
       "Signaturfehler: Signaturfeld muss positive Abmessungen haben"},
      {{{"x", -1}},
       "Signaturfehler: Signaturfeld-Koordinaten dürfen nicht negativ sein"},
      {{{"page", 2}}, "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)"},
      {{{"x", 1e300}},
       "Bearbeitungsfehler: Signaturfeld liegt außerhalb der Seite 1"},
  };
  for (const auto& c : refused) {
    Json args = field;
    // update() lays the case's keys over the field's and keeps the rest.
    args.update(c.changes);
    EXPECT_EQ(err("sign_document", args), c.error) << c.changes.dump();
  }
  // None of the refused cases changed the bytes.
  EXPECT_EQ(current_bytes(), before);

  const Json reply = ok("sign_document", field);
  std::vector<std::string> keys;
  for (const auto& [k, _] : reply.items()) keys.push_back(k);
  // The reply lists hash, timestamp and reason in that order. reason is null when none was given.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "timestamp", "reason"}));
  EXPECT_EQ(reply["reason"], nullptr);
  EXPECT_EQ(reply["timestamp"].get<std::string>().size(), 20u);
  const Bytes stamped = current_bytes();
  const std::string hash = reply["hash"];
  // The hash is the SHA-256 in hex of the stamped bytes, the document as it stands after the
  // stamp.
  EXPECT_EQ(hash, sign::compute_sha256_hex(stamped));
  testkit::expect_sound_pdf(stamped);
  EXPECT_NE(testkit::engine().extract_page_text(stamped, 0).find("Signiert"),
            std::string::npos);

  // The comparison is of exact strings: the same hash matches, but upper case or a trailing space
  // does not.
  EXPECT_EQ(ok("validate_document_hash", {{"expectedHash", hash}}), true);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ok("validate_document_hash", {{"expectedHash", upper}}), false);
  EXPECT_EQ(ok("validate_document_hash", {{"expectedHash", hash + " "}}),
            false);

  // The highlight lies over the field; the reason is the stamp's text.
  QPDF q;
  q.setSuppressWarnings(true);
  // Parses the stamped bytes from memory; "s" is only the name qpdf uses in its messages.
  q.processMemoryFile("s", reinterpret_cast<const char*>(stamped.data()),
                      stamped.size());
  QPDFObjectHandle annot = QPDFPageDocumentHelper(q)
                               .getAllPages()
                               .at(0)
                               .getObjectHandle()
                               .getKey("/Annots")
                               .getArrayItem(0);
  EXPECT_EQ(annot.getKey("/Subtype").getName(), "/Highlight");
  const QPDFObjectHandle::Rectangle r =
      annot.getKey("/Rect").getArrayAsRectangle();
  // The rectangle runs from (x, y) to (x + width, y + height), here (50, 60) to (250, 100).
  EXPECT_NEAR(r.llx, 50, 0.01);
  EXPECT_NEAR(r.lly, 60, 0.01);
  EXPECT_NEAR(r.urx, 250, 0.01);
  EXPECT_NEAR(r.ury, 100, 0.01);

  Json with_reason = field;
  with_reason["page"] = 1;
  // Beyond Windows-1252: written with an embedded font, read back as sent.
  with_reason["reason"] = "Freigegeben – Łódź";
  with_reason["location"] = "Bonn";
  // The reply gives back the reason unchanged.
  EXPECT_EQ(ok("sign_document", with_reason)["reason"], "Freigegeben – Łódź");
  EXPECT_NE(testkit::engine()
                .extract_page_text(current_bytes(), 1)
                .find("Freigegeben – Łódź"),
            std::string::npos);
  // pdftotext reads only the second page (-f 2 -l 2, counting from one), a second reader besides
  // the engine.
  const auto text = testkit::run(
      "pdftotext -f 2 -l 2 '" +
      dir_.write("stamped.pdf", current_bytes()).string() + "' - 2>&1");
  EXPECT_NE(text.output.find("Freigegeben – Łódź"), std::string::npos)
      << text.output;
  EXPECT_EQ(undo_depth(), 2u + 5u);  // the refused edits kept their entries
}

}  // namespace
}  // namespace folvane::app::testing
