// Page objects: the object index over mixed kinds, the text and image
// readers, the in-place edits, text replacement, new text and images, and
// moving and scaling (lossless for images, through PDFium otherwise).
#include "engine/page_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "base/image_codec.h"
#include "core/object_fixtures.h"
#include "folvane/engine/engine.h"
#include "folvane/search/search.h"
#include "kit/check.h"
#include "kit/producer_docs.h"
#include "objects/content_tokenizer.h"

namespace folvane {
namespace {

using testkit::content_document;
using testkit::engine;
using testkit::error_of;
using testkit::is_blue;
using testkit::is_red;
using testkit::page_content_text;
using testkit::page_pixel;

// Path, image, text, image, and a blue fill before the text.
const char* kMixed =
    "0 0 1 rg 10 10 50 50 re f\n"
    "q 100 0 0 100 100 100 cm /Im1 Do Q\n"
    "BT /F1 12 Tf 72 700 Td (Hallo) Tj ET\n"
    "q 50 0 0 50 300 300 cm /Im2 Do Q\n";

// Five text objects "A" to "E", one per line (PDFium's text of an object
// carries a generated blank when another follows on the same line).
Bytes five_texts() {
  std::string c;
  for (int i = 0; i < 5; ++i)
    c += "BT /F1 12 Tf 72 " + std::to_string(700 - 30 * i) + " Td (" +
         std::string(1, char('A' + i)) + ") Tj ET\n";
  return content_document(c);
}

std::vector<std::string> texts(const Bytes& pdf) {
  std::vector<std::string> out;
  for (const auto& t : engine().get_page_text_objects(pdf, 0))
    out.push_back(t.text);
  return out;
}

Bytes png_file(std::uint32_t w, std::uint32_t h,
               const std::vector<std::array<std::uint8_t, 3>>& columns) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = columns[x * columns.size() / w];
      px.insert(px.end(), {c[0], c[1], c[2], 255});
    }
  return image::encode_png(px.data(), w, h, 4);
}

// ---- reading ----

TEST(PageObjectsTest, IndicesCountEveryKindOfObject) {
  const Bytes pdf = content_document(kMixed, 2);
  const auto images = engine().get_page_image_objects(pdf, 0);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].index, 1u);
  EXPECT_EQ(images[1].index, 3u);
  EXPECT_DOUBLE_EQ(images[0].x, 100);
  EXPECT_DOUBLE_EQ(images[0].width, 100);
  EXPECT_DOUBLE_EQ(images[1].page_height, 792);

  const auto text = engine().get_page_text_objects(pdf, 0);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].index, 2u);
  EXPECT_EQ(text[0].text, "Hallo");
  EXPECT_EQ(text[0].font_name, "Helvetica");
  EXPECT_DOUBLE_EQ(text[0].font_size, 12);
  EXPECT_FALSE(text[0].is_embedded);
  EXPECT_EQ(text[0].fill_color, (Rgba8{0, 0, 255, 255}));
  EXPECT_NEAR(text[0].x, 72, 1);

  // A page of images and paths only has no text objects.
  EXPECT_TRUE(engine()
                  .get_page_text_objects(
                      content_document("q 10 0 0 10 0 0 cm /Im1 Do Q "
                                       "0 0 10 10 re f",
                                       1),
                      0)
                  .empty());
}

TEST(PageObjectsTest, RotatedPageReportsDisplayedCoordinates) {
  // A box from (100, 700) to (200, 712) in user space, page turned by 90.
  const Bytes pdf =
      content_document("q 100 0 0 12 100 700 cm /Im1 Do Q", 1, 90);
  const auto images = engine().get_page_image_objects(pdf, 0);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_DOUBLE_EQ(images[0].page_width, 792);
  EXPECT_DOUBLE_EQ(images[0].page_height, 612);
  EXPECT_DOUBLE_EQ(images[0].x, 700);
  EXPECT_DOUBLE_EQ(images[0].y, 412);
  EXPECT_DOUBLE_EQ(images[0].width, 12);
  EXPECT_DOUBLE_EQ(images[0].height, 100);
}

TEST(PageObjectsTest, FontSizeIsTheSizeAsDrawnAlsoWhenRotated) {
  const Bytes pdf = content_document(
      "BT /F1 1 Tf 12 0 0 12 72 700 Tm (Gerade) Tj ET\n"
      "BT /F1 1 Tf 0 12 -12 0 300 300 Tm (Gedreht) Tj ET\n");
  const auto text = engine().get_page_text_objects(pdf, 0);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_NEAR(text[0].font_size, 12, 1e-4);
  EXPECT_NEAR(text[1].font_size, 12, 1e-4);
}

TEST(PageObjectsTest, BoldAndItalicComeFromTheDescriptorFlags) {
  const Bytes pdf = content_document(
      "BT /FB 12 Tf 72 700 Td (Fett) Tj ET BT /FI 12 Tf 72 600 Td (Kursiv) "
      "Tj ET BT /F1 12 Tf 72 500 Td (Normal) Tj ET");
  const auto text = engine().get_page_text_objects(pdf, 0);
  ASSERT_EQ(text.size(), 3u);
  EXPECT_TRUE(text[0].is_bold);
  EXPECT_FALSE(text[0].is_italic);
  EXPECT_FALSE(text[1].is_bold);
  EXPECT_TRUE(text[1].is_italic);
  EXPECT_FALSE(text[2].is_bold);
}

