// Text-markup annotations, the annotation report and the XFDF export.
#include "folvane/engine/annotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "engine/annot_handle.h"
#include "engine/session.h"
#include "folvane/engine/engine.h"
#include "kit/annot_builder.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::RawAnnot;

// Builds n pages of 595 x 842 points with the given rotation. x0 and y0 move the page box's
// lower-left corner away from the origin.
Bytes pages(int n, int rotate = 0, double x0 = 0, double y0 = 0) {
  PdfBuilder b;
  for (int i = 0; i < n; ++i) {
    testkit::PageSpec p;
    p.width = 595;
    p.height = 842;
    p.rotate = rotate;
    p.x0 = x0;
    p.y0 = y0;
    b.page(p);
  }
  return b.build();
}

// Holds what the tests compare for one annotation. color[0] is the red component and color[3] the
// alpha, both from 0 to 255; color[1] and color[2] stay zero.
struct MarkupInfo {
  int subtype;
  FS_RECTF rect;
  FS_QUADPOINTSF quad;
  unsigned color[4];
};

// Reads every annotation on the page in PDFium's order. Subtype and rectangle come through the
// API, while colour and opacity come from the raw dictionary text via annot_value.
std::vector<MarkupInfo> markups(const Bytes& pdf, int page_index = 0) {
  RawDocument d(engine(), pdf);
  const auto& a = d.api();
  auto page = d.open_page(page_index);
  std::vector<MarkupInfo> out;
  for (int i = 0; i < a.FPDFPage_GetAnnotCount(page.get()); ++i) {
    auto annot = pdfium::take_annot(a, a.FPDFPage_GetAnnot(page.get(), i));
    // Value-initialised, so quad and colours stay zero when the annotation has none.
    MarkupInfo m{};
    m.subtype = a.FPDFAnnot_GetSubtype(annot.get());
    a.FPDFAnnot_GetRect(annot.get(), &m.rect);
    if (a.FPDFAnnot_CountAttachmentPoints(annot.get()) > 0)
      a.FPDFAnnot_GetAttachmentPoints(annot.get(), 0, &m.quad);
    // PDFium reads no colour of an annotation that has an appearance:
    // /C and /CA as written.
    const auto c = testkit::annot_value(pdf, page_index, i, "/C");
    double v = 0;
    // Only the first number of the /C array is parsed. If it fails to parse, red stays 0.
    if (std::sscanf(c.c_str(), "[ %lf", &v) == 1)
      m.color[0] = static_cast<unsigned>(std::lround(v * 255));
    const auto ca = testkit::annot_value(pdf, page_index, i, "/CA");
    // A missing /CA reads back as "null" and counts as fully opaque. Otherwise the fraction is
    // scaled to 0..255 and rounded.
    m.color[3] = ca == "null"
                     ? 255u
                     : static_cast<unsigned>(std::lround(std::stod(ca) * 255));
    out.push_back(m);
  }
  return out;
}

// The first page (595 x 842) as mutool draws it at 72 dpi: an independent
// renderer.
Bytes mutool_png(const Bytes& pdf) {
  // Renders page 1 at 72 dpi into a temporary folder, so one pixel equals one point. The exit code
  // is checked but does not stop the test.
  testkit::TempDir dir;
  auto in = dir.write("in.pdf", pdf);
  auto png = dir.path() / "p.png";
  EXPECT_EQ(testkit::run("mutool draw -q -r 72 -o '" + png.string() + "' '" +
                         in.string() + "' 1")
                .exit_code,
            0);
  return testkit::read_file(png);
}

// Turns PDF coordinates, which grow upward, into PNG rows, which grow downward. This uses the
// fixed page height of 842, so it only fits pages built by pages().
testkit::Rgb at(const Bytes& png, int x, int y) {
  return testkit::png_pixel(png, static_cast<std::uint32_t>(x),
                            static_cast<std::uint32_t>(842 - y));
}

