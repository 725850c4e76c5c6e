// The question before a save that breaks a signature: whatever command led
// to the document as it will be written, check_save_signatures counts
// exactly the signatures the save then does not keep, and tells what pdfsig
// reads of them in the saved file.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "app_fixture.h"
#include "base/image_codec.h"
#include "base64.h"
#include "command_table.h"
#include "kit/pdfa_check.h"
#include "kit/sign_kit.h"
#include "kit/token_kit.h"

namespace folvane::app::testing {
namespace {

using testkit::kP12Password;

class SaveSignatureCheckTest : public AppTest {
 protected:
  // Builds the shared token inside keys_dir_, so the directory has to exist first; teardown frees
  // the two in the reverse order.
  static void SetUpTestSuite() {
    keys_dir_ = new testkit::TempDir();
    token_ =
        new testkit::SoftToken(testkit::make_soft_token(keys_dir_->path()));
  }
  // Deletes the token before the directory that holds its files, and runs once after every test of
  // the suite.
  static void TearDownTestSuite() {
    delete token_;
    delete keys_dir_;
  }
  // Reads through token_, so it is only usable between SetUpTestSuite and TearDownTestSuite.
  static const testkit::SigningFiles& files() { return token_->files; }

  // Arguments for a PKCS#12 signature with the suite's modern certificate, shared by the helper
  // and several cases.
  Json p12_args() const {
    return {{"certPath", files().modern_p12.string()},
            {"password", kP12Password}};
  }

  // Three pages, a form with a text field and a check box, an image, an
  // attachment and two bookmarks, signed once and saved.
  std::string signed_document() {
    testkit::PageSpec first;
    // The cases that replace, redact or search for "Nummer 7" rely on this text on the first page.
    first.texts.push_back({72, 720, 12, "Vertrag Nummer 7"});
    // A default image spec gives the first page the image object that the scale, delete and
    // set_image cases look up.
    first.images.push_back({});
    testkit::PageSpec second, third;
    second.texts.push_back({72, 720, 12, "Seite zwei"});
    third.texts.push_back({72, 720, 12, "Seite drei"});
    // The outline entries point at page indices 0 and 2, which gives split_by_bookmarks two parts
    // to cut.
    open(testkit::PdfBuilder()
             .page(first)
             .page(second)
             .page(third)
             .field({testkit::FieldSpec::Kind::Text,
                     "Name",
                     0,
                     {72, 600, 272, 620},
                     "Erika"})
             .field({testkit::FieldSpec::Kind::Checkbox,
                     "Ok",
                     0,
                     {72, 560, 92, 580},
                     "Off"})
             .attachment("notiz.txt", "Hallo")
             .outline({"Teil A", 0})
             .outline({"Teil B", 2})
             .build(),
         "entwurf.pdf");
    // Exactly one signature is made, so every later reading of a lost signature expects a count of
    // 1.
    ok("sign_document_crypto", p12_args());
    const std::string path = (dir_.path() / "signiert.pdf").string();
    // The signed file is saved under its own name, and every case reopens this path, so no case
    // sees another case's edits.
    ok("save_document", {{"path", path}});
    return path;
  }

  // What pdfsig reads of the signature the document held: "kept" (the
  // first signature valid, and the last one valid and covering the whole
  // file: a later signature may follow), "outdated" (valid, but the file
  // goes on after it), "broken" (not valid) or "removed" (no signature).
  std::string pdfsig_reading(const std::string& file,
                             const std::string& password) {
    // The user password is passed with -upw only when one is given, and stderr is merged into the
    // output so error text is read too.
    const std::string out =
        testkit::run("pdfsig " +
                     (password.empty() ? "" : "-upw '" + password + "' ") +
                     "'" + file + "' 2>&1")
            .output;
    std::vector<std::string> blocks;
    // Cuts the output into one block per "Signature #" heading; for the last heading next is npos,
    // so substr takes the rest of the output. For example "Signature #1 … Signature #2 …" yields
    // two blocks.
    for (std::size_t at = out.find("Signature #"); at != std::string::npos;) {
      const std::size_t next = out.find("Signature #", at + 1);
      blocks.push_back(out.substr(at, next - at));
      at = next;
    }
    // No heading at all means pdfsig found no signature in the file.
    if (blocks.empty()) return "removed";
    const auto valid = [](const std::string& b) {
      return b.find("Signature is Valid.") != std::string::npos;
    };
    // Only the first block decides "broken"; with one signature the front and back blocks are the
    // same block.
    if (!valid(blocks.front())) return "broken";
    // "kept" needs the last signature both valid and covering the whole file; a valid signature
    // that is followed by more file reads as "outdated".
    const bool whole =
        valid(blocks.back()) &&
        blocks.back().find("Total document signed") != std::string::npos;
    return whole ? "kept" : "outdated";
  }

