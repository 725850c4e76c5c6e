// Shapes, freehand strokes, text and image stamps drawn as page content, read
// back through PDFium's page objects, rendered, and checked with qpdf.
#include <gtest/gtest.h>

#include <cmath>

#include "base/image_codec.h"
#include "engine/geometry.h"
#include "engine/session.h"
#include "folvane/engine/annotations.h"
#include "folvane/engine/engine.h"
#include "kit/annot_builder.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::thrown_error;

// Tests the engine's page-drawing calls: shapes, freehand strokes, text stamps, image stamps and
// plain text. Each test builds a page with `blank`, passes its bytes to one engine call and gets
// new PDF bytes back. It then checks those bytes in one of three ways: by reopening them with
// `objects` and mapping path points to user space with `user_points`, by rendering them and
// measuring coloured pixels with `extent_of`, or by running external tools such as qpdf,
// pdftotext, pdftoppm and mutool. Every helper reloads the document from bytes, so the checks
// share no state and can run in any order.
struct Point {
  float x, y;
};

// What a test needs to know of one page object.
struct ObjInfo {
  // PDFium's page object type code. Colours, width, draw mode and points are read only when it is
  // a path.
  int type = 0;
  float left = 0, bottom = 0, right = 0, top = 0;
  unsigned stroke[4] = {0, 0, 0, 0};
  unsigned fill[4] = {0, 0, 0, 0};
  float stroke_width = 0;
  // Stays -1 for non-path objects. In the tests below, 0 means not filled and 2 means non-zero
  // winding fill.
  int fill_mode = -1;
  std::vector<Point> points;  // path segment end points, in object space
  // Maps object space to user space. `user_points` applies it, and the image tests read its scale
  // and offset directly.
  FS_MATRIX matrix{};
};

// Objects come back in content order, so `back()` is the one the last engine call appended. The
// document and page are reopened on every call.
std::vector<ObjInfo> objects(const Bytes& pdf, std::size_t page_index = 0) {
  LoadedDocument d(engine(), pdf);
  const auto& a = d.api();
  auto page = d.open_page(page_index);
  std::vector<ObjInfo> out;
  for (int i = 0; i < a.FPDFPage_CountObjects(page.get()); ++i) {
    FPDF_PAGEOBJECT o = a.FPDFPage_GetObject(page.get(), i);
    ObjInfo info;
    info.type = a.FPDFPageObj_GetType(o);
    a.FPDFPageObj_GetBounds(o, &info.left, &info.bottom, &info.right,
                            &info.top);
    a.FPDFPageObj_GetMatrix(o, &info.matrix);
    if (info.type == pdfium::kPageObjPath) {
      a.FPDFPageObj_GetStrokeColor(o, &info.stroke[0], &info.stroke[1],
                                   &info.stroke[2], &info.stroke[3]);
      a.FPDFPageObj_GetFillColor(o, &info.fill[0], &info.fill[1], &info.fill[2],
                                 &info.fill[3]);
      a.FPDFPageObj_GetStrokeWidth(o, &info.stroke_width);
      FPDF_BOOL stroke = 0;
      a.FPDFPath_GetDrawMode(o, &info.fill_mode, &stroke);
      // Each segment adds one point. A line reads back as two (move, line), and each Bézier
      // segment adds its two control points and its end as separate entries.
      for (int s = 0; s < a.FPDFPath_CountSegments(o); ++s) {
        Point p{};
        a.FPDFPathSegment_GetPoint(a.FPDFPath_GetPathSegment(o, s), &p.x, &p.y);
        info.points.push_back(p);
      }
    }
    out.push_back(info);
  }
  return out;
}

// The points of a path object mapped by its matrix (user space).
std::vector<Point> user_points(const ObjInfo& o) {
  std::vector<Point> out;
  // Standard PDF affine map: x' = a·x + c·y + e, y' = b·x + d·y + f. For example, e = 10 and f =
  // 20 with a unit scale move (1, 1) to (11, 21).
  for (auto p : o.points)
    out.push_back({o.matrix.a * p.x + o.matrix.c * p.y + o.matrix.e,
                   o.matrix.b * p.x + o.matrix.d * p.y + o.matrix.f});
  return out;
}

void expect_point(Point p, float x, float y, float tol = 0.01f) {
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
}

