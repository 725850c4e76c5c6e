// Search in the open document, in a file and in a folder tree, and the
// rectangles of hits, called by name through the dispatcher.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "app_fixture.h"
#include "search_pattern.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;
using testkit::PdfBuilder;
using testkit::TextSpec;

// One page per text, each text on one line.
Bytes text_pdf(const std::vector<std::string>& pages) {
  PdfBuilder b;
  for (const auto& t : pages) {
    testkit::PageSpec p;
    p.texts.push_back(TextSpec{72, 720, 12, t});
    b.page(std::move(p));
  }
  return b.build();
}

class SearchTest : public AppTest {};

TEST(SearchPatternTest, EscapesBindsWordsAndKeepsExpressions) {
  // The word boundary: \b with combining marks counted as word characters.
  const std::string w = "[\\p{L}\\p{N}\\p{M}\\p{Pc}]";
  const std::string b =
      "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  struct Case {
    std::string query;
    bool whole_word, use_regex;
    std::string pattern;
  } cases[] = {
      {"a.c", false, false, "a\\.c"},
      {"a.c", false, true, "a.c"},
      {"a.c", true, false, b + "a\\.c" + b},
      {"a|b", true, true, b + "a|b" + b},  // no group around the query
      {"(1+1)*[x]", false, false, "\\(1\\+1\\)\\*\\[x\\]"},
      {" Haus ", false, false, "\\ Haus\\ "},  // never trimmed
      {"Größe", false, false, "Größe"},
      {"", false, false, ""},
      {"", true, false, b + b},
      // A literal end that is no word character needs no boundary; an
      // expression's ends are not judged.
      {"45%", true, false, b + "45\\%"},
      {"(a)", true, false, "\\(a\\)"},
      {"45%", true, true, b + "45%" + b},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_search_pattern(c.query, c.whole_word, c.use_regex),
              c.pattern)
        << c.query;
}

TEST_F(SearchTest, CacheCommandsWithoutDocument) {
  EXPECT_EQ(err("search_document", {{"query", "x"}}), "Kein Dokument geöffnet");
  const Json flags = {{"query", "("},
                      {"caseSensitive", true},
                      {"wholeWord", false},
                      {"useRegex", true}};
  // The document check comes before the pattern is compiled.
  EXPECT_EQ(err("search_document_advanced", flags), "Kein Dokument geöffnet");
  EXPECT_EQ(err("search_document_detail", flags), "Kein Dokument geöffnet");
  EXPECT_EQ(err("prefetch_text"), "Kein Dokument geöffnet");
  EXPECT_EQ(err("get_text_rects_for_page_matches",
                {{"pageIndex", 0}, {"matches", Json::array()}}),
            "Kein Dokument geöffnet");
  EXPECT_EQ(err("search_document_detail", {{"query", "x"}}),
            "invalid args `caseSensitive` for command `search_document_detail`"
            ": command search_document_detail missing required key "
            "caseSensitive");
}

TEST_F(SearchTest, SearchDocumentListsPageNumbersFromOne) {
  open(text_pdf({"abc def", "nichts hier", "ÄRGER mit ABC", "Straße"}));
  EXPECT_EQ(ok("search_document", {{"query", "ABC"}}), Json::array({1, 3}));
  EXPECT_EQ(ok("search_document", {{"query", "ärger"}}), Json::array({3}));
  EXPECT_EQ(ok("search_document", {{"query", "STRASSE"}}), Json::array());
  EXPECT_EQ(ok("search_document", {{"query", "STRAßE"}}), Json::array({4}));
  EXPECT_EQ(ok("search_document", {{"query", ""}}), Json::array({1, 2, 3, 4}));
  EXPECT_EQ(ok("prefetch_text"), 4);
  EXPECT_EQ(ok("prefetch_text"), 4);  // cache already built
}

