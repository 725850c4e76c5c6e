// Grouping text objects into lines, paragraphs and headings, on synthetic
// object tables (and once through a real page).
#include <gtest/gtest.h>

#include "core/object_fixtures.h"
#include "engine/page_objects.h"
#include "folvane/engine/engine.h"
#include "kit/check.h"

namespace folvane {
namespace {

// A text object at (x, y) whose width is 6 points per character.
TextObject obj(std::uint64_t index, std::string text, double x, double y,
               double size = 10) {
  TextObject o;
  o.index = index;
  o.width = 6.0 * text.size();
  o.text = std::move(text);
  o.x = x;
  o.y = y;
  o.height = size;
  o.font_size = size;
  o.page_width = 612;
  o.page_height = 792;
  o.font_name = "Helvetica";
  return o;
}

std::vector<std::string> block_texts(const std::vector<TextBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

TEST(TextBlocksTest, NothingUsable) {
  EXPECT_TRUE(group_text_objects_into_blocks({}).empty());
  auto zero = obj(0, "x", 10, 10);
  zero.width = 0;
  EXPECT_TRUE(
      group_text_objects_into_blocks({zero, obj(1, "", 10, 30)}).empty());
}

TEST(TextBlocksTest, GapsSplitLinesAndJoinWords) {
  // "Hallo" ends at 130: a gap of 40 cuts the line (more than max(30, 36)),
  // a gap of 30 keeps it and puts a blank in.
  auto far = group_text_objects_into_blocks(
      {obj(0, "Hallo", 100, 700), obj(1, "Welt", 170, 700)});
  ASSERT_EQ(far.size(), 2u);
  auto near = group_text_objects_into_blocks(
      {obj(0, "Hallo", 100, 700), obj(1, "Welt", 160, 700)});
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].text, "Hallo Welt");
  EXPECT_EQ(near[0].lines[0].object_indices,
            (std::vector<std::uint64_t>{0, 1}));
  // Halves of a word (gap at most a quarter of the size) join without a
  // blank, and a run that begins with a blank gets no second one.
  EXPECT_EQ(group_text_objects_into_blocks(
                {obj(0, "Hal", 100, 700), obj(1, "lo", 120, 700)})[0]
                .text,
            "Hallo");
  EXPECT_EQ(group_text_objects_into_blocks(
                {obj(0, "Hallo", 100, 700), obj(1, " Welt", 140, 700)})[0]
                .text,
            "Hallo Welt");
}

TEST(TextBlocksTest, ParagraphsHeadingsAndBodySize) {
  // A 12-point title over three 10-point lines (body size 10): a heading.
  std::vector<TextObject> page = {
      obj(0, "Titel", 72, 740, 12), obj(1, "Erste Zeile hier", 72, 700),
      obj(2, "Zweite Zeile hier", 72, 688), obj(3, "Dritte Zeile", 72, 676),
      // Far below: a new paragraph (gap larger than 0.9 x size).
      obj(4, "Neuer Absatz", 72, 600)};
  auto blocks = group_text_objects_into_blocks(page);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].kind, "heading");
  EXPECT_EQ(blocks[1].kind, "paragraph");
  EXPECT_EQ(blocks[1].text,
            "Erste Zeile hier\nZweite Zeile hier\nDritte Zeile");
  EXPECT_EQ(blocks[1].object_indices, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(blocks[1].lines.size(), 3u);
  EXPECT_EQ(blocks[1].lines[2].index, 2u);
  EXPECT_DOUBLE_EQ(blocks[1].y, 676);
  EXPECT_DOUBLE_EQ(blocks[1].height, 34);
  EXPECT_EQ(blocks[2].index, 2u);

  // A 14-point line never joins 10-point text; three lines of 12 points are
  // a paragraph, not a heading.
  auto big = group_text_objects_into_blocks(
      {obj(0, "Gross", 72, 712, 14), obj(1, "klein", 72, 700)});
  EXPECT_EQ(big.size(), 2u);
  std::vector<TextObject> three_big = {
      obj(0, "Eins", 72, 740, 12), obj(1, "Zwei", 72, 728, 12),
      obj(2, "Drei", 72, 716, 12), obj(3, "Body text of the page", 72, 600),
      obj(4, "more body text here", 72, 500)};
  auto t = group_text_objects_into_blocks(three_big);
  ASSERT_EQ(t[0].lines.size(), 3u);
  EXPECT_EQ(t[0].kind, "paragraph");

  // Equal character totals: the size met later (8) is the body size, so the
  // 10-point block is the heading.
  auto tie = group_text_objects_into_blocks(
      {obj(0, "aaaa", 72, 700, 10), obj(1, "bbbb", 72, 600, 8)});
  EXPECT_EQ(tie[0].kind, "heading");
  EXPECT_EQ(tie[1].kind, "paragraph");
}

TEST(TextBlocksTest, ColumnsAndStyle) {
  // Two columns at the same heights: one block per line, alternating.
  auto cols = group_text_objects_into_blocks(
      {obj(0, "links eins", 72, 700), obj(1, "rechts eins", 350, 700),
       obj(2, "links zwei", 72, 688), obj(3, "rechts zwei", 350, 688)});
  EXPECT_EQ(block_texts(cols),
            (std::vector<std::string>{"links eins", "rechts eins", "links zwei",
                                      "rechts zwei"}));
  // Lines overlapping less than 30 % of the shorter one start a new block.
  auto shifted = group_text_objects_into_blocks(
      {obj(0, "abcdefghij", 72, 700), obj(1, "abcdefghij", 125, 688)});
  EXPECT_EQ(shifted.size(), 2u);

  // The dominant object (most characters) gives the style; a differing
  // colour makes the style not uniform.
  auto red = obj(1, "ein langer roter Text", 110, 700);
  red.fill_color = {255, 0, 0, 255};
  red.font_name = "Times-Bold";
  auto mixed = group_text_objects_into_blocks({obj(0, "kurz", 72, 700), red});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].font_name, "Times-Bold");
  EXPECT_EQ(mixed[0].fill_color, (Rgba8{255, 0, 0, 255}));
  EXPECT_FALSE(mixed[0].uniform_style);
  EXPECT_TRUE(cols[0].uniform_style);
}

TEST(TextBlocksTest, RowsGrowThroughAnyOfTheirMembers) {
  // Centres 705, 700.5 and 696: the last object is too far from the first
  // but matches the middle one, so all three share one row and one line.
  auto blocks = group_text_objects_into_blocks({obj(0, "oben", 72, 700),
                                                obj(1, "mitte", 100, 695.5),
                                                obj(2, "unten", 134, 691)});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "oben mitte unten");
  EXPECT_EQ(blocks[0].lines.size(), 1u);
}

TEST(TextBlocksTest, RealPage) {
  const Bytes pdf = testkit::content_document(
      "BT /F1 18 Tf 72 740 Td (Kapitel) Tj ET "
      "BT /F1 10 Tf 72 700 Td (Ein Absatz mit) Tj ET "
      "BT /F1 10 Tf 72 689 Td (zwei Zeilen) Tj ET");
  auto blocks = testkit::engine().get_page_text_blocks(pdf, 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].kind, "heading");
  EXPECT_EQ(blocks[1].text, "Ein Absatz mit\nzwei Zeilen");
  EXPECT_EQ(blocks[1].object_indices, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace folvane
