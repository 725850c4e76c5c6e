// Replacement and redaction change what the user asked for and nothing
// else, on pages as the producers people use write them: the page content
// is tokenised before and after (every operator but those drawing the
// match stays as it was), pdftotext and mutool read every other word as
// before, and the page renders as before outside the changed boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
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
#include "object_fixtures.h"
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

// Page 0 rendered by poppler at `dpi` (one pixel per point by default).
image::Rgba poppler_render(const Bytes& pdf, int dpi = 72) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf);
  testkit::run("pdftoppm -r " + std::to_string(dpi) +
               " -f 1 -l 1 -singlefile -png '" + in.string() + "' '" +
               (dir.path() / "page").string() + "'");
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
  // LibreOffice writes operators without a blank before a string or an
  // array ("Td(...)Tj", "Tf[...]TJ"), in Writer, Calc and Impress alike.
  const std::string office =
      R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
      R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
      R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
      R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
      R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
      R"(xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" )"
      R"(office:version="1.2" )";
  const std::string styles =
      R"(<office:automatic-styles><style:style style:name="P1" style:family="paragraph">)"
      R"(<style:text-properties style:font-name="DejaVu Serif" )"
      R"(fo:font-family="'DejaVu Serif'" fo:font-size="14pt"/></style:style>)"
      R"(</office:automatic-styles>)";
  const std::string line1 =
      std::string(R"(<text:p text:style-name="P1">)") + kLine + "</text:p>";
  const std::string line2 =
      R"(<text:p text:style-name="P1">A second line stays as it was.</text:p>)";
  const auto office_pdfs = testkit::libreoffice_pdfs({
      {"writer.fodt",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document )" + office +
           R"(office:mimetype="application/vnd.oasis.opendocument.text">)" +
           styles + "<office:body><office:text>" + line1 + line2 +
           "</office:text></office:body></office:document>"},
      {"calc.fods",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document )" + office +
           R"(office:mimetype="application/vnd.oasis.opendocument.spreadsheet">)" +
           styles +
           R"(<office:body><office:spreadsheet><table:table table:name="T">)"
           R"(<table:table-row><table:table-cell office:value-type="string">)" +
           line1 +
           R"(</table:table-cell></table:table-row><table:table-row>)"
           R"(<table:table-cell office:value-type="string">)" +
           line2 +
           "</table:table-cell></table:table-row></table:table>"
           "</office:spreadsheet></office:body></office:document>"},
      {"impress.fodp",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document )" + office +
           R"(office:mimetype="application/vnd.oasis.opendocument.presentation">)" +
           styles +
           R"(<office:body><office:presentation><draw:page draw:name="p1">)"
           R"(<draw:frame svg:x="1cm" svg:y="3cm" svg:width="24cm" svg:height="4cm">)"
           R"(<draw:text-box>)" +
           line1 + line2 +
           "</draw:text-box></draw:frame></draw:page></office:presentation>"
           "</office:body></office:document>"},
  });
  out.push_back({"LibreOffice Writer", office_pdfs[0]});
  out.push_back({"LibreOffice Calc", office_pdfs[1]});
  out.push_back({"LibreOffice Impress", office_pdfs[2]});
  // Written by hand the way such producers write: no blank between an
  // operator and the string after it, each query at the start of a show
  // operator (Tj, ' and ").
  {
    testkit::PageSpec spec;
    spec.extra_content =
        "BT/F1 14 Tf 16 TL 72 700 Td(Our staff define fine)Tj(differences in)'"
        " 2 0(waffle flavours.)\" ET\n"
        "BT/F1 14 Tf 72 640 Td(A second line stays as it was.)Tj ET\n";
    out.push_back({"without blanks", testkit::PdfBuilder().page(spec).build()});
  }
  // Type 3 bitmap fonts whose font matrix and text matrix each turn y
  // over. Their ligature glyphs carry no text that the viewer reads, so
  // the line is set without ligatures ("f{}f").
  std::string unligated;
  for (char c : std::string(kLine)) {
    unligated += c;
    if (c == 'f') unligated += "{}";
  }
  out.push_back({"dvips", testkit::dvips_bitmap_pdf(
                              "\\documentclass{article}\\begin{document}"
                              "\\thispagestyle{empty}" +
                              unligated +
                              "\n\nA second line stays as it was."
                              "\\end{document}\n")});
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
      // The first word of a line: written where the show operator began,
      // right behind what sets its font and place (drawn narrower: Tz).
      {false, "\\bOur\\b", "Ours", {"Our"}, {"Ours"}},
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
    ASSERT_EQ(testkit::content_syntax_problems(p.pdf), "");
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
      // Every reader parses the edited content without a complaint.
      EXPECT_EQ(testkit::content_syntax_problems(out), "");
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