TEST(PageObjectsTest, ReadErrors) {
  const Bytes pdf = content_document(kMixed, 2);
  EXPECT_EQ(error_of([&] { engine().get_page_text_objects(pdf, 3); }),
            "Seite 4 nicht vorhanden (Dokument hat 1 Seiten)");
  EXPECT_EQ(error_of([&] { engine().get_page_image_objects(pdf, 1); }),
            "Seite 2 nicht vorhanden (Dokument hat 1 Seiten)");
}

// ---- the text check ----

TEST(PageObjectsTest, EnsureTextSurvivesRefusesAPageThatLostItsText) {
  const Bytes three = content_document(
      "BT /F1 12 Tf 72 700 Td (A) Tj ET BT /F1 12 Tf 72 680 Td (B) Tj ET "
      "BT /F1 12 Tf 72 660 Td (C) Tj ET");
  const Bytes one = content_document("BT /F1 12 Tf 72 700 Td (A) Tj ET");
  const Bytes none = content_document("0 0 10 10 re f");
  EXPECT_EQ(
      error_of([&] { ensure_text_survives(engine(), three, none, 0, 1); }),
      "Bearbeitungsfehler: Bearbeitung abgebrochen: Die Seite verlöre "
      "dabei ihren gesamten Text (3 Textobjekte). Ursache sind "
      "Schriften, die PDFium beim Neuschreiben des Seiteninhalts nicht "
      "erhalten kann (etwa Type3-Schriften).");
  EXPECT_EQ(error_of([&] { ensure_text_survives(engine(), one, none, 0, 1); }),
            "(kein Fehler)");
  const Bytes broken{'%', 'P', 'D', 'F'};
  EXPECT_EQ(
      error_of([&] { ensure_text_survives(engine(), broken, none, 0, 0); }),
      "(kein Fehler)");
  EXPECT_NE(
      error_of([&] { ensure_text_survives(engine(), one, broken, 0, 0); }),
      "(kein Fehler)");
}

TEST(PageObjectsTest, EditOfAPageWhoseTextPdfiumCannotWriteBackIsRefused) {
  // Only Type3 text besides a path: PDFium drops it when it writes the page
  // content anew, so recolouring the path must not be accepted.
  const Bytes pdf = content_document(
      "0 0 1 rg 10 10 50 50 re f BT /T3 12 Tf 72 700 Td (aa) Tj ET "
      "BT /T3 12 Tf 72 600 Td (a) Tj ET");
  ASSERT_EQ(engine().get_page_text_objects(pdf, 0).size(), 2u);
  const std::string e =
      error_of([&] { engine().set_text_object_color(pdf, 0, 0, 255, 0, 0); });
  EXPECT_NE(e.find("Die Seite verlöre dabei ihren gesamten Text (2 "
                   "Textobjekte)"),
            std::string::npos)
      << e;
}

// ---- edits ----

TEST(PageObjectEditsTest, SetTextAndRun) {
  const Bytes pdf = five_texts();
  EXPECT_EQ(texts(engine().set_text_object(pdf, 0, 2, "Größe")),
            (std::vector<std::string>{"A", "B", "Größe", "D", "E"}));
  // Duplicates count once; the lowest index takes the whole text, the
  // others go, the highest first.
  EXPECT_EQ(texts(engine().set_text_run_text(pdf, 0, {3, 1, 3}, "Neu")),
            (std::vector<std::string>{"A", "Neu", "C", "E"}));
  EXPECT_EQ(texts(engine().set_text_run_text(pdf, 0, {4}, "Nur")),
            (std::vector<std::string>{"A", "B", "C", "D", "Nur"}));

  const Bytes with_image = content_document(kMixed, 2);
  const struct {
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {[&] { engine().set_text_object(with_image, 0, 1, "x"); },
       "Bearbeitungsfehler: Text setzen fehlgeschlagen"},
      // PDFium takes no empty text; the object is not silently kept.
      {[&] { engine().set_text_object(pdf, 0, 1, ""); },
       "Bearbeitungsfehler: Text setzen fehlgeschlagen"},
      {[&] { engine().set_text_object(pdf, 0, 5, "x"); },
       "Bearbeitungsfehler: Objekt 5 nicht gefunden"},
      {[&] { engine().set_text_object(pdf, 1, 0, "x"); },
       "Seite 2 nicht vorhanden (Dokument hat 1 Seiten)"},
      {[&] { engine().set_text_run_text(pdf, 0, {}, "x"); },
       "Bearbeitungsfehler: Keine Objekte angegeben"},
      {[&] { engine().set_text_run_text(pdf, 0, {1}, ""); },
       "Bearbeitungsfehler: Text darf nicht leer sein"},
      {[&] {
         engine().set_text_run_text(pdf, 0, {1, 5}, "x");
       },
       "Bearbeitungsfehler: Objektindex außerhalb der Seite"},
      {[&] { engine().set_text_object(Bytes{'x'}, 0, 0, "x"); },
       "Ungültiges PDF-Format: Dokument konnte nicht geladen werden"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error);
}

TEST(PageObjectEditsTest, FontChangeMovesTheObjectToTheEnd) {
  const Bytes pdf = content_document(
      "1 0 0 rg BT /F1 10 Tf 72 700 Td (A) Tj ET "
      "BT /F1 10 Tf 2 0 0 2 72 650 Tm (Breit) Tj ET "
      "BT /F1 10 Tf 72 600 Td (C) Tj ET 0 0 10 10 re f");
  const Bytes out = engine().set_text_object_font(pdf, 0, 1, "Times-Bold");
  const auto objs = engine().get_page_text_objects(out, 0);
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0].text, "A");
  EXPECT_EQ(objs[1].text, "C");
  EXPECT_EQ(objs[1].index, 1u);
  // Rebuilt at the end (after the path), with the old size, matrix, colour.
  EXPECT_EQ(objs[2].index, 3u);
  EXPECT_EQ(objs[2].text, "Breit");
  EXPECT_EQ(objs[2].font_name, "Times-Bold");
  EXPECT_NEAR(objs[2].font_size, 20, 1e-4);
  EXPECT_NEAR(objs[2].x, 72, 1);
  EXPECT_EQ(objs[2].fill_color, (Rgba8{255, 0, 0, 255}));

  EXPECT_EQ(error_of([&] { engine().set_text_object_font(pdf, 0, 1, ""); }),
            "Bearbeitungsfehler: Schriftart '' unbekannt");
  EXPECT_EQ(
      error_of([&] { engine().set_text_object_font(pdf, 0, 3, "Courier"); }),
      "Bearbeitungsfehler: Objekt 3 ist kein Textobjekt");
}

