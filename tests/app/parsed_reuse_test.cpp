// Reading commands on the open document share one parsed copy: replies are
// exactly those of a fresh parse, and every change or close drops the copy.
#include "app_fixture.h"
#include "base64.h"

namespace folvane::app::testing {
namespace {

using testkit::engine;
using testkit::PageSpec;
using testkit::PdfBuilder;

class ParsedReuseTest : public AppTest {};

Bytes texts_pdf(const char* first, const char* second) {
  PageSpec a, b;
  a.texts.push_back({72, 700, 14, first});
  b.width = 400;
  b.height = 500;
  b.texts.push_back({72, 400, 14, second});
  return PdfBuilder().page(a).page(b).build();
}

TEST_F(ParsedReuseTest, RepliesStayThoseOfAFreshParseAcrossChanges) {
  const Bytes doc = texts_pdf("Erste Seite", "Zweite Seite");
  open(doc);
  // The parse that counted the pages at opening is kept for what follows.
  EXPECT_TRUE(engine().holds_parsed());
  engine().drop_parsed();
  const auto render = [&](int page) {
    return ok("render_page", {{"pageIndex", page}, {"width", 150}});
  };
  const auto png_of = [](const Json& r) {
    return r["png_base64"].get<std::string>();
  };

  EXPECT_EQ(png_of(render(1)),
            base64_encode(engine().render_page_to_png(doc, 1, 150)));
  EXPECT_TRUE(engine().holds_parsed());
  const Json sizes = ok("get_all_page_dimensions", {{"dpi", 72.0}});
  EXPECT_EQ(sizes[1]["width_pt"], 400.0);
  EXPECT_EQ(ok("extract_text", {{"pageIndex", 0}}), "Erste Seite");

  // A change drops the copy; the next reading command sees the new bytes.
  ok("rotate_page", {{"pageIndex", 1}, {"degrees", 90}});
  EXPECT_FALSE(engine().holds_parsed());
  const Json turned =
      ok("get_page_dimensions", {{"pageIndex", 1}, {"dpi", 72.0}});
  EXPECT_EQ(turned["width_pt"], 500.0);
  EXPECT_EQ(png_of(render(1)), base64_encode(engine().render_page_to_png(
                                   current_bytes(), 1, 150)));
  ok("undo");
  EXPECT_EQ(ok("get_all_page_dimensions", {{"dpi", 72.0}}), sizes);

  // A second document compared against the open one is read on its own.
  const std::string other =
      write_pdf("b.pdf", texts_pdf("Erste Seite", "Andere"));
  const Json rows = ok("compare_with_file", {{"path", other}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "identisch");
  EXPECT_NE(rows[1]["status"], "identisch");

  // Opening another file replaces the bytes: its pages, not the old ones.
  open(texts_pdf("Neues Dokument", "Seite zwei"), "neu.pdf");
  EXPECT_EQ(ok("extract_text", {{"pageIndex", 0}}), "Neues Dokument");
  // A file that does not open leaves the open document and its pages.
  const std::string broken = write_pdf(
      "kaputt.pdf", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'});
  err("open_document", {{"path", broken}});
  EXPECT_EQ(ok("extract_text", {{"pageIndex", 1}}), "Seite zwei");
  // Same length, other content, opened over it: never the old parse.
  const Bytes same_length = texts_pdf("Neues Dokument", "Seite zwei");
  const Bytes older = texts_pdf("Altes Dokument", "Seite zwei");
  ASSERT_EQ(same_length.size(), older.size());
  open(older, "neu.pdf");
  EXPECT_EQ(ok("extract_text", {{"pageIndex", 0}}), "Altes Dokument");
  ok("close_document");
  EXPECT_FALSE(engine().holds_parsed());
  EXPECT_EQ(err("render_page", {{"pageIndex", 0}, {"width", 100}}),
            "Kein Dokument geöffnet");
}

}  // namespace
}  // namespace folvane::app::testing