// A one-page document, US Letter in points by default. `rotate` becomes the page's rotation.
Bytes blank(double w = 612, double h = 792, int rotate = 0) {
  testkit::PageSpec p;
  p.width = w;
  p.height = h;
  p.rotate = rotate;
  return PdfBuilder().page(p).build();
}

constexpr std::uint8_t R = 25, G = 64, B = 147;

TEST(DrawingTest, LineKeepsDirectionWhileRectangleIsNormalised) {
  const Bytes doc = blank();
  // Counting the objects the blank page already holds keeps the later size checks relative to it.
  const std::size_t before = objects(doc).size();
  // The width is -50, so the line runs from (100, 100) back to (50, 100): the start is kept and
  // the sign sets the direction.
  const Bytes line = engine().add_shape_to_page_styled(
      doc, 0, ShapeKind::kLine, R, G, B, {}, 100, 100, -50, 0);
  auto objs = objects(line);
  ASSERT_EQ(objs.size(), before + 1);
  auto pts = user_points(objs.back());
  ASSERT_EQ(pts.size(), 2u);
  expect_point(pts[0], 100, 100);
  expect_point(pts[1], 50, 100);
  testkit::expect_sound_pdf(line, "line");

  // Width -50 and height 20 give the rectangle x 50..100, y 100..120, whatever the sign of the
  // width.
  const Bytes rect = engine().add_shape_to_page_styled(
      doc, 0, ShapeKind::kRect, R, G, B, {}, 100, 100, -50, 20);
  objs = objects(rect);
  ASSERT_EQ(objs.size(), before + 1);
  // The four corners (PDFium may write the closed path as "re", which reads
  // back in another corner order).
  pts = user_points(objs.back());
  ASSERT_GE(pts.size(), 4u);
  // Each wanted corner may appear anywhere among the read-back points, within 0.01.
  for (Point want :
       {Point{50, 100}, Point{50, 120}, Point{100, 120}, Point{100, 100}}) {
    bool found = false;
    for (auto p : pts)
      found = found || (std::fabs(p.x - want.x) < 0.01f &&
                        std::fabs(p.y - want.y) < 0.01f);
    EXPECT_TRUE(found) << want.x << "," << want.y;
  }
  testkit::expect_sound_pdf(rect, "rect");
}

TEST(DrawingTest, StyleWidthOpacityAndFill) {
  const Bytes doc = blank();
  struct Case {
    float width;
    std::uint8_t opacity;
    float want_width;
    unsigned want_alpha;
  };
  // These cases fit alpha = opacity × 2.55, truncated and capped at 255: 50 → 127, 1 → 2, 250 →
  // 255, 0 → 0. A zero width comes back as 0.1.
  for (auto c : {Case{0, 50, 0.1f, 127}, Case{3, 250, 3, 255}, Case{1, 1, 1, 2},
                 Case{1, 0, 1, 0}}) {
    SCOPED_TRACE(int(c.opacity));
    ShapeStyle s;
    s.stroke_width = c.width;
    s.opacity = c.opacity;
    auto o = objects(engine().add_shape_to_page_styled(
                         doc, 0, ShapeKind::kRect, 1, 2, 3, s, 10, 10, 50, 50))
                 .back();
    EXPECT_NEAR(o.stroke_width, c.want_width, 1e-4);
    EXPECT_EQ(o.stroke[3], c.want_alpha);
    EXPECT_EQ(o.stroke[0], 1u);
    EXPECT_EQ(o.fill_mode, 0);  // not filled
  }
  ShapeStyle filled;
  // With opacity 50, this fill is expected to get alpha 127, the same scaling as the stroke.
  filled.fill = std::array<std::uint8_t, 3>{200, 10, 20};
  filled.opacity = 50;
  for (ShapeKind kind : {ShapeKind::kRect, ShapeKind::kEllipse}) {
    auto o = objects(engine().add_shape_to_page_styled(doc, 0, kind, R, G, B,
                                                       filled, 10, 10, 50, 50))
                 .back();
    EXPECT_EQ(o.fill_mode, 2);  // non-zero winding
    EXPECT_EQ(o.fill[0], 200u);
    EXPECT_EQ(o.fill[3], 127u);
  }
  // A line ignores the fill.
  auto line =
      objects(engine().add_shape_to_page_styled(doc, 0, ShapeKind::kLine, R, G,
                                                B, filled, 10, 10, 50, 50))
          .back();
  EXPECT_EQ(line.fill_mode, 0);
}

