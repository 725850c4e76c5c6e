// The dispatcher's view commands against documents made by the test kit.
#include <filesystem>

#include "app_fixture.h"
#include "base/image_codec.h"
#include "base64.h"
#include "file_io.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;
using testkit::PdfBuilder;
using testkit::simple_pdf;

class ViewTest : public AppTest {};

TEST_F(ViewTest, RenderPageReadsSizeFromPngHeader) {
  open(simple_pdf(2, 612, 792));
  // The width argument fixes the PNG width, and the height follows the page's aspect ratio. For
  // this 612 x 792 page at width 800, that is 800 * 792 / 612 = 1035.29, which gives 1035.
  const Json r = ok("render_page", {{"pageIndex", 1}, {"width", 800}});
  // The expected list is ordered, so the test also pins the order in which keys_of reports the
  // answer's keys.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"png_base64", "width",
                                                  "height", "page_index"}));
  EXPECT_EQ(r["width"], 800);
  EXPECT_EQ(r["page_index"], 1);
  const Bytes png = base64_decode(r["png_base64"].get<std::string>());
  const auto img = image::decode(png);
  EXPECT_EQ(img.width, 800u);
  // The reported height is checked against the height decoded from the PNG, so the answer and the
  // image must agree.
  EXPECT_EQ(r["height"], img.height);
  EXPECT_EQ(img.height, 1035u);  // 800 * 792 / 612, rounded
  // The message numbers pages from one, so pageIndex 2 becomes "Seite 3", followed by the page
  // count.
  EXPECT_EQ(err("render_page", {{"pageIndex", 2}, {"width", 100}}),
            "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
}

TEST_F(ViewTest, ArgumentErrorsComeFirstAndNameKeyAndCommand) {
  // No document is open: every argument error is still answered as such.
  const std::string pre = "invalid args `";
  // Each case pairs its arguments with the message text that follows pre. The cases cover a
  // missing key, a negative number, a fraction, an integral float, a string, a null and a width of
  // 2^32, one past the u32 range. Even 1e2 counts as a floating point value and is printed as
  // 100.0. In the last case the invalid width is never reached, because the missing pageIndex is
  // read first.
  const std::pair<Json, std::string> cases[] = {
      {{{"pageIndex", 0}},
       "width` for command `render_page`: command render_page missing "
       "required key width"},
      {{{"pageIndex", -1}, {"width", 10}},
       "pageIndex` for command `render_page`: invalid value: integer `-1`, "
       "expected u64"},
      {{{"pageIndex", 1.5}, {"width", 10}},
       "pageIndex` for command `render_page`: invalid type: floating point "
       "`1.5`, expected u64"},
      {{{"pageIndex", 1e2}, {"width", 10}},
       "pageIndex` for command `render_page`: invalid type: floating point "
       "`100.0`, expected u64"},
      {{{"pageIndex", "0"}, {"width", 10}},
       "pageIndex` for command `render_page`: invalid type: string \"0\", "
       "expected u64"},
      {{{"pageIndex", nullptr}, {"width", 10}},
       "pageIndex` for command `render_page`: invalid type: null, expected "
       "u64"},
      {{{"pageIndex", 0}, {"width", 4294967296ull}},
       "width` for command `render_page`: invalid value: integer "
       "`4294967296`, expected u32"},
      {{{"width", true}},  // keys are read in table order
       "pageIndex` for command `render_page`: command render_page missing "
       "required key pageIndex"},
  };
  // Printing args.dump() on failure shows which case broke.
  for (const auto& [args, text] : cases)
    EXPECT_EQ(err("render_page", args), pre + text) << args.dump();
  // The same argument wording applies to other commands: dpi must be an f64, so the string "72" is
  // refused.
  EXPECT_EQ(err("get_page_dimensions", {{"pageIndex", 0}, {"dpi", "72"}}),
            "invalid args `dpi` for command `get_page_dimensions`: invalid "
            "type: string \"72\", expected f64");
  // Here the expected kind is a string, so the message reads "a string" rather than a type name.
  EXPECT_EQ(err("save_text_file", {{"path", 5}, {"content", ""}}),
            "invalid args `path` for command `save_text_file`: invalid type: "
            "integer `5`, expected a string");
  // Extra keys are ignored; with valid arguments the document check answers.
  EXPECT_EQ(err("render_page", {{"pageIndex", 0}, {"width", 10}, {"x", 1}}),
            "Kein Dokument geöffnet");
}