TEST(PageObjectEditsTest, ColourDeleteAndImage) {
  const Bytes pdf = content_document(
      "1 0 0 rg 100 100 100 100 re f q 100 0 0 100 300 300 cm /Im1 Do Q "
      "BT /F1 12 Tf 72 700 Td (Text) Tj ET",
      1);
  // A path is recoloured like text.
  EXPECT_TRUE(is_blue(page_pixel(
      engine().set_text_object_color(pdf, 0, 0, 0, 0, 255), 150, 150)));

  const Bytes deleted = engine().delete_page_object(pdf, 0, 2);
  EXPECT_TRUE(engine().get_page_text_objects(deleted, 0).empty());
  EXPECT_EQ(error_of([&] { engine().delete_page_object(pdf, 0, 3); }),
            "Bearbeitungsfehler: Objekt 3 konnte nicht entfernt werden");

  // A picture of 300 x 100 pixels (red, green, blue thirds) squeezed into the
  // 100 x 100 point square of the old image.
  const Bytes replaced = engine().set_image_object(
      pdf, 0, 1, png_file(300, 100, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
  EXPECT_TRUE(is_red(page_pixel(replaced, 315, 350)));
  EXPECT_TRUE(is_blue(page_pixel(replaced, 385, 350)));
  const auto img = engine().get_page_image_objects(replaced, 0);
  ASSERT_EQ(img.size(), 1u);
  EXPECT_DOUBLE_EQ(img[0].width, 100);
  testkit::expect_sound_pdf(replaced, "set_image_object");

  // Not an image: refused as the image export refuses it, not a silent no-op.
  EXPECT_EQ(error_of([&] {
              engine().set_image_object(pdf, 0, 2, png_file(2, 2, {{0, 0, 0}}));
            }),
            "Bearbeitungsfehler: Objekt 2 ist kein Bildobjekt");
  const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_EQ(error_of([&] {
              engine().set_image_object(pdf, 0, 1, gif);
            }).rfind("Bearbeitungsfehler: Bild laden fehlgeschlagen: ", 0),
            0u);
}

// ---- replacing text ----

// The page's text lines as search reads them.
std::vector<std::string> lines(const Bytes& pdf, std::size_t page = 0) {
  std::vector<std::string> out;
  std::string line;
  for (char c : engine().extract_page_text(pdf, page) + "\n") {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty()) out.push_back(line);
    line.clear();
  }
  return out;
}

TEST(ReplaceTextTest, LiteralAndRegularExpressions) {
  const Bytes pdf = content_document(
      "BT /F1 12 Tf 72 700 Td (Aha) Tj ET BT /F1 12 Tf 72 680 Td (Banane) Tj "
      "ET "
      "BT /F1 12 Tf 72 660 Td (12 Euro a.b) Tj ET");
  const struct {
    const char* search;
    const char* replacement;
    bool case_sensitive, regex;
    std::size_t count;
    std::vector<std::string> texts;
  } cases[] = {
      {"a", "b", false, false, 5, {"bhb", "Bbnbne", "12 Euro b.b"}},
      {"a", "b", true, false, 4, {"Ahb", "Bbnbne", "12 Euro b.b"}},
      {"(\\d+) Euro", "$1 EUR", true, true, 1, {"Aha", "Banane", "12 EUR a.b"}},
      {"(?<n>\\d+)", "${n}0", true, true, 1, {"Aha", "Banane", "120 Euro a.b"}},
      {"Aha", "$0$0", true, true, 1, {"AhaAha", "Banane", "12 Euro a.b"}},
      {"Aha", "$$", true, true, 1, {"$", "Banane", "12 Euro a.b"}},
      // A text replaced by nothing leaves the page (PDFium takes no empty
      // text).
      {"Aha", "$9", true, true, 1, {"Banane", "12 Euro a.b"}},
      // A literal replacement is inserted as it stands.
      {"Aha",
       "$5 und $$",
       true,
       false,
       1,
       {"$5 und $$", "Banane", "12 Euro a.b"}},
      // Literal search: the dot is a dot; as an expression it is any letter.
      {"a.b", "X", true, false, 1, {"Aha", "Banane", "12 Euro X"}},
      {"n.n", "X", true, true, 1, {"Aha", "BaXe", "12 Euro a.b"}},
      {"zzz", "X", true, false, 0, {"Aha", "Banane", "12 Euro a.b"}},
  };
  for (const auto& c : cases) {
    const auto r = engine().replace_text_in_document(
        pdf, c.search, c.replacement, c.case_sensitive, c.regex);
    EXPECT_EQ(r.count, c.count) << c.search << " -> " << c.replacement;
    EXPECT_EQ(lines(r.bytes), c.texts) << c.search << " -> " << c.replacement;
    EXPECT_EQ(r.fallback_characters, 0u);
  }
  // An independent reader sees the replaced text.
  {
    testkit::TempDir dir;
    const auto file = dir.write(
        "r.pdf",
        engine()
            .replace_text_in_document(pdf, "Euro", "Franken", true, false)
            .bytes);
    const auto text = testkit::run("pdftotext '" + file.string() + "' -");
    EXPECT_NE(text.output.find("12 Franken a.b"), std::string::npos)
        << text.output;
    testkit::expect_sound_pdf(testkit::read_file(file), "replace");
  }
  EXPECT_EQ(error_of([&] {
              engine().replace_text_in_document(pdf, "", "x", true, false);
            }),
            "Bearbeitungsfehler: Suchbegriff darf nicht leer sein");
  EXPECT_EQ(error_of([&] {
              engine().replace_text_in_document(pdf, "[", "x", true, true);
            }).rfind("Bearbeitungsfehler: Ungültiger Ausdruck: ", 0),
            0u);
}

// The glyph index of `c` in a TrueType font, through its format-4 cmap
// subtable (Basic Multilingual Plane); 0 when missing.
std::uint16_t glyph_of(const Bytes& ttf, char32_t c) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(ttf.at(at) << 8 | ttf.at(at + 1));
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2);
  };
  std::size_t cmap = 0;
  for (std::size_t i = 0, n = u16(4); i < n; ++i)
    if (std::string(ttf.begin() + 12 + 16 * i, ttf.begin() + 16 + 16 * i) ==
        "cmap")
      cmap = u32(12 + 16 * i + 8);
  for (std::size_t i = 0, n = u16(cmap + 2); i < n; ++i) {
    const std::size_t sub = cmap + u32(cmap + 4 + 8 * i + 4);
    if (u16(sub) != 4) continue;
    const std::size_t segs = u16(sub + 6) / 2;
    const std::size_t ends = sub + 14, starts = ends + 2 * segs + 2;
    const std::size_t deltas = starts + 2 * segs, offsets = deltas + 2 * segs;
    for (std::size_t k = 0; k < segs; ++k) {
      if (c > u16(ends + 2 * k) || c < u16(starts + 2 * k)) continue;
      const std::uint16_t ro = u16(offsets + 2 * k);
      if (ro == 0) return static_cast<std::uint16_t>(c + u16(deltas + 2 * k));
      const std::uint16_t g =
          u16(offsets + 2 * k + ro + 2 * (c - u16(starts + 2 * k)));
      return g ? static_cast<std::uint16_t>(g + u16(deltas + 2 * k)) : 0;
    }
  }
  return 0;
}

