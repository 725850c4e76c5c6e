// The lossless image transform on the page content, and moving and scaling
// page objects (lossless for single images, through PDFium otherwise).
#include "objects/content_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/object_fixtures.h"
#include "engine/page_objects.h"
#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using editor::ContentMatrix;
using editor::transform_image_draw;
using testkit::content_document;
using testkit::engine;
using testkit::error_of;
using testkit::is_blue;
using testkit::is_red;
using testkit::is_white;
using testkit::page_content_text;
using testkit::page_pixel;

TEST(ContentStreamTest, MatrixHelpers) {
  const ContentMatrix c{100, 0, 0, 50, 20, 30};
  const auto inv = editor::invert_matrix(c);
  ASSERT_TRUE(inv);
  const ContentMatrix id = editor::multiply_matrices(c, *inv);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(id[i], editor::kIdentity[i], 1e-12);
  EXPECT_FALSE(editor::invert_matrix({0, 0, 0, 0, 0, 0}));
  // A x B applies A first.
  const ContentMatrix moved_then_scaled =
      editor::multiply_matrices({1, 0, 0, 1, 10, 0}, {2, 0, 0, 2, 0, 0});
  EXPECT_EQ(moved_then_scaled, (ContentMatrix{2, 0, 0, 2, 20, 0}));

  EXPECT_EQ(editor::format_content_number(1), "1");
  EXPECT_EQ(editor::format_content_number(0.5), "0.5");
  EXPECT_EQ(editor::format_content_number(-0.0), "0");
  EXPECT_EQ(editor::format_content_number(0.1), "0.1");
  EXPECT_EQ(editor::format_content_number(1e-7), "0.0000001");
}

TEST(ContentStreamTest, WrapsTheDrawInItsOwnMatrix) {
  const Bytes pdf = content_document("q 100 0 0 50 20 30 cm /Im1 Do Q", 1);
  const Bytes out = transform_image_draw(pdf, 0, 0, {1, 0, 0, 1, 10, 5});
  EXPECT_EQ(page_content_text(out),
            "q 100 0 0 50 20 30 cm q 1 0 0 1 0.1 0.1 cm\n/Im1 Do\nQ Q\n");
  const auto img = engine().get_page_image_objects(out, 0);
  ASSERT_EQ(img.size(), 1u);
  EXPECT_NEAR(img[0].x, 30, 1e-3);
  EXPECT_NEAR(img[0].y, 35, 1e-3);
  EXPECT_NEAR(img[0].width, 100, 1e-3);
  testkit::expect_sound_pdf(out, "transform_image_draw");
}

TEST(ContentStreamTest, KeepsEveryOtherByteAndJoinsStreamsSafely) {
  // Three streams whose tokens would merge if joined without a separator
  // ("Q" and "q" into "Qq"); odd number forms stay as written.
  testkit::ContentPage spec;
  spec.streams = {"q 100.000 0 0 100 100 100 cm /Im1 Do Q",
                  "q 50 0 0 50 300 300 cm /Im2 Do Q", "0.50 g 10 10 5 5 re f"};
  spec.images = 2;
  spec.object_streams = true;
  const Bytes out =
      transform_image_draw(content_document(spec), 0, 1, {1, 0, 0, 1, 0, 50});
  EXPECT_EQ(page_content_text(out),
            "q 100.000 0 0 100 100 100 cm /Im1 Do Q\n"
            "q 50 0 0 50 300 300 cm q 1 0 0 1 0 1 cm\n/Im2 Do\nQ Q\n"
            "0.50 g 10 10 5 5 re f\n");
  QPDF q;
  q.processMemoryFile("out", reinterpret_cast<const char*>(out.data()),
                      out.size());
  QPDFObjectHandle page = q.getAllPages()[0];
  EXPECT_TRUE(page.getKey("/Contents").isStream());
  testkit::expect_sound_pdf(out, "three streams");
}