// Command names must match exactly. The near-miss name and the name differing only in case are
// both unknown, even with arguments that render_page would accept.
TEST_F(ViewTest, UnknownNamesAreNotFound) {
  EXPECT_EQ(err("render_pages"), "command render_pages not found");
  EXPECT_EQ(err("Render_Page", {{"pageIndex", 0}, {"width", 1}}),
            "command Render_Page not found");
  // get_version needs neither a document nor arguments, and its answer is a bare string.
  EXPECT_EQ(ok("get_version"), "0.4.5");
}

// Pixel sizes round up. At 72 dpi, 595.28 x 841.89 points give 596 x 842. At 150 dpi, 595.28 * 150
// / 72 = 1240.17 becomes 1241, and 841.89 * 150 / 72 = 1753.94 becomes 1754.
TEST_F(ViewTest, PageDimensionsRoundUpAtResolution) {
  testkit::PageSpec a4;
  a4.width = 595.28;
  a4.height = 841.89;
  testkit::PageSpec wide;
  wide.width = 842;
  wide.height = 595;
  testkit::PageSpec rotated = a4;
  rotated.rotate = 90;
  open(PdfBuilder().page(a4).page(wide).page(rotated).build());
  const Json at72 = ok("get_page_dimensions", {{"pageIndex", 0}, {"dpi", 72}});
  EXPECT_EQ(keys_of(at72), (std::vector<std::string>{"width_pt", "height_pt",
                                                     "width_px", "height_px"}));
  EXPECT_EQ(at72["width_px"], 596);
  EXPECT_EQ(at72["height_px"], 842);
  EXPECT_NEAR(at72["width_pt"].get<double>(), 595.28, 0.01);
  const Json at150 =
      ok("get_page_dimensions", {{"pageIndex", 0}, {"dpi", 150}});
  EXPECT_EQ(at150["width_px"], 1241);
  EXPECT_EQ(at150["height_px"], 1754);
  // Out-of-range resolutions are clamped rather than refused. A negative dpi gives 0 pixels, and
  // 1e300 gives the u32 maximum 4294967295.
  const Json neg = ok("get_page_dimensions", {{"pageIndex", 0}, {"dpi", -1}});
  EXPECT_EQ(neg["width_px"], 0);
  const Json huge =
      ok("get_page_dimensions", {{"pageIndex", 0}, {"dpi", 1e300}});
  EXPECT_EQ(huge["width_px"], 4294967295u);

  // This returns one entry per page, in page order.
  const Json all = ok("get_all_page_dimensions", {{"dpi", 72}});
  ASSERT_EQ(all.size(), 3u);
  // The wide 842 x 595 page has exact point sizes, so 72 dpi gives 842 pixels with no rounding.
  EXPECT_EQ(all[1]["width_px"], 842);
  EXPECT_EQ(all[2]["width_px"], 842);  // rotation applied
  EXPECT_EQ(all[2]["height_px"], 596);
}

