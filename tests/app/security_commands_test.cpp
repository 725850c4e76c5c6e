// Password protection, security information, the signature picture and the
// machine's certificates, called by name.
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <tuple>

#include "app_fixture.h"
#include "base/image_codec.h"
#include "base64.h"
#include "file_io.h"
#include "folvane/objects/protect.h"
#include "kit/scan_fixture.h"
#include "kit/sign_kit.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;

const Json kAllAllowed = {
    {"allow_printing", true},     {"allow_modification", true},
    {"allow_copying", true},      {"allow_annotation", true},
    {"allow_form_filling", true}, {"allow_accessibility", true},
    {"allow_assembly", true},     {"allow_high_quality_print", true}};

class SecurityCommands : public AppTest {
 protected:
  // Builds a two-page AES-256 file with the given user password and the owner password "besitzer".
  // Tests use it when they need a file that must be opened with a password.
  Bytes qpdf_aes256(const std::string& user) {
    testkit::EncryptSpec spec;
    spec.user = user;
    spec.owner = "besitzer";
    return testkit::PdfBuilder().numbered_pages(2).build(spec);
  }
  // Writes the bytes to check.pdf in the test folder, replacing any earlier copy, and returns qpdf
  // --check's stdout and stderr together. Callers search that text for qpdf's success line rather
  // than reading an exit code.
  std::string qpdf_check(const Bytes& pdf, const std::string& password) {
    const auto p = write_pdf("check.pdf", pdf);
    return testkit::run("qpdf --check --password='" + password + "' '" + p +
                        "' 2>&1")
        .output;
  }
};

TEST_F(SecurityCommands, SecurityInfoDescribesWhatTheNextSaveWrites) {
  // Before any document is open, the command fails with the no-document message instead of
  // describing an empty state.
  EXPECT_EQ(err("get_security_info"), "Kein Dokument geöffnet");
  open(testkit::simple_pdf());
  // The whole body is compared as text, so the key order and the nulls of an unprotected document
  // are fixed as well.
  EXPECT_EQ(call("get_security_info").body,
            R"({"is_encrypted":false,"algorithm":null,"key_length":null,)"
            R"("permissions":null,"has_user_password":false,)"
            R"("has_owner_password":false})");

  // Opened with its password: held decrypted, saved protected.
  const std::string path = write_pdf("geschuetzt.pdf", qpdf_aes256("nutzer"));
  ok("open_document_with_password", {{"path", path}, {"password", "nutzer"}});
  // The held bytes carry no encryption, yet the report below still says AES-256. It describes the
  // protection the next save puts back, not the bytes in memory.
  EXPECT_FALSE(protect::is_encrypted(current_bytes()));
  const Json info = ok("get_security_info");
  EXPECT_EQ(info["is_encrypted"], true);
  EXPECT_EQ(info["algorithm"], "AES-256");
  EXPECT_EQ(info["key_length"], 256);
  EXPECT_EQ(info["permissions"], kAllAllowed);
  // Equality of objects ignores order, so this checks the order on its own. allow_printing must
  // come first, as in kAllAllowed, although allow_accessibility sorts before it.
  EXPECT_EQ(info["permissions"].begin().key(), "allow_printing");
  EXPECT_EQ(info["has_user_password"], true);
  // The file going away changes nothing about what a save writes.
  fs::remove(path);
  EXPECT_EQ(ok("get_security_info"), info);

  // Removed: the next save is unprotected, and says so before it happens;
  // undo brings the protection back with the bytes, redo takes it again.
  ok("remove_password_protection");
  EXPECT_EQ(ok("get_security_info")["is_encrypted"], false);
  ok("undo");
  EXPECT_EQ(ok("get_security_info"), info);
  // Saving to the deleted path creates it again, and after the undo the written file is encrypted.
  ok("save_document", {{"path", path}});
  EXPECT_TRUE(protect::is_encrypted(testkit::read_file(path)));
  // Redo repeats the removal, so this second save over the same path must come out unencrypted.
  ok("redo");
  EXPECT_EQ(ok("get_security_info")["is_encrypted"], false);
  ok("save_document", {{"path", path}});
  EXPECT_FALSE(protect::is_encrypted(testkit::read_file(path)));
}

