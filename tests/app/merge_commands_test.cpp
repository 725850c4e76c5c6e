// Page selections, merging files into a new open document, and the preview.
#include "app_fixture.h"
#include "base/image_codec.h"
#include "base64.h"
#include "command_error.h"
#include "page_docs.h"
#include "page_selection.h"
#include "size_text.h"

namespace folvane::app::testing {
namespace {

using testkit::OutlineSpec;
using testkit::PdfBuilder;

// Turns a braced list into a vector, so each table row can write its expected zero-based page
// indices inline.
std::vector<std::size_t> v(std::initializer_list<std::size_t> l) { return l; }

// Selections are one-based in the text and zero-based in the result. Order and repeats are kept as
// written, and text that is empty or only white space selects every page.
TEST(PageSelectionTest, ValidSelections) {
  struct Case {
    const char* text;
    std::size_t pages;
    std::vector<std::size_t> expected;
  };
  // Traced examples: "1-3,5" on 5 pages gives 0,1,2,4. "3,1,3" keeps the duplicate and gives
  // 2,0,2. "007" on 9 pages reads as 7 and gives index 6. "1-2,2-3" lists page 2 twice.
  const Case cases[] = {
      {"1-3,5", 5, v({0, 1, 2, 4})},
      {"3,1,3", 5, v({2, 0, 2})},
      {" 2 - 4 ", 5, v({1, 2, 3})},
      {"", 3, v({0, 1, 2})},
      {" \t\n", 3, v({0, 1, 2})},
      {"\u00a02\u2003", 3, v({1})},  // Unicode white space is trimmed too
      {"+2", 3, v({1})},
      {"007", 9, v({6})},
      {"2-2", 3, v({1})},
      {"1-2,2-3", 3, v({0, 1, 1, 2})},
      {"5", 5, v({4})},
  };
  // The row's text is streamed on failure, because several rows give the same result.
  for (const auto& c : cases)
    EXPECT_EQ(parse_page_selection(c.text, c.pages), c.expected) << c.text;
}

// Every row runs against a 5-page document and must throw CommandError with exactly this message.
// An empty part, as in "1,," or "1-", names an empty token after the colon.
TEST(PageSelectionTest, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, so it parses and is then rejected
  // as outside the document without listing pages. One more does not parse, so it is an invalid
  // number. With "1-x" only the failing part "x" is quoted. Inner white space, as in "2 3", is not
  // trimmed.
  const Case cases[] = {
      {"1,,3", "Ungültige Seitennummer: "},
      {"1,", "Ungültige Seitennummer: "},
      {"1-2-3", "Ungültiger Bereich: 1-2-3"},
      {" 1 - 2 - 3 ", "Ungültiger Bereich: 1 - 2 - 3"},
      {"0", "Seite 0 außerhalb des Dokuments (5 Seiten)"},
      {"6", "Seite 6 außerhalb des Dokuments (5 Seiten)"},
      {"4-2", "Startseite (4) muss <= Endseite (2) sein"},
      {"4-9", "Seitenbereich 4-9 außerhalb des Dokuments (5 Seiten)"},
      {"0-2", "Seitenbereich 0-2 außerhalb des Dokuments (5 Seiten)"},
      // Out of the document, checked before any page is listed.
      {"1-18446744073709551615",
       "Seitenbereich 1-18446744073709551615 außerhalb des Dokuments (5 "
       "Seiten)"},
      {"18446744073709551615",
       "Seite 18446744073709551615 außerhalb des "
       "Dokuments (5 Seiten)"},
      {"18446744073709551616", "Ungültige Seitennummer: 18446744073709551616"},
      {"1-", "Ungültige Seitennummer: "},
      {"-3", "Ungültige Seitennummer: "},
      {"a", "Ungültige Seitennummer: a"},
      {"1.5", "Ungültige Seitennummer: 1.5"},
      {"++2", "Ungültige Seitennummer: ++2"},
      {"+", "Ungültige Seitennummer: +"},
      {"2 3", "Ungültige Seitennummer: 2 3"},
      {"1-x", "Ungültige Seitennummer: x"},
      // The first failing part decides.
      {"9,x", "Seite 9 außerhalb des Dokuments (5 Seiten)"},
  };
  for (const auto& c : cases) {
    try {
      const auto got = parse_page_selection(c.text, 5);
      // Reached only if nothing was thrown. It reports how many pages were wrongly accepted. Any
      // exception type other than CommandError escapes and fails the test.
      ADD_FAILURE() << c.text << " gave " << got.size() << " pages";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

// Each range alone is valid, but the total is capped at 100000 listed pages.
TEST(PageSelectionTest, RepeatedRangesCannotGrowWithoutBound) {
  // Every range is within the document, but together they would list
  // millions of pages.
  std::string text;
  // Each pass adds 1000 pages, so the text would list 200 × 1000 + 1 = 200001.
  for (int i = 0; i < 200; ++i) text += "1-1000,";
  // The trailing "1" keeps the text from ending in an empty part, which would fail as an invalid
  // number before the size cap is reached.
  text += "1";
  try {
    parse_page_selection(text, 1000);
    ADD_FAILURE() << "accepted";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Seitenauswahl umfasst zu viele Seiten (höchstens 100000)");
  }
  // A whole large document is still one selection.
  EXPECT_EQ(parse_page_selection("1-150000", 150000).size(), 150000u);
}

// Sizes below 1024 are whole bytes. Sizes below 1048576 are rounded whole KB. From 1048576 on they
// are MB with one decimal.
TEST(MergeSizeTextTest, UnitsAndRounding) {
  EXPECT_EQ(compact_size_text(0), "0 B");
  EXPECT_EQ(compact_size_text(1023), "1023 B");
  EXPECT_EQ(compact_size_text(1024), "1 KB");
  // 1600 / 1024 = 1.5625, which rounds up to 2.
  EXPECT_EQ(compact_size_text(1600), "2 KB");  // 1.5625 rounded
  // 1048575 / 1024 ≈ 1023.999, which rounds to 1024 but stays in KB because it is below 1048576.
  EXPECT_EQ(compact_size_text(1048575), "1024 KB");
  EXPECT_EQ(compact_size_text(1048576), "1.0 MB");
  // 1572864 is 1.5 × 1048576.
  EXPECT_EQ(compact_size_text(1572864), "1.5 MB");
  // No gigabyte step.
  EXPECT_EQ(compact_size_text(3ull << 30), "3072.0 MB");
}

// Each test starts from two lettered files, so page_order can show which source pages a merge
// copied and in what order.
class MergeCommandsTest : public AppTest {
 protected:
  // Two files: A B (two pages) and A B C (three pages), told apart by text.
  void SetUp() override {
    two_ = write_pdf("zwei.pdf", lettered_pdf(2));
    three_ = write_pdf("drei.pdf", lettered_pdf(3));
  }
  // A merge result has no path, title or author, and the history of the replaced document is gone:
  // both stacks are empty and undo reports nothing to undo.
  void expect_replaced_by_merge(const Json& info, std::size_t pages) {
    EXPECT_EQ(info["path"], nullptr);
    EXPECT_EQ(info["page_count"], pages);
    EXPECT_EQ(info["title"], nullptr);
    EXPECT_EQ(info["author"], nullptr);
    EXPECT_EQ(ok("get_page_count"), pages);
    EXPECT_EQ(*state_->document_path.lock(), std::nullopt);
    EXPECT_EQ(undo_depth(), 0u);
    EXPECT_EQ(redo_depth(), 0u);
    EXPECT_EQ(err("undo"), "Nichts zum Rückgängigmachen");
    testkit::expect_sound_pdf(current_bytes());
  }
  // An open document with one undo and one redo entry.
  void open_with_history() {
    // The name "offen.pdf" is checked later to show the path survived a failed merge or a preview.
    open(lettered_pdf(4), "offen.pdf");
    ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
    ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
    ok("undo");
    ASSERT_EQ(undo_depth(), 1u);
    ASSERT_EQ(redo_depth(), 1u);
  }
  std::string two_, three_;
};

TEST_F(MergeCommandsTest, MergeReplacesDocumentWithoutHistory) {
  open_with_history();
  // Fill the page-text cache of the old document.
  ASSERT_EQ(cached_page_texts(*state_)->page_texts.size(), 4u);
  // three_ then two_ gives ABC followed by AB: 5 pages.
  const Json info = ok("merge_documents", {{"paths", {three_, two_}}});
  expect_replaced_by_merge(info, 5);
  EXPECT_EQ(page_order(current_bytes()), "ABCAB");
  // The text cache describes the merged document.
  const auto texts = cached_page_texts(*state_);
  ASSERT_EQ(texts->page_texts.size(), 5u);
  // Index 3 is the first page of the two-page file, which is why its text holds "Seite 1".
  EXPECT_NE(texts->page_texts[3].find("Seite 1"), std::string::npos);
  // The size text is that of the merged bytes.
  EXPECT_EQ(info["file_size"], compact_size_text(current_bytes().size()));
}

// A merge tells which file it copies, then that it writes the result.
TEST_F(MergeCommandsTest, MergeReportsEachFile) {
  ok("merge_documents", {{"paths", {three_, two_}}});
  std::vector<std::string> seen;
  // Only merge-progress events are kept, in the order the sink received them.
  for (const auto& [name, payload] : sink_->events())
    if (name == "merge-progress") seen.push_back(payload.dump());
  // There is one event per source file, one more for the writing step, and at least one with a
  // "written" fraction.
  ASSERT_GE(seen.size(), 4u);
  // The writing step is numbered files + 1, so "file" is 3 while "files" is 2, and its name is
  // null.
  EXPECT_EQ(
      std::vector<std::string>(seen.begin(), seen.begin() + 3),
      (std::vector<std::string>{R"({"file":1,"files":2,"name":"drei.pdf"})",
                                R"({"file":2,"files":2,"name":"zwei.pdf"})",
                                R"({"file":3,"files":2,"name":null})"}));
  // Then how far the result is written, up to the whole.
  EXPECT_EQ(seen.back(), R"({"file":3,"files":2,"name":null,"written":1.0})");
}

// "Abbrechen" (cancel_task with the merge's task id) leaves the open
// document and its history as they were, also when the cancel overtakes
// the merge it names.
TEST_F(MergeCommandsTest, CancelledMergeChangesNothing) {
  open_with_history();
  const Bytes before = current_bytes();
  // The cancel arrives before any merge with id "m1" is running, so it answers false. The merge
  // that follows with that id is still stopped.
  EXPECT_EQ(ok("cancel_task", {{"taskId", "m1"}}), false);
  EXPECT_EQ(
      err("merge_documents", {{"paths", {three_, two_}}, {"taskId", "m1"}}),
      "Zusammenführen abgebrochen");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 1u);
  // The same overtaking cancel applies to merge_documents_with_pages under its own id.
  ok("cancel_task", {{"taskId", "m2"}});
  EXPECT_EQ(err("merge_documents_with_pages",
                {{"files", {{{"path", three_}}, {{"path", two_}}}},
                 {"preserveBookmarks", true},
                 {"taskId", "m2"}}),
            "Zusammenführen abgebrochen");
  EXPECT_EQ(current_bytes(), before);
  // A cancel is for its own run only: the next merge goes through.
  EXPECT_EQ(ok("merge_documents",
               {{"paths", {three_, two_}}, {"taskId", "m3"}})["page_count"],
            5);
}

TEST_F(MergeCommandsTest, FailedMergeChangesNothing) {
  open_with_history();
  const Bytes before = current_bytes();
  const std::string missing = (dir_.path() / "fehlt.pdf").string();
  // The first file exists, yet the missing second file fails the whole merge before the document
  // changes.
  EXPECT_EQ(err("merge_documents", {{"paths", {two_, missing}}}),
            "Datei nicht gefunden: " + missing);
  const std::string not_pdf = write_pdf("text.pdf", {'n', 'o', 'p', 'e', '!'});
  EXPECT_EQ(err("merge_documents", {{"paths", {not_pdf}}}),
            "Ungültiges PDF-Format: Kein gültiger PDF-Header (%PDF) gefunden");
  testkit::EncryptSpec enc;
  enc.user = "geheim";
  const std::string locked =
      write_pdf("locked.pdf", PdfBuilder().numbered_pages(1).build(enc));
  EXPECT_EQ(err("merge_documents", {{"paths", {two_, locked}}}),
            "Passwort erforderlich");
  // A selection outside its file fails with the page-selection message, naming that file's page
  // count.
  EXPECT_EQ(err("merge_documents_with_pages",
                {{"files", {{{"path", two_}, {"pages", "1,4"}}}}}),
            "Seite 4 außerhalb des Dokuments (2 Seiten)");
  // No files: the open document is not thrown away for an empty one.
  EXPECT_EQ(err("merge_documents", {{"paths", Json::array()}}),
            "Merge/Split-Fehler: Keine Dokumente zum Zusammenführen angegeben");
  // After every failure the document, its path, both stacks and its page count are as
  // open_with_history left them.
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(*state_->document_path.lock(),
            (dir_.path() / "offen.pdf").string());
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(redo_depth(), 1u);
  EXPECT_EQ(ok("get_page_count"), 4);
}

TEST_F(MergeCommandsTest, SelectionsAndBookmarks) {
  // Traced: "3,1" of the three-page file gives C,A. The blank selection of two_ gives A,B. A null
  // selection gives A,B,C. The result is "CAABABC", 7 pages.
  const Json files = {
      {{"path", three_}, {"pages", "3,1"}, {"name", "Teil Eins"}},
      {{"path", two_}, {"pages", "  "}},
      {{"path", three_}, {"pages", nullptr}, {"name", nullptr}},
  };
  const Json info = ok("merge_documents_with_pages",
                       {{"files", files}, {"preserveBookmarks", true}});
  expect_replaced_by_merge(info, 7);
  EXPECT_EQ(page_order(current_bytes()), "CAABABC");
  // There is one bookmark per file, at that file's first page in the result (0, 2, 4). It is
  // titled with the given name, or with the file name when the name is missing or null.
  const auto marks = testkit::engine().get_bookmarks(current_bytes());
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].title, "Teil Eins");
  EXPECT_EQ(marks[0].page_index, 0u);
  EXPECT_EQ(marks[1].title, "zwei.pdf");
  EXPECT_EQ(marks[1].page_index, 2u);
  EXPECT_EQ(marks[2].title, "drei.pdf");
  EXPECT_EQ(marks[2].page_index, 4u);
}

TEST_F(MergeCommandsTest, WithoutBookmarksAndArrayForm) {
  // A null preserveBookmarks and false both leave the result without bookmarks.
  for (const Json& preserve : {Json(nullptr), Json(false)}) {
    // The array form is [path, pages, name]: page 2 of two_ gives B, and "2-3" of three_ gives
    // B,C, so the result is "BBC".
    const Json files = {Json::array({two_, "2", "egal"}),
                        {{"path", three_}, {"pages", "2-3"}}};
    const Json info = ok("merge_documents_with_pages",
                         {{"files", files}, {"preserveBookmarks", preserve}});
    expect_replaced_by_merge(info, 3);
    EXPECT_EQ(page_order(current_bytes()), "BBC");
    EXPECT_TRUE(testkit::engine().get_bookmarks(current_bytes()).empty());
  }
  // Absent preserveBookmarks is false as well.
  ok("merge_documents_with_pages", {{"files", {{{"path", two_}}}}});
  EXPECT_EQ(page_order(current_bytes()), "AB");
}

// Each message carries the argument name and the command as a fixed prefix.
TEST_F(MergeCommandsTest, FileRecordErrors) {
  const std::string prefix =
      "invalid args `files` for command `merge_documents_with_pages`: ";
  EXPECT_EQ(err("merge_documents_with_pages", {{"files", {{{"pages", "1"}}}}}),
            prefix + "missing field `path`");
  // A bare string is neither a record nor a three-element array, so it is refused.
  EXPECT_EQ(err("merge_documents_with_pages", {{"files", {"a.pdf"}}}),
            prefix +
                "invalid type: string \"a.pdf\", expected struct "
                "MergeFileInput");
  // The array form must have exactly three elements. Two elements are refused.
  EXPECT_EQ(err("merge_documents_with_pages",
                {{"files", Json::array({Json::array({two_, nullptr})})}}),
            prefix +
                "invalid length 2, expected struct MergeFileInput with 3 "
                "elements");
  EXPECT_EQ(err("merge_documents_with_pages", Json::object()),
            prefix +
                "command merge_documents_with_pages missing required key "
                "files");
}

// The preview builds the merge result only to describe it. The open document and its history must
// stay exactly as they were.
TEST_F(MergeCommandsTest, PreviewChangesNothing) {
  open_with_history();
  const Bytes before = current_bytes();
  const Outcome o =
      call("preview_merge",
           {{"files", {{{"path", three_}, {"pages", "2"}}, {{"path", two_}}}}});
  ASSERT_TRUE(o.ok) << o.body;
  const Json reply = Json::parse(o.body);
  // Keys are collected in the order the parsed reply yields them, so the order of the reply's
  // fields is checked too.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"page_count", "file_size",
                                            "thumbnail_base64", "thumb_width",
                                            "thumb_height"}));
  // Page 2 of the three-page file plus both pages of two_ gives 3 pages.
  EXPECT_EQ(reply["page_count"], 3);
  // The thumbnail width is fixed at 300. Its height follows the first page: 300 × 310 / 210 ≈
  // 442.9, within 1.0.
  EXPECT_EQ(reply["thumb_width"], 300);
  // The first page of the result is page B of the three-page file:
  // 210 x 310 points.
  EXPECT_NEAR(reply["thumb_height"].get<double>(), 300.0 * 310 / 210, 1.0);
  // The PNG is decoded and its real size is compared with the size the reply reports.
  const Bytes png = base64_decode(reply["thumbnail_base64"].get<std::string>());
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(image::png_size(png, w, h));
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, reply["thumb_height"].get<std::uint32_t>());

  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(ok("get_page_count"), 4);
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(redo_depth(), 1u);
  EXPECT_EQ(*state_->document_path.lock(),
            (dir_.path() / "offen.pdf").string());

  // A bad selection fails the preview with the same message a merge gives.
  EXPECT_EQ(
      err("preview_merge", {{"files", {{{"path", two_}, {"pages", "3"}}}}}),
      "Seite 3 außerhalb des Dokuments (2 Seiten)");
}

// A preview needs no open document and opens none: afterwards get_page_count still fails.
TEST_F(MergeCommandsTest, PreviewWorksWithoutOpenDocument) {
  const Json reply =
      ok("preview_merge", {{"files", {{{"path", two_}}, {{"path", two_}}}}});
  EXPECT_EQ(reply["page_count"], 4);
  EXPECT_EQ(err("get_page_count"), "Kein Dokument geöffnet");
}

}  // namespace
}  // namespace folvane::app::testing