  // Both pointers stay null until SetUpTestSuite runs.
  static testkit::TempDir* keys_dir_;
  static testkit::SoftToken* token_;
};
testkit::TempDir* SaveSignatureCheckTest::keys_dir_ = nullptr;
testkit::SoftToken* SaveSignatureCheckTest::token_ = nullptr;

// Eight-by-four-pixel image used as a stamp, a page, a replacement image and a signature picture.
Bytes red_png() {
  std::vector<std::uint8_t> px(8 * 4 * 4, 255);
  // Steps through the buffer four bytes at a time, zeroing bytes 1 and 2 and leaving bytes 0 and 3
  // at 255, which reads as opaque red in RGBA.
  for (std::size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = 0;
  return image::encode_png(px.data(), 8, 4, 4);
}

// Every command the table lists as document work, run on a signed document:
// the check's count and the saved file agree. A command added to the table
// without a case here fails the test.
TEST_F(SaveSignatureCheckTest, EveryDocumentCommandIsJudgedByWhatTheSaveKeeps) {
  // Built once. Each loop pass reopens this saved file rather than building it again.
  const std::string path = signed_document();
  // The local timestamp server must outlive the loop, because the timestamp case's lambda captures
  // it by reference and asks for its URL only when it runs.
  testkit::LocalTsa tsa(dir_.path());
  const std::string png = write_pdf("bild.png", red_png());
  const std::string other = write_pdf("andere.pdf", testkit::simple_pdf(2));
  const std::string note = write_pdf("anhang.txt", testkit::bytes_of("Text"));
  const auto out = [&](const char* name) {
    return (dir_.path() / name).string();
  };
  // The split commands write into this directory, so it is created before any of them runs.
  std::filesystem::create_directories(dir_.path() / "teile");
  const std::string parts = out("teile");
  // Every permission is granted, so the encrypted copy limits nothing but the opening password.
  const Json all_allowed = {
      {"allow_printing", true},     {"allow_modification", true},
      {"allow_copying", true},      {"allow_annotation", true},
      {"allow_form_filling", true}, {"allow_accessibility", true},
      {"allow_assembly", true},     {"allow_high_quality_print", true}};
  // The same rotation serves the rotate case and the steps that undo and redo it.
  const Json rotate = {{"pageIndex", 1}, {"degrees", 90}};
  // Asks for page 0's first text object only when called. After each reopen the index is looked up
  // again instead of being fixed when the table is built.
  const auto text_object = [&] {
    return ok("get_page_text_objects", {{"pageIndex", 0}})[0]["index"];
  };
  const auto image_object = [&] {
    return ok("get_page_image_objects", {{"pageIndex", 0}})[0]["index"];
  };

  // One expectation per command: how to build its arguments, what the check must count, and how to
  // run and read it.
  struct Case {
    std::function<Json()> args;
    // Compared with the check's "lost" field: 0 when the save keeps the signature, 1 when it
    // breaks the one signature.
    std::size_t lost;  // what the check must answer
    // Commands run before, as a user would have.
    std::vector<std::pair<const char*, Json>> before{};
    // When set, the command's call must fail, and the check still runs on the unchanged document.
    bool fails = false;         // the command itself is refused
    // When set, the loop stops after the check, because the result is no longer the signed
    // document and saving it has nothing to compare.
    bool new_document = false;  // the result is another document
    // Passed to pdfsig as the user password; empty means the saved file opens without one.
    std::string password{};     // that opens the saved file
  };
  // Wraps a fixed Json into a generator, so constant and lazily built arguments share the one
  // std::function type.
  const auto fixed = [](Json j) { return [j] { return j; }; };
  // Keyed by command name. Only names from the table are run, so an extra entry here is never
  // exercised, while a table name without an entry fails the assertion in the loop.
  const std::map<std::string, Case> cases = {
      {"save_document", {fixed({{"path", out("kopie.pdf")}}), 0}},
      {"save_document_incremental", {fixed({{"path", out("kopie.pdf")}}), 0}},
      {"undo", {fixed(Json::object()), 0, {{"rotate_page", rotate}}}},
      {"redo",
       {fixed(Json::object()),
        1,
        {{"rotate_page", rotate}, {"undo", Json::object()}}}},
      {"print_document", {fixed(Json::object()), 0}},
      {"add_attachment", {fixed({{"filePath", note}}), 1}},
      {"remove_attachment", {fixed({{"index", 0}}), 1}},
      {"save_attachment",
       {fixed({{"index", 0}, {"outputPath", out("notiz.txt")}}), 0}},
      {"rotate_page", {fixed(rotate), 1}},
      {"delete_page", {fixed({{"pageIndex", 2}}), 1}},
      {"insert_blank_page", {fixed({{"atIndex", 1}}), 1}},
      {"insert_page_from_file",
       {fixed({{"sourcePath", other},
               {"sourcePageIndex", 0},
               {"targetIndex", 1}}),
        1}},
      {"insert_image_as_page",
       {fixed({{"imagePath", png}, {"atIndex", 3}}), 1}},
      {"duplicate_page", {fixed({{"pageIndex", 2}}), 1}},
      {"move_page", {fixed({{"fromIndex", 2}, {"toIndex", 1}}), 1}},
      {"extract_pages",
       {fixed({{"pageIndices", {0}}, {"outputPath", out("auszug.pdf")}}), 0}},
      {"merge_documents",
       {fixed({{"paths", {path, other}}}), 0, {}, false, true}},
      {"merge_documents_with_pages",
       {fixed({{"files", {{{"path", path}}, {{"path", other}}}}}),
        0,
        {},
        false,
        true}},
      {"split_document",
       {fixed({{"strategy", "each"},
               {"outputDir", parts},
               {"namePattern", "teil_{n}.pdf"}}),
        0}},
      {"split_by_bookmarks", {fixed({{"outputDir", parts}}), 0}},
      {"sign_document_crypto", {fixed(p12_args()), 0}},
      {"sign_document_with_timestamp",
       {[&] {
          // Built at call time from the suite's PKCS#12 arguments plus the running server's URL.
          Json a = p12_args();
          a["tsaUrl"] = tsa.url();
          return a;
        },
        0}},
      {"sign_document",
       {fixed({{"page", 1},
               {"x", 50},
               {"y", 60},
               {"width", 200},
               {"height", 40}}),
        1}},
      {"set_text_object",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndex", text_object()},
                      {"newText", "Vertrag Nummer 8"}};
        },
        1}},
      {"set_text_run_text",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndices", {text_object()}},
                      {"newText", "Vertrag Nummer 9"}};
        },
        1}},
      {"set_text_object_color",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndex", text_object()},
                      {"r", 200},
                      {"g", 0},
                      {"b", 0}};
        },
        1}},
      {"set_text_objects_color",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndices", {text_object()}},
                      {"r", 200},
                      {"g", 0},
                      {"b", 0}};
        },
        1}},
      {"set_text_objects_font",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndices", {text_object()}},
                      {"fontName", "Courier"}};
        },
        1}},
      {"move_page_object",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndex", text_object()},
                      {"dx", 20},
                      {"dy", 0}};
        },
        1}},
      {"move_page_objects",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndices", {text_object()}},
                      {"dx", 20},
                      {"dy", 0}};
        },
        1}},
      {"scale_page_object",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndex", image_object()},
                      {"sx", 2},
                      {"sy", 2}};
        },
        1}},
      {"scale_page_objects",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndices", {image_object()}},
                      {"factor", 2},
                      {"anchorX", 72},
                      {"anchorY", 72}};
        },
        1}},
      {"delete_page_object",
       {[&] {
          return Json{{"pageIndex", 0}, {"objIndex", image_object()}};
        },
        1}},
      {"set_image_object",
       {[&] {
          return Json{{"pageIndex", 0},
                      {"objIndex", image_object()},
                      {"imageBase64", base64_encode(red_png())}};
        },
        1}},
      {"replace_text_in_document",
       {fixed({{"search", "Nummer 7"},
               {"replace", "Nummer 8"},
               {"caseSensitive", true},
               {"useRegex", false}}),
        1}},
      {"ocr_page_area",
       {fixed({{"pageIndex", 0},
               {"x", 0},
               {"y", 0},
               {"width", 100},
               {"height", 100}}),
        0,
        {},
        true}},
      {"apply_ocr_text_layer",
       {fixed({{"pages", {{{"page_index", 1}, {"text", "Erkannt"}}}}}), 1}},
      {"add_annotation",
       {fixed({{"params",
                {{"annotation_type", "rectangle"},
                 {"page", 0},
                 {"x", 60},
                 {"y", 700},
                 {"width", 200},
                 {"height", 40},
                 {"r", 255},
                 {"g", 0},
                 {"b", 0}}}}),
        1}},
      {"add_freehand",
       {fixed({{"params",
                {{"page", 0},
                 {"points", {{10, 10}, {20, 25}, {30, 20}}},
                 {"r", 0},
                 {"g", 0},
                 {"b", 255}}}}),
        1}},
      {"add_text_to_page",
       {fixed({{"pageIndex", 0},
               {"x", 72},
               {"y", 650},
               {"text", "Betrag 9999 EUR"},
               {"fontSize", 12}}),
        1}},
      {"add_image_stamp",
       {fixed({{"imagePath", png},
               {"page", 0},
               {"x", 60},
               {"y", 700},
               {"width", 100},
               {"height", 50}}),
        1}},
      {"flatten_annotations", {fixed(Json::object()), 1}},
      {"fill_form_field",
       {fixed({{"pageIndex", 0}, {"fieldName", "Name"}, {"value", "Max"}}), 1}},
      {"toggle_form_checkbox",
       {fixed({{"pageIndex", 0}, {"fieldName", "Ok"}, {"checked", true}}), 1}},
      {"create_form_field",
       {fixed({{"pageIndex", 1},
               {"kind", "text"},
               {"name", "Neu"},
               {"x", 72},
               {"y", 500},
               {"width", 100},
               {"height", 20}}),
        1}},
      {"flatten_form_fields", {fixed({{"fontSizes", Json::object()}}), 1}},
      {"encrypt_document",
       {fixed({{"userPassword", "nutzer"},
               {"algorithm", "aes256"},
               {"permissions", all_allowed}}),
        1,
        {},
        false,
        false,
        "nutzer"}},
      {"remove_password_protection", {fixed(Json::object()), 1}},
      {"place_signature_image",
       {fixed({{"pageIndex", 0},
               {"x", 100},
               {"y", 100},
               {"widthPt", 200},
               {"heightPt", 100},
               {"imageBase64", base64_encode(red_png())}}),
        1}},
      {"sign_document_pkcs11",
       {[&] {
          // Reads the token's module, slot and PIN from the suite's shared token at call time.
          return Json{{"libraryPath", token_->module},
                      {"slotId", token_->slot_id},
                      {"pin", token_->pin},
                      {"certIdHex", "01ab"}};
        },
        0}},
      // The area over the signed text, and a search hit: the redacted
      // page's copy has no signature widget any more.
      {"apply_redactions",
       {fixed({{"areas",
                {{{"page", 0},
                  {"x", 60},
                  {"y", 60},
                  {"width", 200},
                  {"height", 30}}}}}),
        1}},
      {"redact_by_search",
       {fixed({{"query", "Nummer 7"}, {"isRegex", false}}), 1}},
      {"strip_metadata", {fixed(Json::object()), 1}},
      {"compress_document", {fixed({{"profile", "balanced"}}), 1}},
      {"compress_custom",
       {fixed({{"imageQuality", 60},
               {"maxDpi", 100},
               {"removeUnused", true},
               {"compressStreams", true},
               {"deduplicate", true},
               {"stripMetadata", true},
               {"linearize", false}}),
        1}},
      {"export_pdfa", {fixed({{"outputPath", out("archiv.pdf")}}), 0}},
  };

  // Walks the table's own list, so the set of commands tested follows the table and not this map.
  for (const std::string& name : command_table().document_work_names()) {
    // Tags every failure below with the command it came from.
    SCOPED_TRACE(name);
    const auto found = cases.find(name);
    // The message names the command that has no case, and ASSERT stops the test there.
    ASSERT_NE(found, cases.end()) << "kein Fall für " << name;
    const Case& c = found->second;
    // Reopening first makes each case start from the freshly signed file, whatever the previous
    // pass changed.
    ok("open_document", {{"path", path}});
    // Snapshot of the reopened bytes, taken before any setup step, for the check that the command
    // changed something.
    const Bytes opened = current_bytes();
    // Setup steps go through ok, so a failing step fails the case before the command under test
    // runs.
    for (const auto& [step, args] : c.before) ok(step, args);
    // The arguments are built only now, after the reopen and the setup steps, so object indices
    // match the current document.
    const Outcome outcome = call(name, c.args());
    // On an unexpected result the response body is printed to show why.
    EXPECT_EQ(outcome.ok, !c.fails) << outcome.body;
    // Each command that must break the signature really changed the
    // document (else its case would test nothing).
    if (c.lost > 0) {
      // Compares against the bytes before the setup steps too. Undo's case counts 0, so its
      // restored document is not held to this.
      EXPECT_NE(current_bytes(), opened);
    }
    // Every pass writes to the same target path, overwriting the previous pass's file.
    const std::string target = out("ziel.pdf");
    // The check is asked before anything is written, just as before a real save, and answers for
    // that target path.
    const Json lost = ok("check_save_signatures", {{"path", target}});
    EXPECT_EQ(lost["lost"], c.lost);
    // Merged documents are only checked for a zero count and never saved or read by pdfsig.
    if (c.new_document) continue;  // nothing signed was held any more
    // The save is what pdfsig then judges, so the check's answer is compared with the real written
    // file.
    ok("save_document", {{"path", target}});
    // The check tells what the saved file shows of the signature, as the
    // page's question says it.
    const std::string read = pdfsig_reading(target, c.password);
    // When nothing is lost the file must read "kept"; otherwise the check's result must count 1
    // under the key named by pdfsig's reading, such as "outdated", "broken" or "removed".
    if (lost["lost"] == 0)
      EXPECT_EQ(read, "kept");
    else
      EXPECT_EQ(lost[read], 1) << lost.dump() << ", pdfsig: " << read;
  }
}