TEST(ContentStreamTest, OrdinalAndRefusals) {
  // Two draws of one image are two image draws; a form's Do is none.
  const Bytes twice = content_document(
      "q 10 0 0 10 0 0 cm /Im1 Do Q /Fm1 Do q 10 0 0 10 100 100 cm /Im1 Do Q",
      1);
  const std::string c =
      page_content_text(transform_image_draw(twice, 0, 1, {1, 0, 0, 1, 5, 0}));
  EXPECT_NE(c.find("100 100 cm q 1 0 0 1 0.5 0 cm\n/Im1 Do"), std::string::npos)
      << c;

  const struct {
    Bytes pdf;
    std::size_t page, ordinal;
    std::string error;
  } cases[] = {
      {content_document("q 10 0 0 10 0 0 cm /Im1 Do Q BI /W 1 /H 1 /BPC 8 "
                        "/CS /G ID x EI",
                        1),
       0, 0, "Bearbeitungsfehler: Content-Stream nur teilweise auswertbar"},
      {content_document("/Fm1 Do", 1), 0, 0,
       "Bearbeitungsfehler: Bild 0 im Content-Stream nicht gefunden"},
      {twice, 0, 2,
       "Bearbeitungsfehler: Bild 2 im Content-Stream nicht gefunden"},
      {content_document("0 0 0 0 0 0 cm /Im1 Do", 1), 0, 0,
       "Bearbeitungsfehler: Transformationsmatrix nicht umkehrbar"},
      {content_document("q 10 0 0 10 0 0 cm ) /Im1 Do Q", 1), 0, 0,
       "Bearbeitungsfehler: Content-Stream nicht auswertbar: unerwartetes "
       "Zeichen an dieser Stelle"},
      {testkit::simple_pdf(3), 5, 0,
       "Seite 6 nicht vorhanden (Dokument hat 3 Seiten)"},
      {Bytes{'%', 'P', 'D', 'F', '-', '1'}, 0, 0,
       "Bearbeitungsfehler: PDF nicht lesbar: "},
  };
  for (const auto& t : cases) {
    const std::string e = error_of([&] {
      transform_image_draw(t.pdf, t.page, t.ordinal, {1, 0, 0, 1, 1, 1});
    });
    EXPECT_EQ(e.substr(0, t.error.size()), t.error);
  }
  // "BIG" is a name, not the inline-image operator.
  const Bytes big =
      content_document("/BIG 1 Tz q 10 0 0 10 0 0 cm /Im1 Do Q", 1);
  EXPECT_NO_THROW(transform_image_draw(big, 0, 0, {1, 0, 0, 1, 1, 1}));
}

