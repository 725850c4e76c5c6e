// Compression: only real scans become pictures, and they land where the page
// was; text and drawing stay; metadata blanking touches the document
// information only; the estimate follows its arithmetic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>

#include "image_codec.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/scan_fixture.h"
#include "renderer/engine.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::ScanPage;

CompressOptions balanced() { return CompressOptions{}; }

// The filters of the images of each page.
std::vector<std::vector<std::string>> image_filters(const Bytes& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  std::vector<std::vector<std::string>> out;
  for (auto& page : q.getAllPages()) {
    auto& list = out.emplace_back();
    for (auto& [name, img] : QPDFPageObjectHelper(page).getImages())
      list.push_back(img.getDict().getKey("/Filter").unparse());
  }
  return out;
}

// Mean colour difference of two renderings over a grid of points.
double render_difference(const Bytes& a, const Bytes& b, std::size_t page) {
  auto pa = engine().render_page_to_png(a, page, 200);
  auto pb = engine().render_page_to_png(b, page, 200);
  std::uint32_t w = 0, h = 0, w2 = 0, h2 = 0;
  EXPECT_TRUE(image::png_size(pa, w, h));
  EXPECT_TRUE(image::png_size(pb, w2, h2));
  EXPECT_EQ(w, w2);
  EXPECT_EQ(h, h2);
  double sum = 0;
  int n = 0;
  for (std::uint32_t y = h / 20; y < h; y += h / 10)
    for (std::uint32_t x = w / 20; x < w; x += w / 10) {
      auto p = testkit::png_pixel(pa, x, y), q = testkit::png_pixel(pb, x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
      ++n;
    }
  return sum / n;
}

TEST(CompressionTest, ScanPagesBecomeJpegsWhereThePageWas) {
  auto pdf = testkit::scan_pdf({{612, 792, 0, 0, 0, 150},
                                {612, 792, 0, 0, 90, 150},
                                {500, 400, 100, 50, 270, 150},
                                {300, 300, 40, 60, 180, 150}});
  auto out = engine().compress_document_with_options(pdf, balanced());
  testkit::expect_sound_pdf(out, "scan");
  EXPECT_LT(out.size(), pdf.size());
  auto filters = image_filters(out);
  ASSERT_EQ(filters.size(), 4u);
  for (std::size_t p = 0; p < 4; ++p) {
    ASSERT_EQ(filters[p].size(), 1u) << p;
    EXPECT_EQ(filters[p][0], "/DCTDecode") << p;
    EXPECT_LT(render_difference(pdf, out, p), 40.0) << "page " << p;
    EXPECT_EQ(engine().page_dimensions(pdf, p),
              engine().page_dimensions(out, p));
  }
}

TEST(CompressionTest, TextAndVectorPagesKeepTheirContent) {
  // An image covering the page with an invisible text layer (a recognised
  // scan), with a frame, a page of plain text, an empty page.
  auto pdf = testkit::scan_pdf({{612, 792, 0, 0, 0, 100, true, false},
                                {612, 792, 0, 0, 0, 100, false, true}});
  auto out = engine().compress_document_with_options(pdf, balanced());
  testkit::expect_sound_pdf(out, "kept");
  auto filters = image_filters(out);
  for (const auto& page : filters) {
    ASSERT_EQ(page.size(), 1u);
    EXPECT_NE(page[0], "/DCTDecode");
  }
  EXPECT_NE(engine().extract_page_text(out, 0).find("Erkannter Text"),
            std::string::npos);

  auto text = PdfBuilder()
                  .page({.texts = {{72, 720, 12, "Bleibt Text"}}})
                  .page({})
                  .build();
  auto out2 = engine().compress_document_with_options(text, balanced());
  EXPECT_NE(engine().extract_page_text(out2, 0).find("Bleibt Text"),
            std::string::npos);
  EXPECT_TRUE(image_filters(out2)[1].empty());  // an empty page is no scan
}

TEST(CompressionTest, LosslessModesRasteriseNothing) {
  auto pdf = testkit::scan_pdf({{612, 792, 0, 0, 0, 72}});
  for (auto [mode, dpi] : {std::pair{0, 150}, std::pair{1, 0}}) {
    CompressOptions o;
    o.compression_mode = static_cast<std::uint8_t>(mode);
    o.max_dpi = static_cast<std::uint16_t>(dpi);
    o.linearize = false;
    auto out = engine().compress_document_with_options(pdf, o);
    EXPECT_NE(image_filters(out)[0][0], "/DCTDecode");
  }
}

TEST(CompressionTest, BlankingTouchesTheDocumentInformationOnly) {
  auto pdf =
      PdfBuilder()
          .numbered_pages(2)
          .outline({"Kapitel Titel", 1, {}})
          .info("/Title", "Bericht (Entwurf)")
          .info("/Author", "Eva")
          .xmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">Bericht</x:xmpmeta>")
          .build();
  CompressOptions o;
  o.compression_mode = 0;
  o.strip_metadata = true;
  o.linearize = true;
  auto out = engine().compress_document_with_options(pdf, o);
  testkit::expect_sound_pdf(out, "blanked");
  testkit::TempDir dir;
  auto file = dir.write("b.pdf", out);
  auto info = testkit::run("pdfinfo '" + file.string() + "'").output;
  EXPECT_EQ(info.find("Bericht"), std::string::npos) << info;
  EXPECT_EQ(info.find("Eva"), std::string::npos) << info;
  EXPECT_NE(testkit::run("qpdf --check '" + file.string() + "'")
                .output.find("File is linearized"),
            std::string::npos);
  auto marks = engine().get_bookmarks(out);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].title, "Kapitel Titel");
  std::string bytes(out.begin(), out.end());
  EXPECT_NE(bytes.find("<x:xmpmeta"), std::string::npos);
}

