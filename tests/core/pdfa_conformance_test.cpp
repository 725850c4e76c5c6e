// PDF/A export on documents as real producers write them: standard fonts
// without programs (reportlab), a form asking the viewer for appearances
// (LibreOffice), embedded subset fonts and links without flags (LaTeX), our
// own highlight and text, scripts, launch actions, attachments and LZW; and
// the refusals. Checked with pdffonts, qpdf --json, qpdf --check and
// pdftotext.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "core/object_fixtures.h"
#include "folvane/engine/annotations.h"
#include "folvane/objects/pdfa.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/pdfa_check.h"
#include "objects/info_packet.h"
#include "objects/pdfa_fonts.h"
#include "objects/pdfa_internal.h"

namespace folvane {
namespace {

using testkit::raw_pdf;

using nlohmann::json;

// Builds the source text of an unfiltered stream object from a dictionary body and raw data.
// /Length counts the bytes of `data` only, so "abc" gives "/Length 3", and the newline before
// endstream stays outside that count, as PDF allows. An empty `dict` leaves only the length in the
// dictionary.
std::string stream_obj(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream";
}

// Reads the whole file as bytes. A path that cannot be opened gives an empty string rather than an
// error, so a missing font or metrics file shows up later as empty metrics or a failed parse.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The objects of `qpdf --json` by id ("3 0 R"): the value, or for a stream
// its dictionary.
std::map<std::string, json> qpdf_objects(const Bytes& pdf) {
  // qpdf runs as a command on a file, so the bytes go to a temporary directory that is removed
  // when `dir` leaves scope.
  testkit::TempDir dir;
  auto f = dir.write("j.pdf", pdf);
  // With --json-key=qpdf only the "qpdf" entry is written, and its second element maps "obj:N G R"
  // keys to objects. Error output is discarded, so a failing run shows up as a parse error below.
  auto r = testkit::run("qpdf --json=2 --json-key=qpdf '" + f.string() +
                        "' 2>/dev/null");
  // nlohmann's parse throws on text that is not JSON, which ends the calling test with that
  // exception.
  json j = json::parse(r.output);
  std::map<std::string, json> out;
  for (auto& [key, value] : j["qpdf"][1].items()) {
    // rfind at position 0 is a prefix test, so keys of another form, such as the trailer's, are
    // skipped.
    if (key.rfind("obj:", 0) != 0) continue;
    // Dropping the four characters "obj:" leaves "3 0 R". That is the same text qpdf writes for a
    // reference inside a value, which lets resolve() look references up by it.
    const std::string id = key.substr(4);
    // Direct objects keep their value. A stream keeps only its dictionary, so stream data never
    // enters the map.
    if (value.contains("value"))
      out[id] = value["value"];
    else if (value.contains("stream"))
      out[id] = value["stream"]["dict"];
  }
  return out;
}

// Follows one level of reference: a string that is a key of the map is replaced by that object.
// Names such as "/Form" and qpdf's prefixed strings ("u:...") never match an "N G R" key, so they
// come back unchanged, as do numbers, arrays and dictionaries.
json resolve(const std::map<std::string, json>& objs, const json& v) {
  if (v.is_string()) {
    auto it = objs.find(v.get<std::string>());
    if (it != objs.end()) return it->second;
  }
  return v;
}

// Collects every page's annotations, each resolved to its dictionary. Pages are visited in the
// map's order of id strings ("10 0 R" before "3 0 R"), not in page order. Within a page the
// /Annots order is kept, which the tests rely on when they index the result.
std::vector<json> annotations(const std::map<std::string, json>& objs) {
  std::vector<json> out;
  for (auto& [id, v] : objs)
    if (v.is_object() && v.value("/Type", "") == "/Page" &&
        v.contains("/Annots"))
      for (auto& a : resolve(objs, v["/Annots"]))
        out.push_back(resolve(objs, a));
  return out;
}

// Text of the written objects, for "nothing of this kind is left".
std::string all_json(const std::map<std::string, json>& objs) {
  // Dumps one object per line. Streams appear by their dictionary only, so a search here finds
  // names, keys and strings but never text inside content streams or embedded file data.
  std::string s;
  for (auto& [id, v] : objs) s += v.dump() + "\n";
  return s;
}

std::string xmp_of(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  // The packet is fully decoded (qpdf_dl_all), so a compressed /Metadata stream is still read as
  // XML text.
  auto data = q.getRoot().getKey("/Metadata").getStreamData(qpdf_dl_all);
  return std::string(reinterpret_cast<const char*>(data->getBuffer()),
                     data->getSize());
}

// Where each word starts and ends on its line, as pdftotext -bbox gives it
// (the heights follow the font's ascent, which clones give a little
// differently, so they are left out).
std::vector<std::string> word_boxes(const Bytes& pdf) {
  testkit::TempDir dir;
  auto f = dir.write("b.pdf", pdf);
  // The "-" sends pdftotext's XHTML output to standard output, where the regex below picks out the
  // word elements.
  auto r = testkit::run("pdftotext -bbox '" + f.string() + "' - 2>/dev/null");
  std::vector<std::string> out;
  // Captures xMin, yMin, xMax and the word's text; yMax is matched but not captured. Only the text
  // and the two x positions go into the result.
  std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="[\d.]+">([^<]*)</word>)re");
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), word);
       it != std::sregex_iterator(); ++it) {
    // Positions to a tenth of a point.
    auto round = [](const std::string& s) {
      // Rounds to tenths of a point: "72.04" gives 720.4 + 0.5, truncated to 720, while "72.05"
      // gives 721. Positions that differ by less than that step compare equal.
      return std::to_string(static_cast<int>(std::stod(s) * 10 + 0.5));
    };
    // Each entry reads like "Bericht@720-1104": the word, then its start and end on x in tenths of
    // a point.
    out.push_back((*it)[4].str() + "@" + round((*it)[1]) + "-" +
                  round((*it)[3]));
  }
  return out;
}

// The exported file passed the shared check (exported_pdfa); its text is
// what the document showed.
void expect_conforming_output(const Bytes& before, const Bytes& after,
                              bool same_text = true) {
  // Conformance is already checked inside exported_pdfa, so this adds only the comparison of
  // extracted text. Callers switch it off where the export adds text, such as drawn free-text
  // annotations.
  if (same_text) {
    EXPECT_EQ(testkit::pdftotext(after), testkit::pdftotext(before));
  }
}

// ---- reportlab: the standard fonts by name only ----

Bytes reportlab_manual() {
  // Builds a simple Type 1 font dictionary for a standard face. `winansi` adds /WinAnsiEncoding;
  // the callers leave it off for Symbol and ZapfDingbats, so those keep their built-in encodings.
  // Every dictionary carries /Name /F1, whatever resource name points at it.
  auto font = [](const char* base, bool winansi) {
    return std::string("<< /BaseFont /") + base +
           (winansi ? " /Encoding /WinAnsiEncoding" : "") +
           " /Name /F1 /Subtype /Type1 /Type /Font >>";
  };
  // Objects are numbered by position from 1, as the references show. 3 and 4 are the pages, 5 to 9
  // the page tree's fonts, 10 and 11 the contents, 12 a form XObject with its own font 13, and 14
  // the information dictionary named by the trailer extra.
  return raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>",
       // Resources inherited by both pages from the page tree.
       "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << "
       "/F1 5 0 R /F2 6 0 R /F3 7 0 R /F4 8 0 R /F5 9 0 R >> /XObject << /Fm1 "
       "12 0 R >> >> >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 10 0 R "
       ">>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 11 0 R "
       ">>",
       font("Helvetica", true), font("Times-Bold", true),
       font("Courier-Oblique", true), font("Symbol", false),
       font("ZapfDingbats", false),
       stream_obj("",
                  "BT /F1 12 Tf 72 720 Td (Gr\374\337e aus Helvetica, "
                  "Wagen & Waage) Tj ET\nBT /F2 14 Tf 72 690 Td (Times fett "
                  "AVATAR) Tj ET\nBT /F4 12 Tf 72 660 Td (abg) Tj ET\nBT /F5 "
                  "12 Tf 72 640 Td (34) Tj ET\nq /Fm1 Do Q"),
       stream_obj("", "BT /F3 10 Tf 72 720 Td (Courier schr\344g 0123) Tj ET"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                  "/Resources << /Font << /F6 13 0 R >> >>",
                  "BT /F6 9 Tf 72 600 Td (Im Formular: Kursiv fett) Tj ET"),
       font("Helvetica-BoldOblique", true),
       "<< /Title (ReportLab-Handbuch) /Author (Max Muster) /Producer "
       "(ReportLab PDF Library - www.reportlab.com) /CreationDate "
       "(D:20240102030405+01'00') /Keywords (Handbuch, PDF) >>"},
      true, "/Info 14 0 R");
}

