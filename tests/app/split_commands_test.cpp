// Splitting the open document into files: by strategy and name pattern, and
// by top-level bookmarks.
#include <filesystem>

#include "app_fixture.h"
#include "page_docs.h"
#include "split_file_names.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;
using testkit::OutlineSpec;
using testkit::PdfBuilder;

class SplitCommandsTest : public AppTest {
 protected:
  // The folder "teile" is not made by the fixture; tests that expect a refusal check that it still
  // does not exist, which shows nothing was written.
  fs::path out_dir() const { return dir_.path() / "teile"; }

  // The keys of extra are merged over the three base keys, so a test adds strategy parameters such
  // as n, ranges or firstNumber, and could also override a base key; an extra that is not an
  // object is ignored.
  Json split(const std::string& strategy, Json extra = Json::object(),
             const std::string& pattern = "teil_{n}.pdf") {
    Json args = {{"strategy", strategy},
                 {"outputDir", out_dir().string()},
                 {"namePattern", pattern}};
    if (extra.is_object()) args.update(extra);
    return ok("split_document", args);
  }
  // Builds the same arguments as split but sends them through err, so the test gets the refusal
  // text instead of a reply.
  std::string split_err(const std::string& strategy,
                        Json extra = Json::object(),
                        const std::string& pattern = "teil_{n}.pdf") {
    Json args = {{"strategy", strategy},
                 {"outputDir", out_dir().string()},
                 {"namePattern", pattern}};
    if (extra.is_object()) args.update(extra);
    return err("split_document", args);
  }

  // The reply names exactly these files in the output folder, in this
  // order, each a sound PDF with the given page order; nothing else is there.
  void expect_outputs(
      const Json& reply,
      const std::vector<std::pair<std::string, std::string>>& files) {
    // These ASSERTs stop the helper on a reply that is not an array or has the wrong count, which
    // keeps the indexing below in range.
    ASSERT_TRUE(reply.is_array());
    ASSERT_EQ(reply.size(), files.size()) << reply.dump();
    // The expected names are gathered here and compared with the whole folder at the end, so any
    // extra or leftover file fails the check.
    std::set<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path p = out_dir() / files[i].first;
      // Each reply entry is the full path, out_dir() joined with the file name, in the same order
      // as the parts.
      EXPECT_EQ(reply[i], p.string());
      const Bytes pdf = testkit::read_file(p);
      EXPECT_EQ(page_order(pdf), files[i].second) << files[i].first;
      testkit::expect_sound_pdf(pdf, files[i].first);
      names.insert(files[i].first);
    }
    EXPECT_EQ(folder_names(out_dir()), names);
  }
  // Splits never touch the open document or its history.
  void expect_document_untouched(const Bytes& before) {
    EXPECT_EQ(current_bytes(), before);
    EXPECT_EQ(undo_depth(), 0u);
    // The count reported by get_page_count must match the engine's own count of the bytes taken
    // before the split.
    EXPECT_EQ(ok("get_page_count"), testkit::engine().page_count(before));
  }
};

TEST_F(SplitCommandsTest, EveryN) {
  open(lettered_pdf(5));
  const Bytes before = current_bytes();
  // With five pages and n = 2 there are three parts: AB, CD and the leftover E. Numbers are padded
  // to three digits.
  expect_outputs(
      split("every_n", {{"n", 2}}),
      {{"teil_001.pdf", "AB"}, {"teil_002.pdf", "CD"}, {"teil_003.pdf", "E"}});
  expect_document_untouched(before);
  // An n beyond the page count gives one file of every page.
  fs::remove_all(out_dir());
  // 2^63 is far above any page count, so the first part takes every page.
  expect_outputs(split("every_n", {{"n", std::uint64_t{1} << 63}}),
                 {{"teil_001.pdf", "ABCDE"}});
}

TEST_F(SplitCommandsTest, EachPage) {
  open(lettered_pdf(3));
  const Bytes before = current_bytes();
  // "{n}" twice, no extension.
  expect_outputs(split("each", {}, "s{n}-{n}"),
                 {{"s001-001", "A"}, {"s002-002", "B"}, {"s003-003", "C"}});
  expect_document_untouched(before);
}