TEST_F(SearchTest, PrefetchInRunsContinuesWhereItStopped) {
  std::vector<std::string> pages;
  for (int i = 1; i <= 7; ++i) pages.push_back("Seite " + std::to_string(i));
  open(text_pdf(pages));
  // Each run reads at least one page and at most maxPages (fewer when its
  // time is up); the reply is how many page texts are known.
  auto run = [&](std::size_t max_pages, std::size_t known) {
    const std::size_t n =
        ok("prefetch_text", {{"maxPages", max_pages}}).get<std::size_t>();
    EXPECT_GE(n, known + 1);
    EXPECT_LE(n, known + max_pages);
    return n;
  };
  std::size_t known = run(2, 0);
  known = run(2, known);
  // A search in the middle reads the rest itself, every page exactly once.
  const Json hits = ok("search_document_detail", {{"query", "Seite"},
                                                  {"caseSensitive", true},
                                                  {"wholeWord", false},
                                                  {"useRegex", false}});
  ASSERT_EQ(hits.size(), 7u);
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i]["page"], i);
  EXPECT_EQ(ok("prefetch_text", {{"maxPages", 2}}), 7);

  // A change of the document starts the reading over on the new version;
  // the last run completes the cache that searches then use.
  ok("delete_page", {{"pageIndex", 0}});
  run(4, 0);
  ok("delete_page", {{"pageIndex", 0}});
  for (known = 0; known < 5;) known = run(4, known);
  EXPECT_EQ(known, 5u);
  EXPECT_EQ(ok("search_document", {{"query", "seite 2"}}), Json::array());
  EXPECT_EQ(ok("search_document", {{"query", "seite 7"}}), Json::array({5}));
  // No run is empty: a maximum of 0 still reads a page.
  ok("close_document");
  open(text_pdf(pages));
  EXPECT_EQ(ok("prefetch_text", {{"maxPages", 0}}), 1);
}

TEST_F(SearchTest, SearchDocumentAdvancedRules) {
  open(text_pdf({"abc", "a.c und Haus", "Hausboot"}));
  auto adv = [&](const std::string& q, bool cs, bool ww, bool re) {
    return call("search_document_advanced", {{"query", q},
                                             {"caseSensitive", cs},
                                             {"wholeWord", ww},
                                             {"useRegex", re}});
  };
  struct Case {
    std::string query;
    bool cs, ww, re;
    Json pages;
  } cases[] = {
      {"a.c", false, false, false, {2}},
      {"a.c", false, false, true, {1, 2}},
      {"HAUS", false, false, false, {2, 3}},
      {"HAUS", true, false, false, Json::array()},
      {"haus", false, true, false, {2}},
      {"", true, false, false, {1, 2, 3}},
      {"", true, true, false, {1, 2, 3}},  // \b\b: pages with a word
  };
  for (const auto& c : cases) {
    const Outcome o = adv(c.query, c.cs, c.ww, c.re);
    ASSERT_TRUE(o.ok) << c.query << ": " << o.body;
    EXPECT_EQ(Json::parse(o.body), c.pages) << c.query;
  }
  const Outcome bad = adv("(", true, false, true);
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.body,
            "Ungültiger Suchausdruck: missing closing parenthesis at offset 1");
}

TEST_F(SearchTest, DetailHitsCaseWordsAndErrors) {
  open(text_pdf({"Das Haus am See", "Ein HAUS, zwei Häuser"}));
  auto detail = [&](const std::string& q, bool cs, bool ww, bool re) {
    return call("search_document_detail", {{"query", q},
                                           {"caseSensitive", cs},
                                           {"wholeWord", ww},
                                           {"useRegex", re}});
  };
  Outcome o = detail("HAUS", false, false, false);
  ASSERT_TRUE(o.ok) << o.body;
  Json hits = Json::parse(o.body);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(keys_of(hits[0]),
            (std::vector<std::string>{"page", "offset", "length",
                                      "matched_text", "context"}));
  EXPECT_EQ(hits[0]["page"], 0);
  EXPECT_EQ(hits[0]["offset"], 4);
  EXPECT_EQ(hits[0]["length"], 4);
  EXPECT_EQ(hits[0]["matched_text"], "Haus");
  EXPECT_EQ(hits[0]["context"], "Das Haus am See");
  EXPECT_EQ(hits[1]["page"], 1);
  EXPECT_EQ(hits[1]["matched_text"], "HAUS");

  o = detail("HAUS", true, false, false);
  EXPECT_EQ(Json::parse(o.body).size(), 1u);
  // Unicode case folding and word boundaries: ä is a word character.
  o = detail("HÄUSER", false, true, false);
  EXPECT_EQ(Json::parse(o.body).at(0)["matched_text"], "Häuser");
  o = detail("h", false, true, true);
  EXPECT_EQ(Json::parse(o.body), Json::array());
  // \b\b yields empty hits at word boundaries.
  o = detail("", false, true, false);
  ASSERT_TRUE(o.ok) << o.body;
  hits = Json::parse(o.body);
  ASSERT_FALSE(hits.empty());
  for (const auto& h : hits) EXPECT_EQ(h["length"], 0);

  EXPECT_EQ(detail("", false, false, false).body,
            "Suchfehler: Suchbegriff darf nicht leer sein");
  // Reported for the expression as the user wrote it.
  EXPECT_EQ(detail("(a", true, true, true).body,
            "Ungültiger Regex-Ausdruck '(a': missing closing "
            "parenthesis at offset 2");
}