// There are six fonts in all: five from the page tree's resources, shared by both pages, and one
// reached only through the form XObject drawn on page 1.
TEST(PdfaConformanceTest, StandardFontsAreEmbeddedWithTheirTextInPlace) {
  const Bytes before = reportlab_manual();
  ASSERT_EQ(testkit::pdffonts(before).size(), 6u);
  for (auto& row : testkit::pdffonts(before))
    ASSERT_FALSE(row.embedded) << row.name;

  pdfa::Report report;
  // The report collects a count for each kind of change the export made. The file name is only a
  // fallback title, which the document's own title replaces here.
  const Bytes after = testkit::exported_pdfa(before, "dateiname", &report);
  expect_conforming_output(before, after);
  const auto fonts = testkit::pdffonts(after);
  EXPECT_EQ(fonts.size(), 6u);
  // One embedding per font dictionary gives six, matching the six programs counted below, since no
  // face is named by two dictionaries here.
  EXPECT_EQ(report.fonts_embedded, 6);
  // The widths are the standard fonts' own: every word stands where it
  // stood (poppler places the unembedded fonts by their built-in metrics).
  EXPECT_EQ(word_boxes(after), word_boxes(before));
  EXPECT_FALSE(word_boxes(after).empty());

  // One program per face, shared by every font dictionary that names it,
  // in the three-part form of a Type 1 font file.
  auto objs = qpdf_objects(after);
  // A Type 1 font file is told apart from other streams by carrying both /Length1 and /Length3.
  // /Length2 is its encrypted part, and requiring more than 1000 bytes of it rules out an empty or
  // stub program.
  int programs = 0;
  for (auto& [id, v] : objs)
    if (v.is_object() && v.contains("/Length1") && v.contains("/Length3")) {
      ++programs;
      EXPECT_GT(v["/Length2"].get<int>(), 1000);
    }
  EXPECT_EQ(programs, 6);

  // Converted again: nothing left to embed.
  pdfa::Report again;
  testkit::exported_pdfa(after, std::nullopt, &again);
  EXPECT_EQ(again.fonts_embedded, 0);
}

// ---- Word: Arial and Times New Roman as TrueType fonts by name ----

// Widths as Word writes them for Arial and Times New Roman: the faces'
// own, which are those of the standard fonts (read here from the clones'
// metrics), or all `fake` when given.
std::string word_font(const std::string& name, const std::string& afm,
                      int fake = 0) {
  // The clone's AFM metrics give glyph widths by glyph name, and WinAnsiEncoding maps each code to
  // such a name. The width written for a code is the metric of that name. The dereference assumes
  // the encoding is known.
  const auto metrics = pdfa::parse_afm(
      file_text("/usr/share/fonts/type1/urw-base35/" + afm + ".afm"));
  const auto names = *pdfa::named_encoding("WinAnsiEncoding");
  std::string widths;
  // Codes 32 to 252 match /FirstChar and /LastChar below, so /Widths gets 221 entries.
  for (int c = 32; c <= 252; ++c) {
    auto w = metrics.widths.find(names[c]);
    // A code whose glyph the clone lacks gets width 0. With `fake` set, every code gets that
    // value, which makes the widths disagree with the real face. Widths are truncated to whole
    // units.
    const double v = fake ? fake : (w == metrics.widths.end() ? 0 : w->second);
    widths += std::to_string(static_cast<int>(v)) + " ";
  }
  return "<< /Type /Font /Subtype /TrueType /BaseFont /" + name +
         " /Encoding /WinAnsiEncoding /FirstChar 32 /LastChar 252 /Widths [" +
         widths + "] /FontDescriptor << /Type /FontDescriptor /FontName /" +
         name +
         " /Flags 32 /FontBBox [-665 -210 2000 728] /ItalicAngle 0 /Ascent "
         "905 /Descent -210 /CapHeight 716 /StemV 80 >> >>";
}

Bytes word_document(const std::string& arial, const std::string& times) {
  // Object 5 is the Arial font and 6 the Times font, named /F1 and /F2 by the page.
  return raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << "
       "/Font << /F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>",
       stream_obj("",
                  "BT /F1 11 Tf 72 760 Td (Stra\337e und Pl\344tze) Tj ET "
                  "BT /F2 11 Tf 72 740 Td (Times New Roman fett) Tj ET"),
       arial, times},
      true);
}

TEST(PdfaConformanceTest, WordsArialAndTimesBecomeTheirStandardClones) {
  const Bytes before =
      word_document(word_font("Arial", "NimbusSans-Regular"),
                    word_font("TimesNewRomanPS-BoldMT", "NimbusRoman-Bold"));
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "word", &report);
  expect_conforming_output(before, after);
  // Both TrueType fonts come without programs and are replaced by embedded Type 1 clones, so
  // exactly two embeddings are counted.
  EXPECT_EQ(report.fonts_embedded, 2);
  EXPECT_EQ(word_boxes(after), word_boxes(before));
  auto objs = qpdf_objects(after);
  int type1 = 0;
  // Every font dictionary in the output must now be Type 1, and counting them also shows that no
  // extra font object was left behind.
  for (auto& [id, v] : objs)
    if (v.is_object() && v.value("/Type", "") == "/Font") {
      EXPECT_EQ(v["/Subtype"], "/Type1") << v.dump();
      ++type1;
    }
  EXPECT_EQ(type1, 2);

  // Widths that are not the face's would disagree with the embedded clone.
  const Bytes odd =
      word_document(word_font("Arial", "NimbusSans-Regular", 600),
                    word_font("TimesNewRomanPS-BoldMT", "NimbusRoman-Bold"));
  // Only Arial's widths are forced to 600, so the refusal names Arial and its clone. The Times
  // font passes the width comparison and is not mentioned.
  EXPECT_EQ(testkit::error_of([&] { pdfa::convert_to_pdfa(odd, "word"); }),
            "Bearbeitungsfehler: Kein PDF/A möglich: Die Breiten der Schrift "
            "„Arial“ passen nicht zu ihrer Ersatzschrift NimbusSans-Regular");
}

// ---- LibreOffice: a form that asks viewers to draw its fields ----

Bytes libreoffice_form() {
  const std::string helv =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
      "/WinAnsiEncoding >>";
  // Object 4 is the form dictionary with default resources, 5 a text field with a keystroke
  // script, 6 a check box with normal and down states, and 7 a hidden field without an appearance.
  // 8 is the page content, 9 and 10 the fonts, and 11 to 13 the appearance streams, with the check
  // box's Off state (13) empty.
  return raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << "
       "/Font << /F1 9 0 R >> >> /Contents 8 0 R /Annots [5 0 R 6 0 R 7 0 R] "
       ">>",
       "<< /Fields [5 0 R 6 0 R 7 0 R] /NeedAppearances true /DR << /Font << "
       "/Helv 9 0 R /ZaDb 10 0 R >> >> /DA (/Helv 0 Tf 0 g) >>",
       // A text field with its appearance and a keystroke script.
       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /V (Erika) /DA "
       "(/Helv 12 Tf 0 g) /F 4 /Rect [72 700 272 720] /P 3 0 R /AP << /N 11 0 "
       "R >> /AA << /K << /S /JavaScript /JS (AFSpecial_Keystroke\\(0\\);) >> "
       ">> >>",
       // A check box with down appearances.
       "<< /Type /Annot /Subtype /Widget /FT /Btn /T (Zustimmung) /V /Yes /AS "
       "/Yes /DA (/ZaDb 0 Tf 0 g) /MK << /CA (8) >> /F 4 /Rect [72 660 86 674] "
       "/P 3 0 R /AP << /N << /Yes 12 0 R /Off 13 0 R >> /D << /Yes 12 0 R "
       "/Off 13 0 R >> >> >>",
       // A hidden text field without an appearance.
       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Ort) /V (Hallo Welt) /DA "
       "(/Helv 10 Tf 0 0 1 rg) /F 2 /Rect [72 620 272 640] /P 3 0 R >>",
       stream_obj("",
                  "BT /F1 11 Tf 72 740 Td (Formular aus LibreOffice) Tj "
                  "ET"),
       helv, "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>",
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 200 20] "
                  "/Resources << /Font << /Helv 9 0 R >> >>",
                  "/Tx BMC BT /Helv 12 Tf 0 g 2 5 Td (Erika) Tj ET EMC"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 14 14] "
                  "/Resources << /Font << /ZaDb 10 0 R >> >>",
                  "BT /ZaDb 10 Tf 0 g 2 3 Td (8) Tj ET"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 14 14]", "")},
      true);
}

