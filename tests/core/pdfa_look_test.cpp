// PDF/A export keeps what the pages show, on documents as producers write
// them: a form whose values only the viewer draws (LibreOffice,
// /NeedAppearances), hidden notes, pages in device CMYK (pdfTeX with
// xcolor), Helvetica text with WinAnsi code 127 (reportlab). Each result
// passes the export's own rules and `qpdf --check`, and renders as before in
// poppler and MuPDF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <regex>
#include <string>
#include <vector>

#include "core/object_fixtures.h"
#include "folvane/objects/pdfa.h"
#include "kit/check.h"
#include "kit/pdfa_check.h"
#include "objects/pdfa_internal.h"

namespace folvane {
namespace {

std::string stream_obj(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream";
}

// Object i + 1 is objects[i], 1 the catalog; written with object streams
// and a cross-reference stream, as producers since 2010 write.
Bytes modern_pdf(const std::vector<std::string>& objects) {
  return testkit::raw_pdf(objects, true);
}

const std::string kHelvetica =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
    "/WinAnsiEncoding >>";

// A one-page document: page entries, content, further objects from 5 on
// (object 4 is Helvetica).
Bytes one_page(const std::string& page_extra, const std::string& content,
               const std::vector<std::string>& extra = {},
               const std::string& catalog_extra = "",
               const std::string& resources = "<< /Font << /F1 4 0 R >> >>") {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " +
          resources + " /Contents 5 0 R " + page_extra + " >>",
      kHelvetica, stream_obj("", content)};
  objects.insert(objects.end(), extra.begin(), extra.end());
  return modern_pdf(objects);
}

QPDF& open(QPDF& q, const Bytes& pdf) {
  q.setSuppressWarnings(true);
  q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  return q;
}

// A rendering as binary PPM: width, height, RGB bytes.
struct Picture {
  int w = 0, h = 0;
  std::string rgb;
};
Picture render(const Bytes& pdf, bool mupdf) {
  testkit::TempDir dir;
  auto f = dir.write("r.pdf", pdf);
  const auto out = dir.path() / "r.ppm";
  const std::string cmd = mupdf ? "mutool draw -q -r 36 -o '" + out.string() +
                                      "' '" + f.string() + "' 1 2>/dev/null"
                                : "pdftoppm -r 36 -singlefile '" + f.string() +
                                      "' '" + (dir.path() / "r").string() +
                                      "' 2>/dev/null";
  testkit::run(cmd);
  const std::string data = testkit::text_of(out);
  std::smatch m;
  static const std::regex header(R"(^P6\s+(\d+)\s+(\d+)\s+255\s)");
  Picture p;
  if (!std::regex_search(data, m, header)) return p;
  p.w = std::stoi(m[1]);
  p.h = std::stoi(m[2]);
  p.rgb = data.substr(static_cast<std::size_t>(m.length(0)));
  return p;
}

// The largest difference of one colour channel between the renderings of
// the two documents, in poppler or in MuPDF.
int largest_difference(const Bytes& a, const Bytes& b, bool mupdf) {
  int worst = 0;
  const Picture pa = render(a, mupdf), pb = render(b, mupdf);
  EXPECT_FALSE(pa.rgb.empty());
  EXPECT_EQ(pa.w, pb.w);
  EXPECT_EQ(pa.rgb.size(), pb.rgb.size());
  for (std::size_t i = 0; i < std::min(pa.rgb.size(), pb.rgb.size()); ++i)
    worst = std::max(worst, std::abs(static_cast<unsigned char>(pa.rgb[i]) -
                                     static_cast<unsigned char>(pb.rgb[i])));
  return worst;
}

// ---- a form whose values the viewer was asked to draw ----

TEST(PdfaLookTest, NeedAppearancesFieldsShowTheirValues) {
  // As LibreOffice leaves a form filled in after export: the values are
  // set, the stored appearances still show the empty field, an older
  // choice and an unticked box, and /NeedAppearances asks viewers to draw
  // anew. One field holds a password.
  const Bytes before = one_page(
      "/Annots [7 0 R 8 0 R 9 0 R 10 0 R]",
      "BT /F1 11 Tf 72 740 Td (Anmeldung) Tj ET",
      {"<< /Fields [7 0 R 8 0 R 9 0 R 10 0 R] /NeedAppearances true /DR << "
       "/Font << /Helv 4 0 R >> >> /DA (/Helv 0 Tf 0 g) >>",
       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Vorname) /V (J\374rgen) "
       "/DA (/Helv 12 Tf 0 g) /F 4 /Rect [72 700 272 720] /P 3 0 R /AP << /N "
       "11 0 R >> >>",
       "<< /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (Auswahl) /Opt "
       "[(Eins) (Zwei) (Drei)] /V (Zwei) /DA (/Helv 12 Tf 0 g) /F 4 /Rect [72 "
       "660 272 680] /P 3 0 R /AP << /N 12 0 R >> >>",
       "<< /Type /Annot /Subtype /Widget /FT /Btn /T (Zustimmung) /V /Yes /AS "
       "/Off /F 4 /Rect [72 620 86 634] /P 3 0 R /AP << /N << /Yes 13 0 R "
       "/Off 14 0 R >> >> >>",
       "<< /Type /Annot /Subtype /Widget /FT /Tx /Ff 8192 /T (Kennwort) /V "
       "(geheim) /DA (/Helv 12 Tf 0 g) /F 4 /Rect [72 580 272 600] /P 3 0 R "
       ">>",
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 200 20]",
                  "/Tx BMC EMC"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 200 20] "
                  "/Resources << /Font << /Helv 4 0 R >> >>",
                  "/Tx BMC BT /Helv 12 Tf 0 g 2 5 Td (Eins) Tj ET EMC"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 14 14]",
                  "0 g 2 2 10 10 re f"),
       stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 14 14]", "")},
      "/AcroForm 6 0 R");
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "formular", &report);
  EXPECT_TRUE(report.need_appearances_removed);

  const std::string text = testkit::pdftotext(after);
  EXPECT_NE(text.find("J\xC3\xBCrgen"), std::string::npos) << text;
  EXPECT_NE(text.find("Zwei"), std::string::npos) << text;
  EXPECT_EQ(text.find("Eins"), std::string::npos) << text;
  EXPECT_EQ(text.find("geheim"), std::string::npos) << text;
  EXPECT_NE(text.find("******"), std::string::npos) << text;
  QPDF q;
  open(q, after);
  auto annots = QPDFObjectHandle(q.getAllPages().at(0)).getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 4);
  EXPECT_EQ(annots.getArrayItem(2).getKey("/AS").getName(), "/Yes");
  // The ticked box is drawn: black where its state paints.
  EXPECT_FALSE(testkit::is_white(testkit::page_pixel(after, 79, 627)));
}