// A whole word that begins or ends with a symbol ("45%", "#12", "§ 3") has
// no word boundary on that side: what stands there already parts it from
// its neighbour. The side that is a letter or digit still needs one.
TEST_F(SearchTest, WholeWordsBeginningOrEndingWithSymbols) {
  open(text_pdf({"Gewinn 45% und 145%, Zins 12.5%.",
                 "Ticket #12 und #123, Art. § 3 und §30, 45%x"}));
  struct Case {
    std::string query;
    std::vector<std::pair<int, std::string>> hits;  // page, context
  } cases[] = {
      {"45%", {{0, "n 45% u"}, {1, " 45%x"}}},
      {"12.5%", {{0, " 12.5%."}}},
      {"#12", {{1, "t #12 u"}}},
      {"§ 3", {{1, " § 3 u"}}},
      {"%", {{0, "45% u"}, {0, "145%,"}, {0, ".5%."}, {1, "45%x"}}},
  };
  for (const auto& c : cases) {
    const Outcome o = call("search_document_detail", {{"query", c.query},
                                                      {"caseSensitive", true},
                                                      {"wholeWord", true},
                                                      {"useRegex", false}});
    ASSERT_TRUE(o.ok) << c.query << ": " << o.body;
    const Json hits = Json::parse(o.body);
    ASSERT_EQ(hits.size(), c.hits.size()) << c.query << ": " << o.body;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i]["page"], c.hits[i].first) << c.query;
      EXPECT_NE(hits[i]["context"].get<std::string>().find(c.hits[i].second),
                std::string::npos)
          << c.query << ": " << hits[i]["context"];
      EXPECT_EQ(hits[i]["matched_text"], c.query);
    }
  }
}

// An expression that runs into the match limit is an error, not "no hits".
TEST_F(SearchTest, MatchLimitIsAnErrorInEveryCommand) {
  const std::string subject = std::string(40, 'a') + "!";
  const std::string folder = (dir_.path() / "tree").string();
  fs::create_directories(folder);
  dir_.write("tree/a.pdf", text_pdf({subject}));
  const std::string file = open(text_pdf({subject}));
  const Json flags = {{"query", "(a+)+$"},
                      {"caseSensitive", true},
                      {"wholeWord", false},
                      {"useRegex", true}};
  auto with = [&](const char* key, const std::string& value) {
    Json a = flags;
    a[key] = value;
    return a;
  };
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"search_document_advanced", flags},
           {"search_document_detail", flags},
           {"search_file_detail", with("path", file)},
           {"search_folder", with("folder", folder)}}) {
    const std::string e = err(name, args);
    EXPECT_EQ(e.rfind("Suchfehler: Der Suchausdruck ist zu aufwendig", 0), 0u)
        << name << ": " << e;
  }
}