TEST(PdfaConformanceTest, FormFieldsGetAppearancesAndNeedAppearancesGoes) {
  const Bytes before = libreoffice_form();
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "formular", &report);
  // The hidden field leaves; the rest reads as before.
  expect_conforming_output(before, after);
  // The source's text holds the page line, the field value drawn by its appearance and the check
  // box's glyph. "Hallo Welt" does not appear because that field has no appearance.
  EXPECT_EQ(testkit::pdftotext(before),
            "Formular aus LibreOffice\n\nErika\n\n\xE2\x9C\x98\n\n\f");
  // /NeedAppearances asks the viewer to redraw fields. The export draws appearances itself and
  // then drops the flag.
  EXPECT_TRUE(report.need_appearances_removed);
  // The text field, and the check box drawn from its /MK as viewers asked
  // to draw show it.
  EXPECT_EQ(report.appearances_created, 2);

  auto objs = qpdf_objects(after);
  EXPECT_EQ(all_json(objs).find("/NeedAppearances"), std::string::npos);
  EXPECT_EQ(all_json(objs).find("/JavaScript"), std::string::npos);
  auto annots = annotations(objs);
  // Three widgets went in; the hidden one (flag 2) is removed, leaving the text field and the
  // check box.
  ASSERT_EQ(annots.size(), 2u);
  for (auto& a : annots) {
    EXPECT_EQ(a["/F"], 4) << a.dump();
    EXPECT_FALSE(a.contains("/AA")) << a.dump();
    json ap = resolve(objs, a["/AP"]);
    ASSERT_TRUE(ap.is_object()) << a.dump();
    // The check box's /D entry is dropped, so /N is the only appearance left.
    EXPECT_EQ(ap.size(), 1u) << "only the normal appearance: " << ap.dump();
    json n = resolve(objs, ap["/N"]);
    // A button keeps a state dictionary with both its states, while a text field's normal
    // appearance is a single form XObject.
    if (a["/FT"] == "/Btn") {
      EXPECT_TRUE(n.contains("/Yes") && n.contains("/Off")) << n.dump();
    } else {
      EXPECT_EQ(n.value("/Subtype", ""), "/Form") << n.dump();
    }
  }
  // The text field is drawn from its value, as the viewer would have.
  QPDF q;
  read_bytes(q, after);
  QPDFObjectHandle page = q.getAllPages().at(0);
  // This relies on the text field staying first in /Annots once the hidden field is gone.
  auto name = page.getKey("/Annots").getArrayItem(0);
  auto data = name.getKey("/AP").getKey("/N").getStreamData(qpdf_dl_all);
  const std::string content(reinterpret_cast<const char*>(data->getBuffer()),
                            data->getSize());
  EXPECT_NE(content.find("(Erika) Tj"), std::string::npos) << content;
  // The removed field also leaves /Fields, not only the page's /Annots.
  EXPECT_EQ(q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayNItems(),
            2);
}

// ---- LaTeX: everything embedded, links without flags ----

TEST(PdfaConformanceTest, EmbeddedFontsAndContentStayAsTheyWere) {
  const std::string t1 =
      file_text("/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1");
  // type1_program splits the clone's font file into the three parts that /Length1, /Length2 and
  // /Length3 describe. A null result would mean the file was not read as Type 1 at all.
  auto program = pdfa::type1_program(t1);
  ASSERT_TRUE(program);
  const std::string content =
      "BT /F15 10.9091 Tf 133.768 707.125 Td [(Ein)-333(Handbuch)]TJ ET";
  const Bytes before = raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
       "/Font << /F15 5 0 R >> /ProcSet [/PDF /Text] >> /Contents 4 0 R "
       "/Annots [8 0 R] >>",
       stream_obj("", content),
       "<< /Type /Font /Subtype /Type1 /BaseFont /ZKZSDA+NimbusRoman-Regular "
       "/FirstChar 32 /LastChar 126 /Widths [" +
           [] {
             // Every code gets width 500, which does not match the face. An embedded font is left
             // as it is, so the export must not touch these widths.
             std::string w;
             for (int c = 32; c <= 126; ++c) w += "500 ";
             return w;
           }() +
           "] /FontDescriptor 6 0 R >>",
       "<< /Type /FontDescriptor /FontName /ZKZSDA+NimbusRoman-Regular /Flags "
       "4 /FontBBox [-168 -281 1000 924] /Ascent 683 /CapHeight 662 /Descent "
       "-217 /ItalicAngle 0 /StemV 84 /XHeight 450 /FontFile 7 0 R >>",
       "<< /Length1 " + std::to_string(program->length1) + " /Length2 " +
           std::to_string(program->length2) + " /Length3 " +
           std::to_string(program->length3) + " /Length " +
           std::to_string(program->data.size()) + " >>\nstream\n" +
           program->data + "\nendstream",
       // hyperref's link: a border, no flags.
       "<< /Type /Annot /Subtype /Link /Border [0 0 1] /H /I /C [1 0 0] /Rect "
       "[132 705 200 716] /A << /Type /Action /S /URI /URI "
       "(https://example.org/) >> >>",
       "<< /Producer (pdfTeX-1.40.25) /Creator (LaTeX with hyperref) "
       "/CreationDate (D:20240315120000Z) /PTEX.Fullbanner (This is pdfTeX) "
       ">>"},
      true, "/Info 9 0 R");

  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "handbuch", &report);
  expect_conforming_output(before, after);
  // The font already carries its program, so nothing is embedded and no appearance is made. The
  // link is the only annotation changed.
  EXPECT_EQ(report.fonts_embedded, 0);
  EXPECT_EQ(report.appearances_created, 0);
  EXPECT_EQ(report.annotations_fixed, 1);

  QPDF a, b;
  read_bytes(a, after);
  read_bytes(b, before);
  QPDFObjectHandle page_a = a.getAllPages().at(0);
  QPDFObjectHandle page_b = b.getAllPages().at(0);
  auto bytes = [](QPDFObjectHandle s) {
    auto d = s.getStreamData(qpdf_dl_all);
    return std::string(reinterpret_cast<const char*>(d->getBuffer()),
                       d->getSize());
  };
  EXPECT_EQ(bytes(page_a.getKey("/Contents")), content);
  auto font_a = page_a.getKey("/Resources").getKey("/Font").getKey("/F15");
  auto font_b = page_b.getKey("/Resources").getKey("/Font").getKey("/F15");
  // Compares the descriptors apart from /FontFile, whose reference may name another object number
  // after the rewrite. unparseResolved writes nested references out as their contents.
  auto without_file = [](QPDFObjectHandle d) {
    auto copy = d.shallowCopy();
    copy.removeKey("/FontFile");
    return copy.unparseResolved();
  };
  EXPECT_EQ(without_file(font_a.getKey("/FontDescriptor")),
            without_file(font_b.getKey("/FontDescriptor")));
  EXPECT_EQ(font_a.getKey("/Widths").unparse(),
            font_b.getKey("/Widths").unparse());
  // The font program's bytes are carried over unchanged.
  EXPECT_EQ(bytes(font_a.getKey("/FontDescriptor").getKey("/FontFile")),
            program->data);
  // The link only gained its print flag; it keeps its target.
  auto link = page_a.getKey("/Annots").getArrayItem(0);
  EXPECT_EQ(link.getKey("/F").getIntValue(), 4);
  EXPECT_EQ(link.getKey("/A").getKey("/URI").getUTF8Value(),
            "https://example.org/");
  // The export adds no appearance to the link.
  EXPECT_FALSE(link.hasKey("/AP"));
  // pdfTeX's date in XMP form, its producer carried over.
  const std::string xmp = xmp_of(after);
  // The trailing Z of the source's date stays a Z in the XMP form.
  EXPECT_NE(xmp.find("<xmp:CreateDate>2024-03-15T12:00:00Z</xmp:CreateDate>"),
            std::string::npos)
      << xmp;
  EXPECT_NE(xmp.find("<pdf:Producer>pdfTeX-1.40.25</pdf:Producer>"),
            std::string::npos);
}