// ---- hidden annotations ----

TEST(PdfaLookTest, HiddenAndNoViewAnnotationsLeave) {
  const Bytes before = one_page(
      "/Annots [7 0 R 8 0 R 9 0 R 10 0 R 11 0 R]",
      "BT /F1 11 Tf 72 740 Td (Notizen) Tj ET",
      {"<< /Fields [10 0 R] >>",
       // A note its author hid, with its pop-up.
       "<< /Type /Annot /Subtype /Text /Rect [300 700 320 720] /Contents "
       "(Vertraulich) /F 2 /Popup 8 0 R >>",
       "<< /Type /Annot /Subtype /Popup /Rect [320 600 500 720] /Parent 7 0 "
       "R >>",
       // Shown on paper only, and a visible square.
       "<< /Type /Annot /Subtype /Square /Rect [100 100 200 200] /C [1 0 0] "
       "/F 36 >>",
       // A hidden field.
       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Intern) /V (Notiz) /DA "
       "(/Helv 10 Tf 0 g) /F 2 /Rect [72 620 272 640] /P 3 0 R >>",
       "<< /Type /Annot /Subtype /Square /Rect [300 100 400 200] /C [0 0 1] "
       "/IC [0 0 1] /F 4 >>"},
      "/AcroForm 6 0 R");
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "notizen", &report);
  EXPECT_EQ(report.hidden_removed, 3);
  QPDF q;
  open(q, after);
  auto annots = QPDFObjectHandle(q.getAllPages().at(0)).getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 1);
  EXPECT_EQ(annots.getArrayItem(0).getKey("/IC").unparse(), "[ 0 0 1 ]");
  EXPECT_EQ(q.getRoot().getKey("/AcroForm").getKey("/Fields").unparse(), "[ ]");
  EXPECT_EQ(testkit::pdftotext(after).find("Notiz\n"), std::string::npos);
  EXPECT_TRUE(testkit::is_white(testkit::page_pixel(after, 150, 150)));
  EXPECT_TRUE(testkit::is_blue(testkit::page_pixel(after, 350, 150)));
}

