// Page text, character layout, links, match rectangles, text comparison and
// invisible text layers, on small documents made for each case.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <stdexcept>
#include <tuple>

#include "engine/guarded_api.h"
#include "folvane/base/utf.h"
#include "folvane/search/search.h"
#include "kit/annot_builder.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/producer_docs.h"
#include "kit/reader_disagreement.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::FontSpec;
using testkit::LinkSpec;
using testkit::PageSpec;
using testkit::PdfBuilder;

using testkit::error_of;

// A simple font whose codes map to chosen characters through a ToUnicode map.
FontSpec mapped_font(
    const std::vector<std::pair<std::string, std::string>>& map) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> "
      "def\n/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n" +
      std::to_string(map.size()) + " beginbfchar\n";
  for (const auto& [code, uni] : map) cmap += "<" + code + "> <" + uni + ">\n";
  cmap +=
      "endbfchar endcmap CMapName currentdict /CMapResource defineresource "
      "pop end end";
  return FontSpec{"/F2", "Helvetica", cmap};
}

PageSpec two_lines(double x, double y) {
  PageSpec p;
  p.texts = {{x + 72, y + 720, 12, "Hallo Welt"},
             {x + 72, y + 700, 12, "Zweite Zeile"}};
  return p;
}

// The rectangle that a list of layout characters covers (view coordinates).
TextRect union_of(const std::vector<TextChar>& chars) {
  TextRect r{1e9, 1e9, -1e9, -1e9};
  for (const auto& c : chars) {
    r.left = std::min(r.left, c.x);
    r.bottom = std::min(r.bottom, c.y);
    r.right = std::max(r.right, c.x + c.width);
    r.top = std::max(r.top, c.y + c.height);
  }
  return r;
}

bool inside(const TextRect& inner, const TextRect& outer, double slack = 0.5) {
  return inner.left >= outer.left - slack &&
         inner.right <= outer.right + slack &&
         inner.bottom >= outer.bottom - slack && inner.top <= outer.top + slack;
}

// The words of a line as typed, in order.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Without the characters that only direct or punctuate: poppler bounds
// every run of another direction with embedding marks (read here as word
// bounds) and sets the punctuation at a run's end apart, on browsers' pages
// as on ours.
std::string letters_only(const std::string& s) {
  std::string out;
  for (char32_t c : utf::utf8_to_code_points(s)) {
    if (c >= 0x202A && c <= 0x202E) c = U' ';  // a run's bounds
    const bool keep = u_isalnum(static_cast<UChar32>(c)) || c == U' ' ||
                      c == 0x200C ||
                      u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
    if (keep) utf::append_utf8(out, c);
  }
  return out;
}

// Whether every word of `line` stands whole in `text` (brackets, marks and
// joiners as typed, or only its letters and digits for a reader that sets
// punctuation apart) and no two neighbours are glued together.
void expect_words_whole(const std::string& read, const std::string& typed,
                        const std::string& reader, bool letters = false) {
  const std::string text = letters ? letters_only(read) : read;
  const std::string line = letters ? letters_only(typed) : typed;
  const auto words = words_of(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_NE(text.find(words[i]), std::string::npos)
        << reader << ": " << words[i] << " in " << text;
    if (i > 0) {
      EXPECT_EQ(text.find(words[i - 1] + words[i]), std::string::npos)
          << reader << ": " << text;
      EXPECT_EQ(text.find(words[i] + words[i - 1]), std::string::npos)
          << reader << ": " << text;
    }
  }
}

// Text with every run of white space made one blank, without blanks at
// either end.
std::string collapsed(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char32_t c : utf::utf8_to_code_points(s)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    utf::append_utf8(out, c);
  }
  return out;
}

// The lines of a page's layout as copying reads them.
std::vector<std::string> layout_lines(const Bytes& pdf, std::size_t page) {
  const TextLayout layout = engine().get_page_text_layout(pdf, page);
  std::vector<std::string> lines(layout.line_count);
  for (const TextChar& c : layout.chars) lines.at(c.line) += c.ch;
  return lines;
}

// How often `word` stands as a whole word in `texts`, letter case aside.
std::size_t word_count(const std::vector<std::string>& texts,
                       const std::string& word) {
  return search::search_in_text(texts, "\\b" + word + "\\b",
                                SearchOptions{0, 0, false, true})
      .total;
}

// Lines (text, whether set as a right-to-left paragraph) as an HTML page
// in the fonts `fonts` (a CSS font list) and as a flat OpenDocument text in
// DejaVu Sans; a right-to-left paragraph is set flush right, as its writers
// set it.
using Lines = std::vector<std::pair<std::string, bool>>;
std::string html_page(const Lines& lines, const std::string& fonts) {
  std::string html =
      "<!doctype html><meta charset='utf-8'><style>body{font:14pt " + fonts +
      "}</style>";
  for (const auto& [line, rtl] : lines)
    html +=
        std::string("<p dir='") + (rtl ? "rtl" : "ltr") + "'>" + line + "</p>";
  return html;
}
std::string fodt_document(const Lines& lines) {
  // LibreOffice recognises a flat document by its opening as it writes it.
  std::string fodt =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<office:document )"
      R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
      R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
      R"(xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" )"
      R"(office:version="1.2" )"
      R"(office:mimetype="application/vnd.oasis.opendocument.text">)"
      R"(<office:automatic-styles>)";
  for (const char* dir : {"rl-tb", "lr-tb"})
    fodt += std::string(R"(<style:style style:name=")") + dir +
            R"(" style:family="paragraph"><style:paragraph-properties )"
            R"(style:writing-mode=")" +
            dir + (dir[0] == 'r' ? R"(" fo:text-align="end)" : "") +
            R"("/><style:text-properties style:font-name="DejaVu Sans" )"
            R"(fo:font-size="14pt" style:font-name-complex="DejaVu Sans" )"
            R"(style:font-size-complex="14pt"/></style:style>)";
  fodt += "</office:automatic-styles><office:body><office:text>";
  for (const auto& [line, rtl] : lines) {
    std::string escaped;
    for (char c : line)
      escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    fodt += std::string(R"(<text:p text:style-name=")") +
            (rtl ? "rl-tb" : "lr-tb") + R"(">)" + escaped + "</text:p>";
  }
  return fodt + "</office:text></office:body></office:document>";
}

// Text near the top of a portrait page, put on a page turned by 90 degrees
// (whose displayed height is the box width) or on a page whose box lies away
// from the origin, must be extracted in full.
TEST(TextExtractionTest, RotatedAndOffsetPagesLoseNothing) {
  PageSpec rotated = two_lines(0, 0);
  rotated.rotate = 90;
  PageSpec offset = two_lines(1000, 500);
  offset.x0 = 1000;
  offset.y0 = 500;
  PageSpec rotated_offset = two_lines(-300, -900);
  rotated_offset.x0 = -300;
  rotated_offset.y0 = -900;
  rotated_offset.rotate = 270;
  PageSpec cropped = two_lines(0, 0);
  cropped.crop = std::array<double, 4>{50, 710, 300, 800};  // first line only
  const Bytes pdf = PdfBuilder()
                        .page(two_lines(0, 0))
                        .page(rotated)
                        .page(offset)
                        .page(rotated_offset)
                        .page(cropped)
                        .build();
  const auto texts = engine().extract_all_text(pdf);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "Hallo Welt\r\nZweite Zeile");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(texts[i].find("Hallo Welt"), std::string::npos) << i << texts[i];
    EXPECT_NE(texts[i].find("Zweite Zeile"), std::string::npos)
        << i << texts[i];
    EXPECT_EQ(engine().extract_page_text(pdf, i), texts[i]);
    // pdftotext reads the same words from the same page.
    testkit::TempDir dir;
    const auto file = dir.write("t.pdf", pdf);
    const auto out =
        testkit::run("pdftotext -f " + std::to_string(i + 1) + " -l " +
                     std::to_string(i + 1) + " " + file.string() + " -");
    EXPECT_NE(out.output.find("Hallo Welt"), std::string::npos) << out.output;
  }
  // Text outside the visible box is not page text; nothing stray remains.
  EXPECT_EQ(texts[4], "Hallo Welt");

  EXPECT_EQ(error_of([&] { engine().extract_page_text(pdf, 5); }),
            "Seite 6 nicht vorhanden (Dokument hat 5 Seiten)");
  EXPECT_EQ(error_of([&] { engine().get_page_text_layout(pdf, 7); }),
            "Seite 8 nicht vorhanden (Dokument hat 5 Seiten)");
}