// A megabyte pasted as a query is refused in German, naming its length and
// never echoing it, by every command that takes a query, with regular
// expressions off and on.
TEST_F(SearchTest, OverlongQueryIsRefusedWithoutEcho) {
  const std::string folder = (dir_.path() / "lang").string();
  fs::create_directories(folder);
  dir_.write("lang/a.pdf", text_pdf({"ab"}));
  const std::string file = open(text_pdf({"ab"}));
  const std::string query = std::string(1 << 20, 'x') + "ä";
  const std::string refused =
      "Suchbegriff zu lang: 1048577 Zeichen (höchstens 1000)";
  for (const bool regex : {false, true}) {
    const Json flags = {{"query", query},
                        {"caseSensitive", false},
                        {"wholeWord", false},
                        {"useRegex", regex}};
    auto with = [&](const char* key, const std::string& value) {
      Json a = flags;
      a[key] = value;
      return a;
    };
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"search_document", {{"query", query}}},
             {"search_document_advanced", flags},
             {"search_document_detail", flags},
             {"search_file_detail", with("path", file)},
             {"search_folder", with("folder", folder)},
             {"redact_by_search", {{"query", query}, {"isRegex", regex}}}}) {
      EXPECT_EQ(err(name, args), refused) << name;
    }
  }
  // A thousand characters are still a query.
  EXPECT_EQ(ok("search_document_detail", {{"query", std::string(1000, 'x')},
                                          {"caseSensitive", false},
                                          {"wholeWord", false},
                                          {"useRegex", false}}),
            Json::array());
}

TEST_F(SearchTest, ContextIsCutOnWholeCharacters) {
  // 10 ASCII bytes, the hit, then more than 40 bytes.
  const std::string tail(60, 'x');
  open(text_pdf({"0123456789TREFFER" + tail,
                 // 39 bytes before the hit: the cut 40 bytes back falls
                 // inside an "ä" and moves back to its start.
                 "ä" + std::string(38, 'y') + "Z" + "ö" + tail}));
  const Json hits = ok("search_document_detail", {{"query", "TREFFER"},
                                                  {"caseSensitive", true},
                                                  {"wholeWord", false},
                                                  {"useRegex", false}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["offset"], 10);
  EXPECT_EQ(hits[0]["context"], "0123456789TREFFER" + std::string(40, 'x'));

  const Json z = ok("search_document_detail", {{"query", "Z"},
                                               {"caseSensitive", true},
                                               {"wholeWord", false},
                                               {"useRegex", false}});
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0]["page"], 1);
  EXPECT_EQ(z[0]["offset"], 40);  // ä is two bytes
  // Starts 40 bytes back at byte 0 = the whole ä; ends after 40 bytes,
  // where "ö" (2 bytes) and 38 x fit exactly.
  EXPECT_EQ(z[0]["context"],
            "ä" + std::string(38, 'y') + "Zö" + std::string(38, 'x'));
}