// Created markups carry their own appearance and the Print flag, so other
// viewers and printers show them and flattening burns them in.
TEST(MarkupTest, AppearanceAndPrintFlagThatFlatteningBurnsIn) {
  // The arguments after the page index are red, green, blue, x, y, width, height and subtype (9
  // highlight, 10 underline, 12 strikeout).
  Bytes doc = pages(1);
  doc = create_styled_annotation(engine(), doc, 0, 255, 255, 0, 100, 600, 200,
                                 20, 9);
  doc = create_styled_annotation(engine(), doc, 0, 255, 0, 0, 100, 500, 200, 28,
                                 10);
  doc = create_styled_annotation(engine(), doc, 0, 0, 0, 255, 100, 400, 200, 28,
                                 12);
  testkit::expect_strict_check(doc);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // An /F value of 4 is the PDF Print flag bit.
    EXPECT_EQ(testkit::annot_value(doc, 0, i, "/F"), "4");
    EXPECT_NE(testkit::annot_value(doc, 0, i, "/AP"), "null");
  }
  // Flattening burns the annotations into the page, so the report afterwards is empty and only the
  // rendering shows them.
  const Bytes flat = engine().flatten_form_fields(doc, {});
  testkit::expect_sound_pdf(flat, "flat");
  EXPECT_TRUE(engine().get_annotations_report(flat).empty());
  const Bytes png = mutool_png(flat);
  // Translucent yellow over white.
  const auto yellow = at(png, 200, 610);
  EXPECT_TRUE(yellow.r > 200 && yellow.g > 200 && yellow.b < yellow.r - 40)
      << yellow.r << " " << yellow.g << " " << yellow.b;
  int red = 0, blue = 0;
  // Underline and strikeout colour only part of their box, so every row of the 28-point box is
  // scanned and one matching pixel suffices.
  for (int y = 500; y < 528; ++y) {
    const auto c = at(png, 200, y);
    if (c.r > 150 && c.g < 100 && c.b < 100) ++red;
  }
  for (int y = 400; y < 428; ++y) {
    const auto c = at(png, 200, y);
    if (c.b > 150 && c.r < 100 && c.g < 100) ++blue;
  }
  EXPECT_GT(red, 0);
  EXPECT_GT(blue, 0);
}

TEST(MarkupTest, SubtypesColoursAndClipping) {
  struct Case {
    std::uint32_t subtype;
    unsigned alpha;
    const char* label;
    const char* element;
  };
  Bytes doc = pages(1);
  // The highlight is expected with alpha 90, so it is translucent; underline and strikeout are
  // opaque.
  const Case cases[] = {{9, 90, "Hervorhebung", "highlight"},
                        {10, 255, "Unterstreichung", "underline"},
                        {12, 255, "Durchstreichung", "strikeout"}};
  for (const auto& c : cases)
    // Reaches beyond the right and top edges of the 595 x 842 page.
    doc = create_styled_annotation(engine(), doc, 0, 10, 20, 30, 500, 800, 200,
                                   100, c.subtype);
  testkit::expect_sound_pdf(doc);
  auto ms = markups(doc);
  ASSERT_EQ(ms.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(ms[i].subtype, int(cases[i].subtype));
    // Only red is read back, and 10 survives the scaling to 0..1 and back.
    EXPECT_EQ(ms[i].color[0], 10u);
    EXPECT_EQ(ms[i].color[3], cases[i].alpha);
    EXPECT_FLOAT_EQ(ms[i].rect.left, 500);
    EXPECT_FLOAT_EQ(ms[i].rect.bottom, 800);
    EXPECT_FLOAT_EQ(ms[i].rect.right, 595);
    EXPECT_FLOAT_EQ(ms[i].rect.top, 842);
    // Upper left, upper right, lower left, lower right.
    EXPECT_FLOAT_EQ(ms[i].quad.x1, 500);
    EXPECT_FLOAT_EQ(ms[i].quad.y1, 842);
    EXPECT_FLOAT_EQ(ms[i].quad.x2, 595);
    EXPECT_FLOAT_EQ(ms[i].quad.y3, 800);
    EXPECT_FLOAT_EQ(ms[i].quad.x4, 595);
    EXPECT_FLOAT_EQ(ms[i].quad.y4, 800);
  }
  auto report = engine().get_annotations_report(doc);
  ASSERT_EQ(report.size(), 3u);
  // XFDF element names are the lower-case subtype names, and the rect is the clipped rectangle.
  const std::string xfdf = engine().export_annotations_xfdf(doc, "a.pdf");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report[i].annotation_type, cases[i].label);
    EXPECT_NE(xfdf.find(std::string("<") + cases[i].element +
                        " page=\"0\" rect=\"500,800,595,842\"/>"),
              std::string::npos)
        << xfdf;
  }
}

TEST(MarkupTest, RotatedAndOffsetPages) {
  // Rotation 90 on the box 0 0 595 842: view (100, 50) to (300, 70) is user
  // x 595 - 70 .. 595 - 50, y 100 .. 300.
  auto rot = markups(create_styled_annotation(engine(), pages(1, 90), 0, 0, 0,
                                              0, 100, 50, 200, 20, 9));
  ASSERT_EQ(rot.size(), 1u);
  EXPECT_FLOAT_EQ(rot[0].rect.left, 525);
  EXPECT_FLOAT_EQ(rot[0].rect.right, 545);
  EXPECT_FLOAT_EQ(rot[0].rect.bottom, 100);
  EXPECT_FLOAT_EQ(rot[0].rect.top, 300);
  // A box starting at (50, 60): the origin is added, and the clip uses the
  // box's own edges.
  auto off = markups(create_styled_annotation(engine(), pages(1, 0, 50, 60), 0,
                                              0, 0, 0, -10, 10, 30, 20, 10));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_FLOAT_EQ(off[0].rect.left, 50);
  EXPECT_FLOAT_EQ(off[0].rect.right, 70);
  EXPECT_FLOAT_EQ(off[0].rect.bottom, 70);
  EXPECT_FLOAT_EQ(off[0].rect.top, 90);
}