// ---- our own edits: a filled field, a highlight, text and a stamp ----

TEST(PdfaConformanceTest, OwnFieldHighlightTextAndStampConform) {
  const auto& engine = testkit::engine();
  testkit::PageSpec page;
  page.texts.push_back({72, 750, 12, "Bericht"});
  testkit::FieldSpec field;
  field.name = "Ort";
  Bytes before = testkit::PdfBuilder().page(page).field(field).build();
  // Each edit takes and returns the whole document's bytes, so the edits pile up on page 0 in the
  // order written here.
  before = engine.fill_text_form_field(before, 0, "Ort", "Köln");
  before = create_styled_annotation(engine, before, 0, 255, 230, 0, 60, 700,
                                    120, 20, annot_subtype::kHighlight);
  before = engine.add_text_to_page(before, 0, "Freitext Grüße", 100, 400, 14);
  before = engine.add_stamp_to_page(before, 0, "GEPRÜFT", 200, 0, 0, 300, 200,
                                    150, 50);
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "eigen", &report);
  expect_conforming_output(before, after);
  // At least two fonts are embedded: the edits brought in text in fonts without programs, and the
  // exact count is left open.
  EXPECT_GE(report.fonts_embedded, 2);

  auto objs = qpdf_objects(after);
  auto annots = annotations(objs);
  // Only the field's widget and the highlight remain as annotations, so the added text and stamp
  // are not page annotations in the export.
  ASSERT_EQ(annots.size(), 2u);
  // The filled field keeps the appearance PDFium drew, in an embedded font.
  EXPECT_EQ(annots[0]["/Subtype"], "/Widget");
  EXPECT_EQ(annots[0]["/F"], 4);
  // With the widget checked and erased, index 0 is the highlight.
  annots.erase(annots.begin());
  EXPECT_EQ(annots[0]["/Subtype"], "/Highlight");
  EXPECT_EQ(annots[0]["/F"], 4);
  json n = resolve(objs, resolve(objs, annots[0]["/AP"])["/N"]);
  EXPECT_EQ(n["/Subtype"], "/Form");
  // The highlight's appearance covers exactly its rectangle, since the form's /BBox equals /Rect.
  EXPECT_EQ(n["/BBox"], resolve(objs, annots[0]["/Rect"]));
  // The highlight shows in print too: yellow under the text.
  auto c = testkit::page_pixel(after, 65, 705);
  // Yellow here means red and green high and blue low.
  EXPECT_TRUE(c.r > 240 && c.g > 200 && c.b < 200)
      << c.r << "," << c.g << "," << c.b;
}

// ---- annotations other tools leave without appearances ----

TEST(PdfaConformanceTest, EveryDrawableAnnotationGetsOneNormalAppearance) {
  // There are fourteen annotations, one per entry, with /F missing or set to values other than 4.
  // The last already has a state dictionary chosen by /AS and a down appearance; the others have
  // no appearance at all.
  const std::vector<std::string> annots = {
      "/Subtype /Highlight /Rect [70 690 200 712] /QuadPoints [70 712 200 712 "
      "70 690 200 690] /C [1 1 0] /F 0",
      "/Subtype /Underline /Rect [70 660 200 680] /QuadPoints [70 680 200 680 "
      "70 660 200 660] /C [0 0 1]",
      "/Subtype /StrikeOut /Rect [70 630 200 650] /C [1 0 0] /F 1",
      "/Subtype /Squiggly /Rect [70 600 200 620] /C [0 1 0] /F 256",
      "/Subtype /Square /Rect [300 600 400 700] /C [1 0 0] /IC [0 0 1] /BS << "
      "/W 3 >>",
      "/Subtype /Circle /Rect [420 600 520 700] /C [0 0 0 1]",
      "/Subtype /Line /Rect [70 500 300 560] /L [75 505 295 555] /C [0 0 0]",
      "/Subtype /Ink /Rect [300 500 400 560] /InkList [[305 505 350 555 395 "
      "505]] /C [0 0 1]",
      "/Subtype /Polygon /Rect [420 500 520 560] /Vertices [425 505 470 555 "
      "515 505] /C [1 0 0]",
      "/Subtype /FreeText /Rect [70 400 300 460] /Contents (Anmerkung mit "
      "\\374 und langem Text, der umbricht) /DA (/Helv 11 Tf 0 0 1 rg)",
      "/Subtype /Text /Rect [320 430 340 450] /Contents (Notiz) /C [1 1 0]",
      "/Subtype /Stamp /Rect [360 400 520 460] /Name /Approved",
      "/Subtype /Caret /Rect [540 400 560 420]",
      // A state dictionary chosen by /AS, and a down appearance that goes.
      "/Subtype /Square /Rect [70 300 120 350] /AS /An /AP << /N << /An 7 0 R "
      "/Aus 7 0 R >> /D 7 0 R >>"};
  // refs collects the references for the page's /Annots while the annotation objects are appended.
  std::string refs;
  // Entry 3 is a placeholder for the page, filled in once the references are known. Entry 6 is a
  // null object whose only job is to move the square's appearance stream to number 7, which the
  // last annotation names.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "",
      stream_obj("", "BT /F1 12 Tf 72 750 Td (Anmerkungen) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "null",
      stream_obj("/Type /XObject /Subtype /Form /BBox [70 300 120 350]",
                 "0 0 1 rg 70 300 50 50 re f")};
  for (std::size_t i = 0; i < annots.size(); ++i) {
    // An annotation pushed when the vector holds k entries becomes object k + 1, so the first is
    // object 8 and the fourteenth object 21.
    refs += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Annot " + annots[i] + " /P 3 0 R >>");
  }
  // The page is written last because its /Annots must list the numbers assigned in the loop.
  objects[2] =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
      "/Font << /F1 5 0 R >> >> /Contents 4 0 R /Annots [" +
      refs + "] >>";
  const Bytes before = raw_pdf(objects, true);
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "anmerkungen", &report);
  // Text is not compared, because drawn annotations such as the free text add words the source did
  // not show.
  expect_conforming_output(before, after, false);
  // Thirteen new appearances: every annotation but the last, which keeps its chosen state.
  EXPECT_EQ(report.appearances_created, 13);
  // All fourteen are changed: each /F becomes 4, and the last also loses its state dictionary and
  // its down appearance.
  EXPECT_EQ(report.annotations_fixed, 14);

  auto objs = qpdf_objects(after);
  auto list = annotations(objs);
  ASSERT_EQ(list.size(), annots.size());
  for (auto& a : list) {
    EXPECT_EQ(a["/F"], 4) << a.dump();
    json ap = resolve(objs, a["/AP"]);
    // A single entry means the last annotation's /D is gone too.
    ASSERT_EQ(ap.size(), 1u) << a.dump();
    json n = resolve(objs, ap["/N"]);
    EXPECT_EQ(n["/Subtype"], "/Form") << a.dump();
    EXPECT_EQ(n["/BBox"], resolve(objs, a["/Rect"])) << a.dump();
  }
  // Drawn where the annotations are: the highlight, the blue fill of the
  // square, the chosen state.
  auto yellow = testkit::page_pixel(after, 72, 700);
  // The point 72, 700 lies inside the highlight's rectangle [70 690 200 712], whose colour is
  // yellow.
  EXPECT_TRUE(yellow.r > 200 && yellow.g > 200 && yellow.b < 100);
  // The point 350, 650 is inside the square [300 600 400 700], where its interior colour /IC is
  // blue.
  EXPECT_TRUE(testkit::is_blue(testkit::page_pixel(after, 350, 650)));
  // The point 95, 325 is inside the last square, whose /An state (object 7) fills its box blue.
  // Seeing blue there shows that the state named by /AS was the one kept.
  EXPECT_TRUE(testkit::is_blue(testkit::page_pixel(after, 95, 325)));
  // The free text's contents are drawn into its appearance, so pdftotext finds the long text's
  // last word after wrapping.
  EXPECT_NE(testkit::pdftotext(after).find("umbricht"), std::string::npos);
}

