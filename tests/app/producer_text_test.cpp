// Lines as the producers people use write them, made during the test, read
// through the commands as a user meets them: the page text, whole-word
// search, the layout that copying and double clicks read. Letter spacing
// (microtype's \textls, CSS letter-spacing, LibreOffice's expanded
// characters), table cells set apart by position alone, accents drawn as
// glyphs of their own, and right-to-left paragraphs holding Latin runs that
// end in numbers, brackets, quotation marks, vowel marks and ligatures. Each
// line is compared with the reader that reads it right: pdftotext, or mutool
// where pdftotext does not.
#include <unicode/uchar.h>

#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "folvane/base/utf.h"
#include "folvane/search/search.h"
#include "kit/producer_docs.h"
#include "search_pattern.h"

namespace folvane::app::testing {
namespace {

enum class Producer { Chromium, LibreOffice, PdfLatex, XeLatex, Distiller };
enum class Peer { Pdftotext, Mutool, None };

struct Case {
  Producer producer;
  std::string source;  // the line in the producer's markup
  std::string typed;   // what it says
  Peer peer;
};

// The cases of one producer, each in a paragraph of its own.
std::string html_of(const std::vector<Case>& cases) {
  std::string html =
      "<!doctype html><meta charset='utf-8'><style>body{font:14pt 'DejaVu "
      "Sans'} p{margin:3pt 0} table{margin:3pt 0}</style>";
  for (const Case& c : cases) html += c.source;
  return html;
}

std::string fodt_of(const std::vector<Case>& cases) {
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
  // Left to right, right to left (flush right, as its writers set it), and
  // left to right with characters expanded by 2 pt.
  const std::map<std::string, std::string> styles = {
      {"lr", R"(style:writing-mode="lr-tb")"},
      {"rl", R"(style:writing-mode="rl-tb" fo:text-align="end")"},
      {"ex", R"(style:writing-mode="lr-tb")"}};
  for (const auto& [name, paragraph] : styles)
    fodt += R"(<style:style style:name=")" + name +
            R"(" style:family="paragraph"><style:paragraph-properties )" +
            paragraph +
            R"(/><style:text-properties style:font-name="DejaVu Sans" )"
            R"(fo:font-size="14pt" style:font-name-complex="DejaVu Sans" )"
            R"(style:font-size-complex="14pt")" +
            (name == "ex" ? R"( fo:letter-spacing="2pt")" : "") +
            "/></style:style>";
  fodt += "</office:automatic-styles><office:body><office:text>";
  for (const Case& c : cases) fodt += c.source;
  return fodt + "</office:text></office:body></office:document>";
}

std::string latex_of(const std::vector<Case>& cases,
                     const std::string& preamble) {
  std::string tex = "\\documentclass{article}" + preamble +
                    "\\pagestyle{empty}\\begin{document}\n";
  for (const Case& c : cases) tex += c.source + "\n\n";
  return tex + "\\end{document}\n";
}

// A line as Acrobat Distiller sets an accented letter: the letter plain,
// and the accent drawn after the whole line, placed back over it.
Bytes distiller_pdf() {
  testkit::PageSpec p;
  // "für" at 12 pt Helvetica from x = 72: the u runs from 75.34 to 82.01;
  // the dieresis (4 pt wide) centred over it.
  p.extra_content =
      "BT /F1 12 Tf 72 700 Td (fur BibTeX) Tj ET\n"
      "BT /F1 12 Tf 76.67 700 Td (\\250) Tj ET\n";
  return testkit::PdfBuilder().page(p).build();
}