TEST(TextExtractionTest, RunsGiveTheSameTextsAsOnePass) {
  // Past one run of the whole-document pass, so its second parse is used.
  const std::size_t n = PdfEngine::kTextRunPages + 3;
  PdfBuilder b;
  for (std::size_t i = 0; i < n; ++i) {
    PageSpec p;
    p.texts.push_back({72, 720, 12, "Seite " + std::to_string(i + 1)});
    b.page(std::move(p));
  }
  const Bytes pdf = b.build();
  const auto all = engine().extract_all_text(pdf);
  ASSERT_EQ(all.size(), n);
  EXPECT_EQ(all[n - 1], "Seite " + std::to_string(n));
  EXPECT_EQ(all[PdfEngine::kTextRunPages],
            "Seite " + std::to_string(PdfEngine::kTextRunPages + 1));

  const auto run = engine().extract_text_run(pdf, n - 5, 3);
  EXPECT_EQ(run, std::vector<std::string>(all.end() - 5, all.end() - 2));
  // Cut short at the end of the document, and nothing beyond it.
  EXPECT_EQ(engine().extract_text_run(pdf, n - 2, 10).size(), 2u);
  EXPECT_TRUE(engine().extract_text_run(pdf, n, 10).empty());
  // A deadline already passed still reads one page.
  const auto one =
      engine().extract_text_run(pdf, 7, 100, std::chrono::steady_clock::now());
  EXPECT_EQ(one, std::vector<std::string>{all[7]});

  // Read a page at a time, as a folder search reads a file beside the open
  // document: one parse per stretch of kTextRunPages pages, not one per
  // run, and the engine free between runs.
  const Bytes other = PdfBuilder().page(PageSpec{}).build();
  const std::uint64_t loads_before = guarded_api::documents_loaded();
  PdfEngine::TextReader reader(engine(), pdf);
  ASSERT_EQ(reader.page_count(), n);
  std::vector<std::string> stepped;
  while (!reader.done()) {
    const auto got = reader.next(100, std::chrono::steady_clock::now());
    ASSERT_EQ(got.size(), 1u);
    stepped.push_back(got.front());
    if (stepped.size() == 3) {
      EXPECT_EQ(engine().page_count(other), 1u);
    }
  }
  EXPECT_EQ(stepped, all);
  EXPECT_TRUE(reader.next(100).empty());
  EXPECT_EQ(guarded_api::documents_loaded() - loads_before, 2u + 1u);
}

// Text the way browsers print it: the y axis flipped by the page matrix
// and every glyph placed on its own (one text object per glyph), at the
// advance of its Helvetica width.
std::string per_glyph_lines(const std::vector<std::string>& lines) {
  const auto width = [](char c) {
    switch (c) {
      case 'T':
      case 'Z':
        return 611;
      case 'w':
        return 722;
      case ' ':
      case 'f':
      case 't':
        return 278;
      case 'i':
      case 'l':
        return 222;
      case 'c':
        return 500;
      default:
        return 556;
    }
  };
  std::string out = "q 1 0 0 -1 0 792 cm BT /F1 12 Tf\n";
  int y = 100;
  for (const auto& line : lines) {
    out += "1 0 0 -1 72 " + std::to_string(y) + " Tm";
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i)
        out += " " + std::to_string(width(line[i - 1]) * 12 / 1000.0) + " 0 Td";
      out += " (" + std::string(1, line[i]) + ") Tj";
    }
    out += "\n";
    y += 16;
  }
  return out + "ET Q\n";
}

// The order of a page text follows the text, not the page's display
// rotation: a page turned upside down reads as it did upright.
TEST(TextExtractionTest, OrderDoesNotDependOnRotation) {
  const std::vector<std::string> lines = {"The office", "Zweite Zeile"};
  Bytes docs[4];
  for (int quarter = 0; quarter < 4; ++quarter) {
    PageSpec p;
    p.rotate = quarter * 90;
    p.extra_content = per_glyph_lines(lines);
    docs[quarter] = PdfBuilder().page(p).build();
  }
  for (int quarter = 0; quarter < 4; ++quarter) {
    SCOPED_TRACE(quarter * 90);
    const std::string text = engine().extract_page_text(docs[quarter], 0);
    EXPECT_EQ(text, "The office\r\nZweite Zeile");
    const auto hits = search::search_in_text({text}, "office", {});
    EXPECT_EQ(hits.total, 1u);
    EXPECT_NE(testkit::pdftotext(docs[quarter]).find("The office"),
              std::string::npos);
    EXPECT_EQ(engine().compare_documents_text(docs[0], docs[quarter])[0].status,
              "identisch");
    // Lines are told in the page's own space: two lines, whichever way the
    // page is shown.
    const auto layout = engine().get_page_text_layout(docs[quarter], 0);
    std::string line0, line1;
    for (const auto& c : layout.chars) (c.line == 0 ? line0 : line1) += c.ch;
    EXPECT_EQ(line0, "The office");
    EXPECT_EQ(line1, "Zweite Zeile");
    EXPECT_EQ(layout.line_count, 2u);
    // The hit's rectangles (one per glyph here) lie over its characters on
    // the shown page, and cover each of them.
    ASSERT_EQ(hits.total, 1u);
    const auto rects = engine().get_text_rects_for_page_matches(
        docs[quarter], 0,
        std::vector<TextMatch>{{hits.hits[0].offset, hits.hits[0].length}});
    const std::vector<TextChar> office(layout.chars.begin() + 4,
                                       layout.chars.begin() + 10);
    ASSERT_FALSE(rects[0].empty());
    for (const TextRect& r : rects[0]) EXPECT_TRUE(inside(r, union_of(office)));
    for (const auto& c : office) {
      const double cx = c.x + c.width / 2, cy = c.y + c.height / 2;
      EXPECT_TRUE(std::any_of(rects[0].begin(), rects[0].end(), [&](auto& r) {
        return cx > r.left && cx < r.right && cy > r.bottom && cy < r.top;
      })) << c.ch;
    }
  }

  // Text turned against the page's rotation, so that it stands upright on
  // screen, keeps its lines too.
  PageSpec turned;
  turned.rotate = 270;
  turned.extra_content =
      "BT /F1 12 Tf 0 1 -1 0 300 100 Tm (Gedrehte Zeile) Tj "
      "0 1 -1 0 316 100 Tm (Noch eine) Tj ET\n";
  const auto layout =
      engine().get_page_text_layout(PdfBuilder().page(turned).build(), 0);
  ASSERT_FALSE(layout.chars.empty());
  EXPECT_EQ(layout.line_count, 2u);
  EXPECT_EQ(layout.chars.front().line, 0u);
  EXPECT_EQ(layout.chars.back().line, 1u);
}

// A word hyphenated at a line end, written as TeX writes it, is found
// whole, as pdftotext finds it: no control character is left in the page
// text, the word's rectangles cover both halves, and the first half is no
// word of its own.
TEST(TextExtractionTest, HyphenatedWordsAreFoundWhole) {
  PageSpec p;
  p.extra_content =
      "BT /F1 9.96 Tf 72 700 Td [(Ein)-333(com-)]TJ 0 -12 Td "
      "[(mand)-333(folgt,)-333(ein)-333(com-)]TJ 0 -12 Td "
      "[(mand)-333(auch.)]TJ ET\n";
  const Bytes pdf = PdfBuilder().page(p).build();
  const std::string text = engine().extract_page_text(pdf, 0);
  for (unsigned char c : text)
    EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n') << static_cast<int>(c);
  const std::string poppler = testkit::pdftotext(pdf);
  std::size_t poppler_count = 0;
  for (auto at = poppler.find("command"); at != std::string::npos;
       at = poppler.find("command", at + 1))
    ++poppler_count;

  const SearchOptions whole{0, 40, false, true};
  const auto hits = search::search_in_text({text}, "\\bcommand\\b", whole);
  ASSERT_EQ(hits.total, 2u) << text;
  EXPECT_EQ(hits.total, poppler_count) << poppler;
  EXPECT_EQ(hits.hits[0].matched_text, "command");
  EXPECT_EQ(hits.hits[0].context.find('\x02'), std::string::npos);
  EXPECT_EQ(search::search_in_text({text}, "\\bcom\\b", whole).total, 0u);
  // The hit's rectangles: "com" on the first line, "mand" on the second.
  const auto rects = engine().get_text_rects_for_page_matches(
      pdf, 0,
      std::vector<TextMatch>{{hits.hits[0].offset, hits.hits[0].length}});
  ASSERT_EQ(rects[0].size(), 2u);
  EXPECT_GT(rects[0][0].bottom, rects[0][1].top - 1);
  // The layout, what is copied from the page, keeps the hyphen it shows.
  std::string first_line;
  for (const auto& c : engine().get_page_text_layout(pdf, 0).chars)
    if (c.line == 0) first_line += c.ch;
  EXPECT_EQ(first_line, "Ein com-");
}