TEST_F(SearchTest, RectanglesForDetailHits) {
  open(text_pdf({"Suche nach Haus und Haus", "zweite Seite"}));
  const Json hits = ok("search_document_detail", {{"query", "Haus"},
                                                  {"caseSensitive", true},
                                                  {"wholeWord", false},
                                                  {"useRegex", false}});
  ASSERT_EQ(hits.size(), 2u);
  Json matches = Json::array();
  matches.push_back(
      {{"offset", hits[0]["offset"]}, {"length", hits[0]["length"]}});
  matches.push_back(Json::array({hits[1]["offset"], hits[1]["length"]}));
  matches.push_back(Json::array({0, 0}));
  const Json rects = ok("get_text_rects_for_page_matches",
                        {{"pageIndex", 0}, {"matches", matches}});
  ASSERT_EQ(rects.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(rects[i].size(), 1u);
    const Json& r = rects[i][0];
    ASSERT_EQ(r.size(), 4u);
    EXPECT_LT(r[0].get<double>(), r[2].get<double>());
    EXPECT_LT(r[1].get<double>(), r[3].get<double>());
    EXPECT_NEAR(r[1].get<double>(), 720, 5);  // the line's baseline
  }
  EXPECT_LT(rects[0][0][2].get<double>(), rects[1][0][0].get<double>());
  EXPECT_EQ(rects[2], Json::array());

  EXPECT_EQ(ok("get_text_rects_for_page_matches",
               {{"pageIndex", 1}, {"matches", Json::array()}}),
            Json::array());
  EXPECT_EQ(err("get_text_rects_for_page_matches",
                {{"pageIndex", 2}, {"matches", Json::array()}}),
            "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
  const std::string pre =
      "invalid args `matches` for command `get_text_rects_for_page_matches`: ";
  EXPECT_EQ(err("get_text_rects_for_page_matches",
                {{"pageIndex", 0}, {"matches", Json::array({5})}}),
            pre + "invalid type: integer `5`, expected struct TextMatch");
  EXPECT_EQ(
      err("get_text_rects_for_page_matches",
          {{"pageIndex", 0}, {"matches", {Json::array({5})}}}),
      pre + "invalid length 1, expected struct TextMatch with 2 elements");
  EXPECT_EQ(err("get_text_rects_for_page_matches",
                {{"pageIndex", 0}, {"matches", {{{"offset", 1}}}}}),
            pre + "missing field `length`");
  EXPECT_EQ(
      err("get_text_rects_for_page_matches",
          {{"pageIndex", 0}, {"matches", {{{"offset", -1}, {"length", 1}}}}}),
      pre + "invalid value: integer `-1`, expected u64");
}

// A page whose accents are combining marks after their letters, as some
// producers write them: "Ein café und q́" with e + U+0301 and q + U+0301
// (which has no composed form).
Bytes decomposed_pdf() {
  testkit::PageSpec p;
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> "
      "def\n/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "2 beginbfrange\n<20> <29> <0020>\n<2B> <7A> <002B>\nendbfrange\n"
      "1 beginbfchar\n<2A> <0301>\nendbfchar\n"
      "endcmap CMapName currentdict /CMapResource defineresource pop end end";
  p.fonts.push_back(testkit::FontSpec{"/F2", "Helvetica", cmap});
  p.extra_content = "BT /F2 12 Tf 72 700 Td (Ein cafe* und q* x) Tj ET\n";
  return PdfBuilder().page(p).build();
}

// Canonically equivalent spellings find each other in every search of the
// open document, whole words included, and hits lead to rectangles on the
// page.
TEST_F(SearchTest, ComposedQueriesFindDecomposedText) {
  open(decomposed_pdf());
  const std::string cafe = "caf\u00E9";
  EXPECT_EQ(ok("search_document", {{"query", "CAF\u00C9"}}), Json::array({1}));
  const auto flags = [](const std::string& q, bool ww) {
    return Json{{"query", q},
                {"caseSensitive", false},
                {"wholeWord", ww},
                {"useRegex", false}};
  };
  EXPECT_EQ(ok("search_document_advanced", flags(cafe, true)),
            Json::array({1}));
  // A mark without a composed form belongs to its word.
  EXPECT_EQ(ok("search_document_advanced", flags("q\u0301", true)),
            Json::array({1}));
  EXPECT_EQ(ok("search_document_advanced", flags("q", true)), Json::array());

  const Json hits = ok("search_document_detail", flags(cafe, true));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["matched_text"], "cafe\u0301");
  const Json rects =
      ok("get_text_rects_for_page_matches",
         {{"pageIndex", 0},
          {"matches", {Json::array({hits[0]["offset"], hits[0]["length"]})}}});
  ASSERT_EQ(rects[0].size(), 1u);
  EXPECT_GT(rects[0][0][2].get<double>() - rects[0][0][0].get<double>(), 15);
}

TEST_F(SearchTest, SearchFileDetail) {
  const std::string path =
      write_pdf("Bericht.pdf", text_pdf({"Ein Wort", "Wort"}));
  auto file = [&](const std::string& p, const std::string& q) {
    return call("search_file_detail", {{"path", p},
                                       {"query", q},
                                       {"caseSensitive", false},
                                       {"wholeWord", true},
                                       {"useRegex", false}});
  };
  // No document is open: the file is searched all the same.
  Outcome o = file(path, "wort");
  ASSERT_TRUE(o.ok) << o.body;
  Json r = Json::parse(o.body);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"path", "label", "hits"}));
  EXPECT_EQ(r["path"], path);
  EXPECT_EQ(r["label"], "Bericht.pdf");
  ASSERT_EQ(r["hits"].size(), 2u);
  EXPECT_EQ(r["hits"][1]["page"], 1);

  o = file(path, "nichts");
  EXPECT_EQ(Json::parse(o.body)["hits"], Json::array());

  EXPECT_EQ(file((dir_.path() / "fehlt.pdf").string(), "x").body,
            "No such file or directory (os error 2)");
  EXPECT_EQ(file(write_pdf("kaputt.pdf", Bytes{'n', 'o'}), "x").ok, false);
  EXPECT_EQ(call("search_file_detail", {{"path", path},
                                        {"query", ""},
                                        {"caseSensitive", false},
                                        {"wholeWord", false},
                                        {"useRegex", false}})
                .body,
            "Suchfehler: Suchbegriff darf nicht leer sein");
  // The open document is untouched: still none.
  EXPECT_EQ(err("prefetch_text"), "Kein Dokument geöffnet");
}

