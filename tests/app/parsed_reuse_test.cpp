// Reading commands on the open document share one parsed copy: replies are
// exactly those of a fresh parse, and every change or close drops the copy.
#include <filesystem>

#include "app_fixture.h"
#include "base/qpdf_memory.h"
#include "base64.h"
#include "engine/guarded_api.h"
#include "objects/xref_table.h"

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

  // A change replaces the copy by the parse that counted the new bytes'
  // pages; the next reading command sees the new bytes.
  ok("rotate_page", {{"pageIndex", 1}, {"degrees", 90}});
  EXPECT_TRUE(engine().holds_parsed());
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

// What the steps of the program read of documents: qpdf's readings (of a
// whole file or of a few objects), the cross-reference reader's and
// PDFium's loads, counted in this process.
struct Reads {
  std::uint64_t qpdf = readings_started();
  std::uint64_t xref = XrefTable::reads();
  std::uint64_t pdfium = guarded_api::documents_loaded();
  bool operator==(const Reads&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reads& r) {
  return os << "qpdf " << r.qpdf << ", xref " << r.xref << ", pdfium "
            << r.pdfium;
}

Bytes numbered_pdf(int pages) {
  PdfBuilder b;
  for (int i = 0; i < pages; ++i) {
    PageSpec p;
    p.texts.push_back({72, 700, 14, "Seite " + std::to_string(i + 1)});
    p.images.push_back({100, 300, 60, 40, 6, 4, {20, 90, 200}});
    b.page(std::move(p));
  }
  return b.build();
}

// One version of the document is read once: every later step of any
// command on it (a page shown again, its text, its size, the next batch of
// a split) reads what the first read, and a step that reads the bytes
// again shows here.
TEST_F(ParsedReuseTest, StepsOnOneVersionReadItOnce) {
  open(numbered_pdf(6));
  const std::string folder = (dir_.path() / "teile").string();
  const auto split = [&](int first, int last) {
    Json ranges = Json::array();
    for (int p = first; p <= last; ++p) ranges.push_back({p, p});
    ok("split_document", {{"strategy", "ranges"},
                          {"ranges", ranges},
                          {"outputDir", folder},
                          {"namePattern", "seite_{n}.pdf"},
                          {"firstNumber", first}});
  };
  const auto steps = [&](int page) {
    ok("render_page", {{"pageIndex", page}, {"width", 120}});
    EXPECT_EQ(ok("extract_text", {{"pageIndex", page}}),
              "Seite " + std::to_string(page + 1));
    ok("get_page_dimensions", {{"pageIndex", page}, {"dpi", 72.0}});
    ok("get_all_page_dimensions", {{"dpi", 72.0}});
  };
  steps(0);
  steps(1);
  const Reads shown;
  steps(0);
  steps(1);
  EXPECT_EQ(Reads(), shown);
  split(1, 2);
  const Reads split_once;
  split(3, 4);
  split(5, 6);
  EXPECT_EQ(Reads(), split_once);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            6);
  // The split let PDFium's parse go, to bound its peak: the next page shown
  // is parsed by PDFium again, with the view's cross-reference data and
  // page verdicts.
  steps(0);
  steps(1);
  EXPECT_EQ(Reads().pdfium, split_once.pdfium + 1);
  EXPECT_EQ(Reads().xref, split_once.xref);
  EXPECT_EQ(Reads().qpdf, split_once.qpdf);

  // The parse that counts the pages of an edit's result is the new
  // version's: showing a page of it loads nothing and reads no
  // cross-reference data again; the new version is then read once too.
  ok("rotate_page", {{"pageIndex", 1}, {"degrees", 90}});
  const Reads edited;
  ok("render_page", {{"pageIndex", 0}, {"width", 120}});
  EXPECT_EQ(Reads().pdfium, edited.pdfium);
  EXPECT_EQ(Reads().xref, edited.xref);
  steps(1);
  const Reads again;
  steps(0);
  steps(1);
  EXPECT_EQ(Reads(), again);
  split(1, 3);
  const Reads split_new;
  split(4, 6);
  EXPECT_EQ(Reads(), split_new);
  EXPECT_EQ(split_new.xref, again.xref);
  EXPECT_EQ(split_new.pdfium, again.pdfium);
}

