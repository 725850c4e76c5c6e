// Replacement and redaction change what the user asked for and nothing
// else, on pages as the producers people use write them: the page content
// is tokenised before and after (every operator but those drawing the
// match stays as it was), pdftotext and mutool read every other word as
// before, and the page renders as before outside the changed boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/engine/engine.h"
#include "folvane/search/search.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/producer_docs.h"
#include "objects/content_stream.h"
#include "objects/decode_limits.h"

namespace folvane {
namespace {

using testkit::engine;

const char* kLine = "Our staff define fine differences in waffle flavours.";

// The operators of page 0's content, each as its bytes.
std::vector<std::string> operators(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  const std::string content = limits::page_content(q.getAllPages().at(0));
  std::vector<std::string> out;
  for (const auto& op : editor::parse_content(content))
    out.push_back(content.substr(op.start, op.end - op.start));
  return out;
}

bool shows_text(const std::string& op) {
  for (const char* o : {"Tj", "TJ", "'", "\"", "BDC"}) {
    const std::string s(o);
    if (op.size() >= s.size() &&
        op.compare(op.size() - s.size(), s.size(), s) == 0)
      return true;
  }
  return false;
}

// The words a reader finds, letters and digits only.
std::map<std::string, int> words(const std::string& text) {
  std::map<std::string, int> out;
  std::string w;
  const auto flush = [&] {
    if (!w.empty()) ++out[w];
    w.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80)
      w += static_cast<char>(c);
    else
      flush();
  }
  flush();
  return out;
}

// The words in reading order.
std::vector<std::string> word_order(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      w += static_cast<char>(c);
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

struct Box {
  double l, b, r, t;  // user space
};

// The boxes of the query's occurrences on page 0, as search measures them;
// `hits` the number of occurrences.
std::vector<Box> boxes_of(const Bytes& pdf, const std::string& query,
                          std::size_t* hits_found = nullptr) {
  SearchOptions o;
  o.case_sensitive = true;
  o.use_regex = true;
  const auto hits =
      search::search_in_text(engine().extract_all_text(pdf), query, o).hits;
  std::vector<Box> out;
  if (hits_found) *hits_found = 0;
  for (const auto& h : hits) {
    if (h.page != 0) continue;
    if (hits_found) ++*hits_found;
    TextMatch m{h.offset, h.length};
    for (const auto& list : engine().get_text_rects_for_page_matches(
             pdf, 0, std::span<const TextMatch>(&m, 1)))
      for (const auto& r : list)
        out.push_back({r.left, r.bottom, r.right, r.top});
  }
  return out;
}

// Page 0 rendered by poppler at one pixel per point.
image::Rgba poppler_render(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf);
  testkit::run("pdftoppm -r 72 -f 1 -l 1 -singlefile -png '" + in.string() +
               "' '" + (dir.path() / "page").string() + "'");
  return image::decode(testkit::read_file(dir.path() / "page.png"));
}

// Pixels that differ clearly between the renderings of page 0, outside the
// boxes (grown by two points).
int changed_outside(const Bytes& a, const Bytes& b,
                    const std::vector<Box>& boxes) {
  const auto pa = poppler_render(a), pb = poppler_render(b);
  if (pa.width != pb.width || pa.height != pb.height) return -1;
  int n = 0;
  for (std::uint32_t y = 0; y < pa.height; ++y)
    for (std::uint32_t x = 0; x < pa.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * pa.width + x) * 4;
      int d = 0;
      for (int k = 0; k < 3; ++k)
        d += std::abs(pa.pixels[i + k] - pb.pixels[i + k]);
      if (d <= 96) continue;
      const double ux = x + 0.5, uy = pa.height - y - 0.5;
      bool inside = false;
      for (const Box& bx : boxes)
        inside = inside || (ux >= bx.l - 2 && ux <= bx.r + 2 &&
                            uy >= bx.b - 2 && uy <= bx.t + 2);
      if (!inside) ++n;
    }
  return n;
}

struct Producer {
  std::string name;
  Bytes pdf;
};