// The rows (user space y, top and bottom) of dark pixels between user x
// `l` and `r` and y `b` and `t` on page 0, rendered at 4 pixels per point;
// nothing when there are none.
std::optional<std::pair<double, double>> ink_rows(const Bytes& pdf, double l,
                                                  double b, double r,
                                                  double t) {
  const int scale = 4;
  const auto img = poppler_render(pdf, 72 * scale);
  std::optional<std::pair<double, double>> out;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const double uy = img.height / double(scale) - (y + 0.5) / scale;
    if (uy < b || uy > t) continue;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const double ux = (x + 0.5) / scale;
      if (ux < l || ux > r) continue;
      const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
      if (img.pixels[i] + img.pixels[i + 1] + img.pixels[i + 2] > 3 * 128)
        continue;
      if (!out) out = std::pair{uy, uy};
      out->first = std::max(out->first, uy);
      out->second = std::min(out->second, uy);
    }
  }
  return out;
}

// dvips prints bitmap fonts as Type 3 fonts that turn y over twice (font
// matrix and text matrix): letters a replacement needs from a standard
// font stand upright on the line, where the word they replace stood.
TEST(ContentEditTest, SubstituteGlyphsStandOnTheLineOfAFlippedType3Font) {
  const Bytes pdf = testkit::dvips_bitmap_pdf(
      "\\documentclass{article}\\begin{document}\\thispagestyle{empty}"
      "The budget at start was small.\n\nA second line stays as it was."
      "\\end{document}\n");
  const auto word = boxes_of(pdf, "budget");
  ASSERT_FALSE(word.empty());
  const Box& w = word.front();
  const double line = w.t - w.b;
  // The word's letters, then those replacing them: the font holds none of
  // Q, U, I, Z.
  const auto before = ink_rows(pdf, w.l, w.b - line, w.r, w.t + line);
  const auto r =
      engine().replace_text_in_document(pdf, "budget", "QUIZ", true, false);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.fallback_characters, 4u);
  const auto after = ink_rows(r.bytes, w.l, w.b - line, w.r, w.t + line);
  ASSERT_TRUE(before && after);
  // Capitals reach as high as b and d and end on the baseline, above g's
  // descender; turned over they would hang below the line.
  EXPECT_NEAR(after->first, before->first, 0.25 * line);
  EXPECT_GE(after->second, before->second - 0.1 * line);
  EXPECT_EQ(testkit::content_syntax_problems(r.bytes), "");
  for (const std::string& text :
       {testkit::pdftotext(r.bytes), testkit::mutool_text(r.bytes)})
    EXPECT_NE(text.find("The QUIZ at start was small."), std::string::npos)
        << text;
}