// A copy written anew (the PDF/A export) carries no signature as valid:
// the page asks before it writes one of a signed document.
TEST_F(SaveSignatureCheckTest, CopiesWrittenAnewLoseEverySignature) {
  // Without an open document the check is refused with this message instead of answering a count.
  EXPECT_EQ(err("check_copy_signatures"), "Kein Dokument geöffnet");
  // An unsigned document gives a count of 0.
  open(testkit::simple_pdf(2));
  EXPECT_EQ(ok("check_copy_signatures"), 0);
  // Each signature added raises the count by one: 1 after the first, 2 after the second.
  ok("sign_document_crypto", p12_args());
  EXPECT_EQ(ok("check_copy_signatures"), 1);
  ok("sign_document_crypto", p12_args());
  EXPECT_EQ(ok("check_copy_signatures"), 2);
  // Signed, then edited: the copy still has none of them.
  ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
  // An edit after signing leaves the count at 2, since the copy is counted from the signatures the
  // document holds.
  EXPECT_EQ(ok("check_copy_signatures"), 2);
  const std::string copy = (dir_.path() / "archiv.pdf").string();
  // The exported copy must not read "kept" under pdfsig, while still passing the PDF/A check
  // below.
  ok("export_pdfa", {{"outputPath", copy}});
  EXPECT_NE(pdfsig_reading(copy, ""), "kept");
  testkit::expect_pdfa(testkit::read_file(copy), "signiert");
}

}  // namespace
}  // namespace folvane::app::testing
