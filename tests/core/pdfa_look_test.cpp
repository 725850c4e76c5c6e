// PDF/A export keeps what the pages show, on documents as producers write
// them: a form whose values only the viewer draws (LibreOffice,
// /NeedAppearances), hidden notes, pages in device CMYK (pdfTeX with
// xcolor), Helvetica text with WinAnsi code 127 (reportlab). Each result
// passes the export's own rules and `qpdf --check`, and renders as before in
// poppler and MuPDF.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <regex>
#include <string>
#include <vector>

#include "base/image_codec.h"
#include "core/object_fixtures.h"
#include "folvane/objects/pdfa.h"
#include "kit/check.h"
#include "kit/pdfa_check.h"
#include "kit/producer_docs.h"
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

// ---- a form as pdflatex writes it with hyperref ----

// The first page (612 x 792) drawn at 72 dpi as RGB, by poppler or PDFium.
Picture drawn(const Bytes& pdf, bool poppler) {
  Picture p;
  if (poppler) {
    testkit::TempDir dir;
    const auto f = dir.write("d.pdf", pdf);
    testkit::run("pdftoppm -r 72 -singlefile '" + f.string() + "' '" +
                 (dir.path() / "d").string() + "' 2>/dev/null");
    const std::string data = testkit::text_of(dir.path() / "d.ppm");
    std::smatch m;
    static const std::regex header(R"(^P6\s+(\d+)\s+(\d+)\s+255\s)");
    if (!std::regex_search(data, m, header)) return p;
    p.w = std::stoi(m[1]);
    p.h = std::stoi(m[2]);
    p.rgb = data.substr(static_cast<std::size_t>(m.length(0)));
    return p;
  }
  const image::Rgba img =
      image::decode(testkit::engine().render_page_to_png(pdf, 0, 612));
  p.w = static_cast<int>(img.width);
  p.h = static_cast<int>(img.height);
  for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4)
    p.rgb.append(reinterpret_cast<const char*>(&img.pixels[i]), 3);
  return p;
}

// Whether `p` holds dark pixels (ink of a mark) within 3 points of user
// point (x, y).
bool dark(const Picture& p, double x, double y) {
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) {
      const std::size_t i = (static_cast<std::size_t>(792 - y + dy) * p.w +
                             static_cast<std::size_t>(x + dx)) *
                            3;
      int sum = 0;
      for (int c = 0; c < 3; ++c)
        sum += static_cast<unsigned char>(p.rgb[i + c]);
      if (sum < 300) return true;
    }
  return false;
}