// A hyphen at a line end joins the word only with what continues its
// column: the next line under it, or the top of the next column. A page
// number under the last line and a margin note read before the next line
// are not glued on; the note is read after the line it stands beside.
TEST(TextExtractionTest, LineEndHyphenJoinsOnlyItsColumn) {
  struct Case {
    const char* name;
    const char* content;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"next line",
       "BT /F1 10 Tf 72 700 Td [(Viele)-333(Pa-)]TJ 0 -12 Td "
       "[(kete)-333(kommen.)]TJ ET\n",
       {"Viele Pakete kommen."},
       {"Pa-"}},
      {"top of the next column",
       "BT /F1 10 Tf 72 112 Td [(Viele)-333(Pa-)]TJ ET "
       "BT /F1 10 Tf 320 700 Td [(kete)-333(kommen.)]TJ ET\n",
       {"Pakete"},
       {"Pa-"}},
      {"page number under the last line",
       "BT /F1 10 Tf 72 112 Td [(Viele)-333(Pa-)]TJ ET "
       "BT /F1 10 Tf 300 60 Td (343) Tj ET\n",
       {"Pa-\r\n343"},
       {"Pa343"}},
      {"margin note beside the next line",
       "BT /F1 10 Tf 72 700 Td [(For)-333(many)-333(pack-)]TJ ET "
       "BT /F1 7 Tf 10 688 Td (Default: diagram) Tj ET "
       "BT /F1 10 Tf 72 688 Td [(ages,)-333(the)-333(output)]TJ ET\n",
       {"packages,", "Default: diagram"},
       {"packDefault", "pack-"}},
      {"two margin notes beside the next line",
       "BT /F1 10 Tf 72 700 Td [(The)-333(more)-333(suit-)]TJ ET "
       "BT /F1 7 Tf 10 688 Td (spmatrix*) Tj ET "
       "BT /F1 7 Tf 10 679 Td (sdmatrix*) Tj ET "
       "BT /F1 10 Tf 72 688 Td [(able)-333(for)-333(use)]TJ ET\n",
       {"more suitable for use", "spmatrix*", "sdmatrix*"},
       {"suitspmatrix", "suit-"}},
      {"the next line ends in a hyphen too",
       "BT /F1 10 Tf 72 700 Td [(Die)-333(expan-)]TJ 0 -12 Td "
       "[(sion)-333(und)-333(re-)]TJ 0 -12 Td "
       "[(moval)-333(gehen)-333(weiter)-333(bis)-333(hier.)]TJ ET\n",
       {"Die expansion und removal gehen"},
       {"expanmoval", "re-"}},
      {"a loosely set next line",
       "BT /F1 10 Tf 72 700 Td "
       "[(Eine)-333(lange)-333(Zeile)-333(mit)-333(vielen)-333(Worten)-333("
       "vor)-333(der)-333(War-)]TJ 0 -12 Td "
       "[(nung.)-1400(Dann)-333(geht)-333(es)-333(weiter.)]TJ ET\n",
       {"der Warnung."},
       {"WarDann", "War-"}},
  };
  for (const Case& c : cases) {
    PageSpec p;
    p.extra_content = c.content;
    const std::string text =
        engine().extract_page_text(PdfBuilder().page(p).build(), 0);
    for (const auto& s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << text;
    for (const auto& s : c.absent)
      EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << text;
  }
}

TEST(TextLayoutTest, BoxesLinesAndSkippedCharacters) {
  PageSpec p;
  p.texts = {{72, 700, 10, "Erste"},
             {150, 701.5, 10, "Nah"},  // drifts less than half a height
             {72, 680, 10, "Unten"}};
  // Codes D and E map to a control character and DEL; they are skipped.
  p.fonts.push_back(
      mapped_font({{"44", "0007"}, {"45", "007F"}, {"41", "0041"}}));
  p.extra_content = "BT /F2 10 Tf 72 600 Td (ADEA) Tj ET\n";
  PageSpec spaces;
  spaces.texts = {{72, 700, 12, "   "}};
  const Bytes pdf = PdfBuilder().page(p).page(spaces).page(PageSpec{}).build();

  const auto layout = engine().get_page_text_layout(pdf, 0);
  EXPECT_TRUE(layout.has_text);
  std::string all;
  std::vector<std::size_t> lines;  // per byte of `all`
  for (const auto& c : layout.chars) {
    all += c.ch;
    lines.insert(lines.end(), c.ch.size(), c.line);
  }
  const auto nah = all.find("Nah"), unten = all.find("Unten"),
             aa = all.find("AA");
  ASSERT_EQ(all.find("Erste"), 0u) << all;
  ASSERT_NE(nah, std::string::npos) << all;
  ASSERT_NE(unten, std::string::npos) << all;
  ASSERT_NE(aa, std::string::npos) << all;
  // "Nah" stays on the first line, also past the blank PDFium generates
  // between the two runs (its box is a point on the baseline).
  for (std::size_t i = 0; i < nah + 3; ++i) EXPECT_EQ(lines[i], 0u) << i;
  EXPECT_EQ(lines[unten], 1u);
  EXPECT_EQ(lines[aa], 2u);
  EXPECT_EQ(layout.line_count, 3u);
  // The control character and DEL are missing, and so are their indices.
  std::size_t a_pos = 0;
  while (layout.chars[a_pos].ch != "A") ++a_pos;
  EXPECT_EQ(layout.chars[a_pos + 1].ch, "A");
  EXPECT_EQ(layout.chars[a_pos + 1].index, layout.chars[a_pos].index + 3);
  // Boxes sit where the text was drawn (view = user space on this page).
  const auto& e = layout.chars[0];
  EXPECT_NEAR(e.x, 72, 0.5);
  EXPECT_GT(e.y, 695);
  EXPECT_LT(e.y, 701);
  EXPECT_GT(e.width, 3);
  EXPECT_GT(e.height, 5);

  const auto rects = engine().get_page_char_rects(pdf, 0);
  ASSERT_EQ(rects.size(), layout.chars.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    EXPECT_EQ(rects[i].index, layout.chars[i].index);
    EXPECT_EQ(rects[i].ch, layout.chars[i].ch);
    EXPECT_EQ(rects[i].x, layout.chars[i].x);
    EXPECT_EQ(rects[i].height, layout.chars[i].height);
  }

  const auto blank = engine().get_page_text_layout(pdf, 1);
  EXPECT_FALSE(blank.chars.empty());
  EXPECT_FALSE(blank.has_text);
  const auto empty = engine().get_page_text_layout(pdf, 2);
  EXPECT_TRUE(empty.chars.empty());
  EXPECT_EQ(empty.line_count, 0u);
  EXPECT_FALSE(empty.has_text);
}

// Arabic from a browser: letters join and change shape, glyph boxes of one
// line differ in height (a meem is a third of an alef), lam-alef is one
// glyph for two letters. Two paragraphs shown as four lines are four lines
// for copying, none of them starting inside a word.
TEST(TextLayoutTest, JoiningLettersNeverStartALine) {
  const Bytes pdf = testkit::read_file(std::string(FOLVANE_FIXTURES_DIR) +
                                       "/arabic_two_paragraphs_chromium.pdf");
  const auto layout = engine().get_page_text_layout(pdf, 0);
  EXPECT_EQ(layout.line_count, 4u);
  std::vector<std::string> lines(layout.line_count);
  for (const auto& c : layout.chars) lines.at(c.line) += c.ch;
  EXPECT_EQ(lines[1].rfind("المكتبة", 0), 0u) << lines[1];
  EXPECT_NE(lines[3].find("عليكم"), std::string::npos) << lines[3];
}

// A word hyphenated at a line end joins two drawn lines into one line of
// PDFium's; where the second holds right-to-left text, each drawn line is
// still read on its own. Read as one line, the letters of both would be
// put where they stand, interleaved ("acterThseetwonay..."), and no search
// would find the words of either line that pdftotext and mutool read.
TEST(TextExtractionTest, HyphenJoinedLinesWithRightToLeftTextStayApart) {
  PageSpec p;
  // Codes A to D read as Arabic letters.
  p.fonts.push_back(mapped_font(
      {{"41", "0627"}, {"42", "0644"}, {"43", "0639"}, {"44", "0628"}}));
  p.extra_content =
      "BT /F1 10 Tf 72 700 Td [(The)-333(way)-333(we)-333(adopted)-333("
      "during)-333(the)-333(imple-)]TJ ET "
      "BT /F1 10 Tf 72 688 Td [(mentation)-333(of)-333(the)-333(keys)-333("
      "that)-333(made)-333(the)-333(letters)]TJ ET "
      "BT /F2 10 Tf 260 688 Td (ABCD) Tj ET "
      "BT /F1 10 Tf 300 688 Td [(typed)-333(there.)]TJ ET\n";
  const Bytes pdf = PdfBuilder().page(p).build();
  const std::string text = engine().extract_page_text(pdf, 0);
  for (const char* words :
       {"The way we adopted during the implementation of the keys",
        "that made the letters", "typed there."})
    EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
  const SearchOptions plain{0, 40, false, false};
  const std::string poppler = testkit::pdftotext(pdf);
  EXPECT_EQ(search::search_in_text({text}, "the", plain).total,
            search::search_in_text({poppler}, "the", plain).total)
      << text << "\n"
      << poppler;
}

