// Page sizes read from the page tree, and the one parsed copy the engine
// keeps inside a reuse scope.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "base/qpdf_memory.h"
#include "engine/guarded_api.h"
#include "engine/session.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PageSpec;
using testkit::PdfBuilder;

Bytes written(QPDF& q, bool object_streams = false) {
  QPDFWriter w(q);
  if (object_streams) w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

// The size PDFium reports for a loaded page: what the sizes from the page
// tree must equal.
PageSize loaded_size(const Bytes& pdf, std::size_t index) {
  LoadedDocument d(engine(), pdf);
  auto page = d.open_page(index);
  if (!page) return {-1, -1};
  return {d.api().FPDF_GetPageWidthF(page.get()),
          d.api().FPDF_GetPageHeightF(page.get())};
}

TEST(PageSizesTest, FromThePageTreeEqualTheLoadedPages) {
  std::vector<PageSpec> specs;
  for (int rotate : {0, 90, 180, 270, -90, 450}) {
    PageSpec p;
    p.width = 500;
    p.height = 700;
    p.rotate = rotate;
    specs.push_back(p);
  }
  PageSpec offset;  // media box not at the origin, a crop box inside it
  offset.x0 = -50;
  offset.y0 = 30;
  offset.width = 400;
  offset.height = 300;
  offset.crop = std::array<double, 4>{-20, 40, 300.5, 280.25};
  specs.push_back(offset);
  PageSpec crop_outside = offset;  // a crop box reaching past the media box
  crop_outside.crop = std::array<double, 4>{-100, 0, 1000, 1000};
  crop_outside.rotate = 90;
  specs.push_back(crop_outside);
  PdfBuilder b;
  for (const auto& s : specs) b.page(s);
  const Bytes plain = b.build();

  // Boxes and rotation inherited from the page tree; one page without any
  // media box; written with object streams as most real files are.
  QPDF q;
  q.processMemoryFile("t", reinterpret_cast<const char*>(plain.data()),
                      plain.size());
  auto pages = q.getRoot().getKey("/Pages");
  pages.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 300 600]"));
  pages.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
  auto kids = pages.getKey("/Kids");
  kids.getArrayItem(0).removeKey("/MediaBox");
  kids.getArrayItem(0).removeKey("/Rotate");
  kids.getArrayItem(1).removeKey("/Rotate");
  const Bytes inherited = written(q, true);
  QPDF q2;
  q2.processMemoryFile("t", reinterpret_cast<const char*>(plain.data()),
                       plain.size());
  q2.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(2).removeKey(
      "/MediaBox");
  const Bytes no_box = written(q2);

  for (const Bytes* pdf : {&plain, &inherited, &no_box}) {
    const auto sizes = engine().all_page_dimensions(*pdf);
    ASSERT_EQ(sizes.size(), specs.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto expected = loaded_size(*pdf, i);
      EXPECT_EQ(sizes[i], expected) << "page " << i;
      EXPECT_EQ(engine().page_dimensions(*pdf, i), expected) << "page " << i;
    }
  }
  EXPECT_EQ(engine().all_page_dimensions(inherited)[0], PageSize(600, 300));
}

TEST(PageSizesTest, ADamagedPageGetsTheFallbackSizeAndTheOthersTheirOwn) {
  const Bytes good = PdfBuilder().numbered_pages(3).build();
  QPDF q;
  q.processMemoryFile("t", reinterpret_cast<const char*>(good.data()),
                      good.size());
  // The middle entry of the page tree is no dictionary at all.
  auto kids = q.getRoot().getKey("/Pages").getKey("/Kids");
  kids.setArrayItem(1, q.makeIndirectObject(QPDFObjectHandle::newInteger(7)));
  const Bytes damaged = written(q);
  ASSERT_EQ(engine().page_count(damaged), 3u);

  const auto sizes = engine().all_page_dimensions(damaged);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], PageSize(200, 300));
  EXPECT_EQ(sizes[1], PdfEngine::kFallbackPageSize);
  EXPECT_EQ(sizes[2], PageSize(220, 320));
  // Asked for alone, the damaged page is an error, as loading it is.
  EXPECT_EQ(
      testkit::error_of([&] {
        engine().page_dimensions(damaged, 1);
      }).rfind("Rendering-Fehler: Seite 1 konnte nicht geladen werden", 0),
      0u);
}