// ---- forbidden things ----

// LZW with 9-bit codes only: a clear code before the table would grow.
std::string lzw(const std::string& data) {
  // acc collects codes from the right, and `bits` counts the bits not yet written out, which is
  // fewer than 8 after each put.
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  auto put = [&](int code) {
    // Older bits move left. High bits pushed out of the 32-bit accumulator were already written,
    // since at most 16 bits are pending at once.
    acc = (acc << 9) | static_cast<std::uint32_t>(code);
    bits += 9;
    while (bits >= 8) {
      // Writes the top eight pending bits. For the first code, 256 with 9 pending bits, the byte
      // is 256 >> 1 = 128, and one zero bit stays pending.
      out.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  };
  // 256 is the clear code and 257 the end-of-data code; a stream that begins with a clear starts
  // from a fresh table.
  put(256);
  int n = 0;
  for (unsigned char c : data) {
    // A decoder adds one table entry per code after each clear, starting at 258. With a clear
    // before every 200th byte, at most 199 entries are added, so codes stay below 457, well under
    // the 512 that 9 bits can name.
    if (++n % 200 == 0) put(256);
    put(c);
  }
  put(257);
  // The last partial byte is padded with zero bits on the right.
  if (bits > 0) out.push_back(static_cast<char>((acc << (8 - bits)) & 0xFF));
  return out;
}

TEST(PdfaConformanceTest, ScriptsLaunchActionsAttachmentsAndLzwAreRemoved) {
  // The archive is itself an export of this code, so as an attachment it may stay, unlike the text
  // file.
  const Bytes archive = testkit::exported_pdfa(testkit::simple_pdf(), "anhang");
  const std::string archive_text(archive.begin(), archive.end());
  const std::string content = "BT /F1 12 Tf 72 720 Td (LZW Text bleibt) Tj ET";
  // Object 4 is the LZW content, and 6 to 8 are links with a launch, a chained script and a named
  // action. 9 and 10 are file specifications with data in 11 and 12, and 13 and 14 an outline
  // whose item runs a script. 15 is a sound annotation, 16 an optional content group switched by
  // event, and 17 and 18 attachment annotations.
  const Bytes before = raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R /OpenAction << /S /JavaScript /JS "
       "(app.alert\\(1\\)) >> /Names << /JavaScript << /Names [(init) << /S "
       "/JavaScript /JS (x) >>] >> /EmbeddedFiles << /Names [(archiv.pdf) 9 0 "
       "R (notiz.txt) 10 0 R] >> >> /Outlines 13 0 R /OCProperties << /OCGs "
       "[16 0 R] /D << /ON [16 0 R] /AS [<< /Event /View /OCGs [16 0 R] "
       "/Category [/View] >>] >> >> >>",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
       "/Font << /F1 5 0 R >> >> /Contents 4 0 R /Group << /S /Transparency "
       ">> /AA << /O << /S /Launch /F (calc.exe) >> >> /Annots [6 0 R 7 0 R 8 "
       "0 R 15 0 R 17 0 R 18 0 R] >>",
       stream_obj("/Filter /LZWDecode", lzw(content)),
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
       "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /Launch /F "
       "(cmd.exe) >> >>",
       "<< /Type /Annot /Subtype /Link /Rect [0 20 10 30] /A << /S /URI /URI "
       "(https://example.org/) /Next << /S /JavaScript /JS (y) >> >> >>",
       "<< /Type /Annot /Subtype /Link /Rect [0 40 10 50] /A << /S /Named /N "
       "/Print >> >>",
       "<< /Type /Filespec /F (archiv.pdf) /EF << /F 11 0 R >> >>",
       "<< /Type /Filespec /F (notiz.txt) /EF << /F 12 0 R >> >>",
       stream_obj("/Type /EmbeddedFile", archive_text),
       stream_obj("/Type /EmbeddedFile", "nur Text"),
       "<< /Type /Outlines /First 14 0 R /Last 14 0 R /Count 1 >>",
       "<< /Title (Start) /Parent 13 0 R /A << /S /JavaScript /JS (z) >> >>",
       "<< /Type /Annot /Subtype /Sound /Rect [0 60 10 70] >>",
       "<< /Type /OCG /Name (Ebene) >>",
       // File attachment annotations: an archive file stays, a text goes.
       "<< /Type /Annot /Subtype /FileAttachment /Rect [0 80 10 90] /FS 9 0 "
       "R /Contents (Archiv) >>",
       "<< /Type /Annot /Subtype /FileAttachment /Rect [0 100 10 110] /FS 10 "
       "0 R >>"},
      false);

  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "aufgeraeumt", &report);
  testkit::expect_strict_check(after);
  EXPECT_NE(testkit::pdftotext(after).find("LZW Text bleibt"),
            std::string::npos);
  EXPECT_EQ(report.javascript_removed, 4);  // name tree, open, chain, outline
  // The two launch actions are the page's open action in /AA and the first link's.
  EXPECT_EQ(report.launch_actions_removed, 2);
  EXPECT_EQ(report.other_actions_removed, 1);  // the named print action
  EXPECT_EQ(report.embedded_files_removed, 2);
  EXPECT_EQ(report.annotations_removed, 1);
  // The content stream is decoded and written again without LZW, and its text survives, as checked
  // above.
  EXPECT_EQ(report.lzw_reencoded, 1);
  // The page's transparency group had no /CS and is given a colour space.
  EXPECT_EQ(report.groups_given_colour_space, 1);
  // The summary lists changes first and removals after the semicolon, each with its count and a
  // singular or plural form.
  EXPECT_EQ(pdfa::summary(report),
            "1 Schrift eingebettet, 1 Erscheinungsbild erzeugt, 4 Anmerkungen "
            "druckbar gemacht, 1 LZW-Datenstrom neu komprimiert, 1 "
            "Transparenzgruppe mit Farbraum; entfernt: 2 eingebettete Dateien, "
            "4 JavaScripts, 2 Startaktionen "
            "(Launch), 1 weitere Aktion, 1 verbotene Anmerkung");

  auto objs = qpdf_objects(after);
  const std::string everything = all_json(objs);
  // Searching the dumped dictionaries finds names and strings, so these checks cover keys, action
  // types and file names in every object.
  for (const char* gone : {"/JavaScript", "/Launch", "/LZWDecode", "/Sound",
                           "notiz.txt", "/AA", "/Print"})
    EXPECT_EQ(everything.find(gone), std::string::npos) << gone;
  EXPECT_NE(everything.find("archiv.pdf"), std::string::npos);
  EXPECT_NE(everything.find("/FileAttachment"), std::string::npos);
  EXPECT_NE(everything.find("https://example.org/"), std::string::npos);
  EXPECT_NE(everything.find("/ICCBased"), std::string::npos);
  // The layer configuration has a name and switches nothing by itself.
  EXPECT_EQ(everything.find("\"/AS\""), std::string::npos);
  // qpdf writes text strings with a "u:" prefix, so this finds the name "Standard" the default
  // configuration gained.
  EXPECT_NE(everything.find("\"u:Standard\""), std::string::npos);
}