class FolderSearchTest : public AppTest {
 protected:
  Json folder(const std::string& path, const std::string& query,
              bool whole_word = false) {
    return ok("search_folder", {{"folder", path},
                                {"query", query},
                                {"caseSensitive", false},
                                {"wholeWord", whole_word},
                                {"useRegex", false}});
  }
  fs::path root() { return dir_.path() / "root"; }
};

TEST_F(FolderSearchTest, WalksTreeWithoutLinksAndOrdersByHits) {
  const Bytes one = text_pdf({"Anlage"});
  const Bytes three = text_pdf({"Anlage Anlage", "Anlage"});
  const Bytes two = text_pdf({"Anlage", "nichts", "anlage"});
  fs::create_directories(root() / "B" / "tief");
  fs::create_directories(root() / ".versteckt");
  fs::create_directories(dir_.path() / "draussen");
  dir_.write("root/eins.pdf", one);
  dir_.write("root/B/tief/drei.PDF", three);
  dir_.write("root/.versteckt/.zwei.pdf", two);
  dir_.write("root/B/ohne.pdf", text_pdf({"leer"}));
  dir_.write("root/B/Bericht.PDF", Bytes{'k', 'e', 'i', 'n'});  // no PDF
  // Not collected: other names, a link to a file and one to a folder.
  dir_.write("root/a.pdf.bak", one);
  dir_.write("root/.pdf", one);
  dir_.write("root/a.pd", one);
  dir_.write("draussen/link.pdf", three);
  fs::create_symlink(dir_.path() / "draussen" / "link.pdf",
                     root() / "link.pdf");
  fs::create_symlink(dir_.path() / "draussen", root() / "ordnerlink");

  const Json s = folder(root().string(), "anlage");
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                            "results", "scanned", "skipped", "truncated",
                            "skipped_files", "cancelled"}));
  EXPECT_EQ(s["scanned"], 5);
  EXPECT_EQ(s["skipped"], 1);
  EXPECT_EQ(s["truncated"], false);
  ASSERT_EQ(s["results"].size(), 3u);
  const Json& top = s["results"][0];
  EXPECT_EQ(keys_of(top), (std::vector<std::string>{"path", "label", "hits"}));
  EXPECT_EQ(top["path"], (root() / "B" / "tief" / "drei.PDF").string());
  EXPECT_EQ(top["label"], "drei.PDF");
  EXPECT_EQ(top["hits"].size(), 3u);
  EXPECT_EQ(s["results"][1]["label"], ".zwei.pdf");
  EXPECT_EQ(s["results"][1]["hits"].size(), 2u);
  EXPECT_EQ(s["results"][2]["label"], "eins.pdf");

  // The folder given may itself be a link to a folder.
  fs::create_symlink(root(), dir_.path() / "wurzel");
  const Json via_link = folder((dir_.path() / "wurzel").string(), "anlage");
  EXPECT_EQ(via_link["scanned"], 5);
  EXPECT_EQ(via_link["results"].size(), 3u);

  // An empty pattern or a bad expression fails every file, not the command.
  const Json empty = folder(root().string(), "");
  EXPECT_EQ(empty["results"], Json::array());
  EXPECT_EQ(empty["scanned"], 5);
  EXPECT_EQ(empty["skipped"], 5);
  const Json bad = ok("search_folder", {{"folder", root().string()},
                                        {"query", "("},
                                        {"caseSensitive", false},
                                        {"wholeWord", false},
                                        {"useRegex", true}});
  EXPECT_EQ(bad["skipped"], 5);
  // With a whole-word empty query the pattern is \b\b: not empty.
  EXPECT_EQ(folder(root().string(), "", true)["skipped"], 1);

  const Json none = folder((dir_.path() / "gibt-es-nicht").string(), "x");
  EXPECT_EQ(none, Json::parse(R"({"results":[],"scanned":0,"skipped":0,)"
                              R"("truncated":false,"skipped_files":[],)"
                              R"("cancelled":false})"));
  EXPECT_EQ(err("search_folder", {{"folder", std::string("a\0b", 3)},
                                  {"query", "x"},
                                  {"caseSensitive", false},
                                  {"wholeWord", false},
                                  {"useRegex", false}}),
            "Ungültiger Pfad: Der Pfad enthält ein NUL-Zeichen");
}