// Right-to-left lines as a browser and an office suite print them: the
// page text, search, the layout's lines (what copying a selection joins)
// and the text blocks read each line as typed (brackets not mirrored,
// words of mixed lines in reading order, punctuation and abbreviations
// with their words), as pdftotext reads every word.
TEST(TextExtractionTest, RightToLeftPagesReadAsTyped) {
  const Lines lines = {
      // text, set as a right-to-left paragraph
      {"שלום עולם, מה שלומך.", true},
      {"המחיר (כולל מע\"מ) הוא 250 ש\"ח.", true},
      {"[עמוד 3]", true},
      {"شعر را خواندم", true},
      {"کتاب\u200cها را خواندم", true},  // with a zero-width non-joiner
      {"שלום עולם Invoice total 250 EUR", true},
      {"Invoice total 250 EUR שלום עולם", false},
      // A number right of a Latin run reads as its end: drawn alike,
      // "رقم 2024 Invoice" tells only where the content gives its order.
      {"رقم Invoice 2024", true},
      {"المبلغ 45.50 دينار (خصم 10%)", true},
  };
  const std::string html = html_page(lines, "'DejaVu Sans'");
  const std::string fodt = fodt_document(lines);
  for (const auto& [producer, pdf] :
       {std::pair<std::string, Bytes>{"Chromium", testkit::chromium_pdf(html)},
        {"LibreOffice", testkit::libreoffice_pdf(fodt)}}) {
    SCOPED_TRACE(producer);
    ASSERT_FALSE(pdf.empty());
    const std::string text = engine().extract_page_text(pdf, 0);
    const auto layout = engine().get_page_text_layout(pdf, 0);
    std::vector<std::string> layout_lines(layout.line_count);
    for (const auto& c : layout.chars) layout_lines.at(c.line) += c.ch;
    std::string blocks;
    for (const auto& b : engine().get_page_text_blocks(pdf, 0))
      blocks += b.text + "\n";
    const std::string poppler = testkit::pdftotext(pdf);
    for (const auto& [line, rtl] : lines) {
      SCOPED_TRACE(line);
      EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_EQ(search::search_in_text({text}, line, {}).total, 1u);
      expect_words_whole(poppler, line, "pdftotext", true);
      EXPECT_NE(std::find(layout_lines.begin(), layout_lines.end(), line),
                layout_lines.end());
      EXPECT_NE(blocks.find(line), std::string::npos) << blocks;
    }
    // The non-joiner has no glyph to select: it stands at the join of its
    // neighbours, between their middles, taking no room.
    const auto& chars = layout.chars;
    const auto joiner =
        std::find_if(chars.begin(), chars.end(),
                     [](const TextChar& c) { return c.ch == "\u200c"; });
    ASSERT_NE(joiner, chars.end());
    ASSERT_TRUE(joiner != chars.begin() && joiner + 1 != chars.end());
    const TextChar &prev = joiner[-1], &next = joiner[1];
    EXPECT_EQ(joiner->width, 0);
    EXPECT_EQ(joiner->line, prev.line);
    EXPECT_EQ(joiner->line, next.line);
    const double a = prev.x + prev.width / 2, b = next.x + next.width / 2;
    EXPECT_GT(joiner->x, std::min(a, b));
    EXPECT_LT(joiner->x, std::max(a, b));
  }
}

// Right-to-left runs inside other lines and words of shaped scripts, as
// browsers (with DejaVu and with the Noto fonts), LibreOffice and XeLaTeX
// with polyglossia print them: every reading gives each line as typed,
// search finds its bracketed words, and pdftotext reads the same words.
TEST(TextExtractionTest, RightToLeftRunsInsideLinesReadAsTyped) {
  const Lines lines = {
      {"Mixed: Preis (שלום) und [مرحبا] Ende.", false},
      {"مرحبا بالعالم", true},
      {"في عام 2024، قرأت كتابا", true},
      {"من می\u200cخواهم کتاب\u200cها را بخوانم", true},
  };
  const Lines persian = {
      {"من کتاب را خواندم و به خانه رفتم.", true},
      {"این یک متن آزمایشی است برای خواندن.", true},
  };
  std::string xelatex =
      "\\documentclass{article}\\usepackage{polyglossia}"
      "\\setmainlanguage{persian}"
      "\\newfontfamily\\persianfont[Script=Arabic]{Amiri}"
      "\\begin{document}\\pagestyle{empty}\n";
  for (const auto& [line, rtl] : persian) xelatex += line + "\n\n";
  xelatex += "\\end{document}\n";
  const std::string noto =
      "'Noto Sans', 'Noto Sans Hebrew', 'Noto Sans Arabic'";
  for (const auto& [producer, pdf, typed] :
       {std::tuple<std::string, Bytes, Lines>{
            "Chromium",
            testkit::chromium_pdf(html_page(lines, "'DejaVu Sans'")), lines},
        {"Chromium, Noto", testkit::chromium_pdf(html_page(lines, noto)),
         lines},
        {"LibreOffice", testkit::libreoffice_pdf(fodt_document(lines)), lines},
        {"XeLaTeX", testkit::xelatex_pdf(xelatex), persian}}) {
    SCOPED_TRACE(producer);
    ASSERT_FALSE(pdf.empty());
    const std::string text = engine().extract_page_text(pdf, 0);
    std::string blocks;
    for (const auto& b : engine().get_page_text_blocks(pdf, 0))
      blocks += b.text + "\n";
    const std::vector<std::string> copied = layout_lines(pdf, 0);
    const std::string poppler = testkit::pdftotext(pdf);
    std::string all_typed;
    for (const auto& [line, rtl] : typed) all_typed += line + "\n";
    for (const auto& [line, rtl] : typed) {
      SCOPED_TRACE(line);
      EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_NE(std::find(copied.begin(), copied.end(), line), copied.end());
      EXPECT_NE(blocks.find(line), std::string::npos) << blocks;
      for (const std::string& word : words_of(line))
        EXPECT_EQ(search::search_in_text({text}, word, {}).total,
                  search::search_in_text({all_typed}, word, {}).total)
            << word;
      expect_words_whole(poppler, line, "pdftotext", true);
    }
  }
}

// No text a command gives holds control characters, whatever a font's
// Unicode map says: not the text objects and blocks of the text editor, not
// the page text, not a search hit that ends at a line break.
// A logo set glyph by glyph under one replacement text (XeTeX as LaTeX
// draws it: a mirrored, lowered E) is read once, as its replacement says,
// in the page text and in the layout that copying reads; a span whose
// glyphs are read for want of a usable replacement keeps them.
TEST(TextExtractionTest, ReplacementTextOverSeveralObjectsReadsOnce) {
  PageSpec p;
  p.extra_content =
      "BT /F1 9 Tf 120 700 Td (and) Tj ET\n"
      "/Span << /ActualText (Xe) >> BDC\n"
      "1 0 0 1 165 690 cm q -1 0 0 1 0 0 cm 1 0 0 1 -165 -690 cm\n"
      "BT /F1 9 Tf 165 690 Td (X) Tj ET Q\n"
      "1 0 0 1 4.5 -1.7 cm q -1 0 0 1 0 0 cm 1 0 0 1 -169.5 -688.3 cm\n"
      "BT /F1 9 Tf 169.5 688.3 Td (E) Tj ET Q\n"
      "EMC\n"
      "/Span << /ActualText (TeX) >> BDC\n"
      "1 0 0 1 -169.5 -688.3 cm\n"
      "BT /F1 9 Tf 1 0 0 1 168.7 690 Tm (T) Tj 1 0 0 1 173.1 688.3 Tm (E) Tj "
      "1 0 0 1 177.6 690 Tm (X) Tj ET\n"
      "EMC\n"
      "BT /F1 9 Tf 184 690 Td (: most) Tj ET\n";
  const Bytes pdf = PdfBuilder().page(p).build();
  std::string copied;
  for (const TextChar& c : engine().get_page_text_layout(pdf, 0).chars)
    copied += c.ch;
  for (const std::string& read : {engine().extract_page_text(pdf, 0), copied}) {
    std::string letters;
    for (char c : read)
      if (c != ' ' && c != '\r' && c != '\n') letters += c;
    EXPECT_EQ(letters, "andXeTeX:most") << read;
    // One break at most where the repeated reading was left out.
    EXPECT_EQ(read.find("\n\r\n"), std::string::npos) << read;
  }
}