// The link spec's fields are used as given. The first link carries a URI and -1 in its last field,
// the second an empty URI and 1. The test expects each of these to come back as null in the
// answer.
TEST_F(ViewTest, BookmarksAndLinks) {
  testkit::PageSpec p;
  p.links.push_back({72, 72, 100, 20, "https://example.org/", -1});
  p.links.push_back({72, 200, 50, 10, "", 1});
  // Outlines nest. get_bookmarks returns them flattened depth-first, and a child gets level 1.
  open(PdfBuilder()
           .page(p)
           .page({})
           .outline({"Kapitel 1", 0, {{"Abschnitt", 1, {}}}})
           .outline({"Kapitel 2", 1, {}})
           .build());
  EXPECT_EQ(ok("get_bookmarks"), Json::parse(R"([
      {"title":"Kapitel 1","page_index":0,"level":0},
      {"title":"Abschnitt","page_index":1,"level":1},
      {"title":"Kapitel 2","page_index":1,"level":0}])"));
  const Json links = ok("get_page_links", {{"pageIndex", 0}});
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(keys_of(links[0]),
            (std::vector<std::string>{"x", "y", "width", "height", "page_dest",
                                      "uri", "file"}));
  // Links are matched by content, not by position, so the order of the returned links is not
  // pinned.
  bool saw_uri = false, saw_dest = false;
  for (const auto& l : links) {
    if (l["uri"] == "https://example.org/") {
      saw_uri = l["page_dest"].is_null();
      // The rectangle is compared loosely, allowing half a point of difference from the 100 given.
      EXPECT_NEAR(l["width"].get<double>(), 100, 0.5);
    }
    if (l["page_dest"] == 1) saw_dest = l["uri"].is_null();
  }
  EXPECT_TRUE(saw_uri);
  EXPECT_TRUE(saw_dest);
}

TEST_F(ViewTest, TextOfPageAndDocument) {
  PdfBuilder b;
  // Three pages, the middle one without text, show how empty pages are joined.
  for (const char* t : {"a", "", "c"}) {
    testkit::PageSpec p;
    if (*t) p.texts.push_back({72, 720, 12, t});
    b.page(p);
  }
  open(b.build());
  EXPECT_EQ(ok("extract_text", {{"pageIndex", 2}}), "c");
  // Page texts are joined with one newline each, so "a", "" and "c" give "a\n\nc".
  EXPECT_EQ(ok("extract_document_text"), "a\n\nc");
  EXPECT_EQ(err("extract_text", {{"pageIndex", 3}}),
            "Seite 4 nicht vorhanden (Dokument hat 3 Seiten)");
}

TEST_F(ViewTest, Attachments) {
  // The built document starts with one six-byte attachment.
  open(PdfBuilder().numbered_pages(1).attachment("alt.txt", "vorher").build());
  EXPECT_EQ(ok("list_attachments"),
            Json::parse(R"([{"index":0,"name":"alt.txt","size":6}])"));

  const auto report = dir_.write("report.txt", {'1', '2', '3'});
  // In each call here, the number returned matches the attachment count the list shows afterwards:
  // 2 after adding, 1 after undo, and 1 after removing.
  EXPECT_EQ(ok("add_attachment", {{"filePath", report.string()}}), 2);
  const Json list = ok("list_attachments");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "report.txt");
  EXPECT_EQ(list[1]["size"], 3);
  // Embedding a file leaves the page count unchanged.
  EXPECT_EQ(ok("get_page_count"), 1);

  const std::string out = (dir_.path() / "saved.txt").string();
  // On success save_attachment answers null and writes the raw bytes.
  EXPECT_TRUE(
      ok("save_attachment", {{"index", 1}, {"outputPath", out}}).is_null());
  EXPECT_EQ(testkit::read_file(out), (Bytes{'1', '2', '3'}));
  // Writing into a folder that does not exist reports the operating system's error text.
  EXPECT_EQ(
      err("save_attachment",
          {{"index", 1}, {"outputPath", (dir_.path() / "no" / "x").string()}}),
      "Speichern fehlgeschlagen: No such file or directory (os error 2)");

  // A file that cannot be read leaves the history alone.
  const std::size_t depth = undo_depth();
  EXPECT_EQ(err("add_attachment",
                {{"filePath", (dir_.path() / "fehlt.txt").string()}}),
            "Datei nicht lesbar: No such file or directory (os error 2)");
  EXPECT_EQ(undo_depth(), depth);

  // Undoing the add brings the list back to the single original attachment. The redo on the next
  // line restores it.
  EXPECT_EQ(ok("undo"), 1);
  EXPECT_EQ(ok("list_attachments").size(), 1u);
  ok("redo");
  // Removing index 0 drops alt.txt, and report.txt moves up to index 0.
  EXPECT_EQ(ok("remove_attachment", {{"index", 0}}), 1);
  EXPECT_EQ(ok("list_attachments")[0]["name"], "report.txt");

  // An index beyond the list: the engine's error, the snapshot stays.
  const std::size_t before = undo_depth();
  // The index is shown one-based (5 becomes "Anhang 6"), and "Anhang" is singular for a count of
  // one.
  EXPECT_EQ(err("remove_attachment", {{"index", 5}}),
            "Anhang 6 nicht vorhanden (Dokument hat 1 Anhang)");
  EXPECT_EQ(undo_depth(), before + 1);
  // A name already there is refused naming it, not as a rendering error.
  EXPECT_EQ(err("add_attachment", {{"filePath", report.string()}}),
            "Anhang „report.txt“ ist bereits vorhanden");
}

