// One page that cannot be loaded never breaks a whole-document operation:
// it gets the fallback size and no text, and it can be deleted.
#include <gtest/gtest.h>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;

TEST(DamagedPageTest, SizesAndTextOfTheOtherPagesStay) {
  const Bytes doc = testkit::damaged_page_pdf();
  ASSERT_EQ(engine().page_count(doc), 3u);
  EXPECT_EQ(engine().all_page_dimensions(doc),
            (std::vector<PageSize>{
                {300, 400}, PdfEngine::kFallbackPageSize, {310, 410}}));
  EXPECT_EQ(engine().extract_all_text(doc),
            (std::vector<std::string>{"Hallo", "", "Hallo"}));
}

TEST(DamagedPageTest, DamagedPageAndPagesBehindItCanBeDeleted) {
  const Bytes doc = testkit::damaged_page_pdf();
  // The damaged page itself, and a sound page behind it in the same node
  // (PDFium's own deletion cannot get past the damaged kid).
  const struct {
    std::size_t index;
    std::vector<PageSize> left;
  } cases[] = {{1, {{300, 400}, {310, 410}}},
               {2, {{300, 400}, PdfEngine::kFallbackPageSize}},
               {0, {PdfEngine::kFallbackPageSize, {310, 410}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const Bytes out = engine().delete_page(doc, c.index);
    EXPECT_EQ(engine().all_page_dimensions(out), c.left);
    testkit::TempDir dir;
    const auto file = dir.write("d.pdf", out);
    const auto r = testkit::run("qpdf --check '" + file.string() + "'");
    // Sound once the damaged page is gone; warnings (3) while it is there.
    EXPECT_EQ(r.exit_code, c.index == 1 ? 0 : 3) << r.output;
  }
}

// Duplicating a sound page of a document with a damaged page copies the
// page the user chose.
TEST(DamagedPageTest, DuplicateBesideADamagedPage) {
  const Bytes doc = testkit::damaged_page_pdf();
  for (const auto& [index, size] :
       {std::pair<std::size_t, PageSize>{2, {310, 410}}, {0, {300, 400}}}) {
    SCOPED_TRACE(index);
    const Bytes out = engine().insert_page_from_source(doc, doc, index, 3);
    const auto dims = engine().all_page_dimensions(out);
    ASSERT_EQ(dims.size(), 4u);
    EXPECT_EQ(dims[3], size);
  }
}

}  // namespace
}  // namespace folvane