TEST(TextExtractionTest, ControlCharactersNeverReachTheText) {
  PageSpec p;
  p.fonts.push_back(mapped_font({{"41", "0041"},
                                 {"42", "0001"},
                                 {"43", "0007"},
                                 {"44", "000B"},
                                 {"45", "001B"},
                                 {"46", "001F"},
                                 {"47", "0047"}}));
  p.extra_content = "BT /F2 12 Tf 72 600 Td (ABCDEFG) Tj ET\n";
  p.texts = {{72, 700, 12, "Join our membership."}, {72, 680, 12, "Next"}};
  const Bytes pdf = PdfBuilder().page(p).build();
  const auto clean = [](const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
  };
  std::string objects;
  for (const auto& o : engine().get_page_text_objects(pdf, 0)) {
    EXPECT_TRUE(clean(o.text)) << o.text;
    objects += o.text;
  }
  EXPECT_NE(objects.find("AG"), std::string::npos) << objects;
  // A block's lines are joined by line feeds, and by nothing else.
  for (auto b : engine().get_page_text_blocks(pdf, 0)) {
    std::erase(b.text, '\n');
    EXPECT_TRUE(clean(b.text)) << b.text;
  }
  const std::string text = engine().extract_page_text(pdf, 0);
  const auto hits = search::search_in_text({text}, "membership\\.\\s",
                                           SearchOptions{0, 40, false, true});
  ASSERT_EQ(hits.total, 1u) << text;
  EXPECT_EQ(hits.hits[0].matched_text, "membership.");
  EXPECT_EQ(hits.hits[0].length, 11u);
  EXPECT_TRUE(clean(hits.hits[0].context)) << hits.hits[0].context;
  EXPECT_NE(hits.hits[0].context.find("membership. Next"), std::string::npos)
      << hits.hits[0].context;
}

// A running head beside the page number at the margin (drawn after it, as
// LuaTeX does) is a word of its own: whole-word search finds it, and on a
// real manual search counts agree with pdftotext's.
TEST(TextExtractionTest, RunsFarApartOnALineAreSeparateWords) {
  PageSpec p;
  p.texts = {{500, 760, 10, "103"}, {420, 760, 10, "Math"}};
  const Bytes pdf = PdfBuilder().page(p).build();
  const std::string text = engine().extract_page_text(pdf, 0);
  EXPECT_EQ(search::search_in_text({text}, "\\bMath\\b",
                                   SearchOptions{0, 0, true, true})
                .total,
            1u)
      << text;
  // Letters of one word stay together however they are spaced.
  PageSpec tight;
  tight.extra_content = "BT /F1 10 Tf 1 Tc 72 700 Td (Letterspaced) Tj ET\n";
  const Bytes spaced = PdfBuilder().page(tight).build();
  EXPECT_NE(engine().extract_page_text(spaced, 0).find("Letterspaced"),
            std::string::npos);
  // A footnote's mark, small and raised, right before the first word of
  // its text: the two are apart, in the page text and in what copying and
  // double clicks read.
  PageSpec note;
  note.extra_content =
      "BT /F1 6 Tf 72 703 Td (1) Tj ET BT /F1 8 Tf 75.8 700 Td (If so) Tj ET\n";
  const Bytes footnote = PdfBuilder().page(note).build();
  EXPECT_EQ(layout_lines(footnote, 0), std::vector<std::string>{"1 If so"});
  const std::string noted = engine().extract_page_text(footnote, 0);
  EXPECT_EQ(search::search_in_text({noted}, "\\bIf\\b",
                                   SearchOptions{0, 0, true, true})
                .total,
            1u)
      << noted;

  const std::string manual =
      "/usr/share/doc/texlive-doc/luatex/base/luatex.pdf";
  const Bytes real = testkit::read_file(manual);
  const auto ours =
      search::search_in_text(engine().extract_all_text(real), "\\bmath\\b",
                             SearchOptions{0, 0, false, true})
          .total;
  const auto poppler =
      testkit::run("pdftotext " + manual + " - | grep -oiw math | wc -l");
  const double theirs = std::stod(poppler.output);
  EXPECT_GT(theirs, 100);
  EXPECT_NEAR(static_cast<double>(ours), theirs, theirs * 0.02);
}

// A word gap made without a blank glyph (character or word spacing, a TJ
// offset, a new position) separates two words in every reading: page text,
// whole-word search, the layout that copying and double clicks read, and
// the text blocks; as pdftotext and mutool read them. Letters spaced a
// little, kerned, or set apart by a blank glyph that takes no room stay
// one word, as those readers keep them.
TEST(TextWordGapTest, GapsMadeBySpacingSeparateWords) {
  struct Case {
    const char* how;
    std::string content;  // drawn at 10 pt Helvetica from the line start
    std::string reads;
    // mutool keeps a blank glyph that leaves no room in a standard font
    // (on ghostscript's pages it drops it, as pdftotext does).
    bool mutool_agrees = true;
  };
  const std::vector<Case> cases = {
      {"Tc", "(an) Tj 3 Tc (y) Tj 0 Tc (other) Tj", "any other"},
      {"Tc after a full stop", "(literally) Tj 4 Tc (.) Tj 0 Tc (Treat) Tj",
       "literally. Treat"},
      {"Tc after a comma", "(carefully) Tj 3 Tc (,) Tj 0 Tc (since) Tj",
       "carefully, since"},
      {"Tc around a digit", "(inde) Tj 3 Tc (x0) Tj 0 Tc (contains) Tj",
       "index 0 contains"},
      {"TJ offset", "[(any) -350 (part)] TJ", "any part"},
      {"Td", "(any) Tj 19 0 Td (other) Tj", "any other"},
      {"Tm", "(expression.) Tj 1 0 0 1 {x} {y} Tm (This) Tj",
       "expression. This"},
      {"Tw on a blank", "3 Tw (given the) Tj 0 Tw", "given the"},
      {"blank without room", "(ne) Tj -2.78 Tw (g ative) Tj 0 Tw", "negative",
       false},
      {"letter spacing", "1 Tc (Letterspaced) Tj 0 Tc", "Letterspaced"},
      {"kerning", "[(W) 80 (ord) 30 (s)] TJ", "Words"},
  };
  PageSpec p;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const double y = 740 - 40.0 * static_cast<double>(i);
    std::string content = cases[i].content;
    // "expression." is 52.8 pt wide: the next word 3 pt after it.
    if (const auto at = content.find("{x} {y}"); at != std::string::npos)
      content.replace(at, 7, "127.8 " + std::to_string(y));
    p.extra_content +=
        "BT /F1 10 Tf 72 " + std::to_string(y) + " Td " + content + " ET\n";
  }
  const Bytes pdf = PdfBuilder().page(p).build();
  const std::string text = engine().extract_page_text(pdf, 0);
  std::vector<std::string> text_lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (!collapsed(text.substr(at, end - at)).empty())
      text_lines.push_back(collapsed(text.substr(at, end - at)));
    at = end + 1;
  }
  std::vector<std::string> copied;
  for (const std::string& l : layout_lines(pdf, 0))
    if (!collapsed(l).empty()) copied.push_back(collapsed(l));
  std::vector<std::string> blocks;
  for (const TextBlock& b : engine().get_page_text_blocks(pdf, 0))
    blocks.push_back(collapsed(b.text));
  const std::string poppler = testkit::pdftotext(pdf);
  const std::string mupdf = testkit::mutool_text(pdf);
  ASSERT_EQ(text_lines.size(), cases.size()) << text;
  ASSERT_EQ(copied.size(), cases.size());
  ASSERT_EQ(blocks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].how);
    const std::string& reads = cases[i].reads;
    // The fixture reads so for the other readers too.
    EXPECT_NE(collapsed(poppler).find(reads), std::string::npos) << poppler;
    if (cases[i].mutool_agrees) {
      EXPECT_NE(collapsed(mupdf).find(reads), std::string::npos) << mupdf;
    }
    EXPECT_EQ(text_lines[i], reads);
    EXPECT_EQ(copied[i], reads);
    EXPECT_EQ(blocks[i], reads);
    for (const std::string& word : words_of(letters_only(reads)))
      EXPECT_EQ(word_count({text}, word), word_count({poppler}, word)) << word;
  }
}