// How a page's new content is compressed does not depend on whether the
// process has written a document before: in a process of its own that has
// written nothing, it is zlib's best level, as after any write.
TEST(ContentStreamTest, ContentIsCompressedAtTheBestLevelBeforeAnyWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        QPDF q;
        q.emptyPDF();
        QPDFObjectHandle page = q.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page >>"));
        std::string content;
        for (int i = 0; i < 300; ++i)
          content += "BT /F1 12 Tf " + std::to_string(i % 17) + " " +
                     std::to_string(i) + " Td (" + std::to_string(i * i) +
                     ") Tj ET\n";
        editor::replace_page_contents(q, page, content);
        const auto raw = page.getKey("/Contents").getRawStreamData();
        // The second byte of a zlib stream tells the level: 0xDA the best.
        std::exit(raw->getSize() > 2 && raw->getBuffer()[1] == 0xDA ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ContentStreamTest, InheritedResourcesAndEncryptedFiles) {
  // The image resources stand on the page tree's root, not on the page.
  Bytes inherited;
  {
    const Bytes pdf = content_document("q 100 0 0 100 100 100 cm /Im1 Do Q", 1);
    QPDF q;
    q.processMemoryFile("in", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
    QPDFObjectHandle page = q.getAllPages()[0];
    q.getRoot().getKey("/Pages").replaceKey("/Resources",
                                            page.getKey("/Resources"));
    page.removeKey("/Resources");
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    auto buf = w.getBufferSharedPointer();
    inherited.assign(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  }
  const Bytes moved = transform_image_draw(inherited, 0, 0, {1, 0, 0, 1, 5, 0});
  EXPECT_NEAR(engine().get_page_image_objects(moved, 0).at(0).x, 105, 1e-3);

  // A file encrypted with an empty user password stays encrypted and
  // readable.
  testkit::PageSpec spec;
  spec.images.push_back({100, 100, 50, 50});
  const Bytes locked = testkit::PdfBuilder().page(spec).build(
      testkit::EncryptSpec{testkit::EncryptSpec::Method::Aes256, "", "owner"});
  const Bytes out = engine().move_page_object(locked, 0, 0, 10, 0);
  EXPECT_NE(page_content_text(out).find("cm\n/Im1 Do\nQ"), std::string::npos);
  EXPECT_NEAR(engine().get_page_image_objects(out, 0).at(0).x, 110, 1e-3);
  testkit::TempDir dir;
  const auto file = dir.write("locked.pdf", out);
  const auto shown = testkit::run("qpdf --show-encryption --password= '" +
                                  file.string() + "'");
  EXPECT_NE(shown.output.find("R = 6"), std::string::npos) << shown.output;
}

TEST(ContentStreamTest, ADrawThePageDoesNotResolveIsNotMistakenForTheImage) {
  // /ImX stands only in the page tree's root while the page has resources of
  // its own, so PDFium draws no image for it: PDFium's image 0 is /Im1, the
  // content's first image draw is /ImX.
  Bytes pdf;
  {
    const Bytes base = content_document(
        "q 10 0 0 10 0 0 cm /ImX Do Q q 100 0 0 100 100 100 cm /Im1 Do Q", 2);
    QPDF q;
    q.processMemoryFile("in", reinterpret_cast<const char*>(base.data()),
                        base.size());
    QPDFObjectHandle page = q.getAllPages()[0];
    QPDFObjectHandle xobjects = page.getKey("/Resources").getKey("/XObject");
    auto inherited = QPDFObjectHandle::newDictionary();
    auto named = QPDFObjectHandle::newDictionary();
    named.replaceKey("/ImX", xobjects.getKey("/Im2"));
    inherited.replaceKey("/XObject", named);
    xobjects.removeKey("/Im2");
    q.getRoot().getKey("/Pages").replaceKey("/Resources", inherited);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    auto buf = w.getBufferSharedPointer();
    pdf.assign(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  }
  ASSERT_EQ(engine().get_page_image_objects(pdf, 0).size(), 1u);
  EXPECT_EQ(error_of([&] {
              transform_image_draw(pdf, 0, 0, {1, 0, 0, 1, 10, 0},
                                   std::array<double, 2>{150, 150});
            }),
            "Bearbeitungsfehler: Bild 0 im Content-Stream nicht eindeutig "
            "zuzuordnen");
  // The move falls back to PDFium and moves the right image.
  const Bytes out = engine().move_page_object(pdf, 0, 0, 10, 0);
  EXPECT_NEAR(engine().get_page_image_objects(out, 0).at(0).x, 110, 1e-3);
}

// ---- moving and scaling ----

TEST(MoveObjectsTest, OffsetTableFollowsThePageRotation) {
  const struct {
    int rotation;
    double ux, uy;
  } rows[] = {{0, 10, 4}, {90, -4, 10}, {180, -10, -4}, {270, 4, -10}};
  for (const auto& r : rows) {
    double ux, uy;
    view_offset_to_user(r.rotation, 10, 4, ux, uy);
    EXPECT_EQ(ux, r.ux) << r.rotation;
    EXPECT_EQ(uy, r.uy) << r.rotation;
  }
  // On a page turned by 90 degrees, a move 10 to the right moves the text
  // 10 to the right as displayed.
  for (int rotate : {0, 90, 180, 270}) {
    const Bytes pdf =
        content_document("BT /F1 12 Tf 100 100 Td (Hallo) Tj ET", 0, rotate);
    const auto before = engine().get_page_text_objects(pdf, 0).at(0);
    const auto after = engine()
                           .get_page_text_objects(
                               engine().move_page_object(pdf, 0, 0, 10, -5), 0)
                           .at(0);
    EXPECT_NEAR(after.x - before.x, 10, 1e-3) << rotate;
    EXPECT_NEAR(after.y - before.y, -5, 1e-3) << rotate;
  }
}

TEST(MoveObjectsTest, LosslessImageMoveMovesOnlyTheImage) {
  // The image is drawn without save/restore, and a blue square and a text
  // follow in its coordinate system: they must stay where they are.
  const Bytes pdf = content_document(
      "100 0 0 100 100 100 cm /Im1 Do 0 0 1 rg 2 2 0.5 0.5 re f "
      "BT /F1 0.12 Tf 2 1 Td (Nach) Tj ET",
      1);
  const auto text_before = engine().get_page_text_objects(pdf, 0).at(0);
  ASSERT_TRUE(is_red(page_pixel(pdf, 150, 150)));
  ASSERT_TRUE(is_blue(page_pixel(pdf, 325, 325)));

  const Bytes out = engine().move_page_object(pdf, 0, 0, 0, 250);
  EXPECT_NE(page_content_text(out).find("q 1 0 0 1 0 2.5 cm\n/Im1 Do\nQ"),
            std::string::npos)
      << page_content_text(out);
  EXPECT_TRUE(is_white(page_pixel(out, 150, 150)));
  EXPECT_TRUE(is_red(page_pixel(out, 150, 400)));
  EXPECT_TRUE(is_blue(page_pixel(out, 325, 325)));
  const auto text_after = engine().get_page_text_objects(out, 0).at(0);
  EXPECT_NEAR(text_after.x, text_before.x, 1e-3);
  EXPECT_NEAR(text_after.y, text_before.y, 1e-3);
}

TEST(MoveObjectsTest, LosslessScaleKeepsTheCentre) {
  const Bytes pdf = content_document("q 200 0 0 100 50 600 cm /Im1 Do Q", 1);
  const Bytes out = engine().scale_page_object(pdf, 0, 0, 2, 2);
  EXPECT_NE(page_content_text(out).find("q 2 0 0 2 -0.5 -0.5 cm\n/Im1 Do"),
            std::string::npos)
      << page_content_text(out);
  const auto img = engine().get_page_image_objects(out, 0).at(0);
  EXPECT_NEAR(img.x, -50, 1e-3);
  EXPECT_NEAR(img.y, 550, 1e-3);
  EXPECT_NEAR(img.width, 400, 1e-3);
  EXPECT_NEAR(img.height, 200, 1e-3);
}

TEST(MoveObjectsTest, InlineImageIsNeverLostOnThePdfiumPath) {
  // PDFium's rewrite of the whole page would drop the inline image, so an
  // edit that goes through it is refused; moves and removals of images
  // and text are made in the content itself, which keeps it.
  const Bytes pdf = content_document(
      "q 100 0 0 100 100 100 cm /Im1 Do Q q 10 0 0 10 0 0 cm BI /W 1 /H 1 "
      "/BPC 8 /CS /G ID \x80 EI Q BT /F1 12 Tf 72 700 Td (T) Tj ET",
      1);
  ASSERT_EQ(engine().get_page_image_objects(pdf, 0).size(), 2u);
  const std::string lost =
      "Bearbeitungsfehler: Bearbeitung abgebrochen: Die Seite verlöre dabei 1 "
      "von 2 Bildern.";
  EXPECT_EQ(error_of([&] {
              engine().set_text_object_color(pdf, 0, 2, 255, 0, 0);
            }).substr(0, lost.size()),
            lost);
  for (const auto& edit : std::vector<std::function<Bytes()>>{
           [&] { return engine().move_page_object(pdf, 0, 0, 10, 0); },
           [&] { return engine().move_page_object(pdf, 0, 1, 10, 0); },
           [&] { return engine().delete_page_object(pdf, 0, 2); }})
    EXPECT_EQ(engine().get_page_image_objects(edit(), 0).size(), 2u);
  // Adding text appends content without rewriting the rest: nothing is lost.
  EXPECT_EQ(engine()
                .get_page_image_objects(
                    engine().add_text_to_page(pdf, 0, "x", 10, 10, 12), 0)
                .size(),
            2u);
  // An image drawn as an XObject on a page without inline images moves.
  EXPECT_NO_THROW(engine().move_page_objects(
      content_document("q 100 0 0 100 100 100 cm /Im1 Do Q", 1), 0, {0}, 1, 1));
}

TEST(MoveObjectsTest, ListsAndFactors) {
  const Bytes pdf = content_document(
      "q 20 0 0 20 110 670 cm /Im1 Do Q BT /F1 12 Tf 72 500 Td (A) Tj ET "
      "0 0 10 10 re f",
      1);
  // An index given twice moves twice.
  const auto twice = engine().get_page_text_objects(
      engine().move_page_objects(pdf, 0, {1, 1}, 5, 0), 0);
  EXPECT_NEAR(twice.at(0).x - engine().get_page_text_objects(pdf, 0).at(0).x,
              10, 1e-3);
  // Factor 2 about (100, 700): the corner (110, 690) goes to (120, 680).
  const auto img =
      engine()
          .get_page_image_objects(
              engine().scale_page_objects(pdf, 0, {0}, 2, 100, 700), 0)
          .at(0);
  EXPECT_NEAR(img.x, 120, 1e-3);
  EXPECT_NEAR(img.y + img.height, 680, 1e-3);
  EXPECT_NEAR(img.width, 40, 1e-3);

  const struct {
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {[&] {
         engine().move_page_objects(pdf, 0, {0, 99}, 1, 1);
       },
       "Bearbeitungsfehler: Objekt 99 nicht gefunden"},
      {[&] { engine().move_page_objects(pdf, 0, {}, 1, 1); },
       "Bearbeitungsfehler: Keine Objekte angegeben"},
      {[&] { engine().move_page_object(pdf, 0, 7, 1, 1); },
       "Bearbeitungsfehler: Objekt 7 nicht gefunden"},
      {[&] { engine().move_page_object(pdf, 2, 0, 1, 1); },
       "Seite 3 nicht vorhanden (Dokument hat 1 Seiten)"},
      {[&] { engine().scale_page_objects(pdf, 0, {}, 0, 0, 0); },
       "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: 0"},
      {[&] { engine().scale_page_objects(pdf, 0, {0}, -0.0, 0, 0); },
       "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: -0"},
      {[&] { engine().scale_page_objects(pdf, 0, {0}, -1.5, 0, 0); },
       "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: -1.5"},
      {[&] { engine().scale_page_objects(pdf, 0, {0}, NAN, 0, 0); },
       "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: NaN"},
      {[&] { engine().scale_page_objects(pdf, 0, {}, 1, 0, 0); },
       "Bearbeitungsfehler: Keine Objekte angegeben"},
      // The single-object scale checks its factors the same way.
      {[&] { engine().scale_page_object(pdf, 0, 0, INFINITY, 1); },
       "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: inf"},
      {[&] { engine().scale_page_object(pdf, 0, 1, 1, 0); },
       "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error);
}

// A move whose result is not a number, or that leaves the object far from
// every page, is refused and changes nothing: the text would otherwise be
// written at the page corner or where no one could ever reach it again.
TEST(MoveObjectsTest, MovesBeyondThePageAreRefused) {
  const Bytes pdf = content_document(
      "q 20 0 0 20 110 670 cm /Im1 Do Q BT /F1 12 Tf 72 500 Td (A) Tj ET", 1);
  const std::string not_finite =
      "Bearbeitungsfehler: Verschieben abgelehnt: Die Verschiebung ist keine "
      "endliche Zahl";
  const std::string far =
      "Bearbeitungsfehler: Verschieben abgelehnt: Das Objekt läge weit "
      "außerhalb der Seite";
  const struct {
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {[&] { engine().move_page_object(pdf, 0, 1, 1e308, 1e308); }, not_finite},
      {[&] { engine().move_page_object(pdf, 0, 1, INFINITY, 0); }, not_finite},
      {[&] { engine().move_page_object(pdf, 0, 1, NAN, 0); }, not_finite},
      {[&] { engine().move_page_object(pdf, 0, 0, 0, -1e308); }, not_finite},
      {[&] { engine().move_page_object(pdf, 0, 1, 5000, 0); }, far},
      {[&] { engine().move_page_object(pdf, 0, 0, 0, -2000); }, far},
      {[&] {
         engine().move_page_objects(pdf, 0, {0, 1}, 1e308, 0);
       },
       not_finite},
      {[&] { engine().move_page_objects(pdf, 0, {1}, -3000, 0); }, far},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error);
  // Off the page by less than its size is still a move.
  const auto moved = engine().get_page_text_objects(
      engine().move_page_object(pdf, 0, 1, 600, 0), 0);
  EXPECT_NEAR(moved.at(0).x - engine().get_page_text_objects(pdf, 0).at(0).x,
              600, 1e-3);
}

}  // namespace
}  // namespace folvane