TEST_F(SplitCommandsTest, Ranges) {
  // Trace: {1,2} gives AB as teil_001, {4,3} is skipped without using a number, {0,1} gives A as
  // teil_002, and {3,5} gives CDE as teil_003.
  open(lettered_pdf(5));
  // The empty range [4, 3] takes no number; a start of 0 counts as 1.
  expect_outputs(
      split("ranges", {{"ranges", {{1, 2}, {4, 3}, {0, 1}, {3, 5}}}}),
      {{"teil_001.pdf", "AB"}, {"teil_002.pdf", "A"}, {"teil_003.pdf", "CDE"}});
  // An existing output is replaced; the others stay.
  EXPECT_EQ(split("ranges", {{"ranges", {{2, 2}}}}),
            Json::array({(out_dir() / "teil_001.pdf").string()}));
  // The second call's only range {2,2} rewrote teil_001 with page B.
  EXPECT_EQ(page_order(testkit::read_file(out_dir() / "teil_001.pdf")), "B");
  // teil_002 and teil_003 from the first call are left as they were.
  EXPECT_EQ(
      folder_names(out_dir()),
      (std::set<std::string>{"teil_001.pdf", "teil_002.pdf", "teil_003.pdf"}));
  // Ranges that select no page are refused like every empty selection,
  // before anything is made.
  fs::remove_all(out_dir());
  // None of these selects a page: an empty list, the reversed {3,1}, {0,0} whose start counts as 1
  // but whose end is 0, and a mix of two such ranges.
  for (const Json& none :
       {Json::array(), Json{{3, 1}}, Json{{0, 0}}, Json{{2, 1}, {0, 0}}}) {
    SCOPED_TRACE(none.dump());
    EXPECT_EQ(split_err("ranges", {{"ranges", none}}),
              "Merge/Split-Fehler: Keine Seiten zum Aufteilen ausgewählt");
  }
  // The refusal comes before the output folder is created.
  EXPECT_FALSE(fs::exists(out_dir()));
}

// A split sent in batches names its parts on from the batch's first number,
// so the files are those of one call over all pages.
TEST_F(SplitCommandsTest, FirstNumberContinuesTheNames) {
  open(lettered_pdf(5));
  // Numbering starts at 999 and the next part is 1000. Three digits is only the minimum width.
  expect_outputs(
      split("ranges", {{"ranges", {{4, 4}, {5, 5}}}, {"firstNumber", 999}}),
      {{"teil_999.pdf", "D"}, {"teil_1000.pdf", "E"}});
  EXPECT_EQ(split_err("each", {{"firstNumber", 0}}),
            "firstNumber muss > 0 sein");
}

TEST_F(SplitCommandsTest, RangeBeyondTheDocumentWritesNothing) {
  open(lettered_pdf(5));
  // {1,2} is valid, yet nothing is written, because the whole request fails first. Only the
  // message prefix is compared; the text after it is not fixed here.
  const std::string e = split_err("ranges", {{"ranges", {{1, 2}, {4, 9}}}});
  EXPECT_EQ(
      e.rfind("Merge/Split-Fehler: Seite 5 extrahieren fehlgeschlagen: ", 0),
      0u)
      << e;
  // A range up to the largest number fails the same way at once.
  EXPECT_EQ(
      split_err(
          "ranges",
          {{"ranges", {{1, 2}, {4, std::uint64_t{18446744073709551615ull}}}}}),
      e);
  // The reported number is one below the page number (here the maximum uint64 minus one), so {4,9}
  // on five pages names 5, the first missing page counted from zero.
  const std::string far =
      split_err("ranges", {{"ranges",
                            {{std::uint64_t{18446744073709551615ull},
                              std::uint64_t{18446744073709551615ull}}}}});
  EXPECT_EQ(far.rfind("Merge/Split-Fehler: Seite 18446744073709551614 "
                      "extrahieren fehlgeschlagen: ",
                      0),
            0u)
      << far;
  EXPECT_FALSE(fs::exists(out_dir()));
}

TEST_F(SplitCommandsTest, ManyOverlappingRangesAreRefused) {
  open(lettered_pdf(5));
  Json ranges = Json::array();
  // 20001 copies of {1,5} add up to 100005 pages, which is over the limit. 20000 copies would
  // reach exactly 100000.
  for (int i = 0; i < 20001; ++i) ranges.push_back({1, 5});
  EXPECT_EQ(split_err("ranges", {{"ranges", ranges}}),
            "Seitenbereiche umfassen zu viele Seiten (höchstens 100000)");
  EXPECT_FALSE(fs::exists(out_dir()));
}

TEST_F(SplitCommandsTest, StrategyAndParameterErrors) {
  open(lettered_pdf(2));
  // Strategy names are case-sensitive.
  EXPECT_EQ(split_err("EACH"), "Unbekannte Split-Strategie: EACH");
  EXPECT_EQ(split_err("ranges"),
            "Parameter 'ranges' fehlt für Strategie 'ranges'");
  // A null ranges is treated the same as a missing one.
  EXPECT_EQ(split_err("ranges", {{"ranges", nullptr}}),
            "Parameter 'ranges' fehlt für Strategie 'ranges'");
  EXPECT_EQ(split_err("every_n"),
            "Parameter 'n' fehlt für Strategie 'every_n'");
  EXPECT_EQ(split_err("every_n", {{"n", 0}}), "n muss > 0 sein");
  // A range with three numbers fails when the arguments are decoded, with the decoder's English
  // wording.
  const std::string bad_range =
      split_err("ranges", {{"ranges", {Json::array({1, 2, 3})}}});
  EXPECT_EQ(bad_range,
            "invalid args `ranges` for command `split_document`: invalid "
            "length 3, expected a tuple of size 2");
  // namePattern is required by argument decoding itself, unlike ranges and n, which are checked
  // per strategy.
  EXPECT_EQ(err("split_document",
                {{"strategy", "each"}, {"outputDir", out_dir().string()}}),
            "invalid args `namePattern` for command `split_document`: command "
            "split_document missing required key namePattern");
  EXPECT_FALSE(fs::exists(out_dir()));
}