// Ghostscript's pages (a man page as `man -t` prints it, a listing set by
// enscript) and reportlab's character spacing: every word of the source is
// found as often as pdftotext finds it, in the page text, in what copying
// reads and in the text blocks.
TEST(TextWordGapTest, PrintedPagesCountWordsAsPdftotextDoes) {
  const std::vector<std::string> vocabulary = {
      "any",   "other", "shell", "command",  "value",      "since", "contains",
      "treat", "index", "array", "variable", "expression", "when",  "read",
      "write", "file",  "name",  "list",     "word",       "each",  "part"};
  std::uint32_t seed = 7;
  const auto next_word = [&](std::size_t i) {
    seed = seed * 1103515245u + 12345u;
    std::string w = vocabulary[(seed >> 16) % vocabulary.size()];
    if ((seed >> 8) % 13 == 0) w += '.';
    if ((seed >> 8) % 17 == 0) w += ',';
    if (i % 23 == 5) w += " 0";
    return w;
  };
  // No hyphenation: mutool leaves a hyphenated word split.
  std::string roff =
      ".TH DEMO 1\n.nh\n.SH NAME\ndemo \\- words\n.SH DESCRIPTION\n";
  for (int para = 0; para < 10; ++para) {
    roff += ".PP\n";
    for (std::size_t i = 0; i < 70; ++i) roff += next_word(i) + " ";
    roff += "\n";
  }
  // Columns set apart by tabs (two, so that no word ends at a tab stop).
  std::string listing;
  for (int line = 0; line < 30; ++line) {
    for (std::size_t i = 0; i < 4; ++i)
      listing += next_word(i) + (i % 2 ? "\t\t" : "  ");
    listing += "\n";
  }
  // reportlab, drawing as ghostscript does: the last letter of a word and
  // the first of the next in one string, the gap between them made by
  // character spacing, and the rest of the word placed anew after them.
  std::string python = "LINES = [";
  for (int line = 0; line < 30; ++line) {
    python += "[";
    for (std::size_t i = 0; i < 7; ++i)
      for (const std::string& token : words_of(next_word(i)))
        python += "'" + token + "', ";
    python += "],\n";
  }
  python += R"(]
from reportlab.pdfbase.pdfmetrics import stringWidth
t = c.beginText()
t.setFont('Helvetica', 10)
for n, tokens in enumerate(LINES):
    y = 780 - 14 * n
    chars, gaps = [], []
    for k, token in enumerate(tokens):
        for j, ch in enumerate(token):
            chars.append(ch)
            gaps.append(3 if j == len(token) - 1 and k + 1 < len(tokens) else 0)
    x, i = 72, 0
    while i < len(chars):
        t.setTextOrigin(x, y)
        j = i
        while j < len(chars) and gaps[j] == 0:
            j += 1
        if j + 1 >= len(chars):
            t.textOut(''.join(chars[i:]))
            break
        t.textOut(''.join(chars[i:j]))
        t.setCharSpace(gaps[j])
        t.textOut(chars[j] + chars[j + 1])
        t.setCharSpace(0)
        x += stringWidth(''.join(chars[i:j + 2]), 'Helvetica', 10) + gaps[j] + gaps[j + 1]
        i = j + 2
c.drawText(t)
)";
  for (const auto& [producer, pdf] :
       {std::pair<std::string, Bytes>{"groff", testkit::groff_man_pdf(roff)},
        {"enscript", testkit::enscript_pdf(listing, "Times-Roman10")},
        {"reportlab", testkit::reportlab_pdf(python)}}) {
    SCOPED_TRACE(producer);
    const std::vector<std::string> texts = engine().extract_all_text(pdf);
    std::vector<std::string> copied, blocks;
    for (std::size_t p = 0; p < texts.size(); ++p) {
      std::string page;
      for (const std::string& l : layout_lines(pdf, p)) page += l + "\n";
      copied.push_back(page);
      page.clear();
      for (const TextBlock& b : engine().get_page_text_blocks(pdf, p))
        page += b.text + "\n";
      blocks.push_back(page);
    }
    const std::string poppler = testkit::pdftotext(pdf);
    const std::string mupdf = testkit::mutool_text(pdf);
    for (const std::string& word : vocabulary) {
      SCOPED_TRACE(word);
      const std::size_t theirs = word_count({poppler}, word);
      EXPECT_GT(theirs, 0u);
      EXPECT_EQ(word_count({mupdf}, word), theirs);
      EXPECT_EQ(word_count(texts, word), theirs);
      EXPECT_EQ(word_count(copied, word), theirs);
      EXPECT_EQ(word_count(blocks, word), theirs);
    }
  }
}

TEST(TextLayoutTest, RotatedAndOffsetPagesReportViewCoordinates) {
  PageSpec p;
  p.width = 595;
  p.height = 842;
  p.rotate = 90;
  p.texts = {{100, 800, 12, "Oben"}};
  PageSpec offset;  // box from (1000, 500): view = user - (1000, 500)
  offset.x0 = 1000;
  offset.y0 = 500;
  offset.texts = {{1072, 1220, 12, "Oben"}};
  const Bytes pdf = PdfBuilder().page(p).page(offset).build();
  const auto moved = engine().get_page_char_rects(pdf, 1);
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_NEAR(moved[0].x, 72, 0.5);
  EXPECT_GT(moved[0].y, 715);
  EXPECT_LT(moved[0].y, 721);
  const auto layout = engine().get_page_text_layout(pdf, 0);
  ASSERT_EQ(layout.chars.size(), 4u);
  // Turned clockwise: user (u, v) is shown at (v, 595 - u).
  for (const auto& c : layout.chars) {
    EXPECT_GT(c.x, 795);
    EXPECT_LT(c.x + c.width, 815);
    EXPECT_LT(c.y + c.height, 595 - 100 + 0.5);
  }
  EXPECT_GT(layout.chars[0].y, layout.chars[3].y);  // reading downwards
}

TEST(TextLinksTest, DestinationsUrisAndDroppedLinks) {
  PageSpec p;
  p.rotate = 90;
  p.links = {
      LinkSpec{72, 72, 100, 20, "https://example.org/ä", -1},
      LinkSpec{72, 200, 50, 10, "", 1},
      LinkSpec{72, 300, 50, 10, "", -1},                   // neither: dropped
      LinkSpec{72, 400, 50, 10, "http://x/\xff\xfe", -1},  // not UTF-8: dropped
  };
  const Bytes pdf = PdfBuilder().page(p).page(PageSpec{}).build();
  const auto links = engine().extract_page_links(pdf, 0);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].uri, std::optional<std::string>("https://example.org/ä"));
  EXPECT_FALSE(links[0].page_dest);
  EXPECT_EQ(links[1].page_dest, std::optional<std::size_t>(1));
  EXPECT_FALSE(links[1].uri);
  // The area in view coordinates of the turned page: (v, 612 - u).
  EXPECT_NEAR(links[0].x, 72, 0.01);
  EXPECT_NEAR(links[0].y, 612 - 172, 0.01);
  EXPECT_NEAR(links[0].width, 20, 0.01);
  EXPECT_NEAR(links[0].height, 100, 0.01);

  EXPECT_TRUE(engine().extract_page_links(pdf, 1).empty());
  EXPECT_EQ(error_of([&] { engine().extract_page_links(pdf, 2); }),
            "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
  EXPECT_EQ(error_of([&] {
              engine().extract_page_links(Bytes{'x', 'y'}, 0);
            }),
            "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
}

// A link into another file (a remote go-to, as LaTeX's \href{file.pdf}
// writes it; a launch) names that file: it has no page of this document,
// although its destination reads as page 1.
TEST(TextLinksTest, LinksIntoAnotherFileNameTheFile) {
  const Bytes pdf = testkit::with_annots(
      PdfBuilder().numbered_pages(3).build(),
      {{0,
        "<< /Subtype /Link /Rect [72 72 172 92] /A << /S /GoToR /F "
        "(handbuch.pdf) /D [0 /Fit] >> >>"},
       {0,
        "<< /Subtype /Link /Rect [72 172 172 192] /A << /S /Launch /F "
        "(liste.txt) >> >>"},
       {0, "<< /Subtype /Link /Rect [72 272 172 292] /Dest [0 /Fit] >>"}});
  const auto links = engine().extract_page_links(pdf, 0);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].file, std::optional<std::string>("handbuch.pdf"));
  EXPECT_FALSE(links[0].page_dest);
  EXPECT_FALSE(links[0].uri);
  EXPECT_EQ(links[1].file, std::optional<std::string>("liste.txt"));
  EXPECT_FALSE(links[1].page_dest);
  EXPECT_EQ(links[2].page_dest, std::optional<std::size_t>(0));
  EXPECT_FALSE(links[2].file);
}