// pdftotext's text with the bounds it marks around every run of another
// direction (U+202A to U+202E) read as word bounds.
std::string run_bounds_as_blanks(const std::string& s) {
  std::string out;
  for (char32_t c : utf::utf8_to_code_points(s))
    utf::append_utf8(out, c >= 0x202A && c <= 0x202E ? U' ' : c);
  return out;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// How often `word` is found as a whole word in `text`, as the search bar
// looks for it.
std::size_t whole_word_hits(const std::string& text, const std::string& word) {
  return search::search_in_text({text}, build_search_pattern(word, true, false),
                                SearchOptions{0, 0, true, true})
      .total;
}

// A character a double click takes as part of a word (the page's rule:
// letters, digits, marks, the connector "_", the joiners).
bool in_word(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_PC_MASK)) !=
             0 ||
         c == 0x200C || c == 0x200D;
}

// Every page's text, and every line of every page's layout (the characters
// of one line, as copying joins them).
struct Reading {
  std::string text;
  std::vector<std::vector<std::string>> lines;  // per line its characters
};

class ProducerTextTest : public AppTest {
 protected:
  Reading read(const Bytes& pdf) {
    open(pdf);
    Reading r;
    const std::size_t pages = ok("get_page_count").get<std::size_t>();
    for (std::size_t p = 0; p < pages; ++p) {
      r.text += ok("extract_text", {{"pageIndex", p}}).get<std::string>();
      r.text += "\n";
      const Json layout = ok("get_page_text_layout", {{"pageIndex", p}});
      std::map<std::size_t, std::vector<std::string>> lines;
      for (const Json& c : layout["chars"])
        lines[c["line"].get<std::size_t>()].push_back(c["ch"]);
      for (auto& [n, chars] : lines) r.lines.push_back(std::move(chars));
    }
    return r;
  }
};

// Whether a line of the layout holds exactly `typed`: copied whole, and a
// double click on a letter of it takes the word as typed.
bool copied_whole(const Reading& r, const std::string& typed) {
  for (const auto& l : r.lines) {
    std::string joined;
    for (const std::string& c : l) joined += c;
    if (search::compose(joined) == search::compose(typed)) return true;
  }
  return false;
}

// The runs of word characters in `s` (the letters, digits and marks a
// reader that sets punctuation apart keeps together).
std::vector<std::string> word_runs(const std::string& s) {
  std::vector<std::string> runs;
  std::string run;
  for (char32_t c : utf::utf8_to_code_points(s + " ")) {
    if (in_word(c)) {
      utf::append_utf8(run, c);
      continue;
    }
    if (!run.empty()) runs.push_back(run);
    run.clear();
  }
  return runs;
}