TEST(DrawingTest, CircleIsTheInscribedEllipse) {
  // The box starts at (100, 200) with height -50, so it spans x 100..200, y 150..200. The "circle"
  // is the full 100 × 50 ellipse, not a round circle.
  const Bytes out = engine().add_shape_to_page_styled(
      blank(), 0, ShapeKind::kCircle, R, G, B, {}, 100, 200, 100, -50);
  auto o = objects(out).back();
  auto pts = user_points(o);
  // The start, then three points per Bézier segment, back at the start.
  ASSERT_EQ(pts.size(), 13u);
  expect_point(pts[0], 100, 175);
  expect_point(pts[3], 150, 200);
  expect_point(pts[6], 200, 175);
  expect_point(pts[9], 150, 150);
  expect_point(pts[12], 100, 175);
  float minx = 1e9, maxx = -1e9, miny = 1e9, maxy = -1e9;
  for (auto p : pts) {
    minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
  }
  EXPECT_NEAR(maxx - minx, 100, 0.01);
  EXPECT_NEAR(maxy - miny, 50, 0.01);
  testkit::expect_sound_pdf(out);
}

TEST(DrawingTest, ArrowHeadGeometry) {
  struct Case {
    double w, h;
    Point head1, head2;
  };
  // The head lines sit 30° off the shaft, with length min(8, 30 % of the shaft). For a length of
  // 100: 100 − 8·cos 30° = 93.072 and 8·sin 30° = 4. For a length of 10 the head is 3 long: 10 −
  // 2.598 = 7.402 and 1.5.
  const Case cases[] = {
      {100, 0, {93.072f, 4.0f}, {93.072f, -4.0f}},  // 8 points long
      {10, 0, {7.402f, 1.5f}, {7.402f, -1.5f}},     // 30 % of 10
      {0, 100, {-4.0f, 93.072f}, {4.0f, 93.072f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    auto objs = objects(engine().add_shape_to_page_styled(
        blank(), 0, ShapeKind::kArrow, R, G, B, {}, 0, 0, c.w, c.h));
    // An arrow adds three objects: the shaft, then the two head lines. Each head line starts at
    // the shaft's tip.
    ASSERT_GE(objs.size(), 3u);
    const auto n = objs.size();
    auto shaft = user_points(objs[n - 3]);
    expect_point(shaft[1], float(c.w), float(c.h));
    auto h1 = user_points(objs[n - 2]);
    auto h2 = user_points(objs[n - 1]);
    expect_point(h1[0], float(c.w), float(c.h));
    expect_point(h1[1], c.head1.x, c.head1.y);
    expect_point(h2[1], c.head2.x, c.head2.y);
  }
}

TEST(DrawingTest, CrossIsInsetByOnePoint) {
  auto objs = objects(engine().add_shape_to_page_styled(
      blank(), 0, ShapeKind::kCross, R, G, B, {}, 10, 10, 20, 20));
  const auto n = objs.size();
  // The box is 10..30 on both axes. The two diagonals are the last two objects, each pulled in by
  // one point at both ends.
  auto a = user_points(objs[n - 2]), b = user_points(objs[n - 1]);
  expect_point(a[0], 11, 11);
  expect_point(a[1], 29, 29);
  expect_point(b[0], 11, 29);
  expect_point(b[1], 29, 11);
  EXPECT_EQ(objs[n - 1].stroke[0], R);
}

TEST(DrawingTest, FreehandOneObjectPerSegment) {
  // One point fails before the bytes are even looked at.
  const Bytes junk{'x', 'y'};
  // The point count is checked before the document bytes are parsed, so even non-PDF input gets
  // this error.
  EXPECT_EQ(
      testkit::error_of([&] {
        engine().add_freehand_to_page_styled(junk, 0, {{1, 2}}, R, G, B, {});
      }),
      "Bearbeitungsfehler: Mindestens 2 Punkte erforderlich");
  const Bytes doc = blank();
  const std::size_t before = objects(doc).size();
  StrokePoints pts{{10, 10}, {20, 30}, {40, 30}, {50, 60}, {70, 65}};
  ShapeStyle s;
  s.fill = std::array<std::uint8_t, 3>{1, 2, 3};  // never used for strokes
  auto out = engine().add_freehand_to_page_styled(doc, 0, pts, R, G, B, s);
  auto objs = objects(out);
  // Five points give four objects, one per consecutive pair. The last one ends at the final point.
  ASSERT_EQ(objs.size(), before + 4);
  expect_point(user_points(objs[before + 3])[1], 70, 65);
  EXPECT_EQ(objs[before + 3].fill_mode, 0);

  // A long stroke stays one edit of the page content.
  StrokePoints many;
  // 3000 points, with x stepping 0.15 and y cycling through 300..306, should give 2999 segment
  // objects.
  for (int i = 0; i < 3000; ++i) many.push_back({10 + i * 0.15, 300 + (i % 7)});
  auto long_stroke =
      engine().add_freehand_to_page_styled(doc, 0, many, R, G, B, {});
  EXPECT_EQ(objects(long_stroke).size(), before + 2999);
  testkit::expect_sound_pdf(long_stroke, "long stroke");
}

TEST(DrawingTest, ShapesOnARotatedPageAreDrawnInViewCoordinates) {
  // Shown 792 wide and 612 high; view (10, 10)-(60, 30) is user space
  // x 612 - 30 .. 612 - 10, y 10 .. 60.
  const Bytes out = engine().add_shape_to_page_styled(
      blank(612, 792, 90), 0, ShapeKind::kRect, R, G, B, {}, 10, 10, 50, 20);
  auto o = objects(out).back();
  float minx = 1e9, maxx = -1e9, miny = 1e9, maxy = -1e9;
  for (auto p : user_points(o)) {
    minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
  }
  EXPECT_NEAR(minx, 582, 0.01);
  EXPECT_NEAR(maxx, 602, 0.01);
  EXPECT_NEAR(miny, 10, 0.01);
  EXPECT_NEAR(maxy, 60, 0.01);
}

TEST(DrawingTest, FilledRectangleRenders) {
  ShapeStyle s;
  s.fill = std::array<std::uint8_t, 3>{255, 0, 0};
  const Bytes out = engine().add_shape_to_page_styled(
      blank(), 0, ShapeKind::kRect, 255, 0, 0, s, 100, 100, 100, 100);
  // Pixels are looked up at row 792 − y, because image rows count from the top. The box covers
  // 100..200, so 150 lies inside it and 300 is white page.
  const Bytes png = engine().render_page_to_png(out, 0, 612);
  auto inside = testkit::png_pixel(png, 150, 792 - 150);
  EXPECT_GT(inside.r, 200);
  EXPECT_LT(inside.g, 50);
  auto outside = testkit::png_pixel(png, 300, 792 - 300);
  EXPECT_GT(outside.g, 200);
}

TEST(DrawingTest, StampTextSizeAndFrame) {
  const Bytes doc = blank();
  const std::size_t before = objects(doc).size();
  struct Case {
    double w, h;
    const char* size;
  };
  // The font size depends on the box, and each case looks for its "n Tf" operator in the content
  // stream.
  for (auto c : {Case{200, 100, " 36 Tf"}, Case{100, 10, " 6 Tf"},
                 Case{100, 50, " 20 Tf"}}) {
    SCOPED_TRACE(c.size);
    const Bytes out =
        engine().add_stamp_to_page(doc, 0, "OK", 200, 0, 0, 50, 50, c.w, c.h);
    auto objs = objects(out);
    // A stamp adds a frame path followed by a text object. The frame is expected to have stroke
    // alpha 220 and width 2.
    ASSERT_EQ(objs.size(), before + 2);
    EXPECT_EQ(objs[before].type, pdfium::kPageObjPath);
    EXPECT_EQ(objs[before].stroke[3], 220u);
    EXPECT_NEAR(objs[before].stroke_width, 2, 1e-4);
    EXPECT_EQ(objs[before + 1].type, pdfium::kPageObjText);
    // Centred horizontally in the frame.
    EXPECT_NEAR((objs[before + 1].left + objs[before + 1].right) / 2,
                50 + c.w / 2, 0.5);
    EXPECT_NE(testkit::page_content(out, 0).find(c.size), std::string::npos)
        << testkit::page_content(out, 0);
    testkit::expect_sound_pdf(out);
  }
  // Non-ASCII text is checked through pdftotext, so its umlaut must survive extraction from the
  // saved file.
  testkit::TempDir dir;
  auto f =
      dir.write("s.pdf", engine().add_stamp_to_page(doc, 0, "GEPRÜFT", 200, 0,
                                                    0, 50, 50, 200, 100));
  EXPECT_NE(
      testkit::run("pdftotext '" + f.string() + "' -").output.find("GEPRÜFT"),
      std::string::npos);
}

// The first page of a saved file as another program renders it at one pixel
// per point: poppler's pdftoppm or MuPDF's mutool.
image::Rgba rendered_by(const std::string& tool, const Bytes& pdf) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf);
  const auto out = dir.path() / "out.png";
  // Both tools render at 72 dpi, which gives one pixel per point. With -singlefile, pdftoppm adds
  // ".png" to the "out" prefix, so both commands end up writing `out.png`.
  const std::string cmd =
      tool == "pdftoppm" ? "pdftoppm -r 72 -png -singlefile '" + in.string() +
                               "' '" + (dir.path() / "out").string() + "'"
                         : "mutool draw -q -r 72 -o '" + out.string() + "' '" +
                               in.string() + "' 1";
  const auto r = testkit::run(cmd);
  // A failed command only records a failure; decoding still runs on whatever file exists.
  EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.output;
  return image::decode(testkit::read_file(out));
}