// The page `content` drawing with /F9, a composite font over `ttf` written
// the way browsers write them: glyph indices as codes, a ToUnicode map of
// the `count` glyphs used (`map`), and no character map left in the font
// program, so the subset can be reached by glyph index only.
Bytes with_browser_font(Bytes ttf, const std::string& content,
                        std::size_t count, const std::string& map) {
  for (std::size_t i = 0, n = ttf[4] << 8 | ttf[5]; i < n; ++i)
    if (std::string(ttf.begin() + 12 + 16 * i, ttf.begin() + 16 + 16 * i) ==
        "cmap")
      ttf[12 + 16 * i] = 'x';
  const Bytes base = content_document(content);
  QPDF q;
  q.processMemoryFile("t", reinterpret_cast<const char*>(base.data()),
                      base.size());
  auto file =
      QPDFObjectHandle::newStream(&q, std::string(ttf.begin(), ttf.end()));
  auto descriptor = QPDFObjectHandle::parse(
      "<< /Type /FontDescriptor /FontName /ABCDEF+LiberationSans /Flags 32 "
      "/FontBBox [-203 -303 1050 910] /ItalicAngle 0 /Ascent 905 /Descent "
      "-212 /CapHeight 729 /StemV 80 >>");
  descriptor.replaceKey("/FontFile2", file);
  auto cid = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+LiberationSans "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 "
      ">> /DW 556 /CIDToGIDMap /Identity >>");
  cid.replaceKey("/FontDescriptor", q.makeIndirectObject(descriptor));
  auto font = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+LiberationSans "
      "/Encoding /Identity-H >>");
  font.replaceKey("/DescendantFonts",
                  QPDFObjectHandle::newArray({q.makeIndirectObject(cid)}));
  font.replaceKey(
      "/ToUnicode",
      QPDFObjectHandle::newStream(
          &q,
          "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
          "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
              std::to_string(count) + " beginbfchar\n" + map +
              "endbfchar\nendcmap end end\n"));
  QPDFObjectHandle page = q.getAllPages().at(0);
  page.getKey("/Resources")
      .getKey("/Font")
      .replaceKey("/F9", q.makeIndirectObject(font));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> out(w.getBuffer());
  return Bytes(out->getBuffer(), out->getBuffer() + out->getSize());
}