TEST_F(SplitCommandsTest, PatternIsCheckedBeforeTheDocument) {
  // No document open: the pattern is refused first.
  EXPECT_EQ(split_err("each", {}, "teil.pdf"),
            "Dateiname-Muster muss {n} enthalten");
  // A pattern that passes then meets the missing document. split_by_bookmarks takes no pattern and
  // fails on the document directly.
  EXPECT_EQ(split_err("each", {}, "teil_{n}.pdf"), "Kein Dokument geöffnet");
  EXPECT_EQ(err("split_by_bookmarks", {{"outputDir", out_dir().string()}}),
            "Kein Dokument geöffnet");
}

TEST_F(SplitCommandsTest, PatternCannotLeaveTheFolder) {
  open(lettered_pdf(2));
  const std::string refused =
      "Dateiname-Muster darf keine Pfadangabe enthalten (kein / oder \\)";
  // Either separator is refused, whether it forms a parent step, an absolute path or a subfolder.
  for (const char* pattern :
       {"../teil_{n}.pdf", "/tmp/teil_{n}.pdf", "unter/{n}.pdf", "..\\{n}.pdf"})
    EXPECT_EQ(split_err("each", {}, pattern), refused) << pattern;
  // 195 x plus "_001.pdf" gives 203 bytes, over the 200-byte limit.
  EXPECT_EQ(split_err("each", {}, std::string(195, 'x') + "_{n}.pdf"),
            "Dateiname zu lang (höchstens 200 Bytes)");
  EXPECT_FALSE(fs::exists(out_dir()));
  // Nothing landed beside the opened doc.pdf either.
  EXPECT_EQ(folder_names(dir_.path()), (std::set<std::string>{"doc.pdf"}));
  // Dots inside a name are harmless.
  expect_outputs(split("each", {}, "..{n}..pdf"),
                 {{"..001..pdf", "A"}, {"..002..pdf", "B"}});
}

TEST_F(SplitCommandsTest, WriteFailureKeepsEarlierFiles) {
  open(lettered_pdf(3));
  fs::create_directories(out_dir() / "teil_002.pdf");  // a folder in the way
  // Writing the second part fails on the folder in its way, and the OS error text is passed
  // through unchanged. teil_003 is never written.
  const std::string e = split_err("each");
  EXPECT_EQ(e, "Is a directory (os error 21)");
  // teil_001, written before the failure, is kept. teil_002 is only the blocking folder.
  EXPECT_EQ(folder_names(out_dir()),
            (std::set<std::string>{"teil_001.pdf", "teil_002.pdf"}));
  EXPECT_EQ(page_order(testkit::read_file(out_dir() / "teil_001.pdf")), "A");

  // An output folder that cannot be made.
  const fs::path file = dir_.path() / "datei";
  dir_.write("datei", {'x'});
  // The parent "datei" is a regular file, so the output folder cannot be created (ENOTDIR).
  const std::string e2 =
      err("split_document", {{"strategy", "each"},
                             {"outputDir", (file / "sub").string()},
                             {"namePattern", "{n}.pdf"}});
  EXPECT_EQ(e2, "Not a directory (os error 20)");
}

TEST_F(SplitCommandsTest, LinkInTheFolderIsReplacedNotFollowed) {
  open(lettered_pdf(2));
  const fs::path outside = dir_.path() / "fremd.txt";
  const Bytes kept = {'b', 'l', 'e', 'i', 'b', 't'};
  dir_.write("fremd.txt", kept);
  fs::create_directories(out_dir());
  // The link points outside the output folder at fremd.txt.
  fs::create_symlink(outside, out_dir() / "teil_001.pdf");
  expect_outputs(split("each"), {{"teil_001.pdf", "A"}, {"teil_002.pdf", "B"}});
  // The link was replaced by a regular file, and its target keeps its bytes, so nothing was
  // written through it.
  EXPECT_FALSE(fs::is_symlink(out_dir() / "teil_001.pdf"));
  EXPECT_EQ(testkit::read_file(outside), kept);
}