TEST_F(ProducerTextTest, LinesReadAsTypedInEveryReading) {
  using P = Producer;
  const auto para = [](const std::string& style, const std::string& text,
                       bool rtl = false) {
    return std::string("<p") + (rtl ? " dir='rtl'" : "") + " style=\"" + style +
           "\">" + text + "</p>";
  };
  // A table row of three cells: the words of `typed`.
  const auto row = [](const std::string& style, const std::string& typed) {
    std::string cells;
    for (const std::string& word : words_of(typed))
      cells += "<td>" + word + "</td>";
    return "<table style=\"" + style + "\"><tr>" + cells + "</tr></table>";
  };
  const auto lo = [](const std::string& style, const std::string& text) {
    return "<text:p text:style-name=\"" + style + "\">" + text + "</text:p>";
  };
  const std::string tracked = "Quartalsumsatzbericht für das dritte Quartal";
  const std::string amiri = "font-family:Amiri",
                    naskh =
                        "font-family:'Noto Naskh "
                        "Arabic'",
                    hebrew = "font-family:'Noto Serif Hebrew'";
  const std::vector<Case> cases = {
      // Letter spacing set for a whole run.
      {P::Chromium, para("letter-spacing:0.12em", tracked), tracked,
       Peer::Pdftotext},
      {P::Chromium, para("letter-spacing:0.15em", tracked), tracked,
       Peer::Pdftotext},
      {P::Chromium, para("letter-spacing:0.2em", tracked), tracked,
       Peer::Pdftotext},
      {P::Chromium, para("letter-spacing:0.3em", tracked), tracked,
       Peer::Pdftotext},
      {P::LibreOffice, lo("ex", "Kennzahlen des Jahres"),
       "Kennzahlen des Jahres", Peer::Pdftotext},
      {P::PdfLatex, "\\textls{Spaced heading words here}",
       "Spaced heading words here", Peer::Mutool},
      {P::PdfLatex, "\\textls[200]{Quarterly}", "Quarterly", Peer::Pdftotext},
      // Table cells apart by their padding alone (1.5 pt at 14 pt), and as
      // tables are set by default.
      {P::Chromium, row("border-collapse:collapse", "Apfel Birne Kirsche"),
       "Apfel Birne Kirsche", Peer::Pdftotext},
      {P::Chromium, row("", "Pflaume Quitte Traube"), "Pflaume Quitte Traube",
       Peer::Pdftotext},
      // Accents drawn as glyphs of their own over their letters.
      {P::PdfLatex, "F\\\"ur den Schl\\\"ussel \\\"offnen wir die T\\\"ur.",
       "Für den Schlüssel öffnen wir die Tür.", Peer::Pdftotext},
      {P::PdfLatex, "Caf\\'e na\\\"\\i ve \\`a la gar\\c{c}on.",
       "Café naïve à la garçon.", Peer::None},
      {P::Distiller, "", "für BibTeX", Peer::None},
      // Latin runs that end in a number, and brackets, in right-to-left
      // paragraphs.
      {P::Chromium, para("", "התקנו Windows 10 במחשב", true),
       "התקנו Windows 10 במחשב", Peer::Pdftotext},
      {P::Chromium, para("", "מחלת COVID-19 התפשטה", true),
       "מחלת COVID-19 התפשטה", Peer::Pdftotext},
      {P::Chromium, para("", "ראו https://example.org/a?b=1 באתר", true),
       "ראו https://example.org/a?b=1 באתר", Peer::Pdftotext},
      {P::Chromium, para("", "الربح 45% والخسارة 12.5% فقط", true),
       "الربح 45% والخسارة 12.5% فقط", Peer::Pdftotext},
      {P::LibreOffice, lo("rl", "התקנו Windows 10 במחשב"),
       "התקנו Windows 10 במחשב", Peer::Pdftotext},
      {P::LibreOffice, lo("rl", "מחלת COVID-19 התפשטה"), "מחלת COVID-19 התפשטה",
       Peer::Pdftotext},
      {P::LibreOffice, lo("rl", "ראו https://example.org/a?b=1 באתר"),
       "ראו https://example.org/a?b=1 באתר", Peer::Pdftotext},
      {P::LibreOffice, lo("rl", "לפרטים (ראו Windows 10) בהמשך"),
       "לפרטים (ראו Windows 10) בהמשך", Peer::Pdftotext},
      // A number read before a Latin run, where the content tells.
      {P::LibreOffice, lo("rl", "رقم 2024 Invoice"), "رقم 2024 Invoice",
       Peer::Pdftotext},
      {P::XeLatex, "ثبتنا \\textenglish{Windows 10} أمس",
       "ثبتنا Windows 10 أمس", Peer::Pdftotext},
      {P::XeLatex, "\\texthebrew{מחלת \\textenglish{COVID-19} התפשטה}",
       "מחלת COVID-19 התפשטה", Peer::Pdftotext},
      // Quotation marks, vowel marks and ligatures of Arabic and Hebrew.
      {P::Chromium, para(amiri, "قال «اقتباس» هنا", true), "قال «اقتباس» هنا",
       Peer::Pdftotext},
      {P::Chromium, para(naskh, "قال «اقتباس» هنا", true), "قال «اقتباس» هنا",
       Peer::Pdftotext},
      {P::XeLatex, "قال «اقتباس» هنا", "قال «اقتباس» هنا", Peer::Pdftotext},
      {P::Chromium, para(amiri, "السَّلَامُ عَلَيْكُمْ وَرَحْمَةُ اللهِ", true),
       "السَّلَامُ عَلَيْكُمْ وَرَحْمَةُ اللهِ", Peer::None},
      {P::XeLatex, "السَّلَامُ عَلَيْكُمْ وَرَحْمَةُ اللهِ", "السَّلَامُ عَلَيْكُمْ وَرَحْمَةُ اللهِ",
       Peer::None},
      {P::Chromium, para(amiri, "فن للخط في المحيط", true), "فن للخط في المحيط",
       Peer::Pdftotext},
      {P::XeLatex, "فن للخط في المحيط", "فن للخط في المحيط", Peer::Pdftotext},
      {P::Chromium, para(hebrew, "שָׁלוֹם עֲלֵיכֶם", true), "שָׁלוֹם עֲלֵיכֶם", Peer::None},
      {P::XeLatex, "\\texthebrew{שָׁלוֹם עֲלֵיכֶם}", "שָׁלוֹם עֲלֵיכֶם", Peer::None},
      {P::Chromium, para(hebrew, "װײַט און נאָענט", true), "װײַט און נאָענט",
       Peer::None},
  };
  std::map<Producer, std::vector<Case>> by_producer;
  for (const Case& c : cases) by_producer[c.producer].push_back(c);
  // One run of each producer for all its lines.
  std::map<Producer, Bytes> pdfs;
  pdfs[P::Chromium] = testkit::chromium_pdf(html_of(by_producer[P::Chromium]));
  pdfs[P::LibreOffice] =
      testkit::libreoffice_pdf(fodt_of(by_producer[P::LibreOffice]));
  pdfs[P::PdfLatex] = testkit::plain_tex_pdf(
      "pdflatex",
      latex_of(by_producer[P::PdfLatex], "\\usepackage{microtype}"));
  pdfs[P::XeLatex] = testkit::xelatex_pdf(latex_of(
      by_producer[P::XeLatex],
      "\\usepackage{polyglossia}\\setmainlanguage{arabic}"
      "\\setotherlanguage{hebrew}\\setotherlanguage{english}"
      "\\newfontfamily\\arabicfont[Script=Arabic]{Amiri}"
      "\\newfontfamily\\hebrewfont[Script=Hebrew]{Noto Serif Hebrew}"));
  pdfs[P::Distiller] = distiller_pdf();
  const std::map<Producer, std::string> names = {
      {P::Chromium, "Chromium"},
      {P::LibreOffice, "LibreOffice"},
      {P::PdfLatex, "pdfLaTeX"},
      {P::XeLatex, "XeLaTeX"},
      {P::Distiller, "Distiller"}};
  for (const auto& [producer, list] : by_producer) {
    SCOPED_TRACE(names.at(producer));
    const Bytes& pdf = pdfs[producer];
    ASSERT_FALSE(pdf.empty());
    const Reading ours = read(pdf);
    const std::string poppler = run_bounds_as_blanks(testkit::pdftotext(pdf));
    const std::string mupdf = testkit::mutool_text(pdf);
    for (const Case& c : list) {
      SCOPED_TRACE(c.typed);
      // Marks in canonical order: as the text is typed, in either order.
      EXPECT_NE(search::compose(ours.text).find(search::compose(c.typed)),
                std::string::npos)
          << ours.text;
      EXPECT_TRUE(copied_whole(ours, c.typed));
      // Whole-word search finds every word (other lines may hold it too).
      for (const std::string& word : words_of(c.typed))
        EXPECT_GE(whole_word_hits(ours.text, word),
                  whole_word_hits(c.typed, word))
            << word;
      if (c.peer == Peer::None) continue;
      // The peer reads the same words, punctuation aside.
      const std::string& peer = c.peer == Peer::Pdftotext ? poppler : mupdf;
      for (const std::string& word : word_runs(c.typed))
        EXPECT_GE(whole_word_hits(peer, word), whole_word_hits(c.typed, word))
            << word << " in " << peer;
    }
  }
}

}  // namespace
}  // namespace folvane::app::testing
