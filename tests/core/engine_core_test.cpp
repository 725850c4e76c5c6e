/*
 * Exercises the engine's public calls on generated PDFs: page counting, dimensions, rendering to
 * PNG, difference images, image extraction, incremental saving and page geometry. Documents are
 * built in memory with PdfBuilder or assembled directly with QPDF, then passed as byte buffers to
 * the shared engine(). Results are checked by decoding the returned PNGs, or by matching the start
 * of the German error text that error_of captures. After each failing call, the engine must still
 * answer the next call.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <random>

#include "base/image_codec.h"
#include "engine/geometry.h"
#include "engine/session.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PageSpec;
using testkit::PdfBuilder;

using testkit::error_of;

TEST(EngineCoreTest, BadInputKeepsEngineUsable) {
  const Bytes good = testkit::simple_pdf(2);
  // Keeping only the first third of a valid two-page file gives bytes that begin like a PDF but
  // cannot be rendered.
  Bytes truncated(good.begin(), good.begin() + good.size() / 3);
  Bytes random(4096);
  // A fixed seed makes the random bytes the same on every run.
  std::mt19937 rng(7);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  PageSpec hair;  // at a huge width its height rounds to 0 pixels
  hair.width = 1e6;
  hair.height = 0.0001;
  const Bytes hair_thin = PdfBuilder().page(hair).build();
  // Encrypted with a user password, so opening it without one must fail with the password error.
  const Bytes protected_pdf =
      PdfBuilder().numbered_pages(1).build(testkit::EncryptSpec{
          testkit::EncryptSpec::Method::Aes256, "geheim", "owner"});

  // Each case pairs a call with the prefix its error message must start with; an empty prefix
  // accepts any message.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* expected_prefix;
  } cases[] = {
      {"empty", [&] { engine().page_count(Bytes{}); },
       "Ungültiges PDF-Format: "},
      {"random", [&] { engine().page_count(random); },
       "Ungültiges PDF-Format: "},
      {"truncated render",
       [&] { engine().render_page_to_png(truncated, 0, 100); }, ""},
      {"password", [&] { engine().page_count(protected_pdf); },
       "Passwort erforderlich"},
      {"page past end", [&] { engine().page_dimensions(good, 2); },
       "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)"},
      {"zero width", [&] { engine().render_page_to_png(good, 0, 0); },
       "Rendering-Fehler: Rendering fehlgeschlagen für Seite 0: "},
      {"huge width", [&] { engine().render_page_to_png(good, 0, 4000000000u); },
       "Rendering-Fehler: Bild zu groß für Seite 0"},
      {"huge width, no height",
       [&] { engine().render_page_to_png(hair_thin, 0, 4294967295u); },
       "Rendering-Fehler: Bild zu groß für Seite 0"},
      {"raw style", [&] { engine().save_bytes_incremental(random); },
       "Bearbeitungsfehler: Dokument für inkrementelles Speichern laden "
       "fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    // Comparing against "(kein Fehler)" requires every case to fail.
    const std::string msg = error_of(c.call);
    EXPECT_NE(msg, "(kein Fehler)") << c.name;
    // rfind with position 0 succeeds only when the message starts with the prefix.
    EXPECT_EQ(msg.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << msg;
    // The lock was released: the next call works.
    EXPECT_EQ(engine().page_count(good), 2u) << c.name;
  }
}

TEST(EngineCoreTest, DimensionsFollowRotation) {
  PageSpec p;
  p.width = 595;
  p.height = 842;
  p.rotate = 90;
  const Bytes pdf = PdfBuilder().page(p).page(PageSpec{}).build();
  // The 90-degree rotation swaps the reported width and height of the 595×842 page.
  const auto [w, h] = engine().page_dimensions(pdf, 0);
  EXPECT_FLOAT_EQ(w, 842);
  EXPECT_FLOAT_EQ(h, 595);
  const auto all = engine().all_page_dimensions(pdf);
  ASSERT_EQ(all.size(), 2u);
  // The second page uses the default PageSpec, which is 612 points wide.
  EXPECT_FLOAT_EQ(all[1].first, 612);
  std::uint32_t pw = 0, ph = 0;
  ASSERT_TRUE(
      image::png_size(engine().render_page_to_png(pdf, 0, 800), pw, ph));
  EXPECT_EQ(pw, 800u);
  // Rendering the rotated page 800 wide gives round(800 × 595 / 842) = round(565.3) = 565 rows.
  EXPECT_EQ(ph, 565u);
  ASSERT_TRUE(
      image::png_size(engine().render_page_to_png(pdf, 1, 800), pw, ph));
  EXPECT_EQ(ph, 1035u);  // round(800 * 792 / 612)
}

TEST(EngineCoreTest, RenderDrawsContentOnWhite) {
  PageSpec p;
  p.width = 200;
  p.height = 200;
  p.extra_content = "0 0 1 rg 0 0 100 100 re f\n";  // blue lower-left quarter
  const Bytes pdf = PdfBuilder().page(p).build();
  const Bytes png = engine().render_page_to_png(pdf, 0, 200);
  // PNG rows run top-down, so y = 150 lies in the lower half, where the PDF rectangle from (0,0)
  // to (100,100) sits; (150, 50) falls in the empty upper-right quarter.
  const auto blue = testkit::png_pixel(png, 50, 150);
  EXPECT_EQ(blue.b, 255);
  EXPECT_EQ(blue.r, 0);
  const auto white = testkit::png_pixel(png, 150, 50);
  // 765 is 3 × 255, so the background must be pure white.
  EXPECT_EQ(white.r + white.g + white.b, 765);
}

TEST(EngineCoreTest, DifferenceImage) {
  PageSpec p;
  p.width = 100;
  p.height = 100;
  p.extra_content = "0 0 0 rg 10 10 30 30 re f\n";
  const Bytes three = PdfBuilder().page(p).page(p).page(p).build();
  const Bytes one = PdfBuilder().page(p).build();

  // Counts pixels that match one exact RGB triple, reading the decoded pixels four bytes apiece.
  auto count_red = [](const Bytes& png) {
    auto img = image::decode(png);
    std::size_t red = 0;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
      if (img.pixels[i] == 227 && img.pixels[i + 1] == 97 &&
          img.pixels[i + 2] == 80)
        ++red;
    return red;
  };
  // Comparing a document with itself must mark no pixel.
  const Bytes same = engine().render_page_diff(three, three, 0, 100);
  EXPECT_EQ(count_red(same), 0u);
  const auto corner = testkit::png_pixel(same, 90, 5);
  EXPECT_EQ(corner.r, 255);  // white stays white
  // B has no page 2: A's black square is painted as a difference.
  const Bytes missing_b = engine().render_page_diff(three, one, 2, 100);
  // The 30×30 square on a 100-point page rendered 100 pixels wide covers about 900 pixels; at
  // least 800 of them must be marked.
  EXPECT_GE(count_red(missing_b), 800u);
  // The zero-based index 5 appears as page 6 in the message.
  EXPECT_EQ(error_of([&] { engine().render_page_diff(one, one, 5, 100); }),
            "Seite 6 nicht vorhanden (Dokument hat 0 Seiten)");
  // A page that exists but cannot be rendered at that width is not reported
  // as missing from a document of 0 pages.
  EXPECT_EQ(
      error_of([&] {
        engine().render_page_diff(three, one, 2, 0);
      }).rfind("Rendering-Fehler: Rendering fehlgeschlagen für Seite 2", 0),
      0u);
}

TEST(EngineCoreTest, ExtractPageImage) {
  PageSpec p;
  p.texts.push_back({72, 700, 12, "Text"});
  // The checks below expect an 8×5 bitmap whose sampled pixel has green 200.
  p.images.push_back({100, 100, 50, 30, 8, 5, {0, 200, 0}});
  const Bytes pdf = PdfBuilder().page(p).build();
  // Object 0 is the text, object 1 the image.
  const Bytes png = engine().extract_page_image(pdf, 0, 1);
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(image::png_size(png, w, h));
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(h, 5u);
  const auto px = testkit::png_pixel(png, 3, 2);
  EXPECT_EQ(px.g, 200);
  EXPECT_EQ(error_of([&] { engine().extract_page_image(pdf, 0, 0); }),
            "Bearbeitungsfehler: Objekt 0 ist kein Bildobjekt");
  EXPECT_EQ(error_of([&] { engine().extract_page_image(pdf, 0, 9); }),
            "Bearbeitungsfehler: Objekt 9 nicht gefunden");
  // The document bytes are untouched and the page still renders.
  EXPECT_NO_THROW(engine().render_page_to_png(pdf, 0, 50));

  // An image whose dictionary claims 2 gigapixels is refused before any
  // bitmap is made for it: its page is not even loaded.
  QPDF q;
  // QPDF reparses the generated bytes so that the image dictionaries can be edited directly.
  q.processMemoryFile("img", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages())
    for (auto& [name, image] : page.getImages()) {
      // Only the dictionary changes, not the stream data: 50000 × 40000 = 2 000 000 000 pixels,
      // twenty times the 100-megapixel limit named in the expected message.
      image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(50000));
      image.getDict().replaceKey("/Height",
                                 QPDFObjectHandle::newInteger(40000));
    }
  QPDFWriter writer(q);
  writer.setOutputMemory();
  writer.write();
  auto buf = writer.getBufferSharedPointer();
  // Copies QPDF's output buffer into a Bytes value for the engine.
  const Bytes huge(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  EXPECT_EQ(error_of([&] { engine().extract_page_image(huge, 0, 1); }),
            "Seite 1: Bild mit 50000 × 40000 Pixeln größer als 100 Megapixel "
            "(Grenze für entpackte Bilder)");
}

TEST(EngineCoreTest, IncrementalSaveAppends) {
  const Bytes pdf = testkit::simple_pdf(1);
  const Bytes saved = engine().save_bytes_incremental(pdf);
  ASSERT_GE(saved.size(), pdf.size());
  // The saved bytes must begin with the unchanged input, so the save only appends.
  EXPECT_TRUE(std::equal(pdf.begin(), pdf.end(), saved.begin()));
  testkit::expect_sound_pdf(saved, "incremental");
  // An encrypted file is appended to with its own encryption: the original
  // bytes stay as they are and the result still reads as protected.
  const Bytes locked =
      PdfBuilder().numbered_pages(1).build(testkit::EncryptSpec{});
  const Bytes appended = engine().save_bytes_incremental(locked);
  ASSERT_GT(appended.size(), locked.size());
  EXPECT_TRUE(std::equal(locked.begin(), locked.end(), appended.begin()));
  testkit::expect_sound_pdf(appended, "incremental, encrypted");
  // Reading the page count back shows that the appended file still opens.
  EXPECT_EQ(engine().page_count(appended), 1u);
  QPDF reread;
  reread.processMemoryFile("appended",
                           reinterpret_cast<const char*>(appended.data()),
                           appended.size());
  EXPECT_TRUE(reread.isEncrypted());
}

TEST(EngineCoreTest, GeometryOfOffsetAndRotatedPages) {
  struct Case {
    int rotate;
    double x0, y0;
    // Optional crop box given as x0, y0, x1, y1; when it is set, the expected geometry takes its
    // origin and size from it, e.g. (10, 20, 110, 220) gives x 10, y 20, width 100, height 200.
    std::optional<std::array<double, 4>> crop;
    PageGeometry expected;
  } cases[] = {
      {0, 0, 0, std::nullopt, {0, 0, 0, 612, 792}},
      {90, 50, 60, std::nullopt, {90, 50, 60, 612, 792}},
      {270,
       0,
       0,
       std::array<double, 4>{10, 20, 110, 220},
       {270, 10, 20, 100, 200}},
      {-90, 0, 0, std::nullopt, {270, 0, 0, 612, 792}},
  };
  // A rotation of -90 must come back as 270, and a box offset of (50, 60) must show in x and y
  // while the size stays 612 × 792.
  for (const auto& c : cases) {
    PageSpec p;
    p.rotate = c.rotate;
    p.x0 = c.x0;
    p.y0 = c.y0;
    p.crop = c.crop;
    const Bytes pdf = PdfBuilder().page(p).build();
    LoadedDocument d(engine(), pdf);
    auto page = d.open_page(0);
    const auto g = page_geometry_raw(d.api(), page.get());
    EXPECT_EQ(g.rotation, c.expected.rotation) << c.rotate;
    EXPECT_FLOAT_EQ(g.x, c.expected.x);
    EXPECT_FLOAT_EQ(g.y, c.expected.y);
    EXPECT_FLOAT_EQ(g.width, c.expected.width);
    EXPECT_FLOAT_EQ(g.height, c.expected.height);
  }
}

TEST(GeometryTest, ViewAndUserSpaceRoundTrip) {
  // The displayed lower-left corner maps onto the box corner that the
  // rotation brings there.
  struct Case {
    int rotation;
    double ux, uy;  // user space of view (0, 0)
  } cases[] = {{0, 10, 20}, {90, 110, 20}, {180, 110, 220}, {270, 10, 220}};
  for (const auto& c : cases) {
    // The box starts at (10, 20) and is 100 wide and 200 tall, so at 90 degrees view (0, 0) lands
    // on (10 + 100, 20) = (110, 20).
    PageGeometry g{c.rotation, 10, 20, 100, 200};
    double ux, uy, vx, vy;
    view_to_user(g, 0, 0, ux, uy);
    EXPECT_DOUBLE_EQ(ux, c.ux) << c.rotation;
    EXPECT_DOUBLE_EQ(uy, c.uy) << c.rotation;
    // An interior point must survive the trip view→user→view to within 1e-9.
    view_to_user(g, 7, 3, ux, uy);
    user_to_view(g, ux, uy, vx, vy);
    EXPECT_NEAR(vx, 7, 1e-9);
    EXPECT_NEAR(vy, 3, 1e-9);
  }
}

TEST(EngineCoreTest, MoreThan65535PagesDoNotWrap) {
  QPDF pdf;
  pdf.emptyPDF();
  // All pages share one empty content stream, which keeps the file small.
  auto content = QPDFObjectHandle::newStream(&pdf, "");
  auto pages = pdf.getRoot().getKey("/Pages");
  auto kids = QPDFObjectHandle::newArray();
  // 65537 is two more than the largest 16-bit count, so any 16-bit page counter would wrap.
  const int n = 65537;
  for (int i = 0; i < n; ++i) {
    auto page =
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 10 10] >>");
    page.replaceKey("/Parent", pages);
    page.replaceKey("/Contents", content);
    kids.appendItem(pdf.makeIndirectObject(page));
  }
  pages.replaceKey("/Kids", kids);
  pages.replaceKey("/Count", QPDFObjectHandle::newInteger(n));
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Generating object streams packs the many page objects into compressed streams, so the file is
  // also read through cross-reference streams.
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto buf = w.getBufferSharedPointer();
  const Bytes bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  EXPECT_EQ(engine().page_count(bytes), static_cast<std::size_t>(n));
  // The last page, index 65536, must be reachable.
  EXPECT_NO_THROW(engine().page_dimensions(bytes, n - 1));
}

}  // namespace
}  // namespace folvane