TEST_F(SplitCommandsTest, ByBookmarks) {
  PdfBuilder b;
  b.numbered_pages(6);
  // Only top-level bookmarks split. The child "Unterpunkt" on page 1 is ignored, so the parts run
  // from page 0 to before page 3 (ABC) and from page 3 to the end (DEF).
  b.outline({"Kapitel 1: Einführung", 0, {{"Unterpunkt", 1, {}}}});
  b.outline({"Anhang/Quellen", 3, {}});
  open(b.build());
  const Bytes before = current_bytes();
  // ':' and '/' each become '_', while spaces and letters such as 'ü' stay.
  expect_outputs(ok("split_by_bookmarks", {{"outputDir", out_dir().string()}}),
                 {{"001_Kapitel 1_ Einführung.pdf", "ABC"},
                  {"002_Anhang_Quellen.pdf", "DEF"}});
  expect_document_untouched(before);
}

TEST_F(SplitCommandsTest, BookmarkTitlesStayInsideTheFolder) {
  PdfBuilder b;
  b.numbered_pages(4);
  b.outline({"../../etc/passwd", 0, {}});
  b.outline({"  /absolut ", 1, {}});
  // The title has 150 x, then 100 a, then two 2-byte 'ä'.
  b.outline({std::string(150, 'x') + std::string(100, 'a') + "\xc3\xa4\xc3\xa4",
             2,
             {}});
  // Same page as the next one: an empty run yields nothing.
  b.outline({"leer", 3, {}});
  b.outline({"Ende*Neu", 3, {}});
  open(b.build());
  const Json reply =
      ok("split_by_bookmarks", {{"outputDir", out_dir().string()}});
  // Five bookmarks give four files, because "leer" owns no pages.
  ASSERT_EQ(reply.size(), 4u) << reply.dump();
  // Each of the six '.' and '/' in "../../" becomes '_', and so does the last '/'. After "001_"
  // that makes seven underscores before "etc".
  EXPECT_EQ(reply[0], (out_dir() / "001_______etc_passwd.pdf").string());
  // Surrounding spaces are trimmed before '/' becomes '_'.
  EXPECT_EQ(reply[1], (out_dir() / "002__absolut.pdf").string());
  const std::string long_name =
      fs::path(reply[2].get<std::string>()).filename().string();
  EXPECT_EQ(long_name.size(), kMaxOutputNameBytes);
  // The cut falls inside the title and keeps ".pdf": 4 + 150 + 42 + 4 = 200 bytes.
  EXPECT_EQ(long_name,
            "003_" + std::string(150, 'x') + std::string(42, 'a') + ".pdf");
  // The skipped empty run used no number, so this part is 004.
  EXPECT_EQ(reply[3], (out_dir() / "004_Ende_Neu.pdf").string());
  for (const auto& p : reply)
    EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), out_dir());
  EXPECT_EQ(folder_names(out_dir()).size(), 4u);
  // Nothing was written outside the "teile" folder.
  EXPECT_EQ(folder_names(dir_.path()),
            (std::set<std::string>{"doc.pdf", "teile"}));
}

TEST_F(SplitCommandsTest, NoBookmarks) {
  open(lettered_pdf(2));
  EXPECT_EQ(err("split_by_bookmarks", {{"outputDir", out_dir().string()}}),
            "Merge/Split-Fehler: Keine Top-Level-Lesezeichen zum Aufteilen "
            "vorhanden");
  // No folder is made when there is nothing to split.
  EXPECT_FALSE(fs::exists(out_dir()));
}

TEST(SplitFileNamesTest, NumbersAndNames) {
  // Numbers are zero-padded to at least three digits and grow past that unchanged.
  EXPECT_EQ(file_number_text(1), "001");
  EXPECT_EQ(file_number_text(999), "999");
  EXPECT_EQ(file_number_text(1000), "1000");
  // Every "{n}" is replaced, not only the first.
  EXPECT_EQ(pattern_file_name("a{n}b{n}", 12), "a012b012");
  // Letters and digits of any script stay; one "_" per other character.
  EXPECT_EQ(bookmark_file_name(2, "Σ-Ω_٣ 😀:x"), "002_Σ-Ω_٣ __x.pdf");
  EXPECT_EQ(bookmark_file_name(1, ""), "001_.pdf");
  // Shortening never cuts a character in two.
  const std::string name = bookmark_file_name(1, std::string(300, 'a') + "é");
  EXPECT_LE(name.size(), kMaxOutputNameBytes);
  // "001_" + 191 b + "éé" + ".pdf" is 203 bytes. That leaves 192 bytes for the title, and taking
  // one more byte would split an 'é', so only the 191 b remain, giving 199 bytes.
  EXPECT_EQ(bookmark_file_name(1, std::string(191, 'b') + "éé").size(),
            kMaxOutputNameBytes - 1);
}

}  // namespace
}  // namespace folvane::app::testing