TEST_F(FolderSearchTest, EqualCountsKeepTheWalkOrder) {
  // A folder's own files are met before those of its subfolders, whatever
  // order the listing gives; sorting by name or path would turn this round.
  fs::create_directories(root() / "sub");
  dir_.write("root/z.pdf", text_pdf({"Treffer"}));
  dir_.write("root/sub/a.pdf", text_pdf({"Treffer"}));
  const Json s = folder(root().string(), "treffer");
  ASSERT_EQ(s["results"].size(), 2u);
  EXPECT_EQ(s["results"][0]["label"], "z.pdf");
  EXPECT_EQ(s["results"][1]["label"], "a.pdf");
  EXPECT_EQ(s["results"][1]["path"], (root() / "sub" / "a.pdf").string());
}

TEST_F(FolderSearchTest, StopsAtThreeHundredFiles) {
  const Bytes pdf = text_pdf({"Zeile"});
  // 300 files spread over nested folders.
  for (int i = 0; i < 300; ++i) {
    const fs::path sub =
        root() / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3));
    fs::create_directories(sub);
    dir_.write(
        fs::relative(sub / ("f" + std::to_string(i) + ".pdf"), dir_.path())
            .string(),
        pdf);
  }
  Json s = folder(root().string(), "zeile");
  EXPECT_EQ(s["scanned"], 300);
  EXPECT_EQ(s["truncated"], false);
  EXPECT_EQ(s["results"].size(), 300u);
  EXPECT_EQ(s["skipped"], 0);

  dir_.write("root/d3/noch-eine.pdf", pdf);
  s = folder(root().string(), "zeile");
  EXPECT_EQ(s["scanned"], 300);
  EXPECT_EQ(s["truncated"], true);
  EXPECT_EQ(s["results"].size(), 300u);
}

}  // namespace
}  // namespace folvane::app::testing

namespace folvane::app::testing {
namespace {

// Every file passed over is named with its reason, whatever else is in the
// folder.
TEST_F(FolderSearchTest, NamesEachSkippedFileWithItsReason) {
  fs::create_directories(root() / "sub");
  dir_.write("root/gut.pdf", text_pdf({"Vertrag"}));
  PdfBuilder locked;
  locked.numbered_pages(1);
  dir_.write("root/sub/geheim.pdf",
             locked.build(testkit::EncryptSpec{
                 testkit::EncryptSpec::Method::Aes256, "pw", "owner"}));
  dir_.write("root/halb.pdf", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '7'});
  dir_.write("root/leer.pdf", Bytes{});

