// Commands that read and edit page objects: registration, reply key order,
// the chained per-object edits, base64 and argument errors, undo entries.
#include "app_fixture.h"
#include "base/image_codec.h"
#include "base64.h"
#include "command_table.h"
#include "core/object_fixtures.h"

namespace folvane::app::testing {
namespace {

// Fixture with no members of its own: each test gets AppTest's open, ok, err, undo_depth and
// current_bytes helpers, and starts with no document open unless it calls open.
class ObjectCommandsTest : public AppTest {};

// Path, image, then five text lines "A" to "E" (object indices 2 to 6).
Bytes mixed_document() {
  // The path fill is object 0 and the image drawn inside q/cm/Q is object 1, so the five text
  // objects built below get indices 2 to 6.
  std::string c =
      "0 0 1 10 10 5 5 re f q 100 0 0 100 100 100 cm /Im1 Do Q 0 0 0 rg\n";
  // Each line sits 30 units below the previous one, from y 700 down to 580, with letters 'A' + i,
  // so line i holds one capital and text objects keep page order.
  for (int i = 0; i < 5; ++i)
    c += "BT /F1 12 Tf 72 " + std::to_string(700 - 30 * i) + " Td (" +
         std::string(1, char('A' + i)) + ") Tj ET\n";
  return testkit::content_document(c, 1);
}

// Collects a JSON object's keys in iteration order, which lets the tests check the order in which
// the reply writes its fields.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Text, font and colour of every text object, in index order.
std::vector<std::string> text_summary(const Json& objects) {
  // Entries read as "index:text:font:red", for example "2:A:Helvetica:0"; only channel 0 of
  // fill_color is kept, which is enough to tell the colour edits apart.
  std::vector<std::string> out;
  for (const auto& o : objects)
    out.push_back(std::to_string(o["index"].get<int>()) + ":" +
                  o["text"].get<std::string>() + ":" +
                  o["font_name"].get<std::string>() + ":" +
                  std::to_string(o["fill_color"][0].get<int>()));
  return out;
}

TEST_F(ObjectCommandsTest, EveryCommandIsRegisteredWithItsKeys) {
  // Each command name is paired with the exact argument key list it must declare, in declared
  // order, so a renamed or reordered key shows up here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"get_page_text_objects", {"pageIndex"}},
      {"get_page_text_blocks", {"pageIndex"}},
      {"get_page_image_objects", {"pageIndex"}},
      {"get_page_text_layout", {"pageIndex"}},
      {"get_page_char_rects", {"pageIndex"}},
      {"extract_page_image", {"pageIndex", "objIndex"}},
      {"set_text_object", {"pageIndex", "objIndex", "newText"}},
      {"set_text_run_text", {"pageIndex", "objIndices", "newText"}},
      {"set_text_object_color", {"pageIndex", "objIndex", "r", "g", "b"}},
      {"set_text_objects_color", {"pageIndex", "objIndices", "r", "g", "b"}},
      {"set_text_objects_font", {"pageIndex", "objIndices", "fontName"}},
      {"move_page_object", {"pageIndex", "objIndex", "dx", "dy"}},
      {"move_page_objects", {"pageIndex", "objIndices", "dx", "dy"}},
      {"scale_page_object", {"pageIndex", "objIndex", "sx", "sy"}},
      {"scale_page_objects",
       {"pageIndex", "objIndices", "factor", "anchorX", "anchorY"}},
      {"delete_page_object", {"pageIndex", "objIndex"}},
      {"set_image_object", {"pageIndex", "objIndex", "imageBase64"}},
      {"replace_text_in_document",
       {"search", "replace", "caseSensitive", "useRegex"}},
  };
  for (const auto& [name, want] : table) {
    // find returns a pointer, null for an unknown name; the ASSERT stops this test before e is
    // dereferenced.
    const CommandEntry* e = command_table().find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->keys, want) << name;
    EXPECT_EQ(e->runs_on, RunsOn::CommandThread) << name;
  }
}

