// Drawing and markup commands: add_annotation's kind table, defaults and
// record reading, freehand strokes, text and image stamps.
#include "app_fixture.h"
#include "base/image_codec.h"
#include "engine/session.h"
#include "kit/annot_builder.h"

namespace folvane::app::testing {
namespace {

using testkit::pdftotext;

// Every test starts with one blank page open (no texts, no images), so object counts and
// annotation indices begin from zero.
class DrawingCommandsTest : public AppTest {
 protected:
  void SetUp() override { open(testkit::PdfBuilder().page({}).build()); }

  // The smallest keyed record add_annotation accepts; tests change or erase single fields from it.
  Json params(const std::string& type) {
    return {{"annotation_type", type},
            {"page", 0},
            {"x", 100},
            {"y", 100},
            {"width", 50},
            {"height", 20}};
  }
  // Wraps the record under the params key and returns the command's answer, which is 1 on success.
  Json add(const Json& p) { return ok("add_annotation", {{"params", p}}); }
};

// What last_object reads from the last object on page 0; count 0 means the page has none, and
// fill_mode stays -1 unless the draw mode is read.
struct LastObject {
  std::size_t count = 0;
  int type = 0;
  unsigned stroke[4] = {0, 0, 0, 0};
  float width = 0;
  int fill_mode = -1;
};

LastObject last_object(const Bytes& pdf) {
  LoadedDocument d(testkit::engine(), pdf);
  const auto& a = d.api();
  auto page = d.open_page(0);
  LastObject out;
  out.count = static_cast<std::size_t>(a.FPDFPage_CountObjects(page.get()));
  // An empty page leaves the other fields at their defaults, so comparing counts against a blank
  // page still works.
  if (!out.count) return out;
  FPDF_PAGEOBJECT o = a.FPDFPage_GetObject(page.get(), int(out.count) - 1);
  out.type = a.FPDFPageObj_GetType(o);
  a.FPDFPageObj_GetStrokeColor(o, &out.stroke[0], &out.stroke[1],
                               &out.stroke[2], &out.stroke[3]);
  a.FPDFPageObj_GetStrokeWidth(o, &out.width);
  FPDF_BOOL stroke = 0;
  // Pdfium draw modes: 0 is no fill, 1 alternate, 2 winding.
  a.FPDFPath_GetDrawMode(o, &out.fill_mode, &stroke);
  return out;
}

// Each kind is added and then undone, so every case starts from the blank page and its annotation
// is index 0. Only the exact lowercase names underline and strikeout pick other markups;
// Highlight, LINE and the empty string all end up as a highlight. Markup kinds are listed in the
// report with a label and a /C colour; the other kinds draw into page content and are not listed.
TEST_F(DrawingCommandsTest, KindTable) {
  struct Case {
    std::string type;
    const char* label;   // report label, or "" for page content
    const char* colour;  // /C of the annotation
  };
  const Case cases[] = {
      {"Highlight", "Hervorhebung", "[ 1 1 0 ]"},
      {"LINE", "Hervorhebung", "[ 1 1 0 ]"},
      {"", "Hervorhebung", "[ 1 1 0 ]"},
      {"highlight", "Hervorhebung", "[ 1 1 0 ]"},
      {"underline", "Unterstreichung", "[ 0 0 1 ]"},
      {"strikeout", "Durchstreichung", "[ 1 0 0 ]"},
      {"line", "", ""},
      {"rect", "", ""},
      {"circle", "", ""},
      {"ellipse", "", ""},
      {"arrow", "", ""},
      {"cross", "", ""},
      {"stamp", "", ""},
      {"freetext", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + c.type);
    const Bytes before = current_bytes();
    const std::size_t undo = undo_depth();
    EXPECT_EQ(add(params(c.type)), 1);
    EXPECT_EQ(undo_depth(), undo + 1);
    auto report = ok("get_annotations_report");
    if (*c.label) {
      ASSERT_EQ(report.size(), 1u);
      EXPECT_EQ(report[0]["annotation_type"], c.label);
      EXPECT_EQ(testkit::annot_value(current_bytes(), 0, 0, "/C"), c.colour);
    } else {
      EXPECT_TRUE(report.empty());
      // Content kinds are checked by the page's object count growing, not by the report.
      EXPECT_GT(last_object(current_bytes()).count, last_object(before).count);
    }
    testkit::expect_sound_pdf(current_bytes(), c.type);
    ok("undo");
  }
}

TEST_F(DrawingCommandsTest, ColourWidthFillAndOpacityDefaults) {
  // Only r given: 10, 64, 147; width 2; full opacity; no fill.
  Json p = params("line");
  p["r"] = 10;
  add(p);
  auto o = last_object(current_bytes());
  EXPECT_EQ(o.stroke[0], 10u);
  EXPECT_EQ(o.stroke[1], 64u);
  EXPECT_EQ(o.stroke[2], 147u);
  EXPECT_EQ(o.stroke[3], 255u);
  EXPECT_FLOAT_EQ(o.width, 2);

  // Cross uses its own default colour, 227 and 97 in the first two channels.
  p = params("cross");
  add(p);
  o = last_object(current_bytes());
  EXPECT_EQ(o.stroke[0], 227u);
  EXPECT_EQ(o.stroke[1], 97u);

  // A fill is drawn only when all three of fill_r, fill_g and fill_b are present; with two of them
  // the rect stays unfilled.
  p = params("rect");
  p["fill_r"] = 255;
  p["fill_g"] = 0;
  add(p);
  EXPECT_EQ(last_object(current_bytes()).fill_mode, 0);  // not filled
  p["fill_b"] = 0;
  add(p);
  EXPECT_EQ(last_object(current_bytes()).fill_mode, 2);

  struct OpacityCase {
    Json opacity;
    unsigned alpha;
  };
  // Opacity is a percentage: 50 gives 127, which is half of 255 rounded down; 150 is capped at
  // full alpha; null gives the default of 255. A stroke width of 0 comes out as 0.1.
  for (const auto& c : {OpacityCase{0, 0}, OpacityCase{150, 255},
                        OpacityCase{50, 127}, OpacityCase{nullptr, 255}}) {
    SCOPED_TRACE(c.opacity.dump());
    p = params("ellipse");
    p["opacity"] = c.opacity;
    p["stroke_width"] = 0;
    add(p);
    o = last_object(current_bytes());
    EXPECT_EQ(o.stroke[3], c.alpha);
    EXPECT_NEAR(o.width, 0.1, 1e-4);
  }
}

// Every refusal here comes from reading the arguments, before any edit, so the bytes and the empty
// undo history stay as they were.
TEST_F(DrawingCommandsTest, RecordReading) {
  const Bytes before = current_bytes();
  auto reject = [&](const Json& p) {
    return err("add_annotation", {{"params", p}});
  };
  Json p = params("rect");
  // Opacity is read as u8, so 256 is refused while reading; 150 above passes the reader and is
  // capped later.
  p["opacity"] = 256;
  EXPECT_EQ(reject(p),
            "invalid args `params` for command `add_annotation`: invalid "
            "value: integer `256`, expected u8");
  p["opacity"] = 0.5;
  EXPECT_EQ(reject(p),
            "invalid args `params` for command `add_annotation`: invalid "
            "type: floating point `0.5`, expected u8");
  p = params("rect");
  p["page"] = -1;
  EXPECT_NE(reject(p).find("invalid value: integer `-1`"), std::string::npos);
  p = params("rect");
  p.erase("width");
  EXPECT_EQ(reject(p),
            "invalid args `params` for command `add_annotation`: missing "
            "field `width`");
  // Fourteen positional elements against a fifteen-field record are refused by length.
  EXPECT_EQ(
      reject(Json::array({"rect", 0, 1, 2, 3, 4, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr})),
      "invalid args `params` for command `add_annotation`: invalid "
      "length 14, expected struct AnnotationParams with 15 elements");
  EXPECT_EQ(reject("rect"),
            "invalid args `params` for command `add_annotation`: invalid "
            "type: string \"rect\", expected struct AnnotationParams");
  EXPECT_EQ(err("add_annotation"),
            "invalid args `params` for command `add_annotation`: command "
            "add_annotation missing required key params");
  // Nothing was touched by the refusals.
  EXPECT_EQ(current_bytes(), before);
  // The fixture is fresh and each refusal happened during reading, so no snapshot was pushed.
  EXPECT_EQ(undo_depth(), 0u);

  // The array form in declaration order; unknown keys are ignored.
  EXPECT_EQ(add(Json::array({"rect", 0, 10, 10, 30, 30, nullptr, 1, 2, 3, 4,
                             nullptr, nullptr, nullptr, 100})),
            1);
  // In the array form, position 9 is the blue channel and position 10 is the stroke width, as
  // these two checks show.
  auto o = last_object(current_bytes());
  EXPECT_EQ(o.stroke[2], 3u);
  EXPECT_FLOAT_EQ(o.width, 4);
  p = params("rect");
  p["unbekannt"] = true;
  EXPECT_EQ(add(p), 1);
}

TEST_F(DrawingCommandsTest, StampsAndNotes) {
  add(params("stamp"));
  EXPECT_NE(pdftotext(current_bytes()).find("STEMPEL"), std::string::npos);
  Json p = params("stamp");
  // With empty text the stamp still adds at least its frame.
  p["text"] = "";
  const std::size_t before = last_object(current_bytes()).count;
  add(p);
  // The frame (an empty text object draws nothing).
  EXPECT_GE(last_object(current_bytes()).count, before + 1);
  add(params("freetext"));
  EXPECT_NE(pdftotext(current_bytes()).find("Notiz"), std::string::npos);
  // The freetext default draws "Notiz" with a 12 point font.
  EXPECT_NE(testkit::page_content(current_bytes(), 0).find(" 12 Tf"),
            std::string::npos);
  EXPECT_EQ(ok("add_text_to_page", {{"pageIndex", 0},
                                    {"x", 72},
                                    {"y", 500},
                                    {"text", "Grüße"},
                                    {"fontSize", 18}}),
            1);
  EXPECT_NE(pdftotext(current_bytes()).find("Grüße"), std::string::npos);
  // The page index is zero-based, but the message counts from 1 and gives the page total.
  EXPECT_EQ(err("add_text_to_page", {{"pageIndex", 4},
                                     {"x", 72},
                                     {"y", 500},
                                     {"text", "x"},
                                     {"fontSize", 18}}),
            "Seite 5 nicht vorhanden (Dokument hat 1 Seiten)");
}

TEST_F(DrawingCommandsTest, Freehand) {
  auto stroke = [](Json points) {
    return Json{{"params", {{"page", 0}, {"points", points}}}};
  };
  const Bytes before = current_bytes();
  // One point is parsed but refused by the command itself, so the document stays the same while
  // its snapshot is already on the undo stack (depth 1).
  EXPECT_EQ(err("add_freehand", stroke({{1, 2}})),
            "Bearbeitungsfehler: Mindestens 2 Punkte erforderlich");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 1u);
  // A three-number point is refused while reading, so no further snapshot is pushed and the depth
  // stays 1.
  EXPECT_EQ(err("add_freehand", stroke({{1, 2, 3}, {4, 5}})),
            "invalid args `params` for command `add_freehand`: invalid length "
            "3, expected fewer elements in array");
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(ok("add_freehand", stroke({{10, 10}, {20, 25}, {30, 20}})), 1);
  auto o = last_object(current_bytes());
  // A stroke adds two page objects; the last one carries the freehand default colour (red 25) and
  // width 2.
  EXPECT_EQ(o.count, last_object(before).count + 2);
  EXPECT_EQ(o.stroke[0], 25u);
  EXPECT_FLOAT_EQ(o.width, 2);
  // A two-element array against the seven-field record is refused by length.
  EXPECT_NE(err("add_freehand", {{"params", Json::array({0, Json::array()})}})
                .find("struct FreehandParams with 7 elements"),
            std::string::npos);
}

// Each drawing adds a content stream that sets graphics states by name;
// the next drawing on the page must not take from the page's resources a
// state an earlier stream still sets (a renderer then warns and draws
// without it).
TEST_F(DrawingCommandsTest, LaterDrawingsKeepTheStatesOfEarlierOnes) {
  open(testkit::PdfBuilder().page({.texts = {{72, 720, 12, "Text"}}}).build());
  // Opacity 50 makes the stroke set a graphics state by name, and the line drawn after it must
  // leave that state in the page's resources.
  ok("add_freehand", {{"params",
                       {{"page", 0},
                        {"points", {{10, 10}, {50, 60}, {90, 20}}},
                        {"opacity", 50}}}});
  add(params("line"));
  testkit::TempDir dir;
  const auto f = dir.write("d.pdf", current_bytes());
  // Renders at 10 dpi with stderr merged into stdout, so any renderer warning about a missing
  // ExtGState ends up in the output.
  const auto render =
      testkit::run("pdftoppm -r 10 -png '" + f.string() + "' '" +
                   (dir.path() / "p").string() + "' 2>&1");
  EXPECT_EQ(render.exit_code, 0);
  EXPECT_EQ(render.output.find("ExtGState"), std::string::npos)
      << render.output;
}

TEST_F(DrawingCommandsTest, ImageStamp) {
  // A 4 by 4 RGBA image with every byte set to 200.
  std::vector<std::uint8_t> px(4 * 4 * 4, 200);
  const std::string path =
      dir_.write("bild.png", image::encode_png(px.data(), 4, 4, 4)).string();
  EXPECT_EQ(ok("add_image_stamp", {{"imagePath", path},
                                   {"page", 0},
                                   {"x", 10},
                                   {"y", 10},
                                   {"width", 40},
                                   {"height", 40}}),
            1);
  EXPECT_EQ(last_object(current_bytes()).type, pdfium::kPageObjImage);
  const Bytes before = current_bytes();
  const std::size_t undo = undo_depth();
  Json missing = {{"imagePath", path + ".fehlt"},
                  {"page", 0},
                  {"x", 10},
                  {"y", 10},
                  {"width", 40},
                  {"height", 40}};
  // The missing file is noticed after the snapshot is taken: the undo depth grows by one while the
  // bytes stay unchanged.
  EXPECT_EQ(err("add_image_stamp", missing),
            "Bild lesen fehlgeschlagen: No such file or directory (os error "
            "2)");
  EXPECT_EQ(undo_depth(), undo + 1);
  EXPECT_EQ(current_bytes(), before);
  // After close_document both stamp and annotation commands answer with the no-document message.
  ok("close_document");
  EXPECT_EQ(err("add_image_stamp", missing), "Kein Dokument geöffnet");
  EXPECT_EQ(err("add_annotation", {{"params", params("rect")}}),
            "Kein Dokument geöffnet");
}

}  // namespace
}  // namespace folvane::app::testing