// A line "Rechnung" in a font written the way browsers write them: a
// composite font (Identity-H, glyph indices as codes) whose ToUnicode map
// lists only the glyphs used, and whose font program has no character map
// left. "Q" is not among its glyphs.
Bytes browser_subset_document() {
  Bytes ttf = testkit::read_file(
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf");
  const std::u32string word = U"Rechnung";
  std::string hex, map;
  std::set<std::uint16_t> done;
  char buf[16];
  for (char32_t c : word) {
    const std::uint16_t g = glyph_of(ttf, c);
    std::snprintf(buf, sizeof buf, "%04X", g);
    hex += buf;
    if (!done.insert(g).second) continue;
    char line[40];
    std::snprintf(line, sizeof line, "<%04X> <%04X>\n", g,
                  static_cast<unsigned>(c));
    map += line;
  }
  return with_browser_font(std::move(ttf),
                           "BT /F9 24 Tf 72 700 Td <" + hex +
                               "> Tj ET BT /F1 12 Tf 72 650 Td "
                               "(Rechnung bleibt) Tj ET",
                           done.size(), map);
}

// A new character the run's own font does not hold is written in a
// standard font (read back by an independent tool as written); one that no
// standard font holds either is refused, naming it, and the cause reaches
// the user.
TEST(ReplaceTextTest, CharactersTheFontLacksAreNeverDrawnAsNothing) {
  const Bytes pdf = browser_subset_document();
  ASSERT_NE(testkit::pdftotext(pdf).find("Rechnung"), std::string::npos);
  // Only letters the subset holds: the run keeps its font.
  {
    const auto r = engine().replace_text_in_document(pdf, "Rechnung", "Rechen",
                                                     true, false);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.fallback_characters, 0u);
    EXPECT_NE(testkit::pdftotext(r.bytes).find("Rechen"), std::string::npos);
  }
  const auto r = engine().replace_text_in_document(pdf, "Rechnung", "Quittung",
                                                   true, false);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.fallback_characters, 4u);  // Q, i, t, t of the subset line
  testkit::expect_sound_pdf(r.bytes, "replaced");
  const std::string text = testkit::pdftotext(r.bytes);
  EXPECT_NE(text.find("Quittung\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Quittung bleibt"), std::string::npos) << text;

  EXPECT_EQ(error_of([&] {
              engine().replace_text_in_document(pdf, "Rechnung", "Rechnung 漢",
                                                true, false);
            }),
            "Bearbeitungsfehler: Text setzen fehlgeschlagen: Das Zeichen „漢“ "
            "ist mit den verfügbaren Schriften nicht darstellbar (Seite 1)");
}

// The font program with glyph `g` left without an outline, as subsetters
// that keep glyph numbers leave the glyphs they drop: its 'loca' entry
// starts where the next glyph starts, so it has no data at all.
Bytes with_empty_glyph(Bytes ttf, std::uint16_t g) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(ttf.at(at) << 8 | ttf.at(at + 1));
  };
  auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
  std::size_t head = 0, loca = 0;
  for (std::size_t i = 0, n = u16(4); i < n; ++i) {
    const std::string tag(ttf.begin() + 12 + 16 * i, ttf.begin() + 16 + 16 * i);
    if (tag == "head") head = u32(12 + 16 * i + 8);
    if (tag == "loca") loca = u32(12 + 16 * i + 8);
  }
  const bool long_offsets = u16(head + 50) == 1;
  const std::size_t width = long_offsets ? 4 : 2;
  for (std::size_t k = 0; k < width; ++k)
    ttf.at(loca + width * g + k) = ttf.at(loca + width * (g + 1) + k);
  return ttf;
}

// The same subset with a glyph for "Q" and one for the blank listed in its
// ToUnicode map, where the blank's glyph is a real space (no outline, an
// advance) and the Q's was emptied by the subsetter. An empty outline is a
// missing glyph for a letter: the Q is drawn with a standard font; for the
// blank it is what a space looks like: the blank keeps the run's font.
TEST(ReplaceTextTest, AnEmptyOutlineIsAMissingGlyphExceptForABlank) {
  Bytes ttf = testkit::read_file(
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf");
  const std::uint16_t q = glyph_of(ttf, U'Q'), blank = glyph_of(ttf, U' ');
  ASSERT_NE(q, 0);
  ASSERT_NE(blank, 0);
  std::string hex, map;
  std::set<std::uint16_t> done;
  char buf[40];
  for (char32_t c : std::u32string(U"Rechnung")) {
    const std::uint16_t g = glyph_of(ttf, c);
    std::snprintf(buf, sizeof buf, "%04X", g);
    hex += buf;
    if (!done.insert(g).second) continue;
    std::snprintf(buf, sizeof buf, "<%04X> <%04X>\n", g,
                  static_cast<unsigned>(c));
    map += buf;
  }
  for (auto [g, c] : {std::pair{q, U'Q'}, std::pair{blank, U' '}}) {
    std::snprintf(buf, sizeof buf, "<%04X> <%04X>\n", g,
                  static_cast<unsigned>(c));
    map += buf;
  }
  const Bytes pdf = with_browser_font(
      with_empty_glyph(std::move(ttf), q),
      "BT /F9 24 Tf 72 700 Td <" + hex + "> Tj ET", done.size() + 2, map);
  // The codes the page draws with /F9, two bytes each.
  const auto subset_codes = [](const Bytes& doc) {
    std::set<std::uint16_t> codes;
    std::string font;
    const auto take = [&](QPDFObjectHandle s) {
      const std::string b = s.getStringValue();
      for (std::size_t i = 0; font == "/F9" && i + 1 < b.size(); i += 2)
        codes.insert(
            static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) << 8 |
                                       static_cast<unsigned char>(b[i + 1])));
    };
    const std::string content = page_content_text(doc);
    for (auto& op : content_tokenizer::read_operations(content)) {
      if (op.op == "Tf" && !op.operands.empty() && op.operands[0].isName())
        font = op.operands[0].getName();
      for (auto& o : op.operands) {
        if (o.isString()) take(o);
        if (o.isArray())
          for (auto item : o.aitems())
            if (item.isString()) take(item);
      }
    }
    return codes;
  };
  const struct {
    const char* replacement;
    std::size_t fallback;
    bool blank_in_subset;
  } cases[] = {
      {"Rech nung", 0, true}, {"Quittung", 4, false},  // Q, i, t, t
  };
  for (const auto& c : cases) {
    const auto r = engine().replace_text_in_document(
        pdf, "Rechnung", c.replacement, true, false);
    EXPECT_EQ(r.count, 1u) << c.replacement;
    EXPECT_EQ(r.fallback_characters, c.fallback) << c.replacement;
    const auto codes = subset_codes(r.bytes);
    EXPECT_EQ(codes.count(blank), c.blank_in_subset ? 1u : 0u) << c.replacement;
    EXPECT_EQ(codes.count(q), 0u) << c.replacement;
    EXPECT_NE(testkit::pdftotext(r.bytes).find(c.replacement),
              std::string::npos)
        << c.replacement;
  }
}

