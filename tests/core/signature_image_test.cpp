// The handwritten signature picture: placed in view coordinates, upright on
// the displayed page, stretched to its rectangle.
#include <gtest/gtest.h>

#include "base/image_codec.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::png_pixel;

// 2 x 1 pixels: red on the left, blue on the right.
Bytes red_blue_png() {
  const std::uint8_t px[] = {255, 0, 0, 255, 0, 0, 255, 255};
  return image::encode_png(px, 2, 1, 4);
}

TEST(SignatureImage, UprightInItsRectangleOnPlainAndRotatedPages) {
  for (int rotate : {0, 90, 270}) {
    SCOPED_TRACE(rotate);
    testkit::PageSpec spec;
    spec.width = 400;
    spec.height = 300;
    spec.rotate = rotate;
    const Bytes doc = testkit::PdfBuilder().page(spec).build();
    const auto [vw, vh] = engine().page_dimensions(doc, 0);
    const Bytes out =
        engine().place_image_on_page(doc, 0, 50, 60, 200, 80, red_blue_png());
    testkit::expect_sound_pdf(out);
    // One pixel per point; view y counts up from the bottom.
    const Bytes png =
        engine().render_page_to_png(out, 0, static_cast<std::uint32_t>(vw));
    auto at = [&](double x, double y) {
      return png_pixel(png, static_cast<std::uint32_t>(x),
                       static_cast<std::uint32_t>(vh - y));
    };
    EXPECT_EQ(at(60, 100).r, 255);  // left half: red
    EXPECT_LT(at(60, 100).b, 60);
    EXPECT_EQ(at(240, 100).b, 255);  // right half: blue
    EXPECT_LT(at(240, 100).r, 60);
    EXPECT_EQ(at(40, 100).g, 255);   // left of the rectangle: white
    EXPECT_EQ(at(150, 150).g, 255);  // above it: white
  }
}

TEST(SignatureImage, Errors) {
  const Bytes doc = testkit::simple_pdf(2);
  EXPECT_EQ(testkit::error_of([&] {
              engine().place_image_on_page(doc, 2, 0, 0, 10, 10,
                                           red_blue_png());
            }),
            "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
  EXPECT_EQ(
      testkit::error_of([&] {
        engine().place_image_on_page(doc, 0, 0, 0, 10, 10, Bytes{1, 2, 3});
      }).rfind("Bearbeitungsfehler: Bild laden fehlgeschlagen: ", 0),
      0u);
}

}  // namespace
}  // namespace folvane