std::vector<Producer> producers() {
  std::vector<Producer> out;
  const std::string tex =
      std::string("\\hsize=14cm \\parindent=0pt \\nopagenumbers\n") + kLine +
      "\n\nA second line stays as it was.\n\\bye\n";
  out.push_back({"pdfTeX", testkit::plain_tex_pdf("pdftex", tex)});
  out.push_back({"LuaTeX", testkit::plain_tex_pdf("luatex", tex)});
  out.push_back({"reportlab", testkit::reportlab_pdf(
                                  std::string("c.setFont('Helvetica', 14)\n"
                                              "c.drawString(72, 700, '") +
                                  kLine +
                                  "')\nc.drawString(72, 680, 'A second line "
                                  "stays as it was.')\n")});
  testkit::TempDir dir;
  const auto rl = dir.write("rl.pdf", out.back().pdf);
  const auto gs = dir.path() / "gs.pdf";
  testkit::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o '" +
               gs.string() + "' '" + rl.string() + "'");
  out.push_back({"ghostscript", testkit::read_file(gs)});
  const std::string body =
      std::string("<p>") + kLine + "</p><p>A second line stays as it was.</p>";
  out.push_back(
      {"Chromium",
       testkit::chromium_pdf(
           "<html><body style=\"font-family:'DejaVu Serif';"
           "font-size:18px;font-variant-ligatures:common-ligatures\">" +
           body + "</body></html>")});
  out.push_back(
      {"LibreOffice",
       testkit::libreoffice_pdf(
           R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
           R"(xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" )"
           R"(office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">)"
           R"(<office:automatic-styles><style:style style:name="P1" style:family="paragraph">)"
           R"(<style:text-properties style:font-name="DejaVu Serif" )"
           R"(fo:font-family="'DejaVu Serif'" fo:font-size="14pt"/></style:style>)"
           R"(</office:automatic-styles><office:body><office:text><text:p text:style-name="P1">)" +
           std::string(kLine) +
           R"(</text:p><text:p text:style-name="P1">A second line stays as it was.</text:p>)"
           R"(</office:text></office:body></office:document>)")});
  const auto svg = dir.write(
      "s.svg", testkit::bytes_of(
                   std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                               "width=\"520\" height=\"120\"><text x=\"10\" "
                               "y=\"40\" font-family=\"DejaVu Sans\" "
                               "font-size=\"16\">") +
                   kLine +
                   "</text><text x=\"10\" y=\"80\" font-family=\"DejaVu "
                   "Sans\" font-size=\"16\">A second line stays as it "
                   "was.</text></svg>"));
  const auto cairo = dir.path() / "cairo.pdf";
  testkit::run("rsvg-convert -f pdf -o '" + cairo.string() + "' '" +
               svg.string() + "'");
  out.push_back({"cairo", testkit::read_file(cairo)});
  const auto py = dir.write(
      "plot.py",
      testkit::bytes_of(std::string("import matplotlib\nmatplotlib.use('pdf')\n"
                                    "import matplotlib.pyplot as plt\n"
                                    "fig, ax = plt.subplots(figsize=(5, "
                                    "3))\nax.plot([1, 2, 3], [3, 1, 2])\n"
                                    "ax.set_title('") +
                        kLine +
                        "', fontsize=8)\n"
                        "ax.set_xlabel('A second line stays as it was.')\n"
                        "fig.savefig('" +
                        (dir.path() / "plot.pdf").string() + "')\n"));
  const auto made = testkit::run("/usr/bin/python3 '" + py.string() + "'");
  EXPECT_EQ(made.exit_code, 0) << made.output;
  out.push_back({"matplotlib", testkit::read_file(dir.path() / "plot.pdf")});
  return out;
}

struct EditCase {
  bool redact;
  std::string query;                     // a regular expression
  std::string replacement;               // for a replacement
  std::vector<std::string> gone, added;  // words
};