// A line as browsers print it: a composite subset font without a blank
// glyph and without a character map, each glyph placed on its own (every
// glyph is a text object of its own), words set apart by position only.
// Line 1 "SECRET ALPHA Absatz", line 2 "quick brown", 20 points each.
Bytes browser_positioned_document() {
  Bytes ttf = testkit::read_file(
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf");
  const std::u32string lines[] = {U"SECRET ALPHA Absatz", U"quick brown"};
  std::string content, map;
  std::set<std::uint16_t> done;
  char buf[64];
  double y = 700;
  for (const auto& line : lines) {
    double x = 72;
    content += "BT /F9 20 Tf\n";
    for (char32_t c : line) {
      if (c == U' ') {
        x += 6;  // a word gap, no glyph
        continue;
      }
      const std::uint16_t g = glyph_of(ttf, c);
      std::snprintf(buf, sizeof buf, "1 0 0 1 %.2f %.2f Tm <%04X> Tj\n", x, y,
                    g);
      content += buf;
      x += 12.5;
      if (!done.insert(g).second) continue;
      std::snprintf(buf, sizeof buf, "<%04X> <%04X>\n", g,
                    static_cast<unsigned>(c));
      map += buf;
    }
    content += "ET\n";
    y -= 40;
  }
  return with_browser_font(std::move(ttf), content, done.size(), map);
}

// Pixels that differ clearly between the first pages of two documents
// rendered at one pixel per point, inside the user-space box given.
int changed_pixels(const Bytes& a, const Bytes& b, int x0, int y0, int x1,
                   int y1) {
  const auto pa = image::decode(engine().render_page_to_png(a, 0, 612));
  const auto pb = image::decode(engine().render_page_to_png(b, 0, 612));
  int n = 0;
  for (int y = 792 - y1; y < 792 - y0; ++y)
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * pa.width + x) * 4;
      int d = 0;
      for (int k = 0; k < 3; ++k)
        d += std::abs(pa.pixels[i + k] - pb.pixels[i + k]);
      if (d > 96) ++n;
    }
  return n;
}

// The fonts poppler lists for the document.
std::string fonts_of(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto file = dir.write("f.pdf", pdf);
  return testkit::run("pdffonts '" + file.string() + "'").output;
}

// Whatever search finds in a page's text, replacement finds, also across
// the text objects of glyphs placed one by one.
TEST(ReplaceTextTest, FindsWhatSearchFinds) {
  const Bytes pdf = browser_positioned_document();
  const auto texts = engine().extract_all_text(pdf);
  for (const char* query :
       {"SECRET", "ALPHA", "quick brown", "ck br", "Absatz", "Hallo"}) {
    SCOPED_TRACE(query);
    SearchOptions o;
    o.case_sensitive = true;
    const auto hits = search::search_in_text(texts, query, o).hits.size();
    const auto r =
        engine().replace_text_in_document(pdf, query, "on", true, false);
    EXPECT_EQ(r.count, hits);
    testkit::expect_sound_pdf(r.bytes, query);
  }
  // Words the page sets apart by position alone read as one run too.
  const auto joined = engine().replace_text_in_document(
      content_document("BT /F1 12 Tf 72 700 Td (Hal) Tj ET "
                       "BT /F1 12 Tf 89.3 700 Td (lo Welt) Tj ET"),
      "Hallo", "Servus", true, false);
  EXPECT_EQ(joined.count, 1u);
  EXPECT_EQ(lines(joined.bytes), std::vector<std::string>{"Servus Welt"});
}