// ---- images the viewer is asked to smooth ----

// Where an image asks to be smoothed, one place of each kind of content
// stream: an inline image (/I true, /Interpolate true) of the page, of a
// form XObject, of a tiling pattern, of a Type 3 glyph and of an
// annotation's appearance, and an image XObject. `smoothed`: the one place
// that asks (-1: all of them); the others ask for no smoothing. Every image
// is red, 2 x 2 pixels.
constexpr int kSmoothingPlaces = 6;
// Object 4 is the page content, 5 the form, 6 the tiling pattern, 7 a Type 3 font with glyph 8, 9
// a stamp with appearance 10, and 11 the image XObject. Each draws a 20-point red square at y 10
// to 30: the page's image at x 10, the form's at 40, the pattern fill at 100, the glyph at 130,
// the stamp at 160 and the image XObject at 200.
Bytes smoothing_pdf(int smoothed) {
  std::string pixels;
  // Three bytes per pixel for four pixels give 12 bytes of 8-bit RGB for a 2 x 2 image.
  for (int i = 0; i < 4; ++i) pixels += std::string("\xFF\x00\x00", 3);
  // Writes the key with true for the chosen place, or for every place when `smoothed` is negative,
  // and false elsewhere, so each image states a choice. Inline images use the short /I and the
  // others /Interpolate, so both spellings are tried.
  auto says = [&](int place, const char* key) {
    return std::string(" ") + key +
           (smoothed < 0 || smoothed == place ? " true" : " false");
  };
  // The cm matrix scales the image's unit square to 20 x 20 points at the given origin. q and Q
  // keep that matrix from reaching the drawing that follows.
  auto inline_image = [&](int place, const char* key, const char* at) {
    return std::string("q ") + at + " cm BI /W 2 /H 2 /CS /RGB /BPC 8" +
           says(place, key) + " ID " + pixels + " EI Q\n";
  };
  return raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
       "/XObject << /Fm 5 0 R /Im 11 0 R >> /Pattern << /P1 6 0 R >> /Font "
       "<< /T3 7 0 R >> >> /Contents 4 0 R /Annots [9 0 R] >>",
       stream_obj("", inline_image(0, "/I", "20 0 0 20 10 10") +
                          "/Fm Do\n/Pattern cs /P1 scn 100 10 20 20 re f\n"
                          "BT /T3 20 Tf 130 10 Td (a) Tj ET\n"
                          "q 20 0 0 20 200 10 cm /Im Do Q\n"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                  "/Resources << >>",
                  inline_image(1, "/Interpolate", "20 0 0 20 40 10")),
       stream_obj("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 "
                  "/BBox [0 0 20 20] /XStep 20 /YStep 20 /Resources << >>",
                  inline_image(2, "/I", "20 0 0 20 0 0")),
       "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 20 20] /FontMatrix "
       "[0.05 0 0 0.05 0 0] /CharProcs << /a 8 0 R >> /Encoding << /Type "
       "/Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 "
       "/Widths [20] /Resources << >> >>",
       stream_obj("", "20 0 d0\n" + inline_image(3, "/I", "20 0 0 20 0 0")),
       "<< /Type /Annot /Subtype /Stamp /Rect [160 10 180 30] /F 4 /AP << /N "
       "10 0 R >> >>",
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 20 20] "
                  "/Resources << >>",
                  inline_image(4, "/I", "20 0 0 20 0 0")),
       stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 "
                  "/ColorSpace /DeviceRGB /BitsPerComponent 8" +
                      says(5, "/Interpolate"),
                  pixels)},
      true);
}

// Runs the verifier on the parsed bytes without exporting, with warnings about damaged input
// suppressed so that only the verdict counts.
std::vector<std::string> violations_of(const Bytes& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  read_bytes(q, pdf);
  return pdfa::detail::violations(q, false, pdf);
}

TEST(PdfaConformanceTest, NoImageIsSmoothedInAnyContentStream) {
  // The verifier finds each place on its own.
  for (int place = 0; place < kSmoothingPlaces; ++place) {
    SCOPED_TRACE("Stelle " + std::to_string(place));
    // A file in which one place asks must yield exactly one violation, so no other part of the
    // test file breaks a rule.
    const auto found = violations_of(smoothing_pdf(place));
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
    EXPECT_NE(found[0].find("(Seite 1) wird beim Anzeigen geglättet"),
              std::string::npos)
        << found[0];
    // The kit's own check finds the same single place.
    EXPECT_EQ(testkit::pdfa_facts(smoothing_pdf(place)).interpolated.size(),
              1u);
  }
  // The export asks for no smoothing anywhere (the shared check reads every
  // stream), and every image is still drawn where it was.
  const Bytes before = smoothing_pdf(-1);
  const Bytes after = testkit::exported_pdfa(before, "bilder");
  // Each x is the middle of one square: 20 for the page's image, 50 for the form's, 110 for a
  // pattern tile, 140 for the glyph (20 units scaled by 0.05 and size 20 cover 130 to 150), 170
  // for the stamp and 210 for the image XObject. Checking `before` as well shows that the source
  // draws them at all.
  for (double x : {20, 50, 110, 140, 170, 210}) {
    EXPECT_TRUE(testkit::is_red(testkit::page_pixel(before, x, 20))) << x;
    EXPECT_TRUE(testkit::is_red(testkit::page_pixel(after, x, 20))) << x;
  }
}

// ---- what stands in the way ----

TEST(PdfaConformanceTest, RefusesNamingWhatCannotConform) {
  // Helvetica has a clone to embed, so cases built on it are refused only for the other thing they
  // hold.
  const std::string helvetica =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string text = "BT /F1 12 Tf 72 720 Td (x) Tj ET";
  // Each case has one cause of refusal: its font, its page content, extra page entries and the
  // objects appended from number 6.
  struct Case {
    std::string font;
    std::string content;
    std::string page_extra;          // further page entries
    std::vector<std::string> extra;  // objects 6, 7, ...
    std::string names;               // what the refusal must name
  };
  const std::vector<Case> cases = {
      {"<< /Type /Font /Subtype /TrueType /BaseFont /FolvaneGrotesk-Regular "
       "/FirstChar 32 /LastChar 32 /Widths [250] /Encoding /WinAnsiEncoding "
       "/FontDescriptor << /Type /FontDescriptor /FontName "
       "/FolvaneGrotesk-Regular /Flags 32 /FontBBox [0 0 1000 1000] "
       "/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 >> "
       ">>",
       text,
       "",
       {},
       "„FolvaneGrotesk-Regular“ (Seite 1) ist nicht eingebettet"},
      {"<< /Type /Font /Subtype /Type0 /BaseFont /HeiseiMin-W3 /Encoding "
       "/UniJIS-UCS2-H /DescendantFonts [<< /Type /Font /Subtype "
       "/CIDFontType0 /BaseFont /HeiseiMin-W3 /CIDSystemInfo << /Registry "
       "(Adobe) /Ordering (Japan1) /Supplement 2 >> /FontDescriptor << /Type "
       "/FontDescriptor /FontName /HeiseiMin-W3 /Flags 4 /FontBBox [0 0 1000 "
       "1000] /ItalicAngle 0 /Ascent 900 /Descent -100 /CapHeight 700 /StemV "
       "80 >> >>] >>",
       text,
       "",
       {},
       "„HeiseiMin-W3“ (Seite 1) ist nicht eingebettet"},
      {helvetica,
       text,
       "/Annots [6 0 R]",
       {"<< /Type /Annot /Subtype /Watermark /Rect [10 10 100 100] >>"},
       "Anmerkung vom Typ „Watermark“ (Seite 1) hat kein Erscheinungsbild"},
      // Cyrillic text: Helvetica would show question marks instead.
      {helvetica,
       text,
       "/Annots [6 0 R]",
       {"<< /Type /Annot /Subtype /FreeText /Rect [10 10 200 100] /Contents "
        "<FEFF041F04400438043204350442> /DA (/Helv 10 Tf 0 g) >>"},
       "Anmerkung vom Typ „FreeText“ (Seite 1) hat kein Erscheinungsbild"},
      // A glyph the clone does not have ("x" is code 120).
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << "
       "/Differences [120 /uniE000] >> >>",
       text,
       "",
       {},
       "„Helvetica“ zeigt ein Zeichen (Code 120), das ihre Ersatzschrift "
       "NimbusSans-Regular nicht hat"},
      {helvetica,
       "q 10 0 0 10 72 600 cm BI /W 1 /H 1 /CS /G /BPC 8 /F /LZW ID "
       "\x80\x0f\xf8\x08 EI Q " +
           text,
       "",
       {},
       "Ein eingebettetes Bild (Seite 1) ist mit LZW komprimiert"},
      // Device CMYK as the base of an indexed space that an inline image
      // names: no default colour space stands in for it.
      {helvetica,
       "q 10 0 0 10 72 600 cm BI /W 1 /H 1 /CS [/I /CMYK 0 <000000ff>] /BPC "
       "8 ID A EI Q " +
           text,
       "",
       {},
       "CMYK-Gerätefarben (Seite 1)"},
  };
  // A page-tree entry that is no page (the other pages are fine).
  const std::string damaged = testkit::error_of(
      [] { pdfa::convert_to_pdfa(testkit::damaged_page_pdf(), "x"); });
  // A page tree with one entry that is not a page is refused as a whole, although the other pages
  // are fine.
  EXPECT_EQ(damaged,
            "Bearbeitungsfehler: Kein PDF/A möglich: Der Seitenbaum des "
            "Dokuments ist beschädigt");

  for (const auto& c : cases) {
    // Object 1 is the catalog, 2 the page tree, 3 the page, 4 the content and 5 the font, then
    // come the `extra` objects. A page_extra starting with /Resources would replace the default
    // font resources; no case here does, so each page names its font /F1.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " +
            (c.page_extra.rfind("/Resources", 0) == 0
                 ? std::string()
                 : std::string("/Resources << /Font << /F1 5 0 R >> >> ")) +
            "/Contents 4 0 R " + c.page_extra + " >>",
        stream_obj("", c.content), c.font};
    objects.insert(objects.end(), c.extra.begin(), c.extra.end());
    const Bytes pdf = raw_pdf(objects, true);
    const std::string error =
        testkit::error_of([&] { pdfa::convert_to_pdfa(pdf, "x"); });
    // The message must begin with the common prefix and then name the specific cause somewhere
    // after it.
    EXPECT_EQ(error.rfind("Bearbeitungsfehler: Kein PDF/A möglich: ", 0), 0u)
        << error;
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
  }
}