TEST(ContentEditTest, AnEditChangesTheMatchAndNothingElse) {
  const std::vector<EditCase> cases = {
      {false, "\\bstaff\\b", "personnel", {"staff"}, {"personnel"}},
      {false, "\\bin\\b", "within", {"in"}, {"within"}},
      {false, "\\bwaffle\\b", "pancake", {"waffle"}, {"pancake"}},
      {true, "\\bwaffle\\b", "", {"waffle"}, {}},
      {true, "\\bdifferences\\b", "", {"differences"}, {}},
  };
  for (const Producer& p : producers()) {
    SCOPED_TRACE(p.name);
    ASSERT_FALSE(p.pdf.empty());
    const std::string before_poppler = testkit::pdftotext(p.pdf);
    const std::string before_mupdf = testkit::mutool_text(p.pdf);
    ASSERT_NE(before_poppler.find("differences"), std::string::npos)
        << before_poppler;
    const auto ops_before = operators(p.pdf);
    for (const EditCase& c : cases) {
      SCOPED_TRACE(c.query);
      std::size_t hits = 0;
      const std::vector<Box> boxes = boxes_of(p.pdf, c.query, &hits);
      ASSERT_FALSE(boxes.empty());
      Bytes out;
      if (c.redact) {
        std::vector<RedactionRect> rects;
        for (const Box& b : boxes)
          rects.push_back({0, b.l, b.b, b.r - b.l, b.t - b.b, 0, 0, 0});
        out = engine().apply_redactions_secure(p.pdf, rects);
      } else {
        const auto r = engine().replace_text_in_document(
            p.pdf, c.query, c.replacement, true, true);
        EXPECT_EQ(r.count, hits);
        out = r.bytes;
      }
      testkit::expect_sound_pdf(out, p.name);
      // Every operator that draws no text is there as it was, in order;
      // of those drawing text, only as many changed as the match reaches.
      const auto ops_after = operators(out);
      const std::size_t n = ops_before.size(), m = ops_after.size();
      std::vector<std::vector<std::uint32_t>> lcs(
          n + 1, std::vector<std::uint32_t>(m + 1, 0));
      for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
          lcs[i][j] = ops_before[i] == ops_after[j]
                          ? lcs[i + 1][j + 1] + 1
                          : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      std::size_t changed_shows = 0;
      for (std::size_t i = 0, j = 0; i < n;) {
        if (j < m && ops_before[i] == ops_after[j]) {
          ++i, ++j;
        } else if (j < m && lcs[i][j + 1] >= lcs[i + 1][j]) {
          ++j;
        } else {
          EXPECT_TRUE(shows_text(ops_before[i]))
              << "changed: " << ops_before[i];
          ++changed_shows, ++i;
        }
      }
      EXPECT_LE(changed_shows, 2 * boxes.size() + 2);
      // Both readers read every other word as before.
      for (const auto& [reader, before] :
           {std::pair{"pdftotext", before_poppler},
            std::pair{"mutool", before_mupdf}}) {
        SCOPED_TRACE(reader);
        // The matched word gives way to its replacement (or to nothing),
        // every other stays in its place in the reading order.
        std::vector<std::string> want;
        for (const std::string& w : word_order(before)) {
          if (std::find(c.gone.begin(), c.gone.end(), w) == c.gone.end())
            want.push_back(w);
          else
            want.insert(want.end(), c.added.begin(), c.added.end());
        }
        const std::string after = std::string(reader) == "pdftotext"
                                      ? testkit::pdftotext(out)
                                      : testkit::mutool_text(out);
        std::vector<std::string> got = word_order(after);
        // A redacted word leaves a hole, which readers may take for the
        // edge of a column: there only the words themselves are compared.
        if (c.redact) {
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(got, want) << after;
      }
      // Nothing moved outside the match and what replaced it.
      std::vector<Box> changed = boxes;
      if (!c.redact)
        for (const Box& b : boxes_of(out, c.replacement)) changed.push_back(b);
      EXPECT_EQ(changed_outside(p.pdf, out, changed), 0);
    }
  }
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Pages of Debian's manuals where whole-page rewriting damaged text the
// user never touched: two font objects with one base font and line-end
// hyphens (interface3, pages 13 and 61), a ligature inside a word
// (hyperref, pages 29 and 179), bullets beside the term (source2e, pages
// 315 and 316). Each is edited as the user did; every other word, hyphen
// and bullet reads as before.
TEST(ContentEditTest, RealManualsKeepEveryOtherWord) {
  const std::string doc = "/usr/share/doc/texlive-doc/latex/";
  const struct {
    std::string file, pages;
    bool redact;
    std::string query, replacement;
    std::string gone;  // the words (lower case) the edit takes away
  } cases[] = {
      {doc + "l3kernel/interface3.pdf", "13,61", false, "\\bdifferent\\b",
       "distinct", "different"},
      {doc + "hyperref/hyperref.pdf", "29,179", false, "\\bdifferent\\b",
       "distinct", "different"},
      {doc + "base/source2e.pdf", "315,316", true, "(?i)\\bparagraph\\b", "",
       "paragraph"},
      // An area over "by" in "ordered by sub-": the hyphen beside it stays.
      {doc + "base/source2e.pdf", "610", true, "\\bby(?= sub)", "", "by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testkit::TempDir dir;
    const auto pages = dir.path() / "pages.pdf";
    ASSERT_EQ(testkit::run("qpdf --empty --pages '" + c.file + "' " + c.pages +
                           " -- '" + pages.string() + "'")
                  .exit_code,
              0);
    const Bytes pdf = testkit::read_file(pages);
    Bytes out;
    std::size_t hits = 0;
    if (c.redact) {
      SearchOptions o;
      o.use_regex = true;
      const auto texts = engine().extract_all_text(pdf);
      std::map<std::size_t, std::vector<TextMatch>> by_page;
      for (const auto& h : search::search_in_text(texts, c.query, o).hits)
        by_page[h.page].push_back({h.offset, h.length}), ++hits;
      std::vector<RedactionRect> rects;
      for (const auto& [page, matches] : by_page)
        for (const auto& list :
             engine().get_text_rects_for_page_matches(pdf, page, matches))
          for (const auto& r : list)
            rects.push_back({page, r.left, r.bottom, r.right - r.left,
                             r.top - r.bottom, 0, 0, 0});
      out = engine().apply_redactions_secure(pdf, rects);
    } else {
      const auto r = engine().replace_text_in_document(
          pdf, c.query, c.replacement, true, true);
      hits = r.count;
      out = r.bytes;
    }
    ASSERT_GT(hits, 0u);
    testkit::expect_sound_pdf(out, c.file);
    for (const bool poppler : {true, false}) {
      SCOPED_TRACE(poppler ? "pdftotext" : "mutool");
      const std::string before =
          poppler ? testkit::pdftotext(pdf) : testkit::mutool_text(pdf);
      const std::string after =
          poppler ? testkit::pdftotext(out) : testkit::mutool_text(out);
      auto want = words(before);
      auto got = words(after);
      // The matched words (any case) leave, the replacements come.
      for (auto* w : {&want, &got})
        for (auto it = w->begin(); it != w->end();) {
          std::string lower = it->first;
          for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
          const bool matched =
              lower == c.gone || (!c.redact && lower == c.replacement);
          it = matched ? w->erase(it) : std::next(it);
        }
      EXPECT_EQ(got, want);
      for (const char* mark : {"-", "\u2022"})
        EXPECT_EQ(occurrences(after, mark), occurrences(before, mark)) << mark;
    }
  }
}

// A cairo page whose subset font holds no p, o, n or l: the replacement's
// letters the font program lacks are drawn in a standard font and counted,
// and every reader reads the word as written.
TEST(ContentEditTest, GlyphsTheFontProgramLacksComeFromAStandardFont) {
  testkit::TempDir dir;
  const auto svg = dir.write(
      "s.svg", testkit::bytes_of(
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" "
                   "height=\"80\"><text x=\"10\" y=\"40\" font-family=\"DejaVu "
                   "Sans\" font-size=\"16\">Our staff is here.</text></svg>"));
  const auto out = dir.path() / "cairo.pdf";
  ASSERT_EQ(testkit::run("rsvg-convert -f pdf -o '" + out.string() + "' '" +
                         svg.string() + "'")
                .exit_code,
            0);
  const Bytes pdf = testkit::read_file(out);
  const auto r =
      engine().replace_text_in_document(pdf, "staff", "personnel", true, false);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.fallback_characters, 5u);  // p, o, n, n, l
  testkit::expect_sound_pdf(r.bytes, "cairo");
  for (const std::string& text :
       {testkit::pdftotext(r.bytes), testkit::mutool_text(r.bytes)})
    EXPECT_NE(text.find("Our personnel is here."), std::string::npos) << text;
  // The word reads back whole in the program itself as well.
  EXPECT_NE(engine().extract_page_text(r.bytes, 0).find("personnel"),
            std::string::npos);
}

// The line-moving show operators (' and ") and word spacing: what follows
// an edit inside them stays where it was, on its own line too.
TEST(ContentEditTest, QuoteOperatorsKeepTheirLines) {
  testkit::PageSpec spec;
  spec.extra_content =
      "BT /F1 12 Tf 14 TL 72 700 Td (Keep one) Tj 3 0.5 (Geheim zwei drei) \" "
      "(Next line) ' (Geheim again) ' ET\n";
  const Bytes pdf = testkit::PdfBuilder().page(spec).build();
  for (const bool redact : {true, false}) {
    SCOPED_TRACE(redact ? "redact" : "replace");
    std::size_t hits = 0;
    const auto boxes = boxes_of(pdf, "Geheim", &hits);
    ASSERT_EQ(hits, 2u);
    Bytes out;
    if (redact) {
      std::vector<RedactionRect> rects;
      for (const Box& b : boxes)
        rects.push_back({0, b.l, b.b, b.r - b.l, b.t - b.b, 0, 0, 0});
      out = engine().apply_redactions_secure(pdf, rects);
    } else {
      out = engine()
                .replace_text_in_document(pdf, "Geheim", "Offen", true, false)
                .bytes;
    }
    testkit::expect_sound_pdf(out, "quotes");
    std::vector<Box> changed = boxes;
    if (!redact)
      for (const Box& b : boxes_of(out, "Offen")) changed.push_back(b);
    EXPECT_EQ(changed_outside(pdf, out, changed), 0);
    auto want = words(testkit::pdftotext(pdf));
    want.erase("Geheim");
    if (!redact) want["Offen"] = 2;
    EXPECT_EQ(words(testkit::pdftotext(out)), want);
  }
}

// Text drawn by a form nested deeper than the edit unfolds forms is never
// passed over in silence: the replacement refuses, naming the page, and
// the document stays as it was.
TEST(ContentEditTest, TextTooDeepInFormsIsRefusedNotPassedOver) {
  testkit::PageSpec spec;
  spec.extra_content = "BT /F1 12 Tf 72 720 Td (Oben) Tj ET\n";
  const Bytes base = testkit::PdfBuilder().page(spec).build();
  QPDF q;
  read_bytes(q, base);
  QPDFObjectHandle page = q.getAllPages().at(0);
  QPDFObjectHandle font =
      page.getKey("/Resources").getKey("/Font").getKey("/F1");
  QPDFObjectHandle inner =
      q.newStream("BT /F1 12 Tf 72 600 Td (Geheim) Tj ET\n");
  inner.getDict().replaceKey("/Resources",
                             QPDFObjectHandle::parse("<< /Font << >> >>"));
  inner.getDict().getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
  QPDFObjectHandle form = inner;
  for (int depth = 0; depth < 20; ++depth) {
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[0 0 612 792]"));
    QPDFObjectHandle outer = q.newStream("/Fx Do\n");
    outer.getDict().replaceKey("/Resources",
                               QPDFObjectHandle::parse("<< /XObject << >> >>"));
    outer.getDict()
        .getKey("/Resources")
        .getKey("/XObject")
        .replaceKey("/Fx", form);
    form = outer;
  }
  form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
  QPDFObjectHandle res = page.getKey("/Resources");
  if (!res.hasKey("/XObject"))
    res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
  res.getKey("/XObject").replaceKey("/Deep", form);
  QPDFPageObjectHelper(page).addPageContents(q.newStream("/Deep Do\n"), false);
  QPDFWriter w(q);
  const Bytes pdf = write_to_bytes(w);
  ASSERT_NE(testkit::pdftotext(pdf).find("Geheim"), std::string::npos);
  try {
    const auto r =
        engine().replace_text_in_document(pdf, "Geheim", "Offen", true, false);
    ADD_FAILURE() << "answered " << r.count << " replacements";
  } catch (const FolvaneError& e) {
    EXPECT_NE(e.text().find("Seite 1"), std::string::npos) << e.text();
  }
}

// Fonts written into resources directly are told apart by what they are,
// not by their name: the page's /F1 (Courier) and a form's /F1 (Helvetica)
// each measure their own glyphs.
TEST(ContentEditTest, DirectFontsOfOneNameAreToldApart) {
  const Bytes base = testkit::PdfBuilder().page(testkit::PageSpec{}).build();
  QPDF q;
  read_bytes(q, base);
  QPDFObjectHandle page = q.getAllPages().at(0);
  auto direct_font = [](const char* name) {
    return QPDFObjectHandle::parse(
        std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + name +
        " /Encoding /WinAnsiEncoding >>");
  };
  QPDFObjectHandle form =
      q.newStream("BT /F1 14 Tf 72 600 Td (Alpha Beta Gamma Ende) Tj ET\n");
  form.getDict().replaceKey("/Resources",
                            QPDFObjectHandle::parse("<< /Font << >> >>"));
  form.getDict()
      .getKey("/Resources")
      .getKey("/Font")
      .replaceKey("/F1", direct_font("Helvetica"));
  form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
  page.replaceKey("/Resources",
                  QPDFObjectHandle::parse("<< /Font << >> /XObject << >> >>"));
  page.getKey("/Resources")
      .getKey("/Font")
      .replaceKey("/F1", direct_font("Courier"));
  page.getKey("/Resources").getKey("/XObject").replaceKey("/Fm", form);
  page.replaceKey("/Contents",
                  q.newStream("BT /F1 14 Tf 72 700 Td (Kopf Zeile) Tj ET\n"
                              "/Fm Do\n"));
  QPDFWriter w(q);
  const Bytes pdf = write_to_bytes(w);

  const auto r =
      engine().replace_text_in_document(pdf, "Beta", "Delta", true, false);
  EXPECT_EQ(r.count, 1u);
  for (const std::string& text :
       {testkit::pdftotext(r.bytes), testkit::mutool_text(r.bytes)}) {
    EXPECT_NE(text.find("Alpha Delta Gamma Ende"), std::string::npos) << text;
    EXPECT_NE(text.find("Kopf Zeile"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace folvane