TEST(MarkupTest, Failures) {
  // Page index 2 of a two-page document is out of range, and the error reports the page one-based
  // as 3.
  auto e = testkit::thrown_error([&] {
    create_styled_annotation(engine(), pages(2), 2, 0, 0, 0, 0, 0, 1, 1, 9);
  });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
  EXPECT_EQ(e.page(), 3u);
  // Bytes that are not a PDF give the load error message.
  EXPECT_STREQ(testkit::thrown_error([&] {
                 create_styled_annotation(engine(), Bytes{'x'}, 0, 0, 0, 0, 0,
                                          0, 1, 1, 9);
               }).what(),
               "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
}

// Two pages: a note with escaped characters and a line on page 0; a
// highlight, a polygon, a link and a widget on page 1.
Bytes mixed_annotations() {
  // The entries give a page index and the annotation dictionary as PDF text.
  return testkit::with_annots(
      pages(2),
      {{0,
        "<< /Subtype /Text /Rect [10 20 30.5 40] /T (A & B) "
        "/Contents (x < y) >>"},
       {0, "<< /Subtype /Line /Rect [0 0 100 100] /L [0 0 100 100] >>"},
       {1, "<< /Subtype /Highlight /Rect [72 700 300 720] >>"},
       {1,
        "<< /Subtype /Polygon /Rect [0 0 50 50] /Vertices [0 0 50 0 25 50] "
        ">>"},
       {1, "<< /Subtype /Link /Rect [0 0 10 10] >>"},
       {1, "<< /Subtype /Widget /FT /Tx /T (feld) /Rect [0 0 10 10] >>",
        true}});
}

TEST(AnnotationReportTest, LabelsRectanglesAndTexts) {
  // Six annotations give three entries: the report keeps the note, the line and the highlight, and
  // leaves out the polygon, link and widget.
  auto report = engine().get_annotations_report(mixed_annotations());
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].page, 0u);
  EXPECT_EQ(report[0].annotation_type, "Notiz");
  // The report text comes from /Contents unescaped; with no /Contents it is empty.
  EXPECT_EQ(report[0].text, "x < y");
  // Width is right minus left: 30.5 - 10 = 20.5. The highlight gives 300 - 72 = 228 by 720 - 700 =
  // 20.
  EXPECT_DOUBLE_EQ(report[0].width, 20.5);
  EXPECT_EQ(report[1].annotation_type, "Linie");
  EXPECT_EQ(report[2].page, 1u);
  EXPECT_EQ(report[2].annotation_type, "Hervorhebung");
  EXPECT_DOUBLE_EQ(report[2].x, 72);
  EXPECT_DOUBLE_EQ(report[2].y, 700);
  EXPECT_DOUBLE_EQ(report[2].width, 228);
  EXPECT_DOUBLE_EQ(report[2].height, 20);
  EXPECT_EQ(report[2].text, "");
}

TEST(AnnotationReportTest, XfdfIsByteExact) {
  // Only the note and the highlight appear here; the line is in the report but not in XFDF. /T
  // becomes author and /Contents becomes contents, both XML-escaped, and the file name is escaped
  // in href.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<xfdf xmlns=\"http://ns.adobe.com/xfdf/\" xml:space=\"preserve\">\n"
      "  <annots>\n"
      "    <text page=\"0\" rect=\"10,20,30.5,40\">\n"
      "      <author>A &amp; B</author>\n"
      "      <contents>x &lt; y</contents>\n"
      "    </text>\n"
      "    <highlight page=\"1\" rect=\"72,700,300,720\"/>\n"
      "  </annots>\n"
      "  <f href=\"R&amp;D.pdf\"/>\n"
      "</xfdf>\n";
  EXPECT_EQ(engine().export_annotations_xfdf(mixed_annotations(), "R&D.pdf"),
            want);
}