// The pixels (image rows from the top) that `keep` selects: how many and
// their bounding box.
struct Extent {
  int count = 0;
  // With no matching pixel, count stays 0 and the box stays inverted (left > right).
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
template <typename Keep>
Extent extent_of(const image::Rgba& img, Keep keep) {
  Extent e;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // Pixels are RGBA, four bytes each, stored row by row from the top. `keep` sees only the
      // colour, never the alpha.
      const auto* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
      if (!keep(int(p[0]), int(p[1]), int(p[2]))) continue;
      ++e.count;
      e.left = std::min(e.left, int(x));
      e.right = std::max(e.right, int(x));
      e.top = std::min(e.top, int(y));
      e.bottom = std::max(e.bottom, int(y));
    }
  return e;
}

TEST(DrawingTest, TextStampSavedAsPreviewedInOtherRenderers) {
  // The page previews a stamp as its text in red capitals, centred in a red
  // frame: the saved file shows the same in poppler and MuPDF, and nothing
  // of it outside the frame. Box 100..220 x 300..330 (image rows 462..492).
  const Bytes out = engine().add_stamp_to_page(blank(), 0, "ABGELEHNT", 227, 97,
                                               80, 100, 300, 120, 30);
  // Same box and colour as the short stamp. The long text must also stay within the frame.
  const Bytes long_text =
      engine().add_stamp_to_page(blank(), 0, "FREIGEGEBEN 13.12.2026 10:00",
                                 227, 97, 80, 100, 300, 120, 30);
  for (const char* tool : {"pdftoppm", "mutool"}) {
    for (const Bytes* pdf : {&out, &long_text}) {
      SCOPED_TRACE(std::string(tool) + (pdf == &out ? " short" : " long"));
      const auto img = rendered_by(tool, *pdf);
      ASSERT_EQ(img.width, 612u);
      const auto drawn = extent_of(img, [](int r, int g, int b) {
        // Anything not close to white counts as drawn. The frame may spread two pixels past the
        // box (98..222, 460..494).
        return r < 235 || g < 235 || b < 235;
      });
      EXPECT_GE(drawn.left, 98);
      EXPECT_LE(drawn.right, 222);
      EXPECT_GE(drawn.top, 460);
      EXPECT_LE(drawn.bottom, 494);
      // Inside the frame: the text, red (no black), centred.
      image::Rgba inner = img;
      for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
          if (x < 104 || x > 216 || y < 466 || y > 488) {
            auto* p = &inner.pixels[(std::size_t(y) * img.width + x) * 4];
            p[0] = p[1] = p[2] = 255;
          }
      const auto dark = extent_of(inner, [](int r, int g, int b) {
        return r < 120 && g < 120 && b < 120;
      });
      EXPECT_EQ(dark.count, 0) << "black text";
      const auto text = extent_of(inner, [](int r, int g, int b) {
        // Reddish pixels, with red at least 50 above green.
        return r > 150 && g < 170 && b < 160 && r - g > 50;
      });
      ASSERT_GT(text.count, 40);
      // The text centre should match the box centre: x (100 + 220) / 2 = 160, row (462 + 492) / 2
      // = 477.
      EXPECT_NEAR((text.left + text.right) / 2.0, 160, 3);
      EXPECT_NEAR((text.top + text.bottom) / 2.0, 477, 3);
      EXPECT_GT(text.right - text.left, 60);
    }
  }
}