  const Json s = folder(root().string(), "vertrag");
  EXPECT_EQ(s["scanned"], 4);
  EXPECT_EQ(s["skipped"], 3);
  ASSERT_EQ(s["results"].size(), 1u);
  std::map<std::string, std::string> reasons;
  for (const Json& f : s["skipped_files"]) {
    EXPECT_EQ(keys_of(f),
              (std::vector<std::string>{"path", "label", "reason"}));
    EXPECT_EQ(fs::path(f["path"].get<std::string>()).filename(),
              f["label"].get<std::string>());
    reasons[f["label"]] = f["reason"];
  }
  EXPECT_EQ(reasons["geheim.pdf"], "passwortgeschützt");
  EXPECT_EQ(reasons["halb.pdf"].rfind("beschädigt (", 0), 0u)
      << reasons["halb.pdf"];
  EXPECT_EQ(reasons["leer.pdf"].rfind("beschädigt (", 0), 0u)
      << reasons["leer.pdf"];
}

// A folder of many long files: the search runs beside the command thread,
// so the open document answers while it goes on, and it reports its
// progress to the page.
class LargeFolderSearchTest : public FolderSearchTest {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    std::vector<std::string> pages(150, "Ein langer Text über Verträge");
    const Bytes doc = text_pdf(pages);
    for (int i = 0; i < 24; ++i)
      dir_.write("root/teil" + std::to_string(i) + ".pdf", doc);
  }
  std::future<Outcome> start(const std::string& task_id) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    dispatcher_->call("search_folder",
                      Json{{"folder", root().string()},
                           {"query", "vertr"},
                           {"caseSensitive", false},
                           {"wholeWord", false},
                           {"useRegex", false},
                           {"taskId", task_id}}
                          .dump(),
                      [p](bool ok, std::string body) {
                        p->set_value(Outcome{ok, std::move(body)});
                      });
    return f;
  }
  std::vector<Json> progress(const std::string& task_id) {
    std::vector<Json> out;
    for (const auto& [name, payload] : sink_->events())
      if (name == "search-folder-progress" && payload["taskId"] == task_id)
        out.push_back(payload);
    return out;
  }
  bool wait_progress(const std::string& task_id, std::size_t done) {
    for (int i = 0; i < 3000; ++i) {
      for (const Json& p : progress(task_id))
        if (p["done"].get<std::size_t>() >= done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(LargeFolderSearchTest, OpenDocumentAnswersWhileFolderIsSearched) {
  open(text_pdf({"Offen"}));
  auto search = start("s1");
  ASSERT_TRUE(wait_progress("s1", 1));
  // Rendering and reading the open document do not wait for the search.
  EXPECT_TRUE(call("render_page", {{"pageIndex", 0}, {"width", 200}}).ok);
  EXPECT_TRUE(call("get_page_count").ok);
  EXPECT_EQ(search.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout)
      << "the search ended before the document was asked: the folder is "
         "too small to show anything";
  const Outcome o = search.get();
  ASSERT_TRUE(o.ok) << o.body;
  const Json s = Json::parse(o.body);
  EXPECT_EQ(s["results"].size(), 24u);
  EXPECT_EQ(s["cancelled"], false);
  // One event per file before it is read, and one at the end.
  const auto events = progress("s1");
  ASSERT_EQ(events.size(), 25u);
  EXPECT_EQ(keys_of(events[0]),
            (std::vector<std::string>{"taskId", "done", "total", "name"}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["done"], i);
    EXPECT_EQ(events[i]["total"], 24);
  }
  EXPECT_EQ(events.back()["name"], nullptr);
}

TEST_F(LargeFolderSearchTest, CancelKeepsWhatWasFoundAndStopsEarly) {
  auto search = start("s2");
  ASSERT_TRUE(wait_progress("s2", 2));
  EXPECT_EQ(ok("cancel_task", {{"taskId", "s2"}}), true);
  const Outcome o = search.get();
  ASSERT_TRUE(o.ok) << o.body;
  const Json s = Json::parse(o.body);
  EXPECT_EQ(s["cancelled"], true);
  EXPECT_EQ(s["scanned"], 24);
  EXPECT_GE(s["results"].size(), 2u);
  EXPECT_LT(s["results"].size(), 24u);
  // The run is gone: a second cancel finds nothing to stop.
  EXPECT_EQ(ok("cancel_task", {{"taskId", "s2"}}), false);

  // A cancel that overtakes its search (both sent at once) still stops it.
  EXPECT_EQ(ok("cancel_task", {{"taskId", "s3"}}), false);
  const Json early = Json::parse(start("s3").get().body);
  EXPECT_EQ(early["cancelled"], true);
  EXPECT_EQ(early["results"], Json::array());
  EXPECT_TRUE(progress("s3").empty());
  // Without a task id nothing is reported and nothing can stop it.
  EXPECT_EQ(folder(root().string(), "vertr")["results"].size(), 24u);
  EXPECT_TRUE(progress("").empty());
}

}  // namespace
}  // namespace folvane::app::testing