// A form as pdflatex writes it with hyperref: a ticked check box, a radio
// group with "Blau" chosen (three fields of one name, each with a state of
// its own, the value a name made of a text string's bytes), a combo box,
// push, submit and reset buttons. hyperref asks viewers to draw the fields
// (/NeedAppearances) and leaves the boxes no appearance to show. The
// archive copy looks as the form did in poppler and in PDFium, pixel by
// pixel, and each widget is in a state its appearances have.
TEST(PdfaLookTest, HyperrefFormLooksAsBefore) {
  const Bytes before = testkit::plain_tex_pdf("pdflatex", R"(
\documentclass{article}
\usepackage{hyperref}
\DeclareFontFamily{U}{pzd}{}
\DeclareFontShape{U}{pzd}{m}{n}{<->cmr10}{}
\begin{document}
\begin{Form}[action=http://127.0.0.1/formular]
\CheckBox[name=ok,checked]{OK}\par
\ChoiceMenu[radio,name=farbe,default=Blau]{Farbe}{Rot,Gruen,Blau}\par
\ChoiceMenu[combo,name=wahl]{Wahl}{eins,zwei,drei}\par
\PushButton[name=knopf]{Drueck}\par
\Submit{Senden}\par
\Reset{Zuruecksetzen}
\end{Form}
\end{document}
)");
  const Bytes after = testkit::exported_pdfa(before, "formular");

  QPDF q;
  open(q, after);
  struct Widget {
    std::string as;  // its state, empty when it has none
    std::array<double, 4> rect;
  };
  std::vector<Widget> widgets;
  for (QPDFObjectHandle a :
       QPDFObjectHandle(q.getAllPages().at(0)).getKey("/Annots").aitems()) {
    if (!a.getKey("/Subtype").isNameAndEquals("/Widget")) continue;
    Widget w;
    for (int i = 0; i < 4; ++i)
      w.rect[static_cast<std::size_t>(i)] =
          a.getKey("/Rect").getArrayItem(i).getNumericValue();
    QPDFObjectHandle n = a.getKey("/AP").getKey("/N");
    if (a.hasKey("/AS")) {
      w.as = a.getKey("/AS").getName();
      EXPECT_TRUE(n.isDictionary() && n.getKey(w.as).isStream()) << a.unparse();
    }
    widgets.push_back(w);
  }
  ASSERT_EQ(widgets.size(), 8u);
  // The check box, then the radio buttons Rot, Gruen and Blau.
  EXPECT_EQ(widgets[0].as, "/Yes");
  EXPECT_EQ(widgets[1].as, "/Off");
  EXPECT_EQ(widgets[2].as, "/Off");
  EXPECT_NE(widgets[3].as, "/Off");
  const auto centre = [](const Widget& w) {
    return std::pair{(w.rect[0] + w.rect[2]) / 2, (w.rect[1] + w.rect[3]) / 2};
  };

  for (bool poppler : {true, false}) {
    SCOPED_TRACE(poppler ? "poppler" : "PDFium");
    const Picture was = drawn(before, poppler), is = drawn(after, poppler);
    ASSERT_EQ(was.rgb.size(), is.rgb.size());
    ASSERT_FALSE(was.rgb.empty());
    // The mark of the ticked box and of the chosen button show, those of the
    // others do not.
    for (std::size_t k = 0; k < 4; ++k) {
      const auto [x, y] = centre(widgets[k]);
      EXPECT_EQ(dark(is, x, y), k == 0 || k == 3) << "widget " << k;
    }
    // PDFium draws a combo box with the button that opens its list.
    if (!poppler) {
      const auto& r = widgets[4].rect;
      const double right = r[2] - (r[3] - r[1]) / 2;
      EXPECT_TRUE(dark(was, right, (r[1] + r[3]) / 2));
      EXPECT_TRUE(dark(is, right, (r[1] + r[3]) / 2));
    }
    // Pixel by pixel: outside the widgets nothing changed; inside each, at
    // most a few pixels where a mark is drawn a little apart. PDFium shows
    // hyperref's chosen radio button as off (its value names the state by
    // a text string's bytes, which PDFium does not match): that one is
    // compared in poppler only.
    std::vector<int> changed(widgets.size(), 0);
    int outside = 0;
    for (int y = 0; y < is.h; ++y)
      for (int x = 0; x < is.w; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * is.w + x) * 3;
        int worst = 0;
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst,
                           std::abs(static_cast<unsigned char>(was.rgb[i + c]) -
                                    static_cast<unsigned char>(is.rgb[i + c])));
        if (worst <= 96) continue;
        const double ux = x + 0.5, uy = 792 - y - 0.5;
        bool in_widget = false;
        for (std::size_t k = 0; k < widgets.size(); ++k) {
          const auto& r = widgets[k].rect;
          if (ux >= r[0] - 1 && ux <= r[2] + 1 && uy >= r[1] - 1 &&
              uy <= r[3] + 1) {
            ++changed[k];
            in_widget = true;
          }
        }
        if (!in_widget) ++outside;
      }
    EXPECT_EQ(outside, 0);
    for (std::size_t k = 0; k < widgets.size(); ++k) {
      if (!poppler && k == 3) continue;
      const auto& r = widgets[k].rect;
      const double area = (r[2] - r[0] + 2) * (r[3] - r[1] + 2);
      EXPECT_LE(changed[k], area * 0.15) << "widget " << k;
    }
  }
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