// Search hits from the page text, turned into rectangles, must cover exactly
// the found characters: on a turned page, past characters outside the Basic
// Multilingual Plane (two PDFium indices each) and past characters whose
// lower-case form has another length.
TEST(TextMatchRectsTest, RectanglesCoverExactlyTheMatchedCharacters) {
  PageSpec rotated = two_lines(0, 0);
  rotated.rotate = 90;
  PageSpec special;
  // A -> U+1D400 (surrogate pair), K -> Kelvin sign, I -> İ.
  special.fonts.push_back(mapped_font({{"41", "D835DC00"},
                                       {"4B", "212A"},
                                       {"49", "0130"},
                                       {"62", "0062"},
                                       {"67", "0067"},
                                       {"72", "0072"},
                                       {"61", "0061"},
                                       {"64", "0064"},
                                       {"20", "0020"}}));
  special.extra_content = "BT /F2 20 Tf 72 600 Td (AAKI grad AbA) Tj ET\n";
  const Bytes pdf = PdfBuilder().page(rotated).page(special).build();
  const auto texts = engine().extract_all_text(pdf);

  struct Case {
    std::size_t page;
    std::string query;
    bool regex;
    std::vector<std::size_t> char_positions;  // in the layout of that page
  };
  const std::string bold_a = "\U0001D400";
  ASSERT_EQ(texts[1],
            bold_a + bold_a + "\u212A\u0130 grad " + bold_a + "b" + bold_a);
  const Case cases[] = {
      {0, "welt", false, {6, 7, 8, 9}},  // "Hallo Welt", "Zweite Zeile"
      {1, "grad", false, {5, 6, 7, 8}},  // behind K and İ, found lower-cased
      {1, "b", true, {11}},              // between two non-BMP characters
      {1, bold_a + "b", false, {10, 11}},
  };
  // A character beyond the Basic Multilingual Plane is one layout character
  // although PDFium gives it two indices.
  const auto special_layout = engine().get_page_text_layout(pdf, 1);
  EXPECT_EQ(special_layout.chars.at(0).ch, bold_a);
  EXPECT_EQ(special_layout.chars.at(1).index, 2u);
  for (const auto& c : cases) {
    SearchOptions o;
    o.use_regex = c.regex;
    const auto r = search::search_in_text({texts[c.page]}, c.query, o);
    ASSERT_EQ(r.total, 1u) << c.query;
    const auto rects = engine().get_text_rects_for_page_matches(
        pdf, c.page,
        std::vector<TextMatch>{{r.hits[0].offset, r.hits[0].length}});
    ASSERT_EQ(rects.size(), 1u);
    ASSERT_EQ(rects[0].size(), 1u) << c.query;
    // The layout's characters of the match (the page text has the line
    // break characters \r\n that the layout leaves out).
    const auto layout = engine().get_page_text_layout(pdf, c.page);
    std::vector<TextChar> matched;
    for (auto i : c.char_positions) matched.push_back(layout.chars.at(i));
    const TextRect want = union_of(matched);
    const TextRect got = rects[0][0];
    EXPECT_TRUE(inside(got, want)) << c.query;
    // ... and reaches into every matched character, none beside them.
    for (const auto& ch : matched) {
      const double cx = ch.x + ch.width / 2, cy = ch.y + ch.height / 2;
      EXPECT_TRUE(cx > got.left && cx < got.right && cy > got.bottom &&
                  cy < got.top)
          << c.query << " " << ch.ch;
    }
  }

  // A stretch that starts and ends inside a character covers that whole
  // character, exactly like the stretch of the character itself.
  const auto partial = engine().get_text_rects_for_page_matches(
      pdf, 1, std::vector<TextMatch>{{1, 2}, {0, 4}});
  ASSERT_EQ(partial[0].size(), 1u);
  ASSERT_EQ(partial[1].size(), 1u);
  EXPECT_EQ(partial[0][0].left, partial[1][0].left);
  EXPECT_EQ(partial[0][0].right, partial[1][0].right);

  // Empty, out-of-text and page-crossing stretches.
  const auto rects = engine().get_text_rects_for_page_matches(
      pdf, 0, std::vector<TextMatch>{{0, 0}, {1000, 5}, {0, 1000}, {3, 0}});
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_TRUE(rects[0].empty());
  EXPECT_TRUE(rects[1].empty());
  EXPECT_EQ(rects[2].size(), 2u);  // the whole text: one per line
  EXPECT_TRUE(rects[3].empty());
  EXPECT_TRUE(
      engine()
          .get_text_rects_for_page_matches(pdf, 0, std::vector<TextMatch>{})
          .empty());
  EXPECT_EQ(error_of([&] {
              engine().get_text_rects_for_page_matches(
                  pdf, 2, std::vector<TextMatch>{});
            }),
            "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
}

// The search of every page (what redaction by search reads) hands each page
// over once, in order, with the text every other reading gives it, and
// measures its matches as they are measured alone: also the last page of
// each run of pages read on one parse, and the last of the document.
TEST(SearchAllPagesTest, EveryPageInOrderWithTheRectanglesOfItsMatches) {
  const std::size_t n = PdfEngine::kTextRunPages + 2;
  const std::set<std::size_t> with_term = {0, PdfEngine::kTextRunPages - 1,
                                           PdfEngine::kTextRunPages, n - 1};
  PdfBuilder builder;
  for (std::size_t p = 0; p < n; ++p) {
    PageSpec page;
    page.texts = {{72, 720, 12, "Seite " + std::to_string(p)}};
    if (with_term.contains(p))
      page.texts.push_back({72, 700, 12, "ein Geheimnis hier"});
    builder.page(page);
  }
  const Bytes pdf = builder.build();
  std::vector<std::size_t> searched;
  std::vector<std::string> texts;
  std::map<std::size_t, std::vector<TextMatch>> matches;
  std::vector<std::pair<std::size_t, std::vector<std::vector<TextRect>>>>
      measured;
  engine().find_in_all_text(
      pdf,
      [&](std::size_t page, const std::string& text) {
        searched.push_back(page);
        texts.push_back(text);
        std::vector<TextMatch> found;
        if (const auto at = text.find("Geheimnis"); at != std::string::npos)
          found.push_back({at, 9});
        return matches[page] = found;
      },
      [&](std::size_t page, std::vector<std::vector<TextRect>> rects) {
        measured.emplace_back(page, std::move(rects));
      });
  std::vector<std::size_t> every(n);
  std::iota(every.begin(), every.end(), std::size_t{0});
  EXPECT_EQ(searched, every);
  EXPECT_EQ(texts, engine().extract_all_text(pdf));
  ASSERT_EQ(measured.size(), with_term.size());
  auto term_page = with_term.begin();
  for (const auto& [page, rects] : measured) {
    EXPECT_EQ(page, *term_page++);
    const auto alone =
        engine().get_text_rects_for_page_matches(pdf, page, matches[page]);
    ASSERT_EQ(rects.size(), 1u);
    ASSERT_EQ(rects[0].size(), 1u);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(alone[0].size(), 1u);
    EXPECT_EQ(std::tie(rects[0][0].left, rects[0][0].bottom, rects[0][0].right,
                       rects[0][0].top),
              std::tie(alone[0][0].left, alone[0][0].bottom, alone[0][0].right,
                       alone[0][0].top));
  }
}

// A failure stops the search where the pages before it were done, in page
// order: what the search of a page throws comes before a later page that
// cannot be read, and a page that cannot be read comes after the pages
// before it are measured.
TEST(SearchAllPagesTest, FailuresComeInPageOrder) {
  PdfBuilder three;
  for (const char* text : {"Geheim eins", "Geheim zwei", "Geheim drei"})
    three.page(PageSpec{.texts = {{72, 720, 12, text}}});
  struct Case {
    std::string name;
    Bytes pdf;
    std::optional<std::size_t> search_fails_on;
    std::string error;
    std::vector<std::size_t> searched, measured;
  };
  const std::vector<Case> cases = {
      {"search fails on a page",
       three.build(),
       1,
       "Suche auf Seite 1",
       {0, 1},
       {0}},
      {"search fails before a page that cannot be read",
       testkit::overlapping_xref_pdf(1),
       0,
       "Suche auf Seite 0",
       {0},
       {}},
      {"a page that cannot be read after one with a match",
       testkit::overlapping_xref_pdf(1),
       std::nullopt,
       FolvaneError::redaction(unreadable_page_text(1)).display(),
       {0},
       {0}},
      {"a first page that cannot be read",
       testkit::overlapping_xref_pdf(0),
       std::nullopt,
       FolvaneError::redaction(unreadable_page_text(0)).display(),
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> searched, measured;
    try {
      engine().find_in_all_text(
          c.pdf,
          [&](std::size_t page, const std::string& text) {
            searched.push_back(page);
            if (page == c.search_fails_on)
              throw std::runtime_error("Suche auf Seite " +
                                       std::to_string(page));
            return std::vector<TextMatch>{{text.find("Geheim"), 6}};
          },
          [&](std::size_t page, std::vector<std::vector<TextRect>>) {
            measured.push_back(page);
          });
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(searched, c.searched);
    EXPECT_EQ(measured, c.measured);
  }
}

TEST(TextCompareTest, ReorderedChangedAndMissingPages) {
  auto page = [](std::vector<std::string> lines) {
    PageSpec p;
    double y = 720;
    for (auto& l : lines) {
      p.texts.push_back({72, y, 12, l});
      y -= 20;
    }
    return p;
  };
  const Bytes a = PdfBuilder()
                      .page(page({"Eins", "Zwei", "Drei"}))
                      .page(page({"Alpha", "Beta"}))
                      .page(page({"Gamma", "Delta", "Delta"}))
                      .page(page({"Nur in A"}))
                      .build();
  const Bytes b = PdfBuilder()
                      .page(page({"Eins", "Zwei", "Drei"}))
                      .page(page({"Beta", "Alpha"}))
                      .page(page({"Gamma", "Delta", "Epsilon", "Zeta"}))
                      .build();
  const auto rows = engine().compare_documents_text(a, b);
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* status;
    std::size_t added, removed;
  } const want[] = {{"identisch", 0, 0},
                    {"geändert", 0, 0},
                    {"geändert", 2, 1},
                    {"nur-a", 0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].page, i);
    EXPECT_EQ(rows[i].status, want[i].status) << i;
    EXPECT_EQ(rows[i].lines_added, want[i].added) << i;
    EXPECT_EQ(rows[i].lines_removed, want[i].removed) << i;
  }
  const auto reversed = engine().compare_documents_text(b, a);
  EXPECT_EQ(reversed[3].status, "nur-b");
  EXPECT_EQ(reversed[2].lines_added, 1u);
  EXPECT_EQ(reversed[2].lines_removed, 2u);
  for (const auto& row : engine().compare_documents_text(a, a))
    EXPECT_EQ(row.status, "identisch");
}

// Recognised text has several lines and may hold any script: the layer keeps
// the words apart and every character findable, and draws nothing.
TEST(TextLayerTest, InvisibleTextIsFoundButNotSeen) {
  const Bytes pdf = testkit::simple_pdf(3);
  const std::vector<OcrLayerPage> layer = {
      {1, "  Erkannter Text mit Umlauten: äöü ß\nZweite\tZeile  \r\n"},
      {2, " \t\n "},  // only white space: page untouched
      {0, "Привет мир\n中文 😀 Ελληνικά"},
  };
  const Bytes out = engine().add_invisible_text_layer(pdf, layer);
  testkit::expect_sound_pdf(out, "text layer");

  const auto before = engine().extract_all_text(pdf);
  const auto after = engine().extract_all_text(out);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_NE(after[1].find("Erkannter Text mit Umlauten: äöü ß Zweite Zeile"),
            std::string::npos)
      << after[1];
  EXPECT_NE(after[0].find("Привет мир 中文 😀 Ελληνικά"), std::string::npos)
      << after[0];
  EXPECT_EQ(search::search_in_text(after, "\\bzeile\\b",
                                   SearchOptions{0, 0, false, true})
                .total,
            1u);

  testkit::TempDir dir;
  const auto file = dir.write("layer.pdf", out);
  const auto txt = testkit::run("pdftotext " + file.string() + " -");
  EXPECT_NE(txt.output.find("Umlauten: äöü ß Zweite Zeile"), std::string::npos)
      << txt.output;
  EXPECT_NE(txt.output.find("Привет мир 中文"), std::string::npos)
      << txt.output;

  // Rendered, the pages look exactly as before.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(engine().render_page_to_png(out, i, 300),
              engine().render_page_to_png(pdf, i, 300))
        << i;

  // More distinct characters than one single-byte font can hold.
  std::string many;
  for (char32_t c = 0x4E00; c < 0x4E00 + 600; ++c) {
    many += static_cast<char>(0xE0 | (c >> 12));
    many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (c & 0x3F));
  }
  const Bytes wide = engine().add_invisible_text_layer(
      pdf, std::vector<OcrLayerPage>{{2, many + " x"}});
  EXPECT_NE(engine().extract_page_text(wide, 2).find(many + " x"),
            std::string::npos);

  EXPECT_EQ(error_of([&] {
              engine().add_invisible_text_layer(
                  pdf, std::vector<OcrLayerPage>{{0, "ok"}, {5, ""}});
            }),
            "Seite 6 nicht vorhanden (Dokument hat 3 Seiten)");
}