// Files protected by another program, with restricted permissions, opened
// with the user's password, changed and written back every way there is.
TEST_F(SecurityCommands, ProtectedFilesKeepTheirProtectionOnEveryWrite) {
  // Each case uses qpdf to strip a different set of permissions. The number is the key length,
  // --use-aes chooses AES or RC4 at 128 bits, and the other flags restrict printing, modification,
  // extraction, annotation or form changes.
  const struct {
    const char* label;
    const char* qpdf_args;
  } cases[] = {
      {"AES-256", "256 --print=low --modify=none --extract=n"},
      {"AES-128", "128 --use-aes=y --print=none --annotate=n"},
      {"RC4", "128 --use-aes=n --modify=form"},
  };
  // Describes a file's encryption as qpdf sees it with the given password. The text is compared
  // before and after the writes, so the algorithm, key length and permissions must come out
  // unchanged.
  const auto show = [&](const std::string& file, const std::string& pw) {
    return testkit::run("qpdf --show-encryption --password='" + pw + "' '" +
                        file + "' 2>&1")
        .output;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The plain three-page source is rebuilt in every pass, so each case starts from an
    // unprotected file.
    const std::string plain =
        write_pdf("klar.pdf", testkit::PdfBuilder().numbered_pages(3).build());
    const std::string original = (dir_.path() / "original.pdf").string();
    // --allow-weak-crypto lets qpdf write the RC4 case. The user and owner passwords are the same
    // in every case.
    const auto made = testkit::run(
        std::string("qpdf --allow-weak-crypto --encrypt nutzer besitzer ") +
        c.qpdf_args + " -- '" + plain + "' '" + original + "' 2>&1");
    // ASSERT rather than EXPECT: without the encrypted original nothing below can be checked, so
    // the pass stops here.
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string expected_user = show(original, "nutzer");
    const std::string expected_owner = show(original, "besitzer");
    const std::string path = (dir_.path() / "arbeit.pdf").string();
    // The document is opened from a copy, so the original stays untouched as the reference for
    // byte comparisons and for the expected descriptions.
    fs::copy_file(original, path, fs::copy_options::overwrite_existing);

    ok("open_document_with_password", {{"path", path}, {"password", "nutzer"}});
    // Saved unchanged, whole or incrementally: the file's own bytes (an
    // incremental save appends only what changed).
    const std::string same = (dir_.path() / "gleich.pdf").string();
    ok("save_document", {{"path", same}});
    // An unchanged document is saved as the exact bytes it was read from, keeping the other
    // program's encryption as it was.
    EXPECT_EQ(testkit::read_file(same), testkit::read_file(original));
    const std::string incremental = (dir_.path() / "inkrementell.pdf").string();
    ok("save_document_incremental", {{"path", incremental}});
    EXPECT_EQ(testkit::read_file(incremental), testkit::read_file(original));

    // Changed, then saved (Ctrl+S), saved as, saved incrementally.
    ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
    ok("save_document", {{"path", path}});
    const std::string copy = (dir_.path() / "kopie.pdf").string();
    ok("save_document", {{"path", copy}});
    // The second rotation reaches only the incremental file. path and copy hold the first rotation
    // alone.
    ok("rotate_page", {{"pageIndex", 1}, {"degrees", 180}});
    ok("save_document_incremental", {{"path", incremental}});
    // same was written before any edit and is checked here as a fourth file, so unchanged saves
    // face the same checks.
    for (const std::string& file : {path, copy, incremental, same}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(show(file, "nutzer"), expected_user);
      EXPECT_EQ(show(file, "besitzer"), expected_owner);
      const auto check =
          testkit::run("qpdf --check --password=besitzer '" + file + "' 2>&1");
      EXPECT_EQ(check.exit_code, 0) << check.output;
      EXPECT_EQ(err("open_document", {{"path", file}}),
                "Passwort erforderlich");
    }
    // The rotations are in the protected files.
    for (const auto& [file, page, degrees] :
         {std::tuple{path, 0, 90}, std::tuple{incremental, 1, 180}}) {
      QPDF q;
      q.setSuppressWarnings(true);
      q.processFile(file.c_str(), "nutzer");
      // at() throws if the page is missing, which fails the test instead of reading past the list.
      QPDFObjectHandle p = q.getAllPages().at(page);
      EXPECT_EQ(p.getKey("/Rotate").getIntValue(), degrees);
    }
  }
}