TEST(PdfaConformanceTest, InstalledFontOfTheSameNameIsEmbedded) {
  struct Case {
    std::string subtype, name;
    std::vector<std::string> programs;  // any of these font file keys
  };
  // Liberation Sans (fonts-liberation) and URW Gothic (fonts-urw-base35)
  // under their PostScript names.
  const std::vector<Case> cases = {
      {"TrueType", "LiberationSans", {"/FontFile2"}},
      {"Type1", "URWGothic-Book", {"/FontFile", "/FontFile3"}},
  };
  for (const auto& c : cases) {
    std::string widths;
    // Every code from 32 to 126 gets 556, which makes 95 widths.
    for (int code = 32; code <= 126; ++code) widths += "556 ";
    const Bytes before = raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
         "/Font << /S1 5 0 R >> >> /Contents 4 0 R >>",
         stream_obj("", "BT /S1 12 Tf 72 720 Td (Systemschrift) Tj ET"),
         "<< /Type /Font /Subtype /" + c.subtype + " /BaseFont /" + c.name +
             " /FirstChar 32 /LastChar 126 /Widths [" + widths +
             "] /Encoding /WinAnsiEncoding /FontDescriptor << /Type "
             "/FontDescriptor /FontName /" +
             c.name +
             " /Flags 32 /FontBBox [-203 -303 1050 910] /ItalicAngle 0 "
             "/Ascent 905 /Descent -212 /CapHeight 729 /StemV 80 >> >>"},
        true);
    pdfa::Report report;
    const Bytes after = testkit::exported_pdfa(before, "system", &report);
    expect_conforming_output(before, after);
    // Exactly one font is embedded, taken from the installed font of that PostScript name.
    EXPECT_EQ(report.fonts_embedded, 1) << c.name;
    const std::string objs = all_json(qpdf_objects(after));
    bool found = false;
    // The key is searched with its quotes, so "/FontFile" does not also match inside "/FontFile2".
    // A Type 1 face may come as a plain program or a compact one (/FontFile3).
    for (auto& key : c.programs)
      found = found || objs.find("\"" + key + "\"") != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
}

// ---- metadata ----

TEST(PdfaConformanceTest, DatesInXmpForm) {
  // The cases cover full dates with zones in both apostrophe forms, and dates cut after any field.
  // "D:20241" drops its partial month, and "D:2024010215" gains ":00", since the XMP form has no
  // hour without minutes. 2000 is a leap year (divisible by 400), but 1900 (by 100 only) and 2021
  // are not. The zone may reach 23'59' but not 24 or 60.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {{"D:20240102030405+01'00'", "2024-01-02T03:04:05+01:00"},
       {"D:20240102030405-05'30", "2024-01-02T03:04:05-05:30"},
       {"D:20240102030405Z", "2024-01-02T03:04:05Z"},
       {"20240102030405", "2024-01-02T03:04:05"},
       {"D:202401021530", "2024-01-02T15:30"},
       {"D:2024010215", "2024-01-02T15:00"},
       {"D:20240102", "2024-01-02"},
       {"D:2024", "2024"},
       {"D:20241", "2024"},
       {"D:20200229", "2020-02-29"},
       {"D:20000229", "2000-02-29"},
       {"D:20201231235959-23'59'", "2020-12-31T23:59:59-23:59"},
       {"gestern", std::nullopt},
       {"", std::nullopt},
       // Dates that cannot exist are no dates either: a month, a day, an
       // hour, a minute, a second or a zone out of its range.
       {"D:202013", std::nullopt},
       {"D:20201301", std::nullopt},
       {"D:20200001", std::nullopt},
       {"D:20201200", std::nullopt},
       {"D:20200230", std::nullopt},
       {"D:20210229", std::nullopt},
       {"D:19000229", std::nullopt},
       {"D:20200431", std::nullopt},
       {"D:2020123124", std::nullopt},
       {"D:202012312360", std::nullopt},
       {"D:20201231235960", std::nullopt},
       {"D:20201231235959+24'00'", std::nullopt},
       {"D:20201231235959+01'60'", std::nullopt}};
  // xmp_date returns nullopt for any input that is not a date, including the empty string.
  for (const auto& [in, out] : cases) EXPECT_EQ(pdfa::xmp_date(in), out) << in;
  // The information gets the date back in the form that was read: what
  // could not be read of it goes, so that both say the same.
  const std::vector<std::pair<std::string, std::string>> written = {
      {"D:20240102030405+01'00'", "D:20240102030405+01'00'"},
      {"D:20240102030405-05'30", "D:20240102030405-05'30'"},
      {"20240102030405Z", "D:20240102030405Z"},
      {"D:20240102Z", "D:20240102"},
      {"D:20241", "D:2024"},
      {"D:2024010215 Uhr", "D:2024010215"}};
  // read_date keeps what it could read, and pdf() writes that in full form: "D:" added, the zone's
  // closing apostrophe completed, a zone after a bare date dropped and trailing text cut off.
  for (const auto& [in, out] : written)
    EXPECT_EQ(metadata::read_date(in)->pdf(), out) << in;
  // The present moment, as signatures and filled fields carry it: to the
  // second, in UTC, read back as written.
  const std::string now = metadata::Date::now().pdf();
  EXPECT_EQ(now.size(), 17u) << now;
  EXPECT_EQ(now.back(), 'Z') << now;
  ASSERT_TRUE(metadata::read_date(now)) << now;
  // Writing, reading and writing again gives the same text.
  EXPECT_EQ(metadata::read_date(now)->pdf(), now);
}