// A replacement text (/ActualText) that speaks for several glyphs: a match
// in it replaces every glyph the span draws, the unmatched part of its
// text drawn again with the replacement; redaction takes them all out.
TEST(ContentEditTest, AMatchInAReplacementTextTakesTheWholeSpan) {
  testkit::PageSpec spec;
  spec.extra_content =
      "BT /F1 12 Tf 72 700 Td (The ) Tj /Span << /ActualText (budget) >> BDC "
      "(b-u-d-g-e-t) Tj EMC ( at start was small.) Tj ET\n"
      "BT /F1 12 Tf 72 680 Td (A second line stays as it was.) Tj ET\n";
  const Bytes pdf = testkit::PdfBuilder().page(spec).build();
  const struct {
    std::string query, replacement, reads;
  } cases[] = {
      {"budget", "allowance", "The allowance at start was small."},
      {"bud", "wid", "The widget at start was small."},
      {"The budget", "Our funds", "Our funds at start was small."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = engine().replace_text_in_document(
        pdf, c.query, c.replacement, true, false);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(testkit::content_syntax_problems(r.bytes), "");
    for (const std::string& text :
         {testkit::pdftotext(r.bytes), testkit::mutool_text(r.bytes)}) {
      EXPECT_NE(text.find(c.reads), std::string::npos) << text;
      EXPECT_EQ(text.find("-u-"), std::string::npos) << text;
      EXPECT_NE(text.find("A second line stays as it was."), std::string::npos);
    }
  }
  const auto boxes = boxes_of(pdf, "budget");
  std::vector<RedactionRect> rects;
  for (const Box& b : boxes)
    rects.push_back({0, b.l, b.b, b.r - b.l, b.t - b.b, 0, 0, 0});
  const Bytes out = engine().apply_redactions_secure(pdf, rects);
  for (const std::string& text :
       {testkit::pdftotext(out), testkit::mutool_text(out)}) {
    EXPECT_EQ(text.find("budget"), std::string::npos) << text;
    for (const char* part : {"b-", "-u-", "-t"})
      EXPECT_EQ(text.find(part), std::string::npos) << part << text;
    EXPECT_NE(text.find("at start was small."), std::string::npos) << text;
  }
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

// A page whose text lies in forms nested `depth` deep: the page draws
// "Oben" and form 1, form k draws "Level k" and form k + 1, the deepest
// "Geheim budget words".
Bytes nested_forms(int depth) {
  const Bytes base = testkit::PdfBuilder().page(testkit::PageSpec{}).build();
  QPDF q;
  read_bytes(q, base);
  QPDFObjectHandle page = q.getAllPages().at(0);
  QPDFObjectHandle font =
      page.getKey("/Resources").getKey("/Font").getKey("/F1");
  const auto form_of = [&](const std::string& content, QPDFObjectHandle inner,
                           int next) {
    QPDFObjectHandle f = q.newStream(content);
    f.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    f.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    f.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Font << >> >>");
    res.getKey("/Font").replaceKey("/F1", font);
    if (inner.isStream()) {
      res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
      res.getKey("/XObject").replaceKey("/X" + std::to_string(next), inner);
    }
    f.getDict().replaceKey("/Resources", res);
    return f;
  };
  QPDFObjectHandle form =
      form_of("BT /F1 12 Tf 72 100 Td (Geheim budget words) Tj ET\n",
              QPDFObjectHandle::newNull(), 0);
  for (int level = depth - 1; level >= 1; --level)
    form = form_of("BT /F1 8 Tf " + std::to_string(72 + 120 * (level % 4)) +
                       " " + std::to_string(760 - 10 * (level / 4)) +
                       " Td (Level" + std::to_string(level) + ") Tj ET /X" +
                       std::to_string(level + 1) + " Do\n",
                   form, level + 1);
  QPDFObjectHandle res = page.getKey("/Resources");
  res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
  res.getKey("/XObject").replaceKey("/X1", form);
  page.replaceKey("/Contents",
                  q.newStream("BT /F1 12 Tf 72 200 Td (Oben) Tj ET /X1 Do\n"));
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// Text in forms nested as deep as the viewer draws them is edited where it
// is, every other form of the chain and every word drawn on the way kept;
// a page whose forms go deeper than the viewer reads is refused, naming
// the page, the document as it was -- never a form dropped or a chain
// broken, never a match passed over in silence.
TEST(ContentEditTest, TextInNestedFormsIsEditedOrThePageRefused) {
  for (const int depth : {5, 20, 30, 70}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const Bytes pdf = nested_forms(depth);
    ASSERT_NE(testkit::mutool_text(pdf).find("budget"), std::string::npos);
    const bool readable = depth <= 40;
    for (const bool redact : {false, true}) {
      SCOPED_TRACE(redact ? "redact" : "replace");
      // Redaction takes out a word the viewer reads in the third form.
      const std::string query = redact ? "Level3" : "budget";
      const std::string pattern = redact ? "Level3\\b" : "budget";
      Bytes out;
      const std::string error = testkit::error_of([&] {
        if (redact) {
          const auto boxes = boxes_of(pdf, pattern);
          ASSERT_EQ(boxes.size(), 1u);
          const Box& b = boxes.front();
          out = engine().apply_redactions_secure(
              pdf, std::vector<RedactionRect>{
                       {0, b.l, b.b, b.r - b.l, b.t - b.b, 0, 0, 0}});
        } else {
          const auto r = engine().replace_text_in_document(pdf, query, "money",
                                                           true, false);
          EXPECT_EQ(r.count, 1u);
          out = r.bytes;
        }
      });
      if (!readable) {
        EXPECT_NE(error.find("Seite 1"), std::string::npos) << error;
        continue;
      }
      ASSERT_EQ(error, "(kein Fehler)");
      EXPECT_EQ(testkit::content_syntax_problems(out), "");
      for (const std::string& text :
           {testkit::pdftotext(out), testkit::mutool_text(out)}) {
        auto got = words(text);
        EXPECT_EQ(got.count(query), 0u) << text;
        for (const std::string word : {"Oben", "Geheim", "words"})
          EXPECT_EQ(got.count(word), 1u) << word << text;
        for (int level = 1; level < depth; ++level)
          if (level != 3 || !redact) {
            EXPECT_EQ(got.count("Level" + std::to_string(level)), 1u) << level;
          }
        EXPECT_EQ(got.count("money"), redact ? 0u : 1u);
      }
    }
  }
}

// The box of the word `word` on page 0 (the first where it occurs).
Box box_of(const Bytes& pdf, const std::string& word) {
  const auto boxes = boxes_of(pdf, word);
  EXPECT_FALSE(boxes.empty()) << word;
  return boxes.empty() ? Box{0, 0, 0, 0} : boxes.front();
}

// Moving, scaling or taking out a text object (or an image) changes the
// operators that draw it and nothing else: every other operator, font
// reference and position of the page stays as it was, so readers read
// every other word where it was.
TEST(ContentEditTest, MovingOrRemovingAnObjectChangesOnlyItsOperators) {
  // PDFium's objects: 0 the path, 1 "First", 2 "Second", 3 "Third", 4 the
  // image, 5 "Fourth".
  const Bytes pdf = testkit::content_document(
      "q 0 0 1 rg 300 300 50 50 re f Q "
      "BT /F1 12 Tf 14 TL 72 700 Td(First words)Tj 0 -20 Td(Second words)Tj"
      "(Third words)' ET q 30 0 0 30 400 500 cm /Im1 Do Q "
      "BT/F1 12 Tf 72 600 Td[(Fourth)-250(words)]TJ ET",
      1);
  const std::vector<std::string> all = {"First", "Second", "Third", "Fourth"};
  // Where a point of the object goes: (x, y) to (a x + e, a y + f).
  struct Affine {
    double a, e, f;
  };
  const auto about = [](double factor, double x, double y) {
    return Affine{factor, (1 - factor) * x, (1 - factor) * y};
  };
  const Box third = box_of(pdf, "Third words");
  const struct {
    std::string name;
    std::function<Bytes()> edit;
    std::string word;  // the text moved or removed; empty: the image
    bool removed;
    Affine moved;
  } cases[] = {
      {"move",
       [&] { return engine().move_page_object(pdf, 0, 2, 30, -5); },
       "Second",
       false,
       {1, 30, -5}},
      {"move twice in a list",
       [&] {
         return engine().move_page_objects(pdf, 0, {1, 1}, 5, 0);
       },
       "First",
       false,
       {1, 10, 0}},
      {"scale about the anchor",
       [&] { return engine().scale_page_objects(pdf, 0, {5}, 1.5, 72, 600); },
       "Fourth", false, about(1.5, 72, 600)},
      {"scale a line after a quote operator",
       [&] { return engine().scale_page_object(pdf, 0, 3, 2, 2); }, "Third",
       false, about(2, (third.l + third.r) / 2, (third.b + third.t) / 2)},
      {"remove",
       [&] { return engine().delete_page_object(pdf, 0, 2); },
       "Second",
       true,
       {1, 0, 0}},
      {"remove the image",
       [&] { return engine().delete_page_object(pdf, 0, 4); },
       "",
       true,
       {1, 0, 0}},
  };
  const auto ops_before = operators(pdf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = c.edit();
    EXPECT_EQ(testkit::content_syntax_problems(out), "");
    // The operators of the page in order: those of the object may be
    // gone, and what is new only places it (a text matrix, a saved state
    // with a matrix) or keeps the pen where it was (a TJ of numbers).
    const auto ops_after = operators(out);
    std::vector<bool> matched(ops_after.size(), false);
    std::size_t at = 0;
    std::vector<std::string> lost;
    for (const std::string& op : ops_before) {
      const auto found = std::find(ops_after.begin() + at, ops_after.end(), op);
      if (found == ops_after.end()) {
        lost.push_back(op);
        continue;
      }
      at = static_cast<std::size_t>(found - ops_after.begin()) + 1;
      matched[at - 1] = true;
    }
    EXPECT_LE(lost.size(), 1u) << testing::PrintToString(lost);
    for (const std::string& op : lost)
      EXPECT_TRUE(op.find(c.word.empty() ? "Do" : c.word) != std::string::npos)
          << op;
    for (std::size_t i = 0; i < ops_after.size(); ++i) {
      if (matched[i]) continue;
      const std::string& op = ops_after[i];
      const bool places =
          op.ends_with("Tm") || op.ends_with("T*") || op.ends_with("cm") ||
          op == "q" || op == "Q" ||
          (op.ends_with("TJ") && op.find_first_of("(<") == std::string::npos);
      EXPECT_TRUE(places || lost.size() == 1) << op;
    }
    for (const std::string& w : all) {
      SCOPED_TRACE(w);
      const std::string text = testkit::pdftotext(out);
      if (w == c.word && c.removed) {
        EXPECT_EQ(text.find(w), std::string::npos) << text;
        continue;
      }
      EXPECT_NE(text.find(w + " words"), std::string::npos) << text;
      EXPECT_NE(testkit::mutool_text(out).find(w + " words"),
                std::string::npos);
      const Box b = box_of(pdf, w + " words"), a = box_of(out, w + " words");
      const Affine m = w == c.word ? c.moved : Affine{1, 0, 0};
      EXPECT_NEAR(a.l, m.a * b.l + m.e, 0.05);
      EXPECT_NEAR(a.r, m.a * b.r + m.e, 0.1);
      EXPECT_NEAR(a.b, m.a * b.b + m.f, 0.05);
    }
    EXPECT_EQ(engine().get_page_image_objects(out, 0).size(),
              c.word.empty() ? 0u : 1u);
  }
}

// A page whose content streams split a text object between them (the
// array of /Contents): moving a text object of it changes that object
// only. Streams that cut a token in two (a string begun in one, ended in
// the next) read otherwise joined at a line break than byte for byte, as
// the viewer reads them: such a page is refused, and the refusal says why.
TEST(ContentEditTest, ATextObjectSplitBetweenContentStreamsMoves) {
  testkit::ContentPage spec;
  spec.streams = {"BT /F1 12 Tf 72 700 Td (Alpha words) Tj",
                  "0 -20 Td (Beta words) Tj ET"};
  const Bytes pdf = testkit::content_document(spec);
  const Bytes out = engine().move_page_object(pdf, 0, 0, 20, 0);
  EXPECT_EQ(testkit::content_syntax_problems(out), "");
  EXPECT_NEAR(box_of(out, "Alpha").l, box_of(pdf, "Alpha").l + 20, 0.05);
  EXPECT_NEAR(box_of(out, "Beta").l, box_of(pdf, "Beta").l, 0.05);
  EXPECT_NEAR(box_of(out, "Beta").b, box_of(pdf, "Beta").b, 0.05);

  spec.streams = {"BT /F1 12 Tf 72 700 Td (Alpha wo",
                  "rds) Tj 0 -20 Td (Beta words) Tj ET"};
  const Bytes cut = testkit::content_document(spec);
  ASSERT_NE(engine().extract_page_text(cut, 0).find("Alpha wo"),
            std::string::npos)
      << engine().extract_page_text(cut, 0);
  const std::string e =
      testkit::error_of([&] { engine().move_page_object(cut, 0, 0, 20, 0); });
  EXPECT_NE(e.find("Inhaltsströme"), std::string::npos) << e;
  EXPECT_NE(e.find("Seite 1"), std::string::npos) << e;
  EXPECT_EQ(e.find("Type3"), std::string::npos) << e;
}

// A page whose /Contents array names a stream the file does not hold:
// every edit of it either works or refuses naming the page.
TEST(ContentEditTest, AMissingContentStreamIsRefusedNamingThePage) {
  testkit::PdfBuilder builder;
  for (int p = 1; p <= 3; ++p)
    builder.page({.texts = {{72, 700, 12,
                             "secret budget on page " + std::to_string(p)}}});
  const Bytes pdf = testkit::with_missing_content_stream(builder.build(), 1);
  ASSERT_NE(engine().extract_page_text(pdf, 1).find("budget"),
            std::string::npos);
  const Box b = [&] {
    const auto rects = engine().get_text_rects_for_page_matches(
        pdf, 1, std::vector<TextMatch>{{7, 6}});
    const auto& r = rects.at(0).at(0);
    return Box{r.left, r.bottom, r.right, r.top};
  }();
  const struct {
    std::string name;
    std::function<void()> edit;
  } cases[] = {
      {"replace",
       [&] {
         engine().replace_text_in_document(pdf, "budget", "money", true, false);
       }},
      {"redact",
       [&] {
         engine().apply_redactions_secure(
             pdf, std::vector<RedactionRect>{
                      {1, b.l, b.b, b.r - b.l, b.t - b.b, 0, 0, 0}});
       }},
      {"move", [&] { engine().move_page_object(pdf, 1, 0, 10, 0); }},
      {"scale", [&] { engine().scale_page_object(pdf, 1, 0, 2, 2); }},
      {"remove", [&] { engine().delete_page_object(pdf, 1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = testkit::error_of(c.edit);
    if (error != "(kein Fehler)") {
      EXPECT_NE(error.find("Seite 2"), std::string::npos) << error;
    }
  }
}

// Hostile input an edit meets without growing past the input's real size:
// a small file whose content shows a string of millions of letters, a
// font with a million widths, a replacement of a megabyte. Each edit
// answers (or refuses in German, naming the page or the length but not
// the text); what it costs is measured by bench_edit_cost.
TEST(ContentEditTest, HostileFilesAreEditedWithinBoundsOrRefused) {
  // Five million letters, from a file of a few kilobytes.
  const Bytes long_string = testkit::long_string_pdf(5'000'000);
  ASSERT_LT(long_string.size(), 100'000u);
  const std::string refused = testkit::error_of([&] {
    engine().replace_text_in_document(long_string, "the", "THE", true, false);
  });
  EXPECT_NE(refused.find("Seite 1"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Zeichen"), std::string::npos) << refused;
  // A million widths, of which the font's 256 codes read 256.
  const Bytes many_widths = testkit::many_widths_pdf(1'000'000);
  const auto r =
      engine().replace_text_in_document(many_widths, "the", "THE", true, false);
  EXPECT_EQ(r.count, 2u);
  EXPECT_NE(testkit::pdftotext(r.bytes).find("THE widths"), std::string::npos);
  // A megabyte of replacement for a word the page holds 45 times.
  const Bytes many = testkit::repeated_word_pdf();
  const std::string megabyte(1'000'000, 'x');
  const std::string too_long = testkit::error_of([&] {
    engine().replace_text_in_document(many, "the", megabyte, true, false);
  });
  EXPECT_NE(too_long.find("1000000 Zeichen"), std::string::npos) << too_long;
  EXPECT_EQ(too_long.find("xxx"), std::string::npos);
  // A short replacement whose groups fill in a long match (400 times the
  // 32 letters of a line) is refused the same way.
  std::string groups;
  for (int i = 0; i < 400; ++i) groups += "$0";
  const std::string filled = testkit::error_of([&] {
    engine().replace_text_in_document(many, "the cat.*bird", groups, true,
                                      true);
  });
  EXPECT_NE(filled.find("Ersetzungstext zu lang"), std::string::npos) << filled;
  EXPECT_EQ(filled.find("cat and"), std::string::npos);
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