// Whole-file rewrites of a file that carries its protection itself (owner
// password, empty user password, opened without asking) keep it, as a plain
// save does; PDF/A export refuses every protected document alike.
TEST_F(SecurityCommands, RewritesKeepTheProtectionTheBytesCarry) {
  // qpdf is run without a password, which works because the user password is empty. The 'User
  // password' line is filtered out before the texts are compared. The search for 'R = ' makes sure
  // qpdf reported an encrypted file at all.
  const auto show = [&](const std::string& file) {
    const std::string out = testkit::run("qpdf --show-encryption '" + file +
                                         "' 2>&1 | grep -v 'User password'")
                                .output;
    EXPECT_NE(out.find("R = "), std::string::npos) << out;
    return out;
  };
  // The one message export_pdfa is expected to give for every protected document, whether it was
  // opened without asking or with a password.
  const char* refused_pdfa =
      "Bearbeitungsfehler: PDF/A verbietet Verschlüsselung — bitte zuerst den "
      "Passwortschutz entfernen";
  for (const char* args :
       {"256 --print=low --modify=none", "128 --use-aes=y --extract=n",
        "128 --use-aes=n --annotate=n"}) {
    SCOPED_TRACE(args);
    const std::string plain =
        write_pdf("scan.pdf", testkit::scan_pdf({{612, 792, 0, 0, 0, 150},
                                                 {612, 792, 0, 0, 90, 150},
                                                 {612, 792, 0, 0, 0, 150}}));
    const std::string original = (dir_.path() / "beschraenkt.pdf").string();
    const auto made = testkit::run(
        std::string("qpdf --allow-weak-crypto --encrypt '' besitzer ") + args +
        " -- '" + plain + "' '" + original + "' 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string expected = show(original);
    ok("open_document", {{"path", original}});

    // compress_document replies with the size it produced. Its equality with the held size shows
    // the compressed bytes are now what the session holds.
    const auto compressed =
        ok("compress_document", {{"profile", "email"}})["compressed_size"];
    EXPECT_EQ(compressed, current_bytes().size());
    // Index 2 of three pages is removed, leaving the two pages checked in the saved file below.
    ok("delete_page", {{"pageIndex", 2}});
    ok("move_page", {{"fromIndex", 1}, {"toIndex", 0}});
    // An edit PDFium writes: nothing unencrypted may be appended to the file.
    ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
    // One area of 50 by 50 points at (100, 100) on the second of the two remaining pages.
    ok("apply_redactions", {{"areas", Json::array({{{"page", 1},
                                                    {"x", 100},
                                                    {"y", 100},
                                                    {"width", 50},
                                                    {"height", 50}}})}});
    const std::string saved = (dir_.path() / "gespeichert.pdf").string();
    ok("save_document", {{"path", saved}});
    // After compression, deletion, a move, a rotation and a redaction, the saved file still shows
    // the original's encryption.
    EXPECT_EQ(show(saved), expected);
    const std::string check =
        testkit::run("qpdf --check '" + saved + "' 2>&1").output;
    EXPECT_NE(check.find("No syntax or stream encoding errors"),
              std::string::npos)
        << check;
    // The page count is read from the saved file without a password, which the empty user password
    // allows.
    EXPECT_EQ(testkit::engine().page_count(testkit::read_file(saved)), 2u);
    // Export is refused while the document is protected, even though every edit above succeeded on
    // it.
    EXPECT_EQ(
        err("export_pdfa", {{"outputPath", (dir_.path() / "a.pdf").string()}}),
        refused_pdfa);

    // Removing the protection stays possible, and stays removed.
    ok("remove_password_protection");
    // The edit after the removal writes the document again, and the held bytes must still carry no
    // encryption.
    ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
    EXPECT_FALSE(protect::is_encrypted(current_bytes()));
  }

  // Opened with the user's password: held decrypted, refused the same way.
  const std::string path = write_pdf("geschuetzt.pdf", qpdf_aes256("nutzer"));
  ok("open_document_with_password", {{"path", path}, {"password", "nutzer"}});
  const std::string target = (dir_.path() / "pdfa.pdf").string();
  // Refused before any edit, while the held bytes are still those of the decrypted file.
  EXPECT_EQ(err("export_pdfa", {{"outputPath", target}}), refused_pdfa);
  ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
  // Refused the same way after an edit; neither attempt creates target.
  EXPECT_EQ(err("export_pdfa", {{"outputPath", target}}), refused_pdfa);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SecurityCommands, PasswordsOfAes256FilesAreNormalised) {
  // Set in composed form ("ä"), typed decomposed ("a" + combining diaeresis).
  const std::string path = write_pdf("umlaut.pdf", qpdf_aes256("K\xC3\xA4se"));
  // Typing the decomposed form opens the file, as the page_count of 2 from the fixture's two pages
  // shows.
  EXPECT_EQ(ok("open_document_with_password",
               {{"path", path}, {"password", "Ka\xCC\x88se"}})["page_count"],
            2);
  // What the next save writes opens with the composed form.
  ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
  ok("save_document", {{"path", path}});
  // The file is rewritten after the rotation, and qpdf accepts it with the composed bytes, so the
  // protection is written under the password as it was set.
  EXPECT_EQ(
      qpdf_check(testkit::read_file(path), "K\xC3\xA4se")
              .find("No syntax or stream encoding errors") != std::string::npos,
      true);
}

TEST_F(SecurityCommands, EncryptDocumentProtectsTheHeldBytes) {
  // open returns the path it wrote the document to; that path is the save target below.
  const std::string path =
      open(testkit::PdfBuilder().numbered_pages(2).build());
  // Both passwords, AES-256, and every permission except copying.
  Json args = {{"userPassword", "nutzer"},
               {"ownerPassword", "besitzer"},
               {"algorithm", "aes256"},
               {"permissions", kAllAllowed}};
  args["permissions"]["allow_copying"] = false;
  // Success replies with a bare null body and adds one undo entry.
  EXPECT_EQ(call("encrypt_document", args).body, "null");
  EXPECT_EQ(undo_depth(), 1u);
  // Unlike a file opened with its password, the held bytes here are encrypted at once.
  EXPECT_TRUE(protect::is_encrypted(current_bytes()));
  // The lock shows what the next save writes, before it is written.
  const Json info = ok("get_security_info");
  // info was taken before this save and is checked only afterwards, so it reflects what the save
  // was going to write.
  ok("save_document", {{"path", path}});
  EXPECT_EQ(info["algorithm"], "AES-256");
  EXPECT_EQ(info["permissions"]["allow_copying"], false);
  EXPECT_EQ(info["permissions"]["allow_printing"], true);
  // qpdf accepts the held bytes with either password.
  for (const char* pw : {"nutzer", "besitzer"})
    EXPECT_NE(qpdf_check(current_bytes(), pw)
                  .find("No syntax or stream encoding errors"),
              std::string::npos)
        << pw;
  // The saved file asks for a password, and the owner password opens it too. A wrong password gets
  // its own message, distinct from the missing-password one.
  EXPECT_EQ(err("open_document", {{"path", path}}), "Passwort erforderlich");
  EXPECT_EQ(ok("open_document_with_password",
               {{"path", path}, {"password", "besitzer"}})["page_count"],
            2);
  EXPECT_EQ(err("open_document_with_password",
                {{"path", path}, {"password", "falsch"}}),
            "Falsches Passwort");
}

TEST_F(SecurityCommands, EncryptDocumentArgumentsAndRefusals) {
  // No passwords at all, and the lowercase name aes128.
  Json args = {{"algorithm", "aes128"}, {"permissions", kAllAllowed}};
  EXPECT_EQ(err("encrypt_document", args), "Kein Dokument geöffnet");
  open(testkit::simple_pdf());
  const Bytes before = current_bytes();
  // The lowercase name selects AES-128, which encryption refuses, while files that already use
  // AES-128 keep it when saved.
  EXPECT_EQ(err("encrypt_document", args),
            "Verschlüsselungsfehler: AES-128 wird noch nicht unterstützt. "
            "Bitte AES-256 verwenden.");
  // The refusal still pushed an undo entry. It holds the unchanged bytes, so undoing it restores
  // nothing different.
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(state_->undo_stack.lock()->back().copy(), before);

  // Argument errors name the field at fault: first an algorithm that is missing entirely, then a
  // permissions object holding only one of its eight flags.
  const std::string missing =
      err("encrypt_document", {{"permissions", kAllAllowed}});
  EXPECT_NE(missing.find("`algorithm`"), std::string::npos) << missing;
  const std::string partial = err(
      "encrypt_document",
      {{"algorithm", "aes256"}, {"permissions", {{"allow_printing", true}}}});
  EXPECT_NE(partial.find("missing field `allow_modification`"),
            std::string::npos)
      << partial;
  // A string where the permissions object belongs is rejected, and the message names the expected
  // struct.
  EXPECT_NE(err("encrypt_document",
                {{"algorithm", "aes256"}, {"permissions", "alles"}})
                .find("struct PdfPermissions"),
            std::string::npos);
  // Unlike the AES-128 refusal, none of the three argument errors added an undo entry.
  EXPECT_EQ(undo_depth(), 1u);

  // "AES128" is not "aes128"; an array of eight flags is accepted; without
  // passwords any reader opens the result.
  ok("encrypt_document",
     {{"algorithm", "AES128"},
      {"permissions", {true, true, true, true, true, true, true, false}}});
  EXPECT_TRUE(protect::is_encrypted(current_bytes()));
  // With no user password, the page count is read straight from the encrypted bytes.
  EXPECT_EQ(testkit::engine().page_count(current_bytes()), 1u);
  EXPECT_EQ(err("encrypt_document",
                {{"algorithm", "aes256"}, {"permissions", kAllAllowed}}),
            "Verschlüsselungsfehler: PDF ist bereits verschlüsselt. Bitte "
            "zuerst entschlüsseln.");
}

TEST_F(SecurityCommands, RemovingProtectionRemovesItOrFails) {
  EXPECT_EQ(err("remove_password_protection"), "Kein Dokument geöffnet");
  // Opened with the password: the result carries no protection.
  const std::string path = write_pdf("geschuetzt.pdf", qpdf_aes256("nutzer"));
  ok("open_document_with_password", {{"path", path}, {"password", "nutzer"}});
  // Success is a null body. The save below writes the unprotected result over the original file,
  // which then opens without a password.
  EXPECT_EQ(call("remove_password_protection").body, "null");
  ok("save_document", {{"path", path}});
  EXPECT_EQ(ok("get_security_info")["is_encrypted"], false);
  EXPECT_EQ(ok("open_document", {{"path", path}})["page_count"], 2);

  // Protected in this session with a user password: it cannot be taken off
  // without the password, and the command says so instead of keeping it.
  ok("encrypt_document", {{"userPassword", "nutzer"},
                          {"algorithm", "aes256"},
                          {"permissions", kAllAllowed}});
  const Bytes encrypted = current_bytes();
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the rest of the text is
  // left open.
  EXPECT_EQ(
      err("remove_password_protection")
          .rfind("Verschlüsselungsfehler: Passwortschutz kann nicht entfernt "
                 "werden",
                 0),
      0u);
  // A refused removal leaves the encrypted bytes exactly as they were.
  EXPECT_EQ(current_bytes(), encrypted);

  // Protected with empty passwords: the encryption really goes.
  open(testkit::simple_pdf(), "frisch.pdf");
  ok("encrypt_document",
     {{"algorithm", "aes256"}, {"permissions", kAllAllowed}});
  ASSERT_TRUE(protect::is_encrypted(current_bytes()));
  ok("remove_password_protection");
  EXPECT_FALSE(protect::is_encrypted(current_bytes()));
  // The decrypted result must pass expect_sound_pdf; the label names this case in any failure.
  testkit::expect_sound_pdf(current_bytes(), "unprotected");
}

// The message of a refused removal points to undo: undo must get there even
// after edits that failed on the protected bytes (their undo entries equal
// the protected document, whose pages cannot be counted without password).
TEST_F(SecurityCommands, UndoLeadsBackFromProtectionAfterFailedEdits) {
  open(testkit::simple_pdf(2));
  const Bytes plain = current_bytes();
  // With a user password set, the session can no longer read the pages of its own held bytes.
  ok("encrypt_document", {{"userPassword", "nutzer"},
                          {"algorithm", "aes256"},
                          {"permissions", kAllAllowed}});
  const Bytes encrypted = current_bytes();
  // Only the failure itself is checked here, not the wording of either message.
  EXPECT_FALSE(err("rotate_page", {{"pageIndex", 0}, {"degrees", 90}}).empty());
  EXPECT_FALSE(err("delete_page", {{"pageIndex", 1}}).empty());
  EXPECT_EQ(current_bytes(), encrypted);
  // There are three entries: two from the failed edits, both holding the encrypted bytes, then the
  // encryption's own entry, holding the plain bytes. The first two undos must succeed on
  // unreadable bytes, and the third is expected to reply 2.
  ok("undo");
  ok("undo");
  EXPECT_EQ(ok("undo"), 2);
  // The plain two-page document is back and its pages can be counted again.
  EXPECT_EQ(current_bytes(), plain);
  EXPECT_EQ(ok("get_page_count"), 2);
}

// Eight by four pixels of four bytes each, 8 × 4 × 4 = 128 bytes. The first and fourth byte of
// every pixel are set to 255 and the other two stay zero, giving opaque red.
Bytes red_png() {
  std::vector<std::uint8_t> px(8 * 4 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 255;
    px[i + 3] = 255;
  }
  return image::encode_png(px.data(), 8, 4, 4);
}

TEST_F(SecurityCommands, SignaturePictureOnAPage) {
  const std::string b64 = base64_encode(red_png());
  // Placed at (100, 100) with a size of 200 by 100 points, the picture covers x 100 to 300 and y
  // 100 to 200.
  Json args = {{"pageIndex", 0}, {"x", 100},        {"y", 100},
               {"widthPt", 200}, {"heightPt", 100}, {"imageBase64", b64}};
  EXPECT_EQ(err("place_signature_image", args), "Kein Dokument geöffnet");
  open(testkit::simple_pdf(2, 612, 792));
  EXPECT_EQ(call("place_signature_image", args).body, "2");
  const Bytes once = current_bytes();
  // Rendered at 612 px wide (1 px per point): inside the rectangle red,
  // outside white.
  const Bytes png = testkit::engine().render_page_to_png(once, 0, 612);
  // The point (200, 150) lies inside the picture. PDF y runs upward and image rows run downward,
  // so on a render 792 px tall it is row 792 − 150 = 642.
  const auto in = testkit::png_pixel(png, 200, 792 - 150);
  EXPECT_EQ(in.r, 255);
  EXPECT_LT(in.g, 40);
  // x 50 lies left of the picture's x 100, where the white background has green at 255.
  EXPECT_EQ(testkit::png_pixel(png, 50, 792 - 150).g, 255);
  testkit::expect_sound_pdf(once, "picture");

  // A second picture works on the first one's result.
  args["pageIndex"] = 1;
  // After two placements there are two entries, and the newest holds once, the bytes left by the
  // first picture.
  ok("place_signature_image", args);
  EXPECT_EQ(undo_depth(), 2u);
  EXPECT_EQ(state_->undo_stack.lock()->back().copy(), once);

  // Bad data: the decoder's message, the undo entry stays.
  args["imageBase64"] = b64.substr(0, b64.find('='));
  const std::string e = err("place_signature_image", args);
  EXPECT_EQ(e.rfind("Base64-Fehler: Invalid", 0), 0u) << e;
  // The failed decode still added a third entry.
  EXPECT_EQ(undo_depth(), 3u);
  // Six text bytes in valid Base64: they decode, but they are no image.
  args["imageBase64"] = base64_encode(Bytes{'n', 'i', 'c', 'h', 't', 's'});
  EXPECT_EQ(err("place_signature_image", args)
                .rfind("Bearbeitungsfehler: Bild laden fehlgeschlagen: ", 0),
            0u);
  args["imageBase64"] = b64;
  // pageIndex counts from zero and the message from one, so index 7 is reported as page 8 of 2.
  args["pageIndex"] = 7;
  EXPECT_EQ(err("place_signature_image", args),
            "Seite 8 nicht vorhanden (Dokument hat 2 Seiten)");
}

TEST_F(SecurityCommands, CertificatesPlacedOnThisMachine) {
  // Only the user certificate from the generated signing files is used; it is copied into the
  // certificate folder as ich.pem.
  const auto files = testkit::make_signing_files(dir_.path());
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data / "de.folvane.Folvane" / "certificates");
  fs::copy_file(files.user_cert,
                data / "de.folvane.Folvane" / "certificates" / "ich.pem");
  // XDG_DATA_HOME points at the test folder only for the listing and is then set back. A variable
  // that was unset comes back as an empty string.
  const auto old = get_env("XDG_DATA_HOME");
  set_env("XDG_DATA_HOME", data.string());
  const Json list = ok("list_system_certificates");
  set_env("XDG_DATA_HOME", old.value_or(""));
  // The test requires at least one entry and checks the first, taking it to be the certificate
  // placed here.
  ASSERT_TRUE(list.is_array());
  ASSERT_GE(list.size(), 1u);
  const Json& c = list[0];
  // Comparing dumps fixes the key order as well as the values. The thumbprint is copied from the
  // reply itself, so here only its presence and position are compared.
  EXPECT_EQ(c.dump(), Json({{"display_name", "Erika Mustermann"},
                            {"issuer", ""},
                            {"serial", ""},
                            {"thumbprint", c["thumbprint"]},
                            {"valid_from", ""},
                            {"valid_to", ""}})
                          .dump());
  // The thumbprint's value is checked only by its length, 40 characters.
  EXPECT_EQ(c["thumbprint"].get<std::string>().size(), 40u);
}

}  // namespace
}  // namespace folvane::app::testing