// Only the replaced characters change: the rest of the line keeps its font
// and its places; characters the font lacks are drawn in a substitute font
// alone, and counted.
TEST(ReplaceTextTest, RestOfTheRunKeepsItsFontAndPlaces) {
  const Bytes pdf = browser_positioned_document();
  {
    // Letters the subset holds: no substitute.
    const auto r =
        engine().replace_text_in_document(pdf, "brown", "crown", true, false);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.fallback_characters, 0u);
    EXPECT_EQ(lines(r.bytes),
              (std::vector<std::string>{"SECRET ALPHA Absatz", "quick crown"}));
    // No font was added (the page's resources name Helvetica unused).
    const auto helveticas = [](const std::string& fonts) {
      std::size_t n = 0;
      for (auto at = fonts.find("Helvetica"); at != std::string::npos;
           at = fonts.find("Helvetica", at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(helveticas(fonts_of(r.bytes)), helveticas(fonts_of(pdf)));
    // The first line and "quick" are drawn as before, pixel for pixel.
    EXPECT_EQ(changed_pixels(pdf, r.bytes, 60, 690, 330, 725), 0);
    EXPECT_EQ(changed_pixels(pdf, r.bytes, 60, 650, 136, 680), 0);
  }
  const auto r =
      engine().replace_text_in_document(pdf, "Absatz", "Qxjw", true, false);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.fallback_characters, 3u);  // Q, x, j; w is in the subset
  testkit::expect_sound_pdf(r.bytes, "substitute");
  const std::string text = testkit::pdftotext(r.bytes);
  EXPECT_NE(text.find("SECRET ALPHA Qxjw"), std::string::npos) << text;
  EXPECT_NE(text.find("quick brown"), std::string::npos) << text;
  // "SECRET ALPHA" and the second line are drawn as before, pixel for
  // pixel; the subset font still draws them.
  EXPECT_EQ(changed_pixels(pdf, r.bytes, 60, 690, 218, 725), 0);
  EXPECT_EQ(changed_pixels(pdf, r.bytes, 60, 650, 330, 680), 0);
  const std::string fonts = fonts_of(r.bytes);
  EXPECT_NE(fonts.find("ABCDEF+LiberationSans"), std::string::npos) << fonts;
}

// A paragraph as LaTeX sets it (a Type 1 subset with its own encoding, no
// blank glyph, words spaced by TJ offsets): a word replaced by one with
// letters the subset lacks keeps the rest of the line in its font and
// spacing; only the missing letters come from the substitute, a roman one
// for a roman face.
TEST(ReplaceTextTest, TypesetParagraphKeepsItsFont) {
  const Bytes pdf = testkit::read_file(std::string(FOLVANE_FIXTURES_DIR) +
                                       "/latex_subset_page.pdf");
  ASSERT_EQ(lines(pdf),
            (std::vector<std::string>{"Der Vertrag gilt", "Der Vertrag"}));
  const auto r = engine().replace_text_in_document(pdf, "Vertrag",
                                                   "Vereinbarung", true, false);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.fallback_characters, 8u);  // n, b, u, n on each line
  testkit::expect_sound_pdf(r.bytes, "latex");
  const std::string text = testkit::pdftotext(r.bytes);
  EXPECT_NE(text.find("Der Vereinbarung gilt"), std::string::npos) << text;
  const std::string fonts = fonts_of(r.bytes);
  EXPECT_NE(fonts.find("ABCDEF+NimbusRoman-Regular"), std::string::npos)
      << fonts;
  EXPECT_NE(fonts.find("Times-Roman"), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find("Helvetica"), std::string::npos) << fonts;
  // "Der" before the word is drawn as before.
  EXPECT_EQ(changed_pixels(pdf, r.bytes, 70, 690, 88, 712), 0);
}

// A line's words as the viewer's character boxes place them: left and
// right edges in view coordinates, in reading order. The line is the one
// holding `first_word`.
struct PlacedWord {
  std::string text;
  double left = 0, right = 0;
};
std::vector<PlacedWord> words_of_line(const Bytes& pdf,
                                      const std::string& first_word) {
  // Rows of words; a blank (a generated one has no extent) ends a word.
  std::vector<std::vector<PlacedWord>> rows;
  double row_y = 0;
  bool blank = true;
  for (const CharRect& c : engine().get_page_char_rects(pdf, 0)) {
    if (c.ch == " " || c.ch == "\r" || c.ch == "\n" || c.width <= 0) {
      blank = true;
      continue;
    }
    if (rows.empty() || std::abs(c.y - row_y) > 0.3 * c.height) {
      rows.emplace_back();
      row_y = c.y;
      blank = true;
    }
    if (blank) rows.back().push_back({"", c.x, c.x + c.width});
    blank = false;
    PlacedWord& w = rows.back().back();
    w.text += c.ch;
    w.left = std::min(w.left, c.x);
    w.right = std::max(w.right, c.x + c.width);
  }
  for (const auto& row : rows)
    if (!row.empty() && row.front().text == first_word) return row;
  return {};
}