TEST_F(ObjectCommandsTest, ReplyKeyOrder) {
  open(mixed_document());
  // Compared as a dumped string, so key order, float formatting (100.0) and the page size fields
  // are all fixed by this line.
  const Json images = ok("get_page_image_objects", {{"pageIndex", 0}});
  EXPECT_EQ(images.dump(),
            R"([{"index":1,"x":100.0,"y":100.0,"width":100.0,"height":100.0,)"
            R"("page_width":612.0,"page_height":792.0}])");

  const Json objects = ok("get_page_text_objects", {{"pageIndex", 0}});
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(keys(objects[0]),
            (std::vector<std::string>{
                "index", "text", "x", "y", "width", "height", "font_size",
                "page_width", "page_height", "font_name", "font_family",
                "is_italic", "is_bold", "is_embedded", "fill_color"}));
  // Text objects keep their page indices (the path and image use 0 and 1), so the first text
  // object reports 2 and not 0.
  EXPECT_EQ(objects[0]["index"], 2);
  EXPECT_EQ(objects[0]["fill_color"].dump(), "[0,0,0,255]");

  const Json blocks = ok("get_page_text_blocks", {{"pageIndex", 0}});
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(keys(blocks[0]),
            (std::vector<std::string>{
                "index", "kind", "object_indices", "text", "x", "y", "width",
                "height", "lines", "font_name", "font_family", "font_size",
                "is_bold", "is_italic", "is_embedded", "fill_color",
                "uniform_style", "page_width", "page_height"}));
  // Each block carries its own lines array, and each line repeats object_indices and font_size at
  // line level.
  EXPECT_EQ(keys(blocks[0]["lines"][0]),
            (std::vector<std::string>{"index", "object_indices", "text", "x",
                                      "y", "width", "height", "font_size"}));

  const Json layout = ok("get_page_text_layout", {{"pageIndex", 0}});
  EXPECT_EQ(keys(layout),
            (std::vector<std::string>{"chars", "line_count", "has_text"}));
  ASSERT_FALSE(layout["chars"].empty());
  EXPECT_EQ(keys(layout["chars"][0]),
            (std::vector<std::string>{"index", "ch", "x", "y", "width",
                                      "height", "line"}));
  const Json rects = ok("get_page_char_rects", {{"pageIndex", 0}});
  // get_page_char_rects returns one entry per layout char, as a bare array with the same first six
  // values and no line field.
  ASSERT_EQ(rects.size(), layout["chars"].size());
  const Json& c0 = layout["chars"][0];
  EXPECT_EQ(rects[0], Json::array({c0["index"], c0["ch"], c0["x"], c0["y"],
                                   c0["width"], c0["height"]}));

  const Json png =
      ok("extract_page_image", {{"pageIndex", 0}, {"objIndex", 1}});
  // The reply is a base64 string; decoding it and reading the width checks the image bytes
  // round-trip and not just that some string came back.
  const auto img = image::decode(base64_decode(png.get<std::string>()));
  EXPECT_EQ(img.width, 4u);
  // Object 2 is the first text object, so asking for its image fails with an edit error and not a
  // lookup error.
  EXPECT_EQ(err("extract_page_image", {{"pageIndex", 0}, {"objIndex", 2}}),
            "Bearbeitungsfehler: Objekt 2 ist kein Bildobjekt");
  // The page number in the message is one-based: index 5 is reported as page 6 against a count of
  // 1.
  EXPECT_EQ(err("get_page_text_objects", {{"pageIndex", 5}}),
            "Seite 6 nicht vorhanden (Dokument hat 1 Seiten)");
  // Reading leaves the history alone.
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(ObjectCommandsTest, FontChangeOnTwoObjectsFromTheHighestIndexDown) {
  open(mixed_document());
  EXPECT_EQ(
      ok("set_text_objects_font",
         {{"pageIndex", 0}, {"objIndices", {3, 5}}, {"fontName", "Courier"}}),
      nullptr);
  // 5 ("D") first, then 3 ("B"): each rebuilt object goes to the end.
  EXPECT_EQ(text_summary(ok("get_page_text_objects", {{"pageIndex", 0}})),
            (std::vector<std::string>{"2:A:Helvetica:0", "3:C:Helvetica:0",
                                      "4:E:Helvetica:0", "5:D:Courier:0",
                                      "6:B:Courier:0"}));
  // The whole multi-object font change counts as one undo entry.
  EXPECT_EQ(undo_depth(), 1u);

  // The second call fails on an unknown font; the bytes stay as they were, yet the undo depth
  // still rises from 1 to 2.
  const Bytes before = current_bytes();
  EXPECT_EQ(
      err("set_text_objects_font",
          {{"pageIndex", 0}, {"objIndices", {2, 3}}, {"fontName", "Fraktur"}}),
      "Bearbeitungsfehler: Schriftart 'Fraktur' unbekannt");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 2u);
}