// Saving an attachment of a document that has none names attachments, not
// pages.
TEST_F(ViewTest, SavingAnAttachmentOfADocumentWithout) {
  open(simple_pdf(1));
  // With no attachments, the message says "keine Anhänge" instead of giving a count.
  EXPECT_EQ(
      err("save_attachment",
          {{"index", 0}, {"outputPath", (dir_.path() / "x.bin").string()}}),
      "Anhang 1 nicht vorhanden (Dokument hat keine Anhänge)");
  // A refused index writes no output file.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.bin"));
}

TEST_F(ViewTest, AttachingAFolderFails) {
  open(simple_pdf(1));
  const fs::path sub = dir_.path() / "sub";
  // sub must exist so that sub/.. resolves to an existing folder. Reading it then fails with os
  // error 21 rather than error 2 for a missing path.
  fs::create_directories(sub);
  // A path ending in ".." names a folder and cannot be read.
  EXPECT_EQ(err("add_attachment", {{"filePath", (sub / "..").string()}}),
            "Datei nicht lesbar: Is a directory (os error 21)");
}

TEST_F(ViewTest, CompareWithFile) {
  // open returns the path of the file it loaded. Comparing the document with that same file should
  // find every page identical.
  const std::string path = open(PdfBuilder().numbered_pages(2).build());
  const Json rows = ok("compare_with_file", {{"path", path}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"page", "status", "lines_added",
                                      "lines_removed"}));
  for (const auto& r : rows) EXPECT_EQ(r["status"], "identisch");
  EXPECT_EQ(err("compare_with_file",
                {{"path", (dir_.path() / "fehlt.pdf").string()}}),
            "Datei nicht lesbar: No such file or directory (os error 2)");

  // render_compare_page answers with a bare base64 string rather than an object, at the requested
  // width.
  const Json diff = ok("render_compare_page",
                       {{"path", path}, {"pageIndex", 0}, {"width", 120}});
  const auto img = image::decode(base64_decode(diff.get<std::string>()));
  EXPECT_EQ(img.width, 120u);
}

TEST_F(ViewTest, ClipboardImage) {
  testkit::TempDir tmp;
  // TMPDIR is pointed at a fresh folder so the pasted file can be found. It is restored at the
  // end; EXPECT failures do not stop the test, so the restoring code still runs.
  const auto saved = get_env("TMPDIR");
  set_env("TMPDIR", tmp.path().string());
  // Empty data is refused before any decoding is tried.
  EXPECT_EQ(err("save_clipboard_image", {{"base64Data", ""}}),
            "Zwischenablage enthielt keine Bilddaten");
  // Three characters are not a whole base64 group, which gives a padding error.
  EXPECT_EQ(err("save_clipboard_image", {{"base64Data", "QUI"}}),
            "Bilddaten ungültig: Invalid padding");
  EXPECT_EQ(err("save_clipboard_image", {{"base64Data", "QU I="}}),
            "Bilddaten ungültig: Invalid symbol 32, offset 2.");
  // The decoded bytes are written as they are. Content that is not a PNG still gets the .png name.
  const Json path = ok("save_clipboard_image", {{"base64Data", "QUJD"}});
  const fs::path p(path.get<std::string>());
  EXPECT_EQ(p.parent_path(), tmp.path());
  const std::string name = p.filename().string();
  EXPECT_EQ(name.rfind("folvane_paste_", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  EXPECT_EQ(testkit::read_file(p), (Bytes{'A', 'B', 'C'}));
  // Only the owner may read and write the file: mode 0600.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  if (saved)
    set_env("TMPDIR", *saved);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace folvane::app::testing