// A date that cannot exist leaves the information and the packet alike,
// as an unreadable one does; a real date beside it stays in both.
TEST(PdfaConformanceTest, DatesThatCannotExistLeaveInformationAndPacket) {
  // The three impossible dates are a thirteenth month, a sixtieth second, and 29 February of a
  // year that is not a leap year.
  for (const char* impossible :
       {"D:20201301", "D:20201231235960", "D:20210229120000Z"}) {
    SCOPED_TRACE(impossible);
    const Bytes pdf = testkit::PdfBuilder()
                          .numbered_pages(1)
                          .info("/Title", "Termine")
                          .info("/CreationDate", impossible)
                          .info("/ModDate", "D:20200229235959Z")
                          .build();
    const Bytes after = testkit::exported_pdfa(pdf, "termine");
    const std::string xmp = xmp_of(after);
    // The impossible creation date leaves the packet, while 29 February 2020, a real leap day,
    // stays as the modify date.
    EXPECT_EQ(xmp.find("xmp:CreateDate"), std::string::npos) << xmp;
    EXPECT_NE(xmp.find("<xmp:ModifyDate>2020-02-29T23:59:59Z</"),
              std::string::npos)
        << xmp;
    QPDF q;
    read_bytes(q, after);
    auto info = q.getTrailer().getKey("/Info");
    // Information and packet agree: the creation date is gone from both.
    EXPECT_FALSE(info.hasKey("/CreationDate"));
    EXPECT_EQ(info.getKey("/ModDate").getUTF8Value(), "D:20200229235959Z");
  }
}

TEST(PdfaConformanceTest, TitleOnlyInAnEarlierPacketIsKept) {
  // The source has a title only in its XMP packet, with an escaped ampersand, and the information
  // dictionary must get it unescaped.
  const Bytes pdf =
      testkit::PdfBuilder()
          .numbered_pages(1)
          .xmp(
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
              "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
              "<rdf:Description rdf:about=\"\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>"
              "<rdf:Alt><rdf:li xml:lang=\"x-default\">Preise &amp; "
              "Stra\xC3\x9F"
              "en</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
              "</x:xmpmeta>")
          .build();
  // The packet's title wins over the file name passed here.
  const Bytes after = testkit::exported_pdfa(pdf, "dateiname");
  EXPECT_NE(xmp_of(after).find(">Preise &amp; Stra\xC3\x9F"
                               "en</rdf:li>"),
            std::string::npos);
  QPDF q;
  read_bytes(q, after);
  EXPECT_EQ(q.getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(),
            "Preise & Stra\xC3\x9F"
            "en");
}

// The title of an earlier packet is read as an XML reader reads it:
// references and CDATA resolved, comments skipped, the namespace told
// by its name rather than its prefix, the default language's entry first,
// and nothing read from outside the title.
TEST(PdfaConformanceTest, TheTitleOfAnEarlierPacketIsReadAsXml) {
  // Wraps a description in a complete packet, with `description` holding its namespace
  // declarations and `title` its contents.
  const auto packet = [](const std::string& description,
                         const std::string& title) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" " +
           description + ">" + title +
           "</rdf:Description></rdf:RDF></x:xmpmeta>"
           "<?xpacket end=\"w\"?>";
  };
  const std::string dc = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  const auto alt = [](const std::string& entries) {
    return "<dc:title><rdf:Alt>" + entries + "</rdf:Alt></dc:title>";
  };
  // Each case holds a label, a packet and the title expected in the information dictionary.
  // "datei" is the file name passed to the export and stands wherever no title is read. The
  // document-type case drops the packet's leading processing instruction, so the declaration comes
  // first; its entity is not expanded.
  const struct {
    std::string label, xmp, title;
  } cases[] = {
      {"Zeichenreferenzen",
       packet(dc, alt("<rdf:li xml:lang=\"x-default\">Gr&#xFC;&#223;e "
                      "&#38; Zeile&#13;Ende</rdf:li>")),
       "Grüße & Zeile\rEnde"},
      {"CDATA und Kommentar",
       packet(dc, alt("<rdf:li xml:lang=\"x-default\"><!-- alt -->"
                      "<![CDATA[x < y & z]]></rdf:li>")),
       "x < y & z"},
      {"anderes Präfix",
       packet("xmlns:d=\"http://purl.org/dc/elements/1.1/\"",
              "<d:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Handbuch"
              "</rdf:li></rdf:Alt></d:title>"),
       "Handbuch"},
      {"Standardsprache zuerst",
       packet(dc, alt("<rdf:li xml:lang=\"en\">Manual</rdf:li>"
                      "<rdf:li xml:lang=\"x-default\">Handbuch</rdf:li>")),
       "Handbuch"},
      // An empty title says nothing: the file name stands, and no text from
      // behind the title is taken for it.
      {"leerer Titel",
       packet(dc, alt("<rdf:li xml:lang=\"x-default\"/>") +
                      "<dc:description><rdf:Alt><rdf:li xml:lang="
                      "\"x-default\">Beschreibung</rdf:li></rdf:Alt>"
                      "</dc:description>"),
       "datei"},
      {"Titel eines anderen Namensraums",
       packet("xmlns:dc=\"http://example.org/anders/\"",
              alt("<rdf:li xml:lang=\"x-default\">Fremd</rdf:li>")),
       "datei"},
      {"kein wohlgeformtes XML",
       packet(dc, alt("<rdf:li xml:lang=\"x-default\">Halb")), "datei"},
      // XMP has no document type; its entities are how a small packet
      // grows without bound.
      {"Dokumenttyp",
       "<!DOCTYPE x:xmpmeta [<!ENTITY t \"Titel\">]>" +
           packet(dc, alt("<rdf:li xml:lang=\"x-default\">&t;</rdf:li>"))
               .substr(std::string("<?xpacket begin=\"\xEF\xBB\xBF\" "
                                   "id=\"W5M0MpCehiHzreSzNTczkc9d\"?>")
                           .size()),
       "datei"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes pdf =
        testkit::PdfBuilder().numbered_pages(1).xmp(c.xmp).build();
    // The file name "datei" is what the title falls back to.
    const Bytes out = testkit::exported_pdfa(pdf, "datei");
    QPDF q;
    read_bytes(q, out);
    EXPECT_EQ(q.getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(),
              c.title);
  }
}

TEST(PdfaConformanceTest, PacketCarriesTheDocumentsOwnInformation) {
  const Bytes after = testkit::exported_pdfa(reportlab_manual(), "dateiname");
  const std::string xmp = xmp_of(after);
  EXPECT_NE(xmp.find(">ReportLab-Handbuch</rdf:li>"), std::string::npos) << xmp;
  // The file name passed to the export appears nowhere in the packet, because the document has its
  // own title.
  EXPECT_EQ(xmp.find("dateiname"), std::string::npos);
  // The author is written as a list entry.
  EXPECT_NE(xmp.find("<rdf:li>Max Muster</rdf:li>"), std::string::npos);
  EXPECT_NE(xmp.find("<pdf:Keywords>Handbuch, PDF</pdf:Keywords>"),
            std::string::npos);
  EXPECT_NE(xmp.find("<pdf:Producer>ReportLab PDF Library - "
                     "www.reportlab.com</pdf:Producer>"),
            std::string::npos);
  EXPECT_NE(xmp.find("<xmp:CreateDate>2024-01-02T03:04:05+01:00</"
                     "xmp:CreateDate>"),
            std::string::npos);
  QPDF q;
  read_bytes(q, after);
  auto info = q.getTrailer().getKey("/Info");
  EXPECT_EQ(info.getKey("/Title").getUTF8Value(), "ReportLab-Handbuch");
  EXPECT_EQ(info.getKey("/Producer").getUTF8Value(),
            "ReportLab PDF Library - www.reportlab.com");
  EXPECT_EQ(info.getKey("/CreationDate").getUTF8Value(),
            "D:20240102030405+01'00'");
  // The creator in the information is replaced by the exporting program's own name, while the
  // producer is kept.
  EXPECT_EQ(info.getKey("/Creator").getUTF8Value(), "Folvane");
}

}  // namespace
}  // namespace folvane