// Index 2 is valid and 40 is not, so only a check of every index before any change keeps object 2
// black.
TEST_F(ObjectCommandsTest, ColourChainFailingOnItsSecondIndexChangesNothing) {
  open(mixed_document());
  const Bytes before = current_bytes();
  EXPECT_EQ(err("set_text_objects_color", {{"pageIndex", 0},
                                           {"objIndices", {2, 40}},
                                           {"r", 255},
                                           {"g", 0},
                                           {"b", 0}}),
            "Bearbeitungsfehler: Objekt 40 nicht gefunden");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(text_summary(ok("get_page_text_objects", {{"pageIndex", 0}}))[0],
            "2:A:Helvetica:0");
  // The failed chain leaves the document bytes unchanged but still adds one undo entry.
  EXPECT_EQ(undo_depth(), 1u);

  // With indices 2 and 4, only "A" and "C" turn red (200); "B" at index 3 between them keeps 0.
  // Colour edits keep the indices in place, unlike the font edit above.
  EXPECT_EQ(ok("set_text_objects_color", {{"pageIndex", 0},
                                          {"objIndices", {2, 4}},
                                          {"r", 200},
                                          {"g", 0},
                                          {"b", 0}}),
            nullptr);
  const auto summary =
      text_summary(ok("get_page_text_objects", {{"pageIndex", 0}}));
  EXPECT_EQ(summary[0], "2:A:Helvetica:200");
  EXPECT_EQ(summary[1], "3:B:Helvetica:0");
  EXPECT_EQ(summary[2], "4:C:Helvetica:200");

  // An empty list changes nothing but still takes its undo entry.
  EXPECT_EQ(ok("set_text_objects_color", {{"pageIndex", 0},
                                          {"objIndices", Json::array()},
                                          {"r", 1},
                                          {"g", 2},
                                          {"b", 3}}),
            nullptr);
  // Count: failed chain 1, red chain 2, empty list 3.
  EXPECT_EQ(undo_depth(), 3u);
}

// Each edit below replies null; only replace_text_in_document replies with an object holding its
// count.
TEST_F(ObjectCommandsTest, EditsReplyNullOrTheirCount) {
  open(mixed_document());
  EXPECT_EQ(ok("set_text_object",
               {{"pageIndex", 0}, {"objIndex", 2}, {"newText", "Anfang"}}),
            nullptr);
  // Objects 3 ("B") and 4 ("C") are treated as one run and get "Zeile"; the check on the page text
  // below looks for it with both of its 'e's replaced.
  EXPECT_EQ(
      ok("set_text_run_text",
         {{"pageIndex", 0}, {"objIndices", {3, 4}}, {"newText", "Zeile"}}),
      nullptr);
  EXPECT_EQ(ok("move_page_object",
               {{"pageIndex", 0}, {"objIndex", 1}, {"dx", 10}, {"dy", 0}}),
            nullptr);
  // The object index list may hold a single entry, and dy may be fractional.
  EXPECT_EQ(
      ok("move_page_objects",
         {{"pageIndex", 0}, {"objIndices", {2}}, {"dx", 0}, {"dy", -5.5}}),
      nullptr);
  EXPECT_EQ(ok("scale_page_object",
               {{"pageIndex", 0}, {"objIndex", 1}, {"sx", 0.5}, {"sy", 0.5}}),
            nullptr);
  EXPECT_EQ(ok("scale_page_objects", {{"pageIndex", 0},
                                      {"objIndices", {2}},
                                      {"factor", 1.5},
                                      {"anchorX", 72},
                                      {"anchorY", 700}}),
            nullptr);
  // Index 0 is the path object, so deleting it leaves the text objects checked below.
  EXPECT_EQ(ok("delete_page_object", {{"pageIndex", 0}, {"objIndex", 0}}),
            nullptr);
  // "Zeile" twice, "E" once; no character needed a substitute font.
  EXPECT_EQ(ok("replace_text_in_document", {{"search", "e"},
                                            {"replace", "$0$0"},
                                            {"caseSensitive", false},
                                            {"useRegex", false}})
                .dump(),
            R"({"count":3,"fallback_characters":0})");
  const std::string page =
      testkit::engine().extract_page_text(current_bytes(), 0);
  EXPECT_NE(page.find("Anfang"), std::string::npos) << page;
  EXPECT_NE(page.find("Z$0$0il$0$0"), std::string::npos) << page;
  EXPECT_EQ(page.find('E'), std::string::npos) << page;
  for (const auto& t :
       text_summary(ok("get_page_text_objects", {{"pageIndex", 0}})))
    EXPECT_NE(t.find(":Helvetica:"), std::string::npos) << t;
  // A regex search with no match still replies with zero counts instead of failing, and still
  // takes an undo entry.
  EXPECT_EQ(ok("replace_text_in_document", {{"search", "nichts"},
                                            {"replace", "x"},
                                            {"caseSensitive", true},
                                            {"useRegex", true}})
                .dump(),
            R"({"count":0,"fallback_characters":0})");
  // Nine entries: seven single edits above plus the two replace calls, one each, including the
  // call that matched nothing.
  EXPECT_EQ(undo_depth(), 9u);
  // A negative factor is rejected with the factor quoted in the message; the arguments themselves
  // are well typed here.
  EXPECT_EQ(err("scale_page_objects", {{"pageIndex", 0},
                                       {"objIndices", {1}},
                                       {"factor", -1},
                                       {"anchorX", 0},
                                       {"anchorY", 0}}),
            "Bearbeitungsfehler: Ungültiger Skalierungsfaktor: -1");
}