// Two documents of the same length whose first pages differ.
std::pair<Bytes, Bytes> twins() {
  PageSpec a, b;
  a.width = 300;
  b.width = 400;
  a.texts.push_back({72, 500, 20, "Erste Fassung"});
  b.texts.push_back({72, 500, 20, "Zweite Fassg."});
  return {PdfBuilder().page(a).build(), PdfBuilder().page(b).build()};
}

TEST(ParsedReuseTest, KeptCopyServesOnlyItsBytesAndVersion) {
  auto [first, second] = twins();
  ASSERT_EQ(first.size(), second.size());
  const Bytes first_png = engine().render_page_to_png(first, 0, 120);
  const Bytes second_png = engine().render_page_to_png(second, 0, 120);
  engine().drop_parsed();

  Bytes buffer = first;
  {
    const auto reuse = engine().reuse_parsed(buffer, 1);
    EXPECT_EQ(engine().render_page_to_png(buffer, 0, 120), first_png);
    EXPECT_TRUE(engine().holds_parsed());
    // Other bytes, even of equal content, are loaded on their own.
    EXPECT_EQ(engine().render_page_to_png(second, 0, 120), second_png);
    EXPECT_EQ(engine().extract_page_text(second, 0), "Zweite Fassg.");
    EXPECT_EQ(engine().extract_page_text(buffer, 0), "Erste Fassung");
  }
  // The same address with new content under a new version is parsed again.
  std::copy(second.begin(), second.end(), buffer.begin());
  {
    const auto reuse = engine().reuse_parsed(buffer, 2);
    EXPECT_EQ(engine().page_dimensions(buffer, 0), PageSize(400, 792));
    EXPECT_EQ(engine().render_page_to_png(buffer, 0, 120), second_png);
  }
  // Outside a scope nothing is reused.
  std::copy(first.begin(), first.end(), buffer.begin());
  EXPECT_EQ(engine().render_page_to_png(buffer, 0, 120), first_png);
  engine().drop_parsed();
  EXPECT_FALSE(engine().holds_parsed());
}

TEST(ParsedReuseTest, ErrorsAndAChangingReadLeaveTheCopyAsItWas) {
  PageSpec p;
  p.texts.push_back({72, 700, 12, "Text"});
  p.images.push_back({100, 100, 50, 30, 8, 5, {0, 200, 0}});
  const Bytes pdf = PdfBuilder().page(p).page(PageSpec{}).build();
  const Bytes before = engine().render_page_to_png(pdf, 0, 200);
  Bytes garbage(pdf.size(), 'x');
  {
    const auto reuse = engine().reuse_parsed(pdf, 1);
    const auto reuse_garbage = engine().reuse_parsed(garbage, 1);
    // Errors are those of a fresh load, and the copy stays usable.
    EXPECT_EQ(testkit::error_of([&] {
                engine().page_count(garbage);
              }).rfind("Ungültiges PDF-Format", 0),
              0u);
    EXPECT_EQ(testkit::error_of([&] { engine().page_dimensions(pdf, 2); }),
              "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
    // Extracting the image scales it and regenerates the page's content on
    // a copy of its own: the pages rendered afterwards are unchanged.
    EXPECT_FALSE(engine().extract_page_image(pdf, 0, 1).empty());
    EXPECT_EQ(engine().render_page_to_png(pdf, 0, 200), before);
    EXPECT_EQ(engine().page_count(pdf), 2u);
  }
  engine().drop_parsed();
}

// As the program ends the copy is let go without being freed; the engine
// works on as before: the same bytes are parsed again, with their checks,
// and rendered alike.
TEST(ParsedReuseTest, AnAbandonedCopyIsParsedAgainWhenAskedFor) {
  PageSpec p;
  p.texts.push_back({72, 700, 12, "Text"});
  const Bytes pdf = PdfBuilder().page(p).page(PageSpec{}).build();
  const Bytes png = engine().render_page_to_png(pdf, 0, 200);
  engine().drop_parsed();
  const auto reuse = engine().reuse_parsed(pdf, 1);
  EXPECT_EQ(engine().render_page_to_png(pdf, 0, 200), png);
  ASSERT_TRUE(engine().holds_parsed());
  const std::uint64_t loads = guarded_api::documents_loaded();
  engine().abandon_parsed();
  EXPECT_FALSE(engine().holds_parsed());
  EXPECT_EQ(engine().render_page_to_png(pdf, 0, 200), png);
  EXPECT_EQ(engine().page_count(pdf), 2u);
  EXPECT_EQ(guarded_api::documents_loaded(), loads + 1);
  EXPECT_TRUE(engine().holds_parsed());
  engine().drop_parsed();
}

}  // namespace
}  // namespace folvane