// A solid red w × h RGBA picture: every byte starts at 255, then green and blue are cleared.
Bytes png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 255);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = 0;
  return image::encode_png(px.data(), w, h, 4);
}

TEST(DrawingTest, ImageStampMatrixFollowsThePageRotation) {
  // Rotation 90, box 0 0 595 842: view (0, 0, 100, 50).
  const Bytes out = engine().add_image_stamp_to_page(blank(595, 842, 90), 0,
                                                     png(2, 1), 0, 0, 100, 50);
  auto o = objects(out).back();
  ASSERT_EQ(o.type, pdfium::kPageObjImage);
  // The unit image square maps from origin (595, 0): its x axis runs 100 up the page and its y
  // axis 50 to the left. That covers user x 545..595, y 0..100, which matches view (595 − y, x).
  EXPECT_NEAR(o.matrix.a, 0, 1e-4);
  EXPECT_NEAR(o.matrix.b, 100, 1e-4);
  EXPECT_NEAR(o.matrix.c, -50, 1e-4);
  EXPECT_NEAR(o.matrix.d, 0, 1e-4);
  EXPECT_NEAR(o.matrix.e, 595, 1e-4);
  EXPECT_NEAR(o.matrix.f, 0, 1e-4);
  testkit::expect_sound_pdf(out);

  // Unrotated with the box at the origin: the plain rectangle, and the
  // picture shows there.
  const Bytes flat =
      engine().add_image_stamp_to_page(blank(), 0, png(4, 4), 100, 100, 50, 50);
  auto m = objects(flat).back().matrix;
  // With no rotation, the matrix is the box itself: scale 50 and offset 100. The pixel at 125 is
  // the middle of the box.
  EXPECT_FLOAT_EQ(m.a, 50);
  EXPECT_FLOAT_EQ(m.e, 100);
  auto px = testkit::png_pixel(engine().render_page_to_png(flat, 0, 612), 125,
                               792 - 125);
  EXPECT_GT(px.r, 200);
  EXPECT_LT(px.g, 50);
}