// No document is open for the first four calls, so the base64 errors can only come from decoding
// the argument before the document is looked up.
TEST_F(ObjectCommandsTest, ImageReplacementDecodesFirst) {
  // Decoder errors come before the document check and take no undo entry.
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0}, {"objIndex", 1}, {"imageBase64", "QU I="}}),
            "Invalid symbol 32, offset 2.");
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0}, {"objIndex", 1}, {"imageBase64", "QUJ"}}),
            "Invalid padding");
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0}, {"objIndex", 1}, {"imageBase64", "QUJDR"}}),
            "Invalid input length: 5");
  // Valid base64 gets past the decoder and only then meets the missing document.
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0}, {"objIndex", 1}, {"imageBase64", "QUI="}}),
            "Kein Dokument geöffnet");
  open(mixed_document());
  // After open, a decode error still comes first and takes no undo entry, as the zero depth shows.
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0}, {"objIndex", 1}, {"imageBase64", "QR=="}}),
            "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(undo_depth(), 0u);

  // 4 x 4 pixels with 4 channels each, all 255: a 64-byte buffer encoded as PNG and then base64,
  // for a valid replacement image.
  std::vector<std::uint8_t> px(4 * 4 * 4, 255);
  const std::string png = base64_encode(image::encode_png(px.data(), 4, 4, 4));
  EXPECT_EQ(ok("set_image_object",
               {{"pageIndex", 0}, {"objIndex", 1}, {"imageBase64", png}}),
            nullptr);
  // Count so far: the success above is 1, this wrong object kind is 2, and the unreadable image
  // below is 3, so errors that get past decoding do take undo entries.
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0}, {"objIndex", 2}, {"imageBase64", png}}),
            "Bearbeitungsfehler: Objekt 2 ist kein Bildobjekt");
  // The bytes decode as base64 but are not a loadable image; only the prefix of the message is
  // fixed, since the loader's detail follows it.
  EXPECT_EQ(err("set_image_object",
                {{"pageIndex", 0},
                 {"objIndex", 1},
                 {"imageBase64", base64_encode(Bytes{'G', 'I', 'F', '8'})}})
                .rfind("Bearbeitungsfehler: Bild laden fehlgeschlagen: ", 0),
            0u);
  EXPECT_EQ(undo_depth(), 3u);
}

// A font with widths for A to Z only, as typesetting systems write their
// subset fonts: no blank, words set apart by positioning. New text with a
// blank (or a character the font lacks) must not collapse or vanish.
Bytes gapped_words() {
  // FirstChar 65 to LastChar 90 with 26 widths of 600 covers exactly the letters named in the
  // comment above, and nothing else.
  testkit::FontSpec font;
  font.entries = "/FirstChar 65 /LastChar 90 /Widths [";
  for (int i = 0; i < 26; ++i) font.entries += " 600";
  font.entries += " ]";
  testkit::PageSpec page;
  page.fonts.push_back(font);
  // The -1000 in the TJ array moves the pen by one em between "ABC" and "DEF"; that move is the
  // only gap between the two words.
  page.extra_content = "BT /F2 12 Tf 72 700 Td [(ABC) -1000 (DEF)] TJ ET\n";
  return testkit::PdfBuilder().page(page).build();
}