// Hebrew, Arabic and Persian in a layer, alone or mixed with Latin words,
// numbers and brackets, read back word for word by every reader: PDFium
// (our own text, search and copy), pdftotext (which applies the
// bidirectional algorithm to where the characters stand) and MuPDF (which
// keeps the order of the content). Lines of one direction and mixed lines
// read as a right-to-left paragraph come back exactly.
TEST(TextLayerTest, RightToLeftLinesReadWholeByEveryReader) {
  const Bytes pdf = PdfBuilder().page({}).build();
  const struct {
    std::string line;
    bool exact;                        // our reading gives the line itself
    std::vector<std::string> phrases;  // each found by search
  } cases[] = {
      {"שלום עולם, מה שלומך?", true, {"שלום עולם,"}},
      {"המחיר (כולל מע\"מ) הוא 250 ש\"ח.", true, {"(כולל מע\"מ)", "250 ש\"ח."}},
      {"[עמוד 3]", true, {"[עמוד 3]"}},
      {"کتاب\u200cها را خواندم", true, {"کتاب\u200cها"}},
      {"المبلغ 45.50 دينار (خصم 10%)", true, {"دينار (خصم 10%)"}},
      {"שלום עולם Invoice total 250 EUR",
       true,
       {"Invoice total 250 EUR", "שלום עולם"}},
      {"رقم 2024 Invoice", true, {"رقم 2024 Invoice"}},
      {"Invoice total 250 EUR שלום עולם", true, {"שלום עולם"}},
      {"Hallo שלום עולם und مرحبا بالعالم (12) Ende",
       false,
       {"שלום עולם", "مرحبا بالعالم"}},
      {"Folvane 2024 שלום עולם (גרסה) end", true, {"(גרסה)"}},
      {"Hello Ω world", true, {"Hello Ω world"}},
      // Right-to-left runs inside a left-to-right line, numbers and
      // brackets beside them.
      {"Preis 120 € für שלום עולם 2024 Ende",
       true,
       {"für שלום עולם 2024 Ende", "120 €"}},
      {"(שלום) [עולם] 42", true, {"(שלום)", "[עולם] 42"}},
      {"Bestellung (123) für שלום עולם", true, {"(123)", "für שלום עולם"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Bytes out = engine().add_invisible_text_layer(
        pdf, std::vector<OcrLayerPage>{{0, c.line}});
    const std::string text = engine().extract_page_text(out, 0);
    if (c.exact) {
      EXPECT_EQ(text, c.line);
    }
    for (const auto& phrase : c.phrases)
      EXPECT_EQ(search::search_in_text({text}, phrase, {}).total, 1u) << phrase;
    EXPECT_EQ(engine().get_page_text_layout(out, 0).line_count, 1u);
    expect_words_whole(text, c.line, "PDFium");
    expect_words_whole(testkit::pdftotext(out), c.line, "pdftotext", true);
    expect_words_whole(testkit::mutool_text(out), c.line, "mutool");
  }
}

// Pages whose visible box does not hold the point (1, 1): a crop box of
// the page itself and one inherited from the page tree. The layer is found
// there, also when it is longer than the page is wide, and its match
// rectangles are real boxes inside the page, for either kind of font.
TEST(TextLayerTest, LayerLandsInsideTheVisibleBoxWithRealRectangles) {
  testkit::PageSpec cropped;
  cropped.crop = std::array<double, 4>{300, 400, 500, 600};
  const Bytes own = PdfBuilder().page(cropped).page({}).build();
  // The same crop box, held by the page tree's root instead.
  QPDF q;
  const Bytes plain = PdfBuilder().page({}).page({}).build();
  q.processMemoryFile("i", reinterpret_cast<const char*>(plain.data()),
                      plain.size());
  q.getRoot().getKey("/Pages").replaceKey(
      "/CropBox", QPDFObjectHandle::parse("[300 400 500 600]"));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  const auto buf = w.getBufferSharedPointer();
  const Bytes inherited(buf->getBuffer(), buf->getBuffer() + buf->getSize());

  std::string long_line;
  for (int i = 0; i < 120; ++i) long_line += "Wort" + std::to_string(i) + " ";
  for (const auto& [name, doc] :
       {std::pair<const char*, const Bytes*>{"own crop box", &own},
        {"inherited crop box", &inherited}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(engine().all_page_dimensions(*doc)[0], (PageSize{200, 200}));
    for (const std::string& text :
         {std::string("Gefundener Text"), std::string("Ελληνικά κείμενο"),
          long_line + "Ende"}) {
      SCOPED_TRACE(text.substr(0, 20));
      const Bytes out = engine().add_invisible_text_layer(
          *doc, std::vector<OcrLayerPage>{{0, text}});
      const std::string found = engine().extract_page_text(out, 0);
      const std::size_t at = found.find(text);
      ASSERT_NE(at, std::string::npos) << found;
      const TextMatch m{at, text.size()};
      const auto rects = engine().get_text_rects_for_page_matches(
          out, 0, std::span<const TextMatch>(&m, 1));
      ASSERT_EQ(rects.size(), 1u);
      ASSERT_FALSE(rects[0].empty());
      for (const TextRect& r : rects[0]) {
        EXPECT_GT(r.right - r.left, 0.0);
        EXPECT_GT(r.top - r.bottom, 0.0);
        EXPECT_GE(r.left, 0.0);
        EXPECT_LE(r.right, 200.0);
        EXPECT_GE(r.bottom, 0.0);
        EXPECT_LE(r.top, 200.0);
      }
      // Another reader finds it in the cropped page too.
      testkit::TempDir dir;
      const auto file = dir.write("l.pdf", out);
      const auto txt =
          testkit::run("pdftotext -f 1 -l 1 '" + file.string() + "' -");
      EXPECT_NE(txt.output.find(text.substr(0, 15)), std::string::npos)
          << txt.output;
    }
  }
}

}  // namespace
}  // namespace folvane