TEST(CompressionTest, EstimateFollowsResolutionAndQuality) {
  // 200 x 100 pixels drawn 48 points wide: 300 dpi; an attachment of
  // random bytes makes the file larger than the saving.
  std::string noise(200000, '\0');
  std::uint32_t seed = 7;
  for (char& ch : noise)
    ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  auto pdf = PdfBuilder()
                 .page({.images = {{72, 72, 48, 24, 200, 100, {10, 200, 30}}}})
                 .attachment("rauschen.bin", noise)
                 .build();
  const std::uint64_t len = pdf.size();
  CompressOptions o;
  o.max_dpi = 150;  // s = 0.5: 80000 - 20000 bytes saved before the factor
  struct Case {
    int quality;
    double factor;
  };
  for (const Case& c :
       {Case{50, 0.95}, Case{51, 0.9}, Case{80, 0.9}, Case{81, 0.85}}) {
    o.image_quality = static_cast<std::uint8_t>(c.quality);
    auto [size, images] = engine().estimate_compressed_size(pdf, o);
    EXPECT_EQ(images, 1u);
    const double expect = static_cast<double>(len) - 60000.0 * c.factor;
    EXPECT_EQ(size, expect > 0 ? static_cast<std::uint64_t>(expect) : 0u)
        << c.quality;
  }
  o.max_dpi = 0;
  EXPECT_EQ(engine().estimate_compressed_size(pdf, o),
            (std::pair<std::uint64_t, std::uint32_t>{len, 1}));
  o.max_dpi = 300;  // drawn at the limit: nothing saved
  EXPECT_EQ(engine().estimate_compressed_size(pdf, o).first, len);
  auto plain = testkit::simple_pdf();
  EXPECT_EQ(engine().estimate_compressed_size(plain, balanced()),
            (std::pair<std::uint64_t, std::uint32_t>{plain.size(), 0}));
}

TEST(CompressionTest, UnloadableDocumentIsRefused) {
  Bytes junk{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'};
  EXPECT_EQ(testkit::error_of([&] {
              engine().compress_document_with_options(junk, balanced());
            }),
            "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
  EXPECT_EQ(testkit::error_of(
                [&] { engine().estimate_compressed_size(junk, balanced()); }),
            "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
}

}  // namespace
}  // namespace folvane