// A search redaction reads each version it meets once: the open document
// (its pages searched, the annotations, attachments and outline looked at,
// the pages taken out, edited and put back, the result tidied), the
// redacted result (checked for what is left of the term) and the saved
// file. Every step reads the model of its version that the first one read;
// one that parses the bytes again shows here. A bookmark holding the term
// makes the outline's rewrite a step of its own. The search checks every
// page it reads, and past the first few a check could read the whole file
// on a model of its own: a document of many pages shows that.
TEST_F(ParsedReuseTest, SearchRedactionReadsEachVersionOnce) {
  for (const int pages : {5, 40})
    for (const bool in_outline : {false, true}) {
      SCOPED_TRACE(in_outline ? "term in a bookmark" : "term on pages only");
      SCOPED_TRACE(std::to_string(pages) + " pages");
      PdfBuilder b;
      for (int i = 0; i < pages; ++i) {
        PageSpec p;
        p.texts.push_back({72, 700, 14, "Seite " + std::to_string(i + 1)});
        p.texts.push_back(
            {72, 600, 14, i % 2 == 0 ? "geheim und offen" : "nur offen"});
        b.page(std::move(p));
      }
      b.outline({in_outline ? "Kapitel geheim" : "Kapitel", 2});
      open(b.build());
      ok("render_page", {{"pageIndex", 0}, {"width", 120}});
      const Reads before;
      // Every other page holds it, and the bookmark once more.
      EXPECT_EQ(
          ok("redact_by_search", {{"query", "geheim"}, {"isRegex", false}}),
          (pages + 1) / 2 + (in_outline ? 1 : 0));
      const Reads redacted;
      ok("save_document", {{"path", (dir_.path() / "out.pdf").string()}});
      const Reads saved;
      // The held version and the redacted one; with the bookmark, the
      // version without the term in its outline as well.
      const std::uint64_t versions = in_outline ? 3 : 2;
      EXPECT_LE(redacted.qpdf - before.qpdf, versions) << redacted;
      EXPECT_LE(redacted.xref - before.xref, versions) << redacted;
      // Saving writes the redacted version and reads back what it wrote. The
      // redaction's checks of its result read the result's stored objects
      // (its cross-reference data, once), not qpdf's whole model of it, which
      // the writer is the first to need: over both commands each version is
      // read once on the model, the written file as well.
      EXPECT_LE(saved.qpdf - before.qpdf, versions + 1) << saved;
      EXPECT_LE(saved.xref - redacted.xref, 1u) << saved;
      const std::string text = ok("extract_text", {{"pageIndex", 2}});
      EXPECT_EQ(text.find("geheim"), std::string::npos) << text;
      EXPECT_NE(text.find("offen"), std::string::npos) << text;
    }
}

// The compression draws scan pages made of several images a few pages per
// load of the document. Each of those loads takes the version's
// cross-reference data and the verdicts of the pages the estimate judged,
// instead of reading the whole file again for every few pages.
// The pages the estimate drew are not drawn again by the compression of
// the same version at the same settings, and the result is the same.
TEST_F(ParsedReuseTest, CompressionLoadsReadTheVersionOnce) {
  PdfBuilder b;
  for (int i = 0; i < 20; ++i) {
    PageSpec p;
    p.images = {{0, 0, 306, 792, 30, 80, {200, 30, 30}},
                {306, 0, 306, 792, 30, 80, {30, 30, 200}}};
    b.page(std::move(p));
  }
  const Bytes scans = b.build();
  const auto compressed = [&](const char* estimate_profile) {
    open(scans,
         std::string(estimate_profile ? estimate_profile : "ohne") + ".pdf");
    if (estimate_profile)
      ok("estimate_compression", {{"profile", estimate_profile}});
    const Reads before;
    ok("compress_document", {{"profile", "balanced"}});
    const Reads after;
    return std::make_tuple(current_bytes(), after.pdfium - before.pdfium,
                           after.xref - before.xref);
  };
  const auto [alone, alone_loads, alone_xref] = compressed(nullptr);
  const auto [other, other_loads, other_xref] = compressed("email");
  const auto [after, after_loads, after_xref] = compressed("balanced");
  // Twenty scan pages take more than one load, each reading what the
  // first read.
  EXPECT_GE(alone_loads, 2u);
  EXPECT_LE(alone_xref, 1u);
  EXPECT_EQ(after_xref, 0u);
  // The estimate at other settings drew nothing the compression can take.
  EXPECT_EQ(other_loads, alone_loads);
  EXPECT_LT(after_loads, alone_loads);
  EXPECT_EQ(after, alone);
  EXPECT_EQ(other, alone);
}

}  // namespace
}  // namespace folvane::app::testing