TEST(DrawingTest, ImageStampKeepsThePicturesProportionsCentredInItsBox) {
  // A portrait picture of 100 x 300 pixels in a 150 x 100 point box at
  // (100, 100): 33.3 x 100 points, centred from x 158.3 to 191.7, in the
  // saved file as poppler and MuPDF render it (image rows 592..692).
  const Bytes out = engine().add_image_stamp_to_page(blank(), 0, png(100, 300),
                                                     100, 100, 150, 100);
  for (const char* tool : {"pdftoppm", "mutool"}) {
    SCOPED_TRACE(tool);
    const auto red = extent_of(rendered_by(tool, out), [](int r, int g, int b) {
      return r > 200 && g < 60 && b < 60;
    });
    ASSERT_GT(red.count, 0);
    // Scaling by 100 / 300 gives 33.3 × 100. The centring offset is (150 − 33.3) / 2 = 58.3, so x
    // runs 158.3..191.7 and rows 792 − 200 = 592 to 692.
    EXPECT_NEAR(red.left, 158, 1.5);
    EXPECT_NEAR(red.right, 191, 1.5);
    EXPECT_NEAR(red.top, 592, 1.5);
    EXPECT_NEAR(red.bottom, 691, 1.5);
  }
  // A landscape picture in the same box fills its width.
  const Bytes wide = engine().add_image_stamp_to_page(blank(), 0, png(300, 100),
                                                      100, 100, 150, 100);
  const auto m = objects(wide).back().matrix;
  // A 300 × 100 picture scales to 150 × 50 and is centred vertically: f = 100 + (100 − 50) / 2 =
  // 125.
  EXPECT_NEAR(m.a, 150, 1e-3);
  EXPECT_NEAR(m.d, 50, 1e-3);
  EXPECT_NEAR(m.e, 100, 1e-3);
  EXPECT_NEAR(m.f, 125, 1e-3);
}