// Writes the bytes to the test's temp folder and runs pdftotext with -layout, which keeps
// horizontal spacing, so lost or collapsed gaps change its output.
std::string pdftotext_of(const Bytes& pdf, const testkit::TempDir& dir) {
  const auto path = dir.write("text.pdf", pdf).string();
  return testkit::run("pdftotext -layout '" + path + "' -").output;
}

TEST_F(ObjectCommandsTest, NewTextStaysReadableWhereTheFontLacksGlyphs) {
  open(gapped_words());
  ASSERT_EQ(ok("replace_text_in_document", {{"search", "DEF"},
                                            {"replace", "XYZ"},
                                            {"caseSensitive", true},
                                            {"useRegex", false}})["count"],
            1);
  // The line reads as it did, the new word where the old one stood (the
  // gap between the words as the page sets it).
  {
    // The expected text is built from pdftotext's own reading of the untouched page, so only the
    // swapped word may differ, whatever spacing the tool prints.
    std::string want = pdftotext_of(gapped_words(), dir_);
    want.replace(want.find("DEF"), 3, "XYZ");
    EXPECT_EQ(pdftotext_of(current_bytes(), dir_), want);
  }
  testkit::expect_sound_pdf(current_bytes());

  // Reopened so the next edit starts again from the original page, not from the replaced text.
  open(gapped_words());
  const auto objects = ok("get_page_text_objects", {{"pageIndex", 0}});
  ASSERT_EQ(objects.size(), 1u);
  // "Q R" contains a blank, which the font has no width for; the check below requires it still to
  // show as two letters with a space between them.
  ok("set_text_object",
     {{"pageIndex", 0}, {"objIndex", objects[0]["index"]}, {"newText", "Q R"}});
  EXPECT_NE(pdftotext_of(current_bytes(), dir_).find("Q R"), std::string::npos)
      << pdftotext_of(current_bytes(), dir_);
  // Where no font at hand draws the text, the edit fails and says so.
  const Bytes before = current_bytes();
  // The new text is a multibyte string outside the font's A to Z range; the edit must fail with a
  // "nicht darstellbar" message and leave the bytes unchanged.
  EXPECT_NE(err("set_text_object", {{"pageIndex", 0},
                                    {"objIndex", objects[0]["index"]},
                                    {"newText", "\xe4\xb8\xad"}})
                .find("nicht darstellbar"),
            std::string::npos);
  EXPECT_EQ(current_bytes(), before);
}

// No document is open here, so the first three messages show argument checking comes before the
// document check.
TEST_F(ObjectCommandsTest, ArgumentErrors) {
  // r must fit an unsigned byte, 0 to 255; 256 is the first value out of range.
  EXPECT_EQ(
      err("set_text_object_color",
          {{"pageIndex", 0}, {"objIndex", 0}, {"r", 256}, {"g", 0}, {"b", 0}}),
      "invalid args `r` for command `set_text_object_color`: invalid "
      "value: integer `256`, expected u8");
  EXPECT_EQ(err("move_page_object",
                {{"pageIndex", 0}, {"objIndex", -1}, {"dx", 0}, {"dy", 0}}),
            "invalid args `objIndex` for command `move_page_object`: invalid "
            "value: integer `-1`, expected u64");
  // useRegex has no default; leaving it out is a missing-key error and not false.
  EXPECT_EQ(err("replace_text_in_document",
                {{"search", "a"}, {"replace", "b"}, {"caseSensitive", true}}),
            "invalid args `useRegex` for command `replace_text_in_document`: "
            "command replace_text_in_document missing required key useRegex");
  // With all arguments valid, only then does the missing document surface.
  EXPECT_EQ(err("delete_page_object", {{"pageIndex", 0}, {"objIndex", 0}}),
            "Kein Dokument geöffnet");
}

}  // namespace
}  // namespace folvane::app::testing