// ---- device CMYK ----

// A page as pdfTeX writes it with xcolor: colours set with k and K, a spot
// colour whose alternate is device CMYK, overprinting in mode 1, a figure (a
// form XObject) with a CMYK image under resources of its own, and a note
// whose appearance has no resources.
Bytes pdftex_cmyk_page() {
  const std::string image(
      "\x00\x00\x00\xff"
      "\xff\x00\x00\x00"
      "\x00\xff\x00\x00"
      "\x00\x00\xff\x00",
      16);
  return one_page(
      "/Annots [9 0 R]",
      "/GS1 gs 0 0 0 1 k 0 0 0 1 K BT /F1 12 Tf 72 740 Td (Schwarz in CMYK) Tj "
      "ET "
      "1 0 0 0 k 72 600 100 60 re f 0 1 0 0 K 4 w 200 600 100 60 re S "
      "0 0 1 0 k 320 600 100 60 re f 0.2 0.5 0.1 0.1 k 440 600 100 60 re f "
      "/CS1 cs 1 scn 72 500 100 60 re f q /Fm1 Do Q",
      {stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                  "/Resources 7 0 R",
                  "q 200 0 0 100 72 300 cm /Im1 Do Q 0 0 0 0.5 k 320 300 100 "
                  "100 re f"),
       "<< /XObject << /Im1 8 0 R >> >>",
       stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 "
                  "/ColorSpace /DeviceCMYK /BitsPerComponent 8",
                  image),
       // A note whose appearance strokes in CMYK, without resources.
       "<< /Type /Annot /Subtype /Square /Rect [400 300 500 400] /F 4 /AP << "
       "/N 10 0 R >> >>",
       stream_obj("/Type /XObject /Subtype /Form /BBox [400 300 500 400]",
                  "0 0 0 1 K 2 w 402 302 96 96 re S")},
      "",
      "<< /Font << /F1 4 0 R >> /XObject << /Fm1 6 0 R >> /ColorSpace << /CS1 "
      "[/Separation /PANTONE#20300#20C /DeviceCMYK << /FunctionType 2 /Domain "
      "[0 1] /C0 [0 0 0 0] /C1 [1 0.44 0 0] /N 1 >>] >> /ExtGState << /GS1 << "
      "/Type /ExtGState /OP true /op true "
      "/OPM 1 >> >> /ProcSet [/PDF /Text /ImageC] >>");
}