std::string joined(const std::vector<PlacedWord>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// A word replaced by a longer or a shorter one in lines as pdfTeX, LuaTeX
// and LibreOffice write them (the rest of the line in other text objects,
// ligatures, kerned TJ arrays, one object per style run): nothing is drawn
// over the words after it, no gap is left, and the words before it stay
// where they were. The words' boxes say where each stands; pdftotext reads
// each word of the line whole, and the other lines render as before.
TEST(ReplaceTextTest, AReplacementFitsItsLine) {
  const std::string tex =
      "\\hsize=12cm \\parindent=0pt \\nopagenumbers\n"
      "Most viewers with {\\bf DA} support show the first file fine.\n\n"
      "Second line stays where it was.\n\\bye\n";
  const Bytes pdftex = testkit::plain_tex_pdf("pdftex", tex);
  const Bytes luatex = testkit::plain_tex_pdf("luatex", tex);
  const Bytes office = testkit::read_file(std::string(FOLVANE_FIXTURES_DIR) +
                                          "/libreoffice_lines.pdf");
  struct Case {
    const char* producer;
    const Bytes* pdf;
    std::string first_word, search, replacement, line_after, other_line;
  };
  const std::vector<Case> cases = {
      {"pdfTeX", &pdftex, "Most", "viewers", "Betrachters",
       "Most Betrachters with DA support show the first file fine.", "Second"},
      {"pdfTeX", &pdftex, "Most", "support", "Halt",
       "Most viewers with DA Halt show the first file fine.", "Second"},
      {"LuaTeX", &luatex, "Most", "the", "jenes",
       "Most viewers with DA support show jenes first file fine.", "Second"},
      {"LuaTeX", &luatex, "Most", "show", "zeigen stets",
       "Most viewers with DA support zeigen stets the first file fine.",
       "Second"},
      {"LibreOffice", &office, "Bitte", "Siehe", "Beachten Sie",
       "Bitte Beachten Sie Regeln im Anhang und dann weiter lesen.", "Zweite"},
      {"LibreOffice", &office, "Bitte", "Anhang", "Teil",
       "Bitte Siehe Regeln im Teil und dann weiter lesen.", "Zweite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.producer) + ": " + c.search + " -> " +
                 c.replacement);
    const auto before = words_of_line(*c.pdf, c.first_word);
    ASSERT_FALSE(before.empty());
    const auto r = engine().replace_text_in_document(
        *c.pdf, c.search, c.replacement, true, false);
    EXPECT_EQ(r.count, 1u);
    testkit::expect_sound_pdf(r.bytes, c.producer);
    const auto after = words_of_line(r.bytes, c.first_word);
    EXPECT_EQ(joined(after), c.line_after);
    // Words before the replacement stay; no word reaches into the next,
    // and the space after the replacement is the one after the word it
    // replaced.
    const std::size_t at =
        std::find_if(before.begin(), before.end(),
                     [&](const PlacedWord& w) { return w.text == c.search; }) -
        before.begin();
    ASSERT_LT(at + 1, before.size());
    for (std::size_t i = 0; i < at && i < after.size(); ++i)
      EXPECT_NEAR(after[i].left, before[i].left, 0.01) << after[i].text;
    for (std::size_t i = 1; i < after.size(); ++i)
      EXPECT_GE(after[i].left, after[i - 1].right - 0.1)
          << after[i - 1].text << " | " << after[i].text;
    const std::size_t replaced_words =
        std::count(c.replacement.begin(), c.replacement.end(), ' ') + 1;
    if (at + replaced_words < after.size()) {
      const double gap_before = before[at + 1].left - before[at].right;
      const double gap_after = after[at + replaced_words].left -
                               after[at + replaced_words - 1].right;
      EXPECT_NEAR(gap_after, gap_before, 0.6);
    }
    // poppler and mupdf read the line with each word whole.
    testkit::TempDir dir;
    const std::string file = dir.write("out.pdf", r.bytes).string();
    for (const std::string& read :
         {testkit::pdftotext(r.bytes),
          testkit::run("mutool draw -q -F txt -o - '" + file + "'").output}) {
      std::string shown;
      for (char ch : read)
        if (ch != '\n' || (!shown.empty() && shown.back() != ' '))
          shown += ch == '\n' ? ' ' : ch;
      EXPECT_NE(shown.find(c.line_after), std::string::npos) << shown;
    }
    // The other line is drawn as before.
    const auto other = words_of_line(*c.pdf, c.other_line);
    const auto other_after = words_of_line(r.bytes, c.other_line);
    ASSERT_EQ(joined(other_after), joined(other));
    for (std::size_t i = 0; i < other.size(); ++i)
      EXPECT_NEAR(other_after[i].left, other[i].left, 0.01);
  }
}

// ---- new text and images ----

TEST(PageObjectAddTest,
     TextAndImageLandWhereTheDisplayedPageSaysOnRotatedPages) {
  for (int rotate : {0, 90}) {
    const Bytes pdf = content_document("0 0 1 1 re f", 0, rotate);
    const auto text = engine().get_page_text_objects(
        engine().add_text_to_page(pdf, 0, "Signiert", 100, 200, 12), 0);
    ASSERT_EQ(text.size(), 1u) << rotate;
    EXPECT_EQ(text[0].text, "Signiert");
    EXPECT_NEAR(text[0].x, 100, 1) << rotate;
    // Upright on the displayed page: wider than high.
    EXPECT_GT(text[0].width, text[0].height) << rotate;
    EXPECT_NEAR(text[0].y, 200, 4) << rotate;

    const Bytes placed = engine().place_image_on_page(
        pdf, 0, 50, 60, 200, 80, png_file(4, 4, {{255, 0, 0}}));
    const auto img = engine().get_page_image_objects(placed, 0);
    ASSERT_EQ(img.size(), 1u);
    EXPECT_NEAR(img[0].x, 50, 1e-3) << rotate;
    EXPECT_NEAR(img[0].y, 60, 1e-3) << rotate;
    EXPECT_NEAR(img[0].width, 200, 1e-3) << rotate;
    EXPECT_NEAR(img[0].height, 80, 1e-3) << rotate;
    testkit::expect_sound_pdf(placed, "place_image_on_page");
  }
  const Bytes pdf = content_document("0 0 1 1 re f");
  EXPECT_EQ(error_of([&] { engine().add_text_to_page(pdf, 1, "x", 0, 0, 12); }),
            "Seite 2 nicht vorhanden (Dokument hat 1 Seiten)");
  EXPECT_EQ(error_of([&] {
              engine().place_image_on_page(pdf, 0, 0, 0, 1, 1, Bytes{1, 2});
            }).rfind("Bearbeitungsfehler: Bild laden fehlgeschlagen: ", 0),
            0u);
}

}  // namespace
}  // namespace folvane
