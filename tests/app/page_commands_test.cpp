// Page-structure commands: rotate, delete, insert, duplicate, move, extract.
#include <filesystem>

#include "app_fixture.h"
#include "base/image_codec.h"
#include "kit/producer_docs.h"
#include "page_docs.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;

class PageCommandsTest : public AppTest {};

// A small opaque PNG, wider than high.
Bytes png_image(std::uint32_t w = 40, std::uint32_t h = 20) {
  // The size is computed in std::size_t, so the product of two std::uint32_t values cannot wrap.
  // The default 40 by 20 image gives 800 pixels at 4 bytes each, which is 3200 bytes.
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0);
  // Every pixel gets the same fully opaque colour. ImagePagesWithAndWithoutSlot later reads the
  // red value 10 and the blue value 200 back from a rendered page.
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 10;
    px[i + 1] = 120;
    px[i + 2] = 200;
    px[i + 3] = 255;
  }
  return image::encode_png(px.data(), w, h, 4);
}

TEST_F(PageCommandsTest, MoveTableOnFivePages) {
  struct Case {
    std::size_t from, to;
    std::string order;
  };
  // toIndex is a slot in the original order, counted before the page leaves. For example, {1, 3}
  // takes B out of ABCDE and puts it in front of D, giving ACBDE. {0, 5} appends A at the end. {2,
  // 2} and {2, 3} are both slots next to C, so the order stays the same.
  const Case cases[] = {
      {1, 3, "ACBDE"}, {3, 0, "DABCE"}, {0, 5, "BCDEA"}, {4, 0, "EABCD"},
      {2, 1, "ACBDE"}, {2, 4, "ABDCE"}, {2, 2, "ABCDE"}, {2, 3, "ABCDE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    // Each case reopens the five-page document, so every case starts from ABCDE with an empty
    // history. The expected undo depth of 1 relies on this.
    open(lettered_pdf(5));
    // A successful page edit replies with the new page count.
    EXPECT_EQ(ok("move_page", {{"fromIndex", c.from}, {"toIndex", c.to}}), 5);
    EXPECT_EQ(page_order(current_bytes()), c.order);
    // Even a move that keeps the order is an edit with an undo entry.
    EXPECT_EQ(undo_depth(), 1u);
    testkit::expect_sound_pdf(current_bytes());
  }
}

TEST_F(PageCommandsTest, MoveOutOfRangeChangesNothingButKeepsUndoEntry) {
  open(lettered_pdf(5));
  const Bytes before = current_bytes();
  // An out-of-range page is named by its one-based number, so index 5 reads "Seite 6".
  EXPECT_EQ(err("move_page", {{"fromIndex", 5}, {"toIndex", 0}}),
            "Seite 6 nicht vorhanden (Dokument hat 5 Seiten)");
  // The slot itself is named, not slot + 1.
  EXPECT_EQ(err("move_page", {{"fromIndex", 0}, {"toIndex", 6}}),
            "Seite 6 nicht vorhanden (Dokument hat 5 Seiten)");
  EXPECT_EQ(current_bytes(), before);
  // Each of the two refused moves still leaves one undo entry, while the bytes stay unchanged.
  EXPECT_EQ(undo_depth(), 2u);
  EXPECT_EQ(ok("get_page_count"), 5);
}

TEST_F(PageCommandsTest, FourQuarterTurnsRestoreTheRotation) {
  open(lettered_pdf(2));
  const int expected[] = {90, 180, 270, 0};
  // Rotations add up modulo 360. Four quarter turns on page 1 go 90, 180, 270 and then 270 + 90 =
  // 360, which is stored as 0.
  for (int turn : expected) {
    EXPECT_EQ(ok("rotate_page", {{"pageIndex", 1}, {"degrees", 90}}), 2);
    EXPECT_EQ(page_rotations(current_bytes()), (std::vector<int>{0, turn}));
  }
  EXPECT_EQ(undo_depth(), 4u);
  // A turn of 270 on the untouched page 0 gives 270, and page 1 keeps the 0 it came back to.
  EXPECT_EQ(ok("rotate_page", {{"pageIndex", 0}, {"degrees", 270}}), 2);
  EXPECT_EQ(page_rotations(current_bytes()), (std::vector<int>{270, 0}));
}

TEST_F(PageCommandsTest, RotateRefusesBadAngles) {
  // No document is open yet, so the missing key is reported before any document check. The
  // arguments are validated first.
  EXPECT_EQ(err("rotate_page", {{"pageIndex", 0}}),
            "invalid args `degrees` for command `rotate_page`: command "
            "rotate_page missing required key degrees");
  open(lettered_pdf(1));
  // 45 parses as a valid argument and is only refused by the angle check of the edit itself.
  EXPECT_EQ(err("rotate_page", {{"pageIndex", 0}, {"degrees", 45}}),
            "Bearbeitungsfehler: Ungültiger Rotationswinkel: 45° (erlaubt: 0, "
            "90, 180, 270)");
  // -90 already fails while the arguments are read, so only the message prefix is checked.
  // rfind(prefix, 0) == 0 means the text starts with that prefix.
  const std::string negative =
      err("rotate_page", {{"pageIndex", 0}, {"degrees", -90}});
  EXPECT_EQ(
      negative.rfind("invalid args `degrees` for command `rotate_page`: ", 0),
      0u)
      << negative;
  // Index 3 in a one-page document is reported as page 4.
  EXPECT_EQ(err("rotate_page", {{"pageIndex", 3}, {"degrees", 90}}),
            "Seite 4 nicht vorhanden (Dokument hat 1 Seiten)");
}

TEST_F(PageCommandsTest, NoDocumentPushesNoUndoEntry) {
  for (const char* name : {"rotate_page", "delete_page", "duplicate_page"}) {
    Json args = {{"pageIndex", 0}, {"degrees", 90}};
    // One argument set serves all three commands. Only rotate_page keeps degrees, so the other
    // commands receive just pageIndex.
    if (std::string(name) != "rotate_page") args.erase("degrees");
    EXPECT_EQ(err(name, args), "Kein Dokument geöffnet") << name;
  }
  EXPECT_EQ(err("move_page", {{"fromIndex", 0}, {"toIndex", 1}}),
            "Kein Dokument geöffnet");
  EXPECT_EQ(err("insert_blank_page", {{"atIndex", 0}}),
            "Kein Dokument geöffnet");
  // None of the refused commands leaves a history entry when no document is open.
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(PageCommandsTest, DeleteRefusesTheOnlyPage) {
  open(lettered_pdf(1));
  const Bytes before = current_bytes();
  EXPECT_EQ(err("delete_page", {{"pageIndex", 0}}),
            "Bearbeitungsfehler: Letzte Seite kann nicht gelöscht werden");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(ok("get_page_count"), 1);

  open(lettered_pdf(3));
  // Deleting the middle page of ABC leaves AC, and the reply is the new count of 2.
  EXPECT_EQ(ok("delete_page", {{"pageIndex", 1}}), 2);
  EXPECT_EQ(page_order(current_bytes()), "AC");
  EXPECT_EQ(ok("get_page_count"), 2);
  // Undo brings the page back.
  EXPECT_EQ(ok("undo"), 3);
  EXPECT_EQ(page_order(current_bytes()), "ABC");
}

TEST_F(PageCommandsTest, BlankPageIsA4AtTheSlot) {
  open(lettered_pdf(2));
  // Slot 2 equals the page count, so the blank page is appended after B.
  EXPECT_EQ(ok("insert_blank_page", {{"atIndex", 2}}), 3);
  EXPECT_EQ(page_order(current_bytes()), "AB4");
  const auto size = testkit::engine().page_dimensions(current_bytes(), 2);
  // The blank page is A4 in points, 595.28 by 841.89. page_order reads that width as "4".
  EXPECT_NEAR(size.first, 595.28, 0.01);
  EXPECT_NEAR(size.second, 841.89, 0.01);
  EXPECT_EQ(ok("insert_blank_page", {{"atIndex", 0}}), 4);
  EXPECT_EQ(page_order(current_bytes()), "4AB4");
  // An empty object lacks the required atIndex, and the argument error comes before any edit.
  EXPECT_EQ(err("insert_blank_page", Json::object()),
            "invalid args `atIndex` for command `insert_blank_page`: command "
            "insert_blank_page missing required key atIndex");
  testkit::expect_sound_pdf(current_bytes());
}

TEST_F(PageCommandsTest, ImagePagesWithAndWithoutSlot) {
  const std::string image = write_pdf("bild.png", png_image());
  open(lettered_pdf(3));
  // Without atIndex the image page goes after the last page.
  EXPECT_EQ(ok("insert_image_as_page", {{"imagePath", image}}), 4);
  EXPECT_EQ(page_order(current_bytes()), "ABC4");
  const auto size = testkit::engine().page_dimensions(current_bytes(), 3);
  // The image page is 595 by 842, whole numbers unlike the blank page. Both widths still read as
  // "4".
  EXPECT_NEAR(size.first, 595, 0.01);
  EXPECT_NEAR(size.second, 842, 0.01);
  EXPECT_EQ(ok("insert_image_as_page", {{"imagePath", image}, {"atIndex", 0}}),
            5);
  EXPECT_EQ(page_order(current_bytes()), "4ABC4");
  EXPECT_EQ(ok("insert_image_as_page", {{"imagePath", image}, {"atIndex", 2}}),
            6);
  EXPECT_EQ(page_order(current_bytes()), "4A4BC4");
  // The three inserts give three undo entries, one each.
  EXPECT_EQ(undo_depth(), 3u);
  testkit::expect_sound_pdf(current_bytes());
  // The image is drawn: the middle of the page carries its colour.
  const Bytes png =
      testkit::engine().render_page_to_png(current_bytes(), 0, 100);
  const auto px = testkit::png_pixel(png, 50, 50);
  EXPECT_NEAR(px.r, 10, 8);
  EXPECT_NEAR(px.b, 200, 8);
}

TEST_F(PageCommandsTest, ImagePageSlotBeyondTheEndIsRefused) {
  const std::string image = write_pdf("bild.png", png_image());
  open(lettered_pdf(3));
  const Bytes before = current_bytes();
  // Slot 7 in a three-page document is refused and named one-based as page 8.
  EXPECT_EQ(err("insert_image_as_page", {{"imagePath", image}, {"atIndex", 7}}),
            "Seite 8 nicht vorhanden (Dokument hat 3 Seiten)");
  // The largest slot neither wraps around nor builds a list of pages.
  EXPECT_EQ(err("insert_image_as_page",
                {{"imagePath", image},
                 {"atIndex", std::uint64_t{18446744073709551615ull}}}),
            "Seite 18446744073709551615 nicht vorhanden (Dokument hat 3 "
            "Seiten)");
  EXPECT_EQ(current_bytes(), before);
  // The two refused inserts leave one undo entry each, but the bytes stay as they were.
  EXPECT_EQ(undo_depth(), 2u);
}

TEST_F(PageCommandsTest, BadImagePushesNoUndoEntry) {
  open(lettered_pdf(2));
  // The file holds four text bytes rather than a PNG, so loading the image fails.
  const std::string text = write_pdf("notiz.png", {'k', 'e', 'i', 'n'});
  const std::string e = err("insert_image_as_page", {{"imagePath", text}});
  EXPECT_EQ(
      e.rfind("Merge/Split-Fehler: Bild konnte nicht geladen werden: ", 0), 0u)
      << e;
  const std::string missing = (dir_.path() / "fehlt.png").string();
  EXPECT_EQ(err("insert_image_as_page", {{"imagePath", missing}}),
            "No such file or directory (os error 2)");
  // Neither image failure pushes an entry. The image is read before the history is touched.
  EXPECT_EQ(undo_depth(), 0u);
  // Without a document the image is read first, then the document is missed.
  ok("close_document");
  // With no document open the image loads fine, and only then does the missing document stop the
  // command.
  EXPECT_EQ(err("insert_image_as_page",
                {{"imagePath", write_pdf("b.png", png_image())}}),
            "Kein Dokument geöffnet");
}

TEST_F(PageCommandsTest, InsertPageFromFile) {
  const std::string source = write_pdf("quelle.pdf", lettered_pdf(5));
  // The target holds pages A and B. The source holds A to E.
  open(testkit::PdfBuilder().numbered_pages(2).build());
  EXPECT_EQ(
      ok("insert_page_from_file",
         {{"sourcePath", source}, {"sourcePageIndex", 4}, {"targetIndex", 1}}),
      3);
  // Source index 4 is E, and placed at slot 1 it lands between A and B.
  EXPECT_EQ(page_order(current_bytes()), "AEB");
  EXPECT_EQ(
      ok("insert_page_from_file",
         {{"sourcePath", source}, {"sourcePageIndex", 2}, {"targetIndex", 3}}),
      4);
  // Slot 3 equals the page count of 3, so C is appended.
  EXPECT_EQ(page_order(current_bytes()), "AEBC");
  testkit::expect_sound_pdf(current_bytes());

  const Bytes before = current_bytes();
  // The source has only five pages, so its index 5 is page 6 of 5.
  EXPECT_EQ(
      err("insert_page_from_file",
          {{"sourcePath", source}, {"sourcePageIndex", 5}, {"targetIndex", 0}}),
      "Seite 6 nicht vorhanden (Dokument hat 5 Seiten)");
  // The target now has four pages, so slot 5 lies past the append slot 4.
  EXPECT_EQ(
      err("insert_page_from_file",
          {{"sourcePath", source}, {"sourcePageIndex", 0}, {"targetIndex", 5}}),
      "Seite 6 nicht vorhanden (Dokument hat 4 Seiten)");
  const std::string missing = (dir_.path() / "fehlt.pdf").string();
  EXPECT_EQ(err("insert_page_from_file", {{"sourcePath", missing},
                                          {"sourcePageIndex", 0},
                                          {"targetIndex", 0}}),
            "Quelldatei konnte nicht gelesen werden: No such file or directory "
            "(os error 2)");
  // Each failure after the snapshot keeps its undo entry.
  EXPECT_EQ(undo_depth(), 5u);
  EXPECT_EQ(current_bytes(), before);
}

TEST_F(PageCommandsTest, DuplicateFollowsItsPage) {
  open(lettered_pdf(3));
  // The copy lands directly after its original, so duplicating C in ABC gives ABCC.
  EXPECT_EQ(ok("duplicate_page", {{"pageIndex", 2}}), 4);
  EXPECT_EQ(page_order(current_bytes()), "ABCC");
  EXPECT_EQ(ok("duplicate_page", {{"pageIndex", 0}}), 5);
  EXPECT_EQ(page_order(current_bytes()), "AABCC");
  testkit::expect_sound_pdf(current_bytes());
  EXPECT_EQ(err("duplicate_page", {{"pageIndex", 5}}),
            "Seite 6 nicht vorhanden (Dokument hat 5 Seiten)");
  // The largest index is named as it stands. Adding one to it would wrap around to 0.
  EXPECT_EQ(err("duplicate_page",
                {{"pageIndex", std::uint64_t{18446744073709551615ull}}}),
            "Seite 18446744073709551615 nicht vorhanden (Dokument hat 5 "
            "Seiten)");
  EXPECT_EQ(ok("get_page_count"), 5);
}

// Duplicating a page and adding an image page edit the user's document in
// place: the outline, form fields, attachments and document information it
// holds must survive (a rebuild from pages would drop them).
TEST_F(PageCommandsTest, DuplicateAndImagePageKeepTheRestOfTheDocument) {
  testkit::PdfBuilder b;
  // The outline points to pages 0 and 2, and the document also gets an attachment, a filled text
  // field and a title.
  b.numbered_pages(3)
      .outline({"Kapitel 1", 0, {}})
      .outline({"Kapitel 2", 2, {}})
      .attachment("notiz.txt", "Inhalt")
      .field({testkit::FieldSpec::Kind::Text,
              "Name",
              0,
              {72, 100, 200, 120},
              "Erika"})
      .info("/Title", "Bericht");
  open(b.build());
  const std::string image = write_pdf("bild.png", png_image());
  EXPECT_EQ(ok("duplicate_page", {{"pageIndex", 1}}), 4);
  EXPECT_EQ(ok("insert_image_as_page", {{"imagePath", image}, {"atIndex", 0}}),
            5);
  const Bytes doc = current_bytes();
  const auto& engine = testkit::engine();
  const auto marks = engine.get_bookmarks(doc);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].title, "Kapitel 2");
  // Kapitel 2 starts on C. Duplicating page 1 moves C to index 3, and the image page at slot 0
  // moves it to 4.
  EXPECT_EQ(marks[1].page_index, std::optional<std::size_t>(4));
  EXPECT_EQ(engine.list_attachments(doc).size(), 1u);
  testkit::TempDir tmp;
  const auto file = tmp.write("doc.pdf", doc);
  // The title and the form are checked with the external pdfinfo tool on a written copy. The path
  // is wrapped in single quotes for the shell.
  const auto info = testkit::run("pdfinfo '" + file.string() + "'");
  EXPECT_NE(info.output.find("Bericht"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("AcroForm"), std::string::npos) << info.output;
  testkit::expect_sound_pdf(doc);
}

// A page edit's update is appended to the file, and a save writes it as it
// is: every appended section must stand on its own for other readers (its
// cross-reference data list every object up to /Size, its own included),
// after a file written the way TeX writes (object streams, a
// cross-reference stream) and one with a classic table. The save of an
// edit between saves (save_document_incremental) appends the same way.
TEST_F(PageCommandsTest, AppendedEditsSaveAsFilesOtherReadersAccept) {
  const std::string image = write_pdf("bild.png", png_image());
  const std::string donor = write_pdf("quelle.pdf", lettered_pdf(2));
  struct Edit {
    const char* name;
    Json args;
    int pages_added;
    int turned;    // the page turned by 90°, or -1
    bool appends;  // a duplicate is written whole on qpdf's object model
  };
  // Only rotate_page turns a page, the one at index 3. move_page moves the unrotated page 0, so
  // every page stays at 0.
  const Edit edits[] = {
      {"rotate_page", {{"pageIndex", 3}, {"degrees", 90}}, 0, 3, true},
      {"insert_blank_page", {{"atIndex", 2}}, 1, -1, true},
      {"insert_page_from_file",
       {{"sourcePath", donor}, {"sourcePageIndex", 1}, {"targetIndex", 1}},
       1,
       -1,
       true},
      {"insert_image_as_page",
       {{"imagePath", image}, {"atIndex", 4}},
       1,
       -1,
       true},
      {"duplicate_page", {{"pageIndex", 2}}, 1, -1, false},
      {"move_page", {{"fromIndex", 0}, {"toIndex", 4}}, 0, -1, true},
  };
  struct Style {
    const char* name;
    Bytes pdf;
  };
  // Both source files have six pages, so each run expects 6 plus that edit's added pages.
  const Style styles[] = {
      {"Objektströme", testkit::typeset_manual_pdf(6)},
      {"klassische Tabelle", testkit::report_generator_pdf(6)},
  };
  for (const auto& style : styles) {
    const std::string text = testkit::pdftotext(style.pdf);
    ASSERT_GT(text.size(), 40u);
    // The first 40 characters of the source text must still be found after each edit and save.
    const std::string first_words = text.substr(0, 40);
    for (const char* save : {"save_document", "save_document_incremental"}) {
      // There are 2 styles × 2 save commands × 6 edits, so 24 runs, each starting from the freshly
      // opened source.
      for (const auto& e : edits) {
        SCOPED_TRACE(std::string(style.name) + ", " + e.name + ", " + save);
        open(style.pdf);
        ok(e.name, e.args);
        const std::string target = (dir_.path() / "gespeichert.pdf").string();
        ok(save, {{"path", target}});
        const Bytes saved = testkit::read_file(target);
        // An appending save keeps the source bytes unchanged as a prefix and writes something
        // after them.
        if (e.appends) {
          EXPECT_TRUE(
              saved.size() > style.pdf.size() &&
              std::equal(style.pdf.begin(), style.pdf.end(), saved.begin()))
              << "the file as read is not kept in front";
        }
        testkit::expect_strict_check(saved);
        testkit::expect_sound_pdf(saved);
        const auto turns = page_rotations(saved);
        EXPECT_EQ(turns.size(), std::size_t(6 + e.pages_added));
        // The page count read by the engine must match the count of pages read through qpdf.
        EXPECT_EQ(testkit::engine().page_count(saved), turns.size());
        for (std::size_t i = 0; i < turns.size(); ++i)
          EXPECT_EQ(turns[i], int(i) == e.turned ? 90 : 0) << "page " << i;
        EXPECT_NE(testkit::pdftotext(saved).find(first_words),
                  std::string::npos);
      }
    }
  }
}

TEST_F(PageCommandsTest, ExtractWritesPagesInListOrder) {
  open(lettered_pdf(3));
  const Bytes before = current_bytes();
  const fs::path out = dir_.path() / "auszug.pdf";
  EXPECT_EQ(ok("extract_pages",
               {{"pageIndices", {2, 0, 2}}, {"outputPath", out.string()}}),
            3);
  const Bytes written = testkit::read_file(out);
  EXPECT_EQ(page_order(written), "CAC");
  testkit::expect_sound_pdf(written);
  // A reading command: the document and its history stay as they were.
  EXPECT_EQ(current_bytes(), before);
  // Extracting changes neither the open document nor its history.
  EXPECT_EQ(undo_depth(), 0u);

  // An existing file is replaced whole.
  EXPECT_EQ(
      ok("extract_pages", {{"pageIndices", {1}}, {"outputPath", out.string()}}),
      1);
  EXPECT_EQ(page_order(testkit::read_file(out)), "B");
  // Nothing but the output is left in the folder.
  EXPECT_EQ(folder_names(dir_.path()),
            (std::set<std::string>{"auszug.pdf", "doc.pdf"}));
}

TEST_F(PageCommandsTest, FailedExtractLeavesTargetUntouched) {
  open(lettered_pdf(3));
  const fs::path out = dir_.path() / "auszug.pdf";
  const Bytes old = {'a', 'l', 't'};
  dir_.write("auszug.pdf", old);
  // Index 7 does not exist in three pages, so the extraction fails part way. The old content of
  // the target stays in place.
  const std::string e = err(
      "extract_pages", {{"pageIndices", {0, 7}}, {"outputPath", out.string()}});
  EXPECT_EQ(
      e.rfind("Merge/Split-Fehler: Seite 7 extrahieren fehlgeschlagen: ", 0),
      0u)
      << e;
  EXPECT_EQ(testkit::read_file(out), old);

  const fs::path nowhere = dir_.path() / "fehlt" / "auszug.pdf";
  // Writing into a folder that does not exist fails with the operating system's error, and nothing
  // is created.
  EXPECT_EQ(err("extract_pages",
                {{"pageIndices", {0}}, {"outputPath", nowhere.string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(folder_names(dir_.path()),
            (std::set<std::string>{"auszug.pdf", "doc.pdf"}));
}

// The viewer lays out, searches and edits a document with one page that
// cannot be loaded.
TEST_F(PageCommandsTest, DamagedPageKeepsTheDocumentUsable) {
  open(testkit::damaged_page_pdf());
  const Json sizes = ok("get_all_page_dimensions", {{"dpi", 72}});
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0]["width_pt"], 300);
  // The unloadable middle page reports the engine's fallback size instead of failing the whole
  // request.
  EXPECT_EQ(sizes[1]["width_pt"], PdfEngine::kFallbackPageSize.first);
  EXPECT_EQ(sizes[2]["width_pt"], 310);
  // The middle page gives no text of its own between the texts of the two readable pages.
  EXPECT_EQ(ok("extract_document_text"), "Hallo\n\nHallo");
  ok("delete_page", {{"pageIndex", 1}});
  EXPECT_EQ(ok("get_page_count"), 2);
  // After the damaged page is deleted, the 310-point page moves up to index 1.
  EXPECT_EQ(ok("get_all_page_dimensions", {{"dpi", 72}})[1]["width_pt"], 310);
}

}  // namespace
}  // namespace folvane::app::testing