TEST(PdfaLookTest, DeviceCmykGetsACalibratedDefaultAndLooksTheSame) {
  const Bytes before = pdftex_cmyk_page();
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(before, "handbuch", &report);
  // The page's, the figure's and the note appearance's.
  EXPECT_EQ(report.cmyk_defaults_added, 3);
  EXPECT_EQ(testkit::pdftotext(after), testkit::pdftotext(before));
  // Ghostscript's default CMYK profile is what MuPDF converts device CMYK
  // with, and close to poppler's own conversion.
  EXPECT_EQ(largest_difference(before, after, true), 0);
  EXPECT_LE(largest_difference(before, after, false), 20);
  // PDFium, which the program draws with: the fills, the spot colour, the
  // image and the figure's gray.
  for (auto [x, y] :
       {std::pair{100, 630}, std::pair{370, 630}, std::pair{490, 630},
        std::pair{100, 530}, std::pair{100, 320}, std::pair{370, 350}}) {
    const auto was = testkit::page_pixel(before, x, y);
    const auto is = testkit::page_pixel(after, x, y);
    EXPECT_LE(std::max({std::abs(was.r - is.r), std::abs(was.g - is.g),
                        std::abs(was.b - is.b)}),
              20)
        << x << "," << y;
  }

  QPDF q;
  open(q, after);
  auto res = QPDFObjectHandle(q.getAllPages().at(0)).getKey("/Resources");
  auto def = res.getKey("/ColorSpace").getKey("/DefaultCMYK");
  ASSERT_TRUE(def.isArray());
  EXPECT_EQ(def.getArrayItem(0).getName(), "/ICCBased");
  EXPECT_EQ(def.getArrayItem(1).getDict().getKey("/N").getIntValue(), 4);
  // The spot colour's alternate is the calibrated space itself, one
  // profile object for all.
  auto alternate = res.getKey("/ColorSpace").getKey("/CS1").getArrayItem(2);
  ASSERT_TRUE(alternate.isArray());
  EXPECT_EQ(alternate.getArrayItem(1).getObjGen(),
            def.getArrayItem(1).getObjGen());
  // Overprint mode 1 does not go with calibrated CMYK.
  EXPECT_EQ(
      res.getKey("/ExtGState").getKey("/GS1").getKey("/OPM").getIntValue(), 0);
  auto figure = res.getKey("/XObject").getKey("/Fm1").getDict();
  auto note = QPDFObjectHandle(q.getAllPages().at(0))
                  .getKey("/Annots")
                  .getArrayItem(0)
                  .getKey("/AP")
                  .getKey("/N")
                  .getDict();
  for (auto holder : {figure, note})
    EXPECT_TRUE(holder.getKey("/Resources")
                    .getKey("/ColorSpace")
                    .getKey("/DefaultCMYK")
                    .isArray())
        << holder.unparse();
}

// ---- WinAnsi codes the encoding leaves unused ----

TEST(PdfaLookTest, UnusedWinAnsiCodesShowTheBullet) {
  // reportlab draws its list bullets as code 127 in Helvetica.
  const Bytes before =
      one_page("",
               "BT /F1 12 Tf 72 720 Td (\177 Erster Punkt) Tj 0 -20 Td (\201 "
               "\215 \217 \220 \235 weitere) Tj ET");
  const Bytes after = testkit::exported_pdfa(before, "reportlab");
  const std::string text = testkit::pdftotext(after);
  EXPECT_EQ(text, testkit::pdftotext(before));
  EXPECT_NE(text.find("\xE2\x80\xA2 Erster Punkt"), std::string::npos) << text;
  // The bullet is drawn, and with its own width.
  QPDF q;
  open(q, after);
  auto font = QPDFObjectHandle(q.getAllPages().at(0))
                  .getKey("/Resources")
                  .getKey("/Font")
                  .getKey("/F1");
  auto widths = font.getKey("/Widths");
  const long long first = font.getKey("/FirstChar").getIntValue();
  EXPECT_EQ(
      widths.getArrayItem(static_cast<int>(127 - first)).getNumericValue(),
      350);
  for (bool mupdf : {false, true})
    EXPECT_EQ(largest_difference(before, after, mupdf), 0);
}

}  // namespace
}  // namespace folvane