TEST(DrawingTest, RotatedRectTransformTable) {
  // The first value is the rotation and the next two are offsets, as these cases show. Rotation 0
  // with no offset yields no transform; with an offset, only e and f carry it.
  EXPECT_FALSE(rotated_rect_transform({0, 0, 0, 595, 842}).has_value());
  auto m0 = rotated_rect_transform({0, 10, 20, 595, 842});
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->e, 10);
  EXPECT_EQ(m0->f, 20);
  // Half a turn flips both axes and shifts by the full page size, 595 × 842.
  auto m180 = *rotated_rect_transform({180, 0, 0, 595, 842});
  EXPECT_EQ(m180.a, -1);
  EXPECT_EQ(m180.e, 595);
  EXPECT_EQ(m180.f, 842);
  auto m270 = *rotated_rect_transform({270, 0, 0, 595, 842});
  EXPECT_EQ(m270.b, -1);
  EXPECT_EQ(m270.c, 1);
  EXPECT_EQ(m270.f, 842);
}

TEST(DrawingTest, Failures) {
  const Bytes doc = blank();
  // Index 1 on a one-page document. The message gives the page number counting from one.
  auto e = thrown_error([&] {
    engine().add_shape_to_page_styled(doc, 1, ShapeKind::kRect, R, G, B, {}, 0,
                                      0, 1, 1);
  });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
  EXPECT_STREQ(e.what(), "Seite 2 nicht vorhanden (Dokument hat 1 Seiten)");
  EXPECT_EQ(
      thrown_error([&] {
        // Bytes that are no image give an Edit error, whose message starts with the prefix checked
        // next.
        engine().add_image_stamp_to_page(doc, 0, Bytes{1, 2, 3}, 0, 0, 1, 1);
      }).kind(),
      FolvaneError::Kind::Edit);
  EXPECT_NE(
      testkit::error_of([&] {
        engine().add_image_stamp_to_page(doc, 0, Bytes{1, 2, 3}, 0, 0, 1, 1);
      }).find("Stempel-Bild konnte nicht geladen werden: "),
      std::string::npos);
  EXPECT_EQ(thrown_error([&] {
              engine().add_image_stamp_to_page(doc, 3, png(2, 2), 0, 0, 1, 1);
            }).kind(),
            FolvaneError::Kind::PageOutOfRange);
  EXPECT_STREQ(thrown_error([&] {
                 // A bare header is rejected while the document is loading, before any page or
                 // image is used.
                 engine().add_image_stamp_to_page(Bytes{'%', 'P', 'D', 'F'}, 0,
                                                  png(2, 2), 0, 0, 1, 1);
               }).what(),
               "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
}

TEST(DrawingTest, AddTextToPageReadsUprightOnARotatedPage) {
  const Bytes out = engine().add_text_to_page(blank(612, 792, 90), 0,
                                              "Hallo Welt", 72, 500, 14);
  auto o = objects(out).back();
  ASSERT_EQ(o.type, pdfium::kPageObjText);
  // View (72, 500) on a page turned by 90 degrees: user (612 - 500, 72), the
  // text running up the unrotated page, so that it reads left to right when
  // shown.
  EXPECT_NEAR(o.matrix.e, 112, 0.01);
  EXPECT_NEAR(o.matrix.f, 72, 0.01);
  EXPECT_NEAR(o.matrix.b, 1, 1e-4);
  EXPECT_NE(testkit::page_content(out, 0).find(" 14 Tf"), std::string::npos);
  testkit::TempDir dir;
  auto f = dir.write("t.pdf", out);
  EXPECT_NE(testkit::run("pdftotext '" + f.string() + "' -")
                .output.find("Hallo Welt"),
            std::string::npos);
  // The output has one page, so index 1 is out of range here too.
  EXPECT_EQ(thrown_error([&] {
              engine().add_text_to_page(out, 1, "x", 0, 0, 12);
            }).kind(),
            FolvaneError::Kind::PageOutOfRange);
}

}  // namespace
}  // namespace folvane