TEST(AnnotationReportTest, LinksAndWidgetsOnlyGiveNothing) {
  const Bytes doc = testkit::with_annots(
      pages(1),
      {{0, "<< /Subtype /Link /Rect [0 0 10 10] >>"},
       {0, "<< /Subtype /Widget /FT /Btn /T (c) /Rect [0 0 9 9] >>", true}});
  EXPECT_TRUE(engine().get_annotations_report(doc).empty());
  // With nothing to export, the XML skeleton and the file reference are still written, around an
  // empty annots element.
  EXPECT_EQ(engine().export_annotations_xfdf(doc, "dokument.pdf"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<xfdf xmlns=\"http://ns.adobe.com/xfdf/\" "
            "xml:space=\"preserve\">\n"
            "  <annots>\n"
            "  </annots>\n"
            "  <f href=\"dokument.pdf\"/>\n"
            "</xfdf>\n");
}

TEST(AnnotationReportTest, TextsNumbersAndEscapes) {
  // A UTF-16 contents with a trailing NUL, an author only, an empty
  // contents; fractional and negative edges.
  const Bytes doc = testkit::with_annots(
      pages(1), {{0,
                  "<< /Subtype /FreeText /Rect [100.25 -5 612 20] "
                  "/Contents <FEFF00DC006200650072002000220000> >>"},
                 {0, "<< /Subtype /Square /Rect [0 0 1 1] /T (Eva's) >>"},
                 {0, "<< /Subtype /Circle /Rect [0 0 1 1] /Contents () >>"}});
  // The report text comes from /Contents only, so the square that has just an author gets an empty
  // text.
  auto report = engine().get_annotations_report(doc);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].annotation_type, "Freitext");
  // The trailing NUL of the UTF-16 text is dropped.
  EXPECT_EQ(report[0].text, "Über \"");
  EXPECT_EQ(report[1].text, "");
  EXPECT_EQ(report[2].annotation_type, "Kreis");
  const std::string xfdf = engine().export_annotations_xfdf(doc, "x.pdf");
  // Numbers are written in their short form: 100.25 and -5, with no trailing zeros.
  EXPECT_NE(xfdf.find("    <freetext page=\"0\" rect=\"100.25,-5,612,20\">\n"
                      "      <contents>Über &quot;</contents>\n"
                      "    </freetext>\n"),
            std::string::npos)
      << xfdf;
  EXPECT_NE(xfdf.find("    <square page=\"0\" rect=\"0,0,1,1\">\n"
                      "      <author>Eva&apos;s</author>\n"
                      "    </square>\n"),
            std::string::npos)
      << xfdf;
  // An empty /Contents gives a self-closing element, as if there were no text at all.
  EXPECT_NE(xfdf.find("    <circle page=\"0\" rect=\"0,0,1,1\"/>\n"),
            std::string::npos);
}

// Texts holding characters XML 1.0 cannot hold (U+0001, U+001F, U+FFFF,
// NUL) still give a well-formed document, which an XML parser reads back
// with them replaced, tabs and line breaks as they were, and nothing after
// a NUL lost.
TEST(AnnotationReportTest, XfdfIsWellFormedWhatever) {
  const Bytes doc = testkit::with_annots(
      pages(1), {{0,
                  "<< /Subtype /Text /Rect [0 0 9 9] /T (A\001B\\000C) "
                  "/Contents <FEFF0061001F00090062FFFF000D000A00630000006D> "
                  ">>"}});
  // The literal is split because "\x02b" would be read as one hex escape swallowing the b.
  const std::string xfdf = engine().export_annotations_xfdf(doc,
                                                            "a\x02"
                                                            "b\tc.pdf");
  testkit::TempDir dir;
  const auto file = dir.write("a.xfdf", testkit::bytes_of(xfdf));
  // ascii() prints non-ASCII characters as escapes, so the expected text is plain ASCII. The parse
  // only succeeds if the XFDF is well-formed.
  const auto r = testkit::run(
      "/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E\n"
      "ns = \"{http://ns.adobe.com/xfdf/}\"\n"
      "t = E.parse(sys.argv[1]).getroot()\n"
      "n = t.find(ns + \"annots\").find(ns + \"text\")\n"
      "out = [n.find(ns + \"author\").text, n.find(ns + \"contents\").text,"
      " t.find(ns + \"f\").get(\"href\")]\n"
      "sys.stdout.write(ascii(out))' '" +
      file.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output << "\n" << xfdf;
  EXPECT_EQ(r.output,
            "['A\\ufffdB\\ufffdC', 'a\\ufffd\\tb\\ufffd\\r\\nc\\ufffdm', "
            "'a\\ufffdb\\tc.pdf']");
}

TEST(AnnotationReportTest, ShapesDrawnAsContentAreNotAnnotations) {
  const Bytes doc = engine().add_shape_to_page_styled(
      pages(1), 0, ShapeKind::kRect, 1, 2, 3, {}, 10, 10, 50, 50);
  EXPECT_TRUE(engine().get_annotations_report(doc).empty());
  EXPECT_STREQ(testkit::thrown_error([&] {
                 engine().get_annotations_report(Bytes{'%', 'P'});
               }).what(),
               "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
}

}  // namespace
}  // namespace folvane
