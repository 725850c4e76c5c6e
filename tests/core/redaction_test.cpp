// Redaction: what lay under an area must be gone from the file and from the
// text, wherever it was drawn (page content, form XObjects, annotations,
// form fields, images), while what lies beside the area stays.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "core/object_fixtures.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/protect.h"
#include "folvane/objects/whole_save.h"
#include "folvane/search/search.h"
#include "kit/check.h"
#include "kit/layered_doc.h"
#include "kit/pdf_builder.h"
#include "kit/producer_docs.h"
#include "objects/copy_write.h"
#include "objects/incremental_update.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::pdftotext;

// The file rewritten by qpdf with every stream uncompressed, so a text can
// be looked for in the bytes.
std::string qdf_text(const Bytes& pdf) {
  testkit::TempDir dir;
  auto in = dir.write("in.pdf", pdf);
  auto out = dir.path() / "out.pdf";
  auto r = testkit::run("qpdf --qdf --object-streams=disable '" + in.string() +
                        "' '" + out.string() + "'");
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 3) << r.output;
  auto bytes = testkit::read_file(out);
  return std::string(bytes.begin(), bytes.end());
}

// The rectangles of `word` on `page`, as redaction rectangles: how the
// search-and-redact command builds its areas.
std::vector<RedactionRect> rects_of(const Bytes& pdf, const std::string& word,
                                    std::size_t page = 0) {
  auto texts = engine().extract_all_text(pdf);
  SearchOptions opt;
  opt.case_sensitive = true;
  auto hits = search::search_in_text(texts, word, opt).hits;
  std::vector<RedactionRect> out;
  for (const auto& h : hits) {
    if (h.page != page) continue;
    TextMatch m{h.offset, h.length};
    for (const auto& list : engine().get_text_rects_for_page_matches(
             pdf, page, std::span<const TextMatch>(&m, 1)))
      for (const auto& r : list)
        out.push_back({page, r.left, r.bottom, r.right - r.left,
                       r.top - r.bottom, 0, 0, 0});
  }
  EXPECT_FALSE(out.empty()) << word;
  return out;
}

// Pixels that differ clearly between two renderings, over a band of rows
// and columns.
int differing_pixels(const Bytes& png_a, const Bytes& png_b, std::uint32_t x0,
                     std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  const auto a = image::decode(png_a), b = image::decode(png_b);
  int n = 0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 4;
      int d = 0;
      for (int k = 0; k < 3; ++k)
        d += std::abs(a.pixels[i + k] - b.pixels[i + k]);
      if (d > 96) ++n;
    }
  return n;
}

std::vector<RedactionArea> areas_of(const std::vector<RedactionRect>& rects) {
  std::vector<RedactionArea> out;
  for (const auto& r : rects)
    out.push_back({r.page, r.x, r.y, r.width, r.height});
  return out;
}

Bytes with_qpdf(const Bytes& pdf,
                const std::function<void(QPDF&, QPDFObjectHandle)>& edit) {
  QPDF q;
  read_bytes(q, pdf);
  edit(q, q.getAllPages().at(0));
  QPDFWriter w(q);
  return write_to_bytes(w);
}

QPDFObjectHandle helvetica(QPDF& q) {
  return q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
      "/WinAnsiEncoding >>"));
}

// A page whose line "Geheim Formtext" is drawn by a form XObject.
Bytes form_xobject_doc() {
  auto base =
      PdfBuilder().page({.texts = {{72, 720, 12, "Seitentext"}}}).build();
  return with_qpdf(base, [](QPDF& q, QPDFObjectHandle page) {
    auto form = QPDFObjectHandle::newStream(
        &q, "BT /F9 12 Tf 72 600 Td (Geheim Formtext) Tj ET");
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[0 0 612 792]"));
    auto res = QPDFObjectHandle::newDictionary();
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F9", helvetica(q));
    res.replaceKey("/Font", fonts);
    form.getDict().replaceKey("/Resources", res);
    auto page_res = page.getKey("/Resources");
    auto xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Fm1", form);
    page_res.replaceKey("/XObject", xobjects);
    page.addPageContents(QPDFObjectHandle::newStream(&q, "q /Fm1 Do Q"), false);
  });
}

TEST(RedactionTest, WordGoesFromFileAndTextWhileItsNeighbourStays) {
  auto pdf = PdfBuilder()
                 .page({.texts = {{72, 720, 12, "Geheim Offen Daneben"},
                                  {72, 690, 12, "Zweite Zeile bleibt"}}})
                 .build();
  auto out = engine().apply_redactions_secure(pdf, rects_of(pdf, "Geheim"));
  testkit::expect_sound_pdf(out, "redacted");
  EXPECT_EQ(qdf_text(out).find("Geheim"), std::string::npos);
  const std::string text = pdftotext(out);
  EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
  EXPECT_NE(text.find("Offen"), std::string::npos) << text;
  EXPECT_NE(text.find("Daneben"), std::string::npos) << text;
  EXPECT_NE(text.find("Zweite Zeile bleibt"), std::string::npos) << text;
  EXPECT_NE(engine().extract_page_text(out, 0).find("Offen Daneben"),
            std::string::npos);
  EXPECT_TRUE(engine()
                  .verify_redaction(out, areas_of(rects_of(pdf, "Geheim")))
                  .is_secure);
  // The kept words are drawn where they were: the right part of the line
  // looks as before.
  auto before = engine().render_page_to_png(pdf, 0, 612);
  auto after = engine().render_page_to_png(out, 0, 612);
  int differ = 0;
  for (std::uint32_t y = 60; y < 80; ++y)
    for (std::uint32_t x = 125; x < 250; ++x) {
      auto a = testkit::png_pixel(before, x, y),
           b = testkit::png_pixel(after, x, y);
      if (std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 96)
        ++differ;
    }
  EXPECT_LT(differ, 40);
  // The area itself is black.
  auto r = rects_of(pdf, "Geheim")[0];
  auto px = testkit::png_pixel(
      after, static_cast<std::uint32_t>(r.x + r.width / 2),
      static_cast<std::uint32_t>(792 - (r.y + r.height / 2)));
  EXPECT_EQ(px.r + px.g + px.b, 0);
}

TEST(RedactionTest, KernedAndSpacedTextKeepsItsPlaceAndItsLine) {
  // Character spacing and kerning that a rebuilt object cannot express by
  // itself: the kept text must still be drawn where it was and read as one
  // line by the program's own text extraction.
  testkit::PageSpec spec;
  spec.extra_content =
      "BT /F1 12 Tf 1.5 Tc 72 600 Td [(Geheim) -400 (Ver) 150 (steckt) -50 "
      "( weiter) 300 (Wort)] TJ ET\n";
  auto pdf = PdfBuilder().page(spec).build();
  auto rects = rects_of(pdf, "Geheim");
  auto out = engine().apply_redactions_secure(pdf, rects);
  testkit::expect_sound_pdf(out, "kerned");
  const std::string text = engine().extract_page_text(out, 0);
  EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("Versteckt"), std::string::npos) << text;
  EXPECT_NE(text.find("weiter"), std::string::npos) << text;
  auto before = engine().render_page_to_png(pdf, 0, 612);
  auto after = engine().render_page_to_png(out, 0, 612);
  const double right_of_area = rects.back().x + rects.back().width + 2;
  EXPECT_LT(
      differing_pixels(before, after, static_cast<std::uint32_t>(right_of_area),
                       420, 180, 200),
      40);
}

// The same line written by other producers: embedded font subsets with
// their own encodings, cross-reference and object streams.
TEST(RedactionTest, DocumentsOfOtherProducers) {
  auto pdf = PdfBuilder()
                 .page({.texts = {{72, 720, 12, "Geheim Offen Daneben"},
                                  {72, 690, 12, "Zweite Zeile bleibt"}}})
                 .build();
  testkit::TempDir dir;
  auto in = dir.write("in.pdf", pdf);
  const std::string cairo = (dir.path() / "cairo.pdf").string();
  const std::string gs = (dir.path() / "gs.pdf").string();
  const std::string streams = (dir.path() / "streams.pdf").string();
  ASSERT_EQ(
      testkit::run("pdftocairo -pdf '" + in.string() + "' '" + cairo + "'")
          .exit_code,
      0);
  ASSERT_EQ(
      testkit::run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o '" +
                   gs + "' '" + in.string() + "'")
          .exit_code,
      0);
  ASSERT_EQ(testkit::run("qpdf --object-streams=generate '" + gs + "' '" +
                         streams + "'")
                .exit_code,
            0);
  for (const std::string& file : {cairo, gs, streams}) {
    SCOPED_TRACE(file);
    auto doc = testkit::read_file(file);
    auto out = engine().apply_redactions_secure(doc, rects_of(doc, "Geheim"));
    testkit::expect_sound_pdf(out, file);
    const std::string text = engine().extract_page_text(out, 0);
    EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
    EXPECT_NE(text.find("Offen Daneben"), std::string::npos) << text;
    EXPECT_NE(text.find("Zweite Zeile bleibt"), std::string::npos) << text;
    const std::string other = pdftotext(out);
    EXPECT_EQ(other.find("Geheim"), std::string::npos) << other;
    EXPECT_NE(other.find("Daneben"), std::string::npos) << other;
  }
}

TEST(RedactionTest, SharedResourcesOfOtherPagesStay) {
  // Two pages share one resource dictionary; the image only page 2 draws
  // must survive the cleanup of page 1's unused resources.
  auto base = PdfBuilder()
                  .page({.texts = {{72, 720, 12, "Geheim"}}})
                  .page({.images = {{100, 100, 200, 200, 4, 4, {0, 0, 255}}}})
                  .build();
  auto pdf = with_qpdf(base, [](QPDF& q, QPDFObjectHandle) {
    auto pages = q.getAllPages();
    auto shared =
        q.makeIndirectObject(pages[1].getKey("/Resources").shallowCopy());
    shared.replaceKey("/Font", pages[0].getKey("/Resources").getKey("/Font"));
    pages[0].replaceKey("/Resources", shared);
    pages[1].replaceKey("/Resources", shared);
  });
  auto out = engine().apply_redactions_secure(pdf, rects_of(pdf, "Geheim"));
  testkit::expect_sound_pdf(out, "shared resources");
  auto png = engine().render_page_to_png(out, 1, 200);
  auto px = testkit::png_pixel(png, 65, 200 * 792 / 612 - 65);
  EXPECT_EQ(px.b, 255);
  EXPECT_LT(px.r, 30);
}

std::string pdftotext_page(const Bytes& pdf, int page) {
  testkit::TempDir dir;
  auto file = dir.write("p.pdf", pdf);
  const std::string n = std::to_string(page);
  return testkit::run("pdftotext -f " + n + " -l " + n + " '" + file.string() +
                      "' -")
      .output;
}

// Objects of a kind in the whole file (fonts, images).
int objects_of_kind(const Bytes& pdf, const std::string& key,
                    const std::string& value) {
  QPDF q;
  read_bytes(q, pdf);
  int n = 0;
  for (auto& o : q.getAllObjects()) {
    auto d = o.isStream() ? o.getDict() : o;
    if (d.isDictionary() && d.getKey(key).isNameAndEquals(value)) ++n;
  }
  return n;
}

// Redacted pages are edited apart from the document and put back: what
// they share with the rest (the font, a logo drawn on every page) stays one
// object, and the other pages with their links stay as they were.
TEST(RedactionTest, RedactedPagesKeepSharedObjectsAndOtherPages) {
  PdfBuilder b;
  for (int i = 0; i < 4; ++i)
    b.page({.texts = {{72, 720, 12, "Geheim auf Seite " + std::to_string(i)}},
            .images = {{300, 600, 50, 50, 4, 4, {0, 0, 255}}},
            .links = {{72, 72, 100, 20, "", (i + 1) % 4}}});
  const Bytes base = b.build();
  // One logo object drawn by every page.
  auto pdf = with_qpdf(base, [](QPDF& q, QPDFObjectHandle) {
    auto pages = q.getAllPages();
    auto logo = pages[0].getKey("/Resources").getKey("/XObject");
    for (auto& p : pages) p.getKey("/Resources").replaceKey("/XObject", logo);
  });
  std::vector<RedactionRect> rects;
  for (std::size_t p : {0u, 2u}) {
    auto r = rects_of(pdf, "Geheim", p);
    rects.insert(rects.end(), r.begin(), r.end());
  }
  const int fonts = objects_of_kind(pdf, "/Type", "/Font");
  const int images = objects_of_kind(pdf, "/Subtype", "/Image");
  auto out = engine().apply_redactions_secure(pdf, rects);
  testkit::expect_strict_check(out);
  EXPECT_EQ(objects_of_kind(out, "/Type", "/Font"), fonts);
  EXPECT_EQ(objects_of_kind(out, "/Subtype", "/Image"), images);
  EXPECT_EQ(engine().page_count(out), 4u);
  for (int page : {1, 2, 3, 4}) {
    const std::string text = pdftotext_page(out, page);
    EXPECT_EQ(text.find("Geheim") == std::string::npos, page == 1 || page == 3)
        << page << ": " << text;
    EXPECT_NE(text.find("auf Seite"), std::string::npos) << text;
    EXPECT_EQ(engine().extract_page_links(out, page - 1).size(), 1u) << page;
  }
  EXPECT_TRUE(engine().verify_redaction(out, areas_of(rects)).is_secure);
}

TEST(RedactionTest, TextInsideFormXObjectIsRemoved) {
  auto pdf = form_xobject_doc();
  ASSERT_NE(pdftotext(pdf).find("Geheim"), std::string::npos);
  auto rects = rects_of(pdf, "Geheim");
  EXPECT_FALSE(engine().verify_redaction(pdf, areas_of(rects)).is_secure);
  auto out = engine().apply_redactions_secure(pdf, rects);
  testkit::expect_sound_pdf(out, "form xobject");
  EXPECT_EQ(qdf_text(out).find("Geheim"), std::string::npos);
  const std::string text = pdftotext(out);
  EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
  EXPECT_NE(text.find("Formtext"), std::string::npos) << text;
  EXPECT_NE(text.find("Seitentext"), std::string::npos) << text;
}

// Two pages that take their resources from the page tree, as many
// producers write them: the /Pages node holds the font and a form XObject
// drawing "WERT-EINS Rest"; page 1 draws the form, page 2 draws it too when
// `shared_draw` is set, else only its own line.
Bytes inherited_form_doc(bool shared_draw) {
  auto base = PdfBuilder()
                  .page({.texts = {{72, 720, 12, "Kopfzeile"}}})
                  .page({.texts = {{72, 720, 12, "Zweite Seite"}}})
                  .build();
  return with_qpdf(base, [&](QPDF& q, QPDFObjectHandle) {
    auto pages = q.getAllPages();
    auto res = pages[0].getKey("/Resources").shallowCopy();
    auto form = QPDFObjectHandle::newStream(
        &q, "BT /F1 12 Tf 72 600 Td (WERT-EINS Rest) Tj ET");
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[0 0 612 792]"));
    auto xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Fm0", form);
    res.replaceKey("/XObject", xobjects);
    q.getRoot().getKey("/Pages").replaceKey("/Resources",
                                            q.makeIndirectObject(res));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      pages[i].removeKey("/Resources");
      if (i == 0 || shared_draw)
        pages[i].addPageContents(QPDFObjectHandle::newStream(&q, "/Fm0 Do"),
                                 false);
    }
  });
}

// A form no area meets stays a form: the page's content is not rewritten
// around it.
TEST(RedactionTest, FormsBesideTheAreasStayAsTheyAre) {
  const Bytes pdf = form_xobject_doc();
  const Bytes out =
      engine().apply_redactions_secure(pdf, rects_of(pdf, "Seitentext"));
  testkit::expect_sound_pdf(out, "form beside");
  EXPECT_NE(qdf_text(out).find("/Fm1 Do"), std::string::npos);
  const std::string text = pdftotext(out);
  EXPECT_EQ(text.find("Seitentext"), std::string::npos) << text;
  EXPECT_NE(text.find("Geheim Formtext"), std::string::npos) << text;
}

// A span that says in words what its glyphs draw (a replacement text, an
// alternate description, the expansion of an abbreviation) loses those
// words with the glyphs; a span beside the area keeps them.
TEST(RedactionTest, SpansThatSpeakForRedactedGlyphsLoseTheirWords) {
  testkit::PageSpec spec;
  spec.extra_content =
      "BT /F1 12 Tf 72 600 Td /Span << /E (Geheimnis) >> BDC (Gh.) Tj EMC "
      "( und ) Tj /Span << /ActualText (Offenheit) >> BDC (Off.) Tj EMC ET\n";
  const Bytes pdf = PdfBuilder().page(spec).build();
  const Bytes out = engine().apply_redactions_secure(pdf, rects_of(pdf, "Gh."));
  testkit::expect_sound_pdf(out, "spans");
  const std::string raw = qdf_text(out);
  EXPECT_EQ(raw.find("Geheimnis"), std::string::npos);
  EXPECT_EQ(raw.find("(Gh.)"), std::string::npos);
  EXPECT_NE(raw.find("/ActualText (Offenheit)"), std::string::npos);
}

TEST(RedactionTest, FormReachedThroughInheritedResources) {
  for (bool shared_draw : {false, true}) {
    SCOPED_TRACE(shared_draw ? "page 2 draws the form too" : "page 1 only");
    auto pdf = inherited_form_doc(shared_draw);
    ASSERT_NE(pdftotext_page(pdf, 1).find("WERT-EINS"), std::string::npos);
    auto rects = rects_of(pdf, "WERT-EINS");
    auto out = engine().apply_redactions_secure(pdf, rects);
    testkit::expect_sound_pdf(out, "inherited form");
    const std::string first = pdftotext_page(out, 1);
    EXPECT_EQ(first.find("WERT-EINS"), std::string::npos) << first;
    EXPECT_NE(first.find("Rest"), std::string::npos) << first;
    EXPECT_NE(first.find("Kopfzeile"), std::string::npos) << first;
    // The other page keeps what it draws: the shared dictionary was not
    // edited for it.
    const std::string second = pdftotext_page(out, 2);
    EXPECT_NE(second.find("Zweite Seite"), std::string::npos) << second;
    EXPECT_EQ(second.find("WERT-EINS") != std::string::npos, shared_draw)
        << second;
    // Drawn by no page any more, the form is not left in the file either.
    if (!shared_draw) {
      EXPECT_EQ(qdf_text(out).find("WERT-EINS"), std::string::npos);
    }
    EXPECT_TRUE(engine().verify_redaction(out, areas_of(rects)).is_secure);
  }
}

// A free-text note with an appearance of its own, added to page `page`.
void add_note(QPDF& q, QPDFObjectHandle page, const std::string& text,
              const std::string& rect) {
  auto ap = QPDFObjectHandle::newStream(
      &q, "BT /Helv 10 Tf 2 5 Td (" + text + ") Tj ET");
  ap.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 150 20]"));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/Helv", helvetica(q));
  auto res = QPDFObjectHandle::newDictionary();
  res.replaceKey("/Font", fonts);
  ap.getDict().replaceKey("/Resources", res);
  auto annot = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /FreeText /Rect " + rect + " /Contents (" +
      text + ") /DA (/Helv 10 Tf 0 g) /F 4 >>"));
  auto apd = QPDFObjectHandle::newDictionary();
  apd.replaceKey("/N", ap);
  annot.replaceKey("/AP", apd);
  if (!page.getKey("/Annots").isArray())
    page.replaceKey("/Annots", QPDFObjectHandle::newArray());
  page.getKey("/Annots").appendItem(annot);
}

// What poppler and mutool say while they read the whole document: a page
// that names a font or form its resources lack shows up here.
std::string reader_complaints(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf).string();
  return testkit::run("(pdftotext '" + in + "' /dev/null; pdffonts '" + in +
                      "' >/dev/null; mutool draw -q -o /dev/null '" + in +
                      "') 2>&1 | grep -v 'ICC support'")
      .output;
}

// Pages that inherit their fonts and forms from the page tree and carry a
// note: flattening the note and redacting the form's text give the page
// what it draws with (its own copy of the inherited resources), and the
// other page keeps the tree's.
TEST(RedactionTest, InheritedResourcesStayWithAnnotatedPages) {
  auto pdf = with_qpdf(inherited_form_doc(true), [](QPDF& q, QPDFObjectHandle) {
    add_note(q, q.getAllPages().at(0), "Notiz eins", "[300 500 450 520]");
  });
  ASSERT_EQ(reader_complaints(pdf), "");
  const auto check = [&](const Bytes& out, const std::string& label) {
    SCOPED_TRACE(label);
    testkit::expect_sound_pdf(out, label);
    EXPECT_EQ(reader_complaints(out), "");
    const std::string first = pdftotext_page(out, 1);
    EXPECT_NE(first.find("Kopfzeile"), std::string::npos) << first;
    EXPECT_NE(first.find("Rest"), std::string::npos) << first;
    EXPECT_NE(first.find("Notiz eins"), std::string::npos) << first;
    const std::string second = pdftotext_page(out, 2);
    EXPECT_NE(second.find("Zweite Seite"), std::string::npos) << second;
    EXPECT_NE(second.find("WERT-EINS"), std::string::npos) << second;
  };
  check(engine().flatten_form_fields(pdf, {}), "flattened");
  const auto rects = rects_of(pdf, "WERT-EINS");
  const Bytes redacted = engine().apply_redactions_secure(pdf, rects);
  check(redacted, "redacted");
  EXPECT_EQ(pdftotext_page(redacted, 1).find("WERT-EINS"), std::string::npos);
}

// Pages are planned and edited ahead while they are looked at; a later
// page that needs more (a form an area meets, a note to burn in) drops what
// was made ahead, and every page is redacted as it would be alone.
TEST(RedactionTest, ALaterPageThatNeedsMoreLeavesEveryPageRedacted) {
  // What complicates the last page, and a word of it that stays.
  struct Case {
    const char* label;
    std::function<void(QPDF&)> complicate;
    const char* stays;
  };
  const std::vector<Case> cases = {
      {"form met on the last page",
       [](QPDF& q) {
         auto page = q.getAllPages().at(2);
         auto form = QPDFObjectHandle::newStream(
             &q, "BT /F9 12 Tf 72 600 Td (Geheim Formtext) Tj ET");
         auto dict = form.getDict();
         dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
         dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
         dict.replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
         auto fonts = QPDFObjectHandle::newDictionary();
         fonts.replaceKey("/F9", helvetica(q));
         auto res = QPDFObjectHandle::newDictionary();
         res.replaceKey("/Font", fonts);
         dict.replaceKey("/Resources", res);
         auto xobjects = QPDFObjectHandle::newDictionary();
         xobjects.replaceKey("/Fm1", form);
         page.getKey("/Resources").replaceKey("/XObject", xobjects);
         page.addPageContents(QPDFObjectHandle::newStream(&q, "/Fm1 Do"),
                              false);
       },
       "Formtext"},
      {"note burnt in on the last page",
       [](QPDF& q) {
         add_note(q, q.getAllPages().at(2), "Notiz drei", "[300 500 450 520]");
       },
       // Burnt in, the note is text of the page.
       "Notiz"},
  };
  for (const auto& [label, complicate, stays] : cases) {
    SCOPED_TRACE(label);
    const Bytes base =
        PdfBuilder()
            .page({.texts = {{72, 720, 12, "Eins Geheim Kopf"}}})
            .page({.texts = {{72, 720, 12, "Zwei Geheim Mitte"}}})
            .page({.texts = {{72, 720, 12, "Drei Geheim Fuss"}}})
            .build();
    QPDF q;
    read_bytes(q, base);
    complicate(q);
    QPDFWriter w(q);
    const Bytes pdf = write_to_bytes(w);
    std::vector<RedactionRect> rects;
    for (std::size_t page = 0; page < 3; ++page)
      for (const RedactionRect& r : rects_of(pdf, "Geheim", page))
        rects.push_back(r);
    const Bytes out = engine().apply_redactions_secure(pdf, rects);
    testkit::expect_sound_pdf(out, label);
    const std::string text = pdftotext(out);
    EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
    for (const char* kept :
         {"Eins", "Kopf", "Zwei", "Mitte", "Drei", "Fuss", stays})
      EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_TRUE(engine().verify_redaction(out, areas_of(rects)).is_secure);
  }
}

// Pages that take their box, turn and fonts from the page tree, the tree
// and the pages kept in object streams or not: the pages redacted keep
// what they inherited, and lose only the word.
TEST(RedactionTest, PagesInheritingFromTheTreeKeepWhatTheyInherit) {
  const auto stream = [](const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           data + "\nendstream";
  };
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 2 /MediaBox [0 0 400 300] "
      "/Rotate 90 /Resources 6 0 R >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 3 0 R /Contents 7 0 R >>",
      "<< /Type /Page /Parent 3 0 R /Contents 8 0 R >>",
      "<< /Font << /F1 9 0 R >> >>",
      stream("BT /F1 12 Tf 40 200 Td (Oben Geheimwort Rest) Tj ET"),
      stream("BT /F1 12 Tf 40 150 Td (Zweite Geheimwort Seite) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
      "/Encoding /WinAnsiEncoding >>"};
  for (const bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "object streams" : "classic");
    const Bytes pdf = testkit::raw_pdf(objects, modern);
    auto rects = rects_of(pdf, "Geheimwort", 0);
    for (const RedactionRect& r : rects_of(pdf, "Geheimwort", 1))
      rects.push_back(r);
    const Bytes out = engine().apply_redactions_secure(pdf, rects);
    testkit::expect_sound_pdf(out, "inherited box and turn");
    const std::string text = pdftotext(out);
    EXPECT_EQ(text.find("Geheimwort"), std::string::npos) << text;
    for (const char* kept : {"Oben", "Rest", "Zweite", "Seite"})
      EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    QPDF q;
    read_bytes(q, out);
    for (QPDFPageObjectHelper page : QPDFPageDocumentHelper(q).getAllPages()) {
      EXPECT_EQ(page.getAttribute("/Rotate", false).getIntValue(), 90);
      EXPECT_EQ(page.getAttribute("/MediaBox", false).unparse(),
                "[ 0 0 400 300 ]");
    }
    EXPECT_TRUE(engine().verify_redaction(out, areas_of(rects)).is_secure);
  }
}

// A page that no longer draws a form but still reaches it through the
// resources it inherits has not been examined there: not secure.
TEST(RedactionTest, VerifyLooksIntoFormsThePageReachesButDoesNotDraw) {
  auto pdf = inherited_form_doc(false);
  auto rects = rects_of(pdf, "WERT-EINS");
  auto hidden = with_qpdf(pdf, [](QPDF& q, QPDFObjectHandle page) {
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&q, "0 g 60 590 200 30 re f"));
  });
  EXPECT_FALSE(engine().verify_redaction(hidden, areas_of(rects)).is_secure);
}

// Body text as TeX writes it: a font with its own encoding, where the em
// dash and the angle brackets sit at codes whose standard meaning is
// another character, and where one character sits at two codes of
// different widths (as in fonts merged from several subsets). Written
// again, the kept character may take the other code and reach into the
// area; it then goes with the area's text instead of failing the batch.
TEST(RedactionTest, TextWithCharactersTheFontEncodesItsOwnWay) {
  testkit::PageSpec spec;
  spec.extra_content =
      "BT /F2 12 Tf 72 600 Td (Geheim Wort|mit <Klammern> und {Rest}) Tj ET\n"
      "BT /F2 12 Tf 72 570 Td (Zeile|zwei <ohne> Treffer) Tj ET\n"
      "BT /F2 12 Tf 72 540 Td (Ab\310Geheim Schluss) Tj ET\n";
  auto pdf = with_qpdf(
      PdfBuilder().page(spec).build(), [](QPDF& q, QPDFObjectHandle page) {
        std::string widths;
        for (int c = 32; c <= 200; ++c) widths += c == 124 ? "6000 " : "500 ";
        auto font = QPDFObjectHandle::parse(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman "
            "/Encoding << /Type /Encoding /Differences [60 /exclamdown 62 "
            "/questiondown 123 /endash /space 200 /space] >> "
            "/FirstChar 32 /LastChar 200 /Widths [" +
            widths + "] >>");
        font.replaceKey(
            "/ToUnicode",
            QPDFObjectHandle::newStream(
                &q,
                "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                "1 begincodespacerange <00> <FF> endcodespacerange\n"
                "4 beginbfchar <3C> <003C> <3E> <003E> <7C> <2014> <C8> <2014> "
                "endbfchar\nendcmap end end\n"));
        page.getKey("/Resources")
            .getKey("/Font")
            .replaceKey("/F2", q.makeIndirectObject(font));
      });
  auto rects = rects_of(pdf, "Geheim");
  auto out = engine().apply_redactions_secure(pdf, rects);
  testkit::expect_sound_pdf(out, "own encoding");
  const std::string text = engine().extract_page_text(out, 0);
  EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
  EXPECT_NE(text.find("<Klammern>"), std::string::npos) << text;
  EXPECT_NE(text.find("Zeile"), std::string::npos) << text;
  EXPECT_NE(text.find("Schluss"), std::string::npos) << text;
  EXPECT_TRUE(engine().verify_redaction(out, areas_of(rects)).is_secure);
}

TEST(RedactionTest, AnnotationAndFieldUnderTheAreaLeaveNoText) {
  auto base = PdfBuilder()
                  .page({.texts = {{72, 720, 12, "Kopfzeile"}}})
                  .field({testkit::FieldSpec::Kind::Text,
                          "Name",
                          0,
                          {72, 600, 272, 620},
                          "Geheimwert"})
                  .build();
  auto pdf = with_qpdf(base, [](QPDF& q, QPDFObjectHandle page) {
    auto ap = QPDFObjectHandle::newStream(
        &q, "BT /F9 10 Tf 2 5 Td (Geheimnotiz) Tj ET");
    ap.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 150 20]"));
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F9", helvetica(q));
    auto res = QPDFObjectHandle::newDictionary();
    res.replaceKey("/Font", fonts);
    ap.getDict().replaceKey("/Resources", res);
    auto annot = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /FreeText /Rect [72 500 222 520] "
        "/Contents (Geheimnotiz) /DA (/Helv 10 Tf 0 g) >>"));
    auto apd = QPDFObjectHandle::newDictionary();
    apd.replaceKey("/N", ap);
    annot.replaceKey("/AP", apd);
    page.getKey("/Annots").appendItem(annot);
  });
  ASSERT_NE(qdf_text(pdf).find("Geheimnotiz"), std::string::npos);
  std::vector<RedactionRect> rects{{0, 60, 490, 230, 140, 0, 0, 0}};
  EXPECT_FALSE(engine().verify_redaction(pdf, areas_of(rects)).is_secure);
  auto out = engine().apply_redactions_secure(pdf, rects);
  testkit::expect_sound_pdf(out, "annotations");
  const std::string qdf = qdf_text(out);
  EXPECT_EQ(qdf.find("Geheimnotiz"), std::string::npos);
  EXPECT_EQ(qdf.find("Geheimwert"), std::string::npos);
  EXPECT_NE(pdftotext(out).find("Kopfzeile"), std::string::npos);
  auto report = engine().verify_redaction(out, areas_of(rects));
  EXPECT_TRUE(report.is_secure);
  EXPECT_EQ(report.verified_clean, 1u);
}

int image_count(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  int n = 0;
  for (auto& page : q.getAllPages())
    n += static_cast<int>(QPDFPageObjectHelper(page).getImages().size());
  return n;
}

TEST(RedactionTest, ImageCoveredHalfIsRemovedLessIsBlackened) {
  auto pdf =
      PdfBuilder()
          .page({.images = {{100, 100, 100, 100, 10, 10, {255, 255, 255}}}})
          .build();
  ASSERT_EQ(image_count(pdf), 1);
  // 50 % covered: the image goes with its data.
  auto half = engine().apply_redactions_secure(
      pdf, std::vector<RedactionRect>{{0, 100, 100, 50, 100, 0, 0, 0}});
  testkit::expect_sound_pdf(half, "50");
  EXPECT_EQ(image_count(half), 0);
  // 49 % covered: the image stays, but its covered pixels are black in the
  // image itself (seen where the red rectangle does not reach: it is drawn
  // over the area only).
  auto less = engine().apply_redactions_secure(
      pdf, std::vector<RedactionRect>{{0, 100, 100, 49, 100, 255, 0, 0}});
  testkit::expect_sound_pdf(less, "49");
  ASSERT_EQ(image_count(less), 1);
  auto png = engine().render_page_to_png(less, 0, 612);
  auto inside = testkit::png_pixel(png, 120, 792 - 150);
  EXPECT_EQ(inside.r, 255);  // the red box
  auto beside = testkit::png_pixel(png, 180, 792 - 150);
  EXPECT_GT(beside.g, 200);  // the untouched white part
  // Without the drawn box, the image's own pixels under the area are black.
  QPDF q;
  read_bytes(q, less);
  auto images = QPDFPageObjectHelper(q.getAllPages().at(0)).getImages();
  auto data = images.begin()->second.getStreamData(qpdf_dl_all);
  ASSERT_GE(data->getSize(), 10u * 10u * 3u);
  const unsigned char* p = data->getBuffer();
  EXPECT_EQ(p[(5 * 10 + 1) * 3], 0);    // row 5, column 1: covered
  EXPECT_EQ(p[(5 * 10 + 8) * 3], 255);  // row 5, column 8: beside
}

// A mask keeps the shape of what its image shows (a signature, a face):
// the blackened copy of an image an area meets gets its mask blackened on
// the same places, whatever the mask's own grid, depth and decoding, and
// keeps it elsewhere. Each case: a soft or stencil mask, its size, its
// bits per sample, its /Decode inverted or not.
TEST(RedactionTest, MasksOfBlackenedImagesAreBlackenedToo) {
  struct Case {
    bool soft;
    int size, bits;
    bool inverted;
  };
  for (const Case c : {Case{true, 10, 8, false}, Case{true, 20, 4, false},
                       Case{true, 5, 16, true}, Case{false, 16, 1, false},
                       Case{false, 8, 1, true}}) {
    SCOPED_TRACE(testing::Message()
                 << (c.soft ? "soft " : "stencil ") << c.size << " bits "
                 << c.bits << (c.inverted ? " inverted" : ""));
    // The mask's samples: a checkerboard, so that any sample kept under the
    // area would still show a pattern.
    const auto sample_at = [&](int x, int y) -> unsigned {
      const unsigned top = (1u << c.bits) - 1;
      return (x + y) % 2 ? top : top / 3;
    };
    std::string samples;
    const int row_bytes = (c.size * c.bits + 7) / 8;
    for (int y = 0; y < c.size; ++y) {
      std::string row(static_cast<std::size_t>(row_bytes), '\0');
      for (int x = 0; x < c.size; ++x) {
        const unsigned v = sample_at(x, y);
        if (c.bits == 16) {
          row[2 * x] = static_cast<char>(v >> 8);
          row[2 * x + 1] = static_cast<char>(v & 0xff);
        } else {
          const int bit = x * c.bits;
          row[bit / 8] =
              static_cast<char>(static_cast<unsigned char>(row[bit / 8]) |
                                (v << (8 - c.bits - bit % 8)));
        }
      }
      samples += row;
    }
    const auto pdf = with_qpdf(
        PdfBuilder()
            .page({.images = {{100, 100, 100, 100, 10, 10, {255, 255, 255}}}})
            .build(),
        [&](QPDF& q, QPDFObjectHandle page) {
          QPDFObjectHandle mask = q.newStream(samples);
          auto d = mask.getDict();
          d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
          d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
          d.replaceKey("/Width", QPDFObjectHandle::newInteger(c.size));
          d.replaceKey("/Height", QPDFObjectHandle::newInteger(c.size));
          if (c.soft) {
            d.replaceKey("/ColorSpace",
                         QPDFObjectHandle::newName("/DeviceGray"));
            d.replaceKey("/BitsPerComponent",
                         QPDFObjectHandle::newInteger(c.bits));
          } else {
            d.replaceKey("/ImageMask", QPDFObjectHandle::newBool(true));
          }
          if (c.inverted)
            d.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0]"));
          for (auto& [name, image] : QPDFPageObjectHelper(page).getImages())
            image.getDict().replaceKey(c.soft ? "/SMask" : "/Mask", mask);
        });
    // The left 40 % of the image: 40 points of its 100.
    const auto out = engine().apply_redactions_secure(
        pdf, std::vector<RedactionRect>{{0, 100, 100, 40, 100, 0, 0, 0}});
    testkit::expect_sound_pdf(out);
    QPDF q;
    read_bytes(q, out);
    auto images = QPDFPageObjectHelper(q.getAllPages().at(0)).getImages();
    ASSERT_EQ(images.size(), 1u);
    auto smask = images.begin()->second.getDict().getKey("/SMask");
    ASSERT_TRUE(smask.isStream());
    EXPECT_FALSE(images.begin()->second.getDict().hasKey("/Mask"));
    ASSERT_EQ(smask.getDict().getKey("/Width").getIntValue(), c.size);
    auto data = smask.getStreamData(qpdf_dl_all);
    ASSERT_EQ(data->getSize(), static_cast<std::size_t>(c.size * c.size));
    const unsigned char* alpha = data->getBuffer();
    const unsigned top = (1u << c.bits) - 1;
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x) {
        const double centre = (x + 0.5) / c.size;  // share of the width
        const unsigned got = alpha[y * c.size + x];
        if (centre < 0.38) {
          EXPECT_EQ(got, 255u) << x << "," << y;  // opaque under the area
        } else if (centre > 0.42) {
          double v = static_cast<double>(sample_at(x, y)) / top;
          if (c.inverted) v = 1 - v;
          // A stencil's 1 masks out: no opacity.
          if (!c.soft) v = v >= 0.5 ? 0 : 1;
          EXPECT_NEAR(got, v * 255, 1) << x << "," << y;
        }
      }
  }
}

// Page 0 rendered by poppler, one pixel per point.
image::Rgba poppler_page(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf);
  testkit::run("pdftoppm -r 72 -f 1 -l 1 -singlefile -png '" + in.string() +
               "' '" + (dir.path() / "page").string() + "'");
  return image::decode(testkit::read_file(dir.path() / "page.png"));
}

// Images that are masks themselves or carry a colour key: an area meeting
// part of one leaves the page drawn as before outside the area (the shape
// of a stencil, what a key lets through), and under it no sample of the
// image that still tells its shape. Each image is drawn at 200 x 200
// points over a blue square; the area covers a corner of it.
TEST(RedactionTest, StencilsAndColourKeysKeepTheirShapeBesideTheArea) {
  const int n = 40;  // samples per side
  // A disc: stencil sample 0 paints (with /Decode [0 1]).
  std::string disc;
  for (int y = 0; y < n; ++y) {
    std::string row((n + 7) / 8, '\0');
    for (int x = 0; x < n; ++x)
      if ((x - 20) * (x - 20) + (y - 20) * (y - 20) >= 16 * 16)
        row[x / 8] = static_cast<char>(static_cast<unsigned char>(row[x / 8]) |
                                       (0x80 >> (x % 8)));
    disc += row;
  }
  std::string inverted = disc;
  for (char& c : inverted) c = static_cast<char>(~c);
  // A green square inside white: the key takes the white away.
  std::string rgb, index;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const bool inside = x >= 10 && x < 30 && y >= 10 && y < 30;
      rgb += inside ? std::string("\x00\x80\x00", 3) : std::string(3, '\xff');
      index += static_cast<char>(inside ? 1 : 0);
    }
  const std::string size =
      " /Width " + std::to_string(n) + " /Height " + std::to_string(n);
  const struct {
    std::string name;
    std::string dict;  // of the image XObject; empty: drawn inline
    std::string data;
    std::string inline_image;
  } cases[] = {
      {"stencil", "/ImageMask true /BitsPerComponent 1", disc, ""},
      {"stencil decoded inverted",
       "/ImageMask true /BitsPerComponent 1 /Decode [1 0]", inverted, ""},
      {"stencil inline", "", "",
       "BI /W " + std::to_string(n) + " /H " + std::to_string(n) +
           " /IM true /BPC 1 ID " + disc + " EI"},
      {"colour key",
       "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask "
       "[250 255 250 255 250 255]",
       rgb, ""},
      {"colour key on an index",
       "/ColorSpace [/Indexed /DeviceRGB 1 <FFFFFF008000>] "
       "/BitsPerComponent 8 /Mask [0 0]",
       index, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string draw =
        c.dict.empty() ? c.inline_image : std::string("/Im Do");
    testkit::PageSpec spec;
    spec.extra_content =
        "0 0 1 rg 100 400 200 200 re f 1 0 0 rg q 200 0 0 "
        "200 100 400 cm " +
        draw + " Q\n";
    Bytes pdf = PdfBuilder().page(spec).build();
    if (!c.dict.empty())
      pdf = with_qpdf(pdf, [&](QPDF& q, QPDFObjectHandle page) {
        QPDFObjectHandle image = q.newStream(c.data);
        QPDFObjectHandle dict = QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image" + size + " " + c.dict + " >>");
        for (const auto& key : dict.getKeys())
          image.getDict().replaceKey(key, dict.getKey(key));
        QPDFObjectHandle res = page.getKey("/Resources");
        if (!res.hasKey("/XObject"))
          res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
        res.getKey("/XObject").replaceKey("/Im", image);
      });
    // The lower left quarter and a little more of the image.
    const double al = 100, ab = 400, aw = 70, ah = 70;
    const Bytes out = engine().apply_redactions_secure(
        pdf, std::vector<RedactionRect>{{0, al, ab, aw, ah, 0, 0, 0}});
    testkit::expect_sound_pdf(out, c.name);
    const auto before = poppler_page(pdf), after = poppler_page(out);
    ASSERT_EQ(before.width, after.width);
    int changed = 0, under = 0, black = 0;
    for (std::uint32_t y = 0; y < after.height; ++y)
      for (std::uint32_t x = 0; x < after.width; ++x) {
        const std::size_t i = (std::size_t{y} * after.width + x) * 4;
        const double ux = x + 0.5, uy = after.height - y - 0.5;
        const bool inside = ux > al && ux < al + aw && uy > ab && uy < ab + ah;
        const bool edge =
            ux > al - 2 && ux < al + aw + 2 && uy > ab - 2 && uy < ab + ah + 2;
        if (inside) {
          ++under;
          black +=
              after.pixels[i] + after.pixels[i + 1] + after.pixels[i + 2] < 60;
        } else if (!edge) {
          int d = 0;
          for (int k = 0; k < 3; ++k)
            d += std::abs(before.pixels[i + k] - after.pixels[i + k]);
          changed += d > 48;
        }
      }
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(black, under);
    // Under the area the image itself holds nothing of its shape: a
    // stencil paints none of its samples there (so nothing would show
    // once the black box were taken off), a keyed image holds black.
    QPDF q;
    read_bytes(q, out);
    for (auto& [name, image] :
         QPDFPageObjectHelper(q.getAllPages().at(0)).getImages()) {
      QPDFObjectHandle d = image.getDict();
      if (!d.getKey("/ImageMask").isBool() ||
          !d.getKey("/ImageMask").getBoolValue())
        continue;
      const int w = d.getKey("/Width").getIntValueAsInt();
      const int h = d.getKey("/Height").getIntValueAsInt();
      const auto data = image.getStreamData(qpdf_dl_all);
      QPDFObjectHandle decode = d.getKey("/Decode");
      const bool inverted_decode =
          decode.isArray() && decode.getArrayItem(0).isNumber() &&
          decode.getArrayItem(0).getNumericValue() == 1;
      const int row = (w + 7) / 8;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double ux = 100 + 200 * (x + 0.5) / w;
          const double uy = 600 - 200 * (y + 0.5) / h;
          if (!(ux < al + aw - 2 && uy < ab + ah - 2)) continue;
          const bool bit =
              (data->getBuffer()[y * row + x / 8] >> (7 - x % 8)) & 1;
          EXPECT_TRUE(bit != inverted_decode) << x << "," << y;
        }
    }
  }
}

// An inline image (its pixels in the content itself, as scanners and
// drawing programs write small ones) goes when an area covers it half, and
// is drawn blackened where an area meets it less; text beside it stays.
TEST(RedactionTest, InlineImagesGoOrAreBlackenedInTheContent) {
  testkit::PageSpec spec;
  std::string pixels(16 * 16, static_cast<char>(200));
  spec.extra_content =
      "q 100 0 0 100 100 100 cm BI /W 16 /H 16 /CS /G /BPC 8 "
      "ID " +
      pixels + " EI Q BT /F1 12 Tf 72 600 Td (Daneben) Tj ET\n";
  const Bytes pdf = PdfBuilder().page(spec).build();
  auto gone = engine().apply_redactions_secure(
      pdf, std::vector<RedactionRect>{{0, 90, 90, 120, 120, 0, 0, 0}});
  testkit::expect_sound_pdf(gone, "covered");
  EXPECT_EQ(qdf_text(gone).find(" BI "), std::string::npos);
  EXPECT_NE(pdftotext(gone).find("Daneben"), std::string::npos);
  auto met = engine().apply_redactions_secure(
      pdf, std::vector<RedactionRect>{{0, 100, 100, 30, 100, 255, 0, 0}});
  testkit::expect_sound_pdf(met, "met");
  EXPECT_EQ(qdf_text(met).find(" BI "), std::string::npos);
  auto png = engine().render_page_to_png(met, 0, 612);
  EXPECT_EQ(testkit::png_pixel(png, 115, 792 - 150).r, 255);  // the red box
  const auto beside = testkit::png_pixel(png, 180, 792 - 150);
  EXPECT_NEAR(beside.g, 200, 8);  // the image's own grey
  EXPECT_NE(pdftotext(met).find("Daneben"), std::string::npos);
}

// Numbers a resource keeps as objects of their own (an image's size, as
// some producers write it) are read through their reference on the copy the
// pages are edited on, too.
TEST(RedactionTest, ImageWithIndirectSizeIsBlackenedWhereCovered) {
  const auto pdf = with_qpdf(
      PdfBuilder()
          .page({.images = {{100, 100, 100, 100, 10, 10, {255, 255, 255}}}})
          .build(),
      [](QPDF& q, QPDFObjectHandle page) {
        for (auto& [name, image] : QPDFPageObjectHelper(page).getImages())
          for (const char* key : {"/Width", "/Height"})
            image.getDict().replaceKey(
                key, q.makeIndirectObject(image.getDict().getKey(key)));
      });
  const auto less = engine().apply_redactions_secure(
      pdf, std::vector<RedactionRect>{{0, 100, 100, 49, 100, 0, 0, 0}});
  testkit::expect_sound_pdf(less);
  ASSERT_EQ(image_count(less), 1);
  const auto png = engine().render_page_to_png(less, 0, 612);
  EXPECT_GT(testkit::png_pixel(png, 180, 792 - 150).g, 200);
}

TEST(RedactionTest, VerifyCountsResidueAndNeverCallsMissingPagesSecure) {
  auto pdf =
      PdfBuilder().page({.texts = {{72, 720, 12, "Geheim"}}}).page({}).build();
  auto geheim = areas_of(rects_of(pdf, "Geheim"))[0];
  std::vector<RedactionArea> two{geheim, geheim, {0, 300, 300, 50, 50}};
  two[1] = geheim;  // a text object under two areas counts once
  auto r = engine().verify_redaction(pdf, two);
  EXPECT_EQ(r.total_areas, 3u);
  EXPECT_EQ(r.verified_clean, 0u);
  EXPECT_EQ(r.residual_text_objects, 1u);
  EXPECT_FALSE(r.is_secure);

  two.push_back({1, 10, 10, 20, 20});
  r = engine().verify_redaction(pdf, two);
  EXPECT_EQ(r.verified_clean, 1u);

  r = engine().verify_redaction(pdf,
                                std::vector<RedactionArea>{{99, 0, 0, 10, 10}});
  EXPECT_EQ(r.total_areas, 1u);
  EXPECT_EQ(r.verified_clean, 0u);
  EXPECT_EQ(r.residual_text_objects, 0u);
  EXPECT_FALSE(r.is_secure);

  r = engine().verify_redaction(pdf, {});
  EXPECT_EQ(r.total_areas, 0u);
  EXPECT_TRUE(r.is_secure);
}

TEST(RedactionTest, AreaOnMissingPageFailsBeforeAnyWork) {
  auto pdf = PdfBuilder().numbered_pages(3).build();
  EXPECT_EQ(testkit::error_of([&] {
              engine().apply_redactions_secure(
                  pdf, std::vector<RedactionRect>{{99, 0, 0, 10, 10, 0, 0, 0}});
            }),
            "Seite 100 nicht vorhanden (Dokument hat 3 Seiten)");
  auto same = engine().apply_redactions_secure(pdf, {});
  testkit::expect_sound_pdf(same, "empty list");
  EXPECT_EQ(engine().page_count(same), 3u);
}

TEST(RedactionTest, RotatedPageAreaIsTakenInViewCoordinates) {
  // On a page rotated by 90 degrees the view area (100, 50, 200, 20) is the
  // user-space rectangle (542, 100)-(562, 300); text drawn there goes.
  PdfBuilder b;
  testkit::PageSpec spec;
  spec.rotate = 90;
  spec.texts = {{550, 150, 10, "Geheim"}, {300, 400, 10, "Sichtbar"}};
  auto pdf = b.page(spec).build();
  std::vector<RedactionRect> rects{{0, 100, 50, 200, 20, 0, 0, 0}};
  // The text runs upward in user space, so its box is tall and narrow.
  auto out = engine().apply_redactions_secure(pdf, rects);
  const std::string text = pdftotext(out);
  EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
  EXPECT_NE(text.find("Sichtbar"), std::string::npos) << text;
}

// The texts the redaction hands back from the check of its result are the
// texts the text commands read from the result, page by page: what a page
// shows and what its hidden layers hold, on a plain and a rotated page
// too; pages without an area are not read.
TEST(RedactionTest, TextsOfTheResultAreReadAsTheTextCommandsReadThem) {
  testkit::LayeredSpec layered;
  layered.on = "A";
  layered.content = testkit::word_at("Geheim Konto", 72, 700) + "/OC /B BDC\n" +
                    testkit::word_at("Vermerk Notiz", 72, 650) + "EMC\n";
  PdfBuilder b;
  testkit::PageSpec rotated;
  rotated.rotate = 90;
  rotated.texts = {{550, 150, 10, "Geheim"}, {300, 400, 10, "Sichtbar"}};
  testkit::PageSpec plain;
  plain.texts = {{72, 700, 12, "Geheim"}, {72, 600, 12, "Unberuehrt"}};
  const Bytes turned = b.page(plain).page(rotated).build();
  struct Case {
    const char* label;
    Bytes pdf;
    std::vector<RedactionRect> rects;
    const char* kept;  // a word the texts still hold
  };
  const std::vector<Case> cases{
      {"hidden layer", testkit::layered_pdf(layered),
       rects_of(testkit::layered_pdf(layered), "Geheim"), "Vermerk"},
      {"rotated page", turned, {{1, 100, 50, 200, 20, 0, 0, 0}}, "Sichtbar"},
      {"plain page", turned, rects_of(turned, "Geheim"), "Unberuehrt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.rects.empty());
    std::map<std::uint64_t, std::string> texts;
    const Bytes out = engine().apply_redactions_secure(c.pdf, c.rects, &texts);
    std::set<std::uint64_t> pages;
    for (const RedactionRect& r : c.rects) pages.insert(r.page);
    ASSERT_EQ(texts.size(), pages.size());
    for (const std::uint64_t p : pages) {
      std::string want;
      for (const TextLayers layers : {TextLayers::Shown, TextLayers::Hidden})
        want +=
            engine().extract_text_run(out, p, 1, std::nullopt, layers).at(0) +
            "\n";
      EXPECT_EQ(texts.at(p), want) << "page " << p;
      EXPECT_EQ(texts.at(p).find("Geheim"), std::string::npos) << texts.at(p);
      EXPECT_NE(texts.at(p).find(c.kept), std::string::npos) << texts.at(p);
    }
  }
}

// Redaction reads the fonts of all its pages once: fonts written into the
// resources directly are told apart by what they are, so that /F1 in
// Courier on one page and /F1 in Helvetica on the next each measure their
// own glyphs.
TEST(RedactionTest, DirectFontsOfOneNameOnTwoPagesAreToldApart) {
  const Bytes base =
      PdfBuilder().page(testkit::PageSpec{}).page(testkit::PageSpec{}).build();
  QPDF q;
  read_bytes(q, base);
  const char* fonts[] = {"Courier", "Helvetica"};
  int i = 0;
  for (QPDFObjectHandle page : q.getAllPages()) {
    page.replaceKey(
        "/Resources",
        QPDFObjectHandle::parse(
            std::string("<< /Font << /F1 << /Type /Font /Subtype /Type1 "
                        "/BaseFont /") +
            fonts[i++] + " /Encoding /WinAnsiEncoding >> >> >>"));
    page.replaceKey(
        "/Contents",
        q.newStream("BT /F1 14 Tf 72 700 Td (Anfang Geheim und das Ende) Tj "
                    "ET\n"));
  }
  QPDFWriter w(q);
  const Bytes pdf = write_to_bytes(w);
  auto rects = rects_of(pdf, "Geheim", 0);
  for (const auto& r : rects_of(pdf, "Geheim", 1)) rects.push_back(r);
  ASSERT_EQ(rects.size(), 2u);
  const Bytes out = engine().apply_redactions_secure(pdf, rects);
  for (const std::string& text : {pdftotext(out), testkit::mutool_text(out)}) {
    EXPECT_EQ(text.find("Geheim"), std::string::npos) << text;
    std::size_t lines = 0;
    for (auto at = text.find("Anfang"); at != std::string::npos;
         at = text.find("Anfang", at + 1))
      ++lines;
    EXPECT_EQ(lines, 2u) << text;
    std::size_t ends = 0;
    for (auto at = text.find("und das Ende"); at != std::string::npos;
         at = text.find("und das Ende", at + 1))
      ++ends;
    EXPECT_EQ(ends, 2u) << text;
  }
}

TEST(RedactionTest, PlainRectanglesHideButKeepTextAndFlattenAnnotations) {
  auto pdf =
      PdfBuilder()
          .page({.texts = {{72, 720, 12, "Geheim"}},
                 .links = {{72, 72, 100, 20, "https://example.org", -1}}})
          .build();
  auto out = engine().apply_redactions(pdf, rects_of(pdf, "Geheim"));
  testkit::expect_sound_pdf(out, "plain");
  EXPECT_NE(pdftotext(out).find("Geheim"), std::string::npos);
  EXPECT_EQ(testkit::error_of([&] {
              engine().apply_redactions(
                  pdf, std::vector<RedactionRect>{{5, 0, 0, 1, 1, 0, 0, 0}});
            }),
            "Seite 6 nicht vorhanden (Dokument hat 1 Seiten)");
}

// A line as pdfTeX sets it holds ligatures (fi, fl, ...), which PDFium
// reads as their letters: the rest of the line, written again around the
// redacted word, keeps them as the glyphs they are.
TEST(RedactionTest, LigaturesBesideTheAreaStay) {
  const Bytes pdf = testkit::plain_tex_pdf(
      "pdftex",
      "\\hsize=12cm \\parindent=0pt \\nopagenumbers\n"
      "Most viewers support the first file fine and the flat office.\n\\bye\n");
  const Bytes out =
      engine().apply_redactions_secure(pdf, rects_of(pdf, "support"));
  std::string shown;
  for (char c : pdftotext(out)) shown += c == '\n' ? ' ' : c;
  EXPECT_EQ(shown.find("support"), std::string::npos) << shown;
  EXPECT_NE(shown.find("the first file fine and the flat office."),
            std::string::npos)
      << shown;
}

// Every object a file's cross-reference data lists, streams decoded, as one
// text: what a reader of the file finds in it, objects that nothing reaches
// any more included.
std::string stored_text(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  std::string all;
  for (const auto& [og, entry] : q.getXRefTable()) {
    QPDFObjectHandle h = q.getObject(og);
    if (!h.isStream()) {
      all += h.unparse() + "\n";
      continue;
    }
    all += h.getDict().unparse() + "\n";
    try {
      const auto data = h.getStreamData(qpdf_dl_generalized);
      all.append(reinterpret_cast<const char*>(data->getBuffer()),
                 data->getSize());
    } catch (const std::exception&) {
    }
  }
  return all;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1))
    ++n;
  return n;
}

// `pdf` with an update appended in which the first page draws the same
// content from a stream of its own: the content as it was stays in the file
// as an object that nothing reaches, as in a file edited by one program
// after another.
Bytes with_earlier_revision(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  QPDFObjectHandle page = q.getAllPages().at(0);
  QPDFObjectHandle contents = page.getKey("/Contents");
  QPDFObjectHandle old =
      contents.isArray() ? contents.getArrayItem(0) : contents;
  QPDFObjectHandle copy = QPDFObjectHandle::newStream(&q);
  copy.replaceStreamData(old.getRawStreamData(),
                         old.getDict().getKey("/Filter"),
                         old.getDict().getKey("/DecodeParms"));
  std::vector<QPDFObjGen> changed{page.getObjGen(), copy.getObjGen()};
  if (contents.isArray()) {
    contents.setArrayItem(0, copy);
    if (contents.isIndirect()) changed.push_back(contents.getObjGen());
  } else {
    page.replaceKey("/Contents", copy);
  }
  return append_incremental_update(pdf, q, changed, {}, true).bytes;
}

Bytes with_object_streams(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  QPDFWriter w(q);
  w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

// A redacted document is written whole when it is saved: by copying what
// did not change, for files with a classic table, with object streams (a
// note over the area kept in one of them), as pdfTeX writes them, and each
// with an earlier revision of the redacted page still in the file. Nothing
// of the redacted word is left in the bytes, whatever held it.
TEST(RedactionTest, SavedWholeTheFileKeepsNothingOfTheRedactedText) {
  const Bytes classic = with_qpdf(
      PdfBuilder()
          .page({.texts = {{72, 720, 12, "Geheim eins offen"}}})
          .page({.texts = {{72, 720, 12, "Zweite Seite"}}})
          .build(),
      [](QPDF& q, QPDFObjectHandle page) {
        page.replaceKey(
            "/Annots",
            QPDFObjectHandle::newArray({q.makeIndirectObject(
                QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Text "
                                        "/Rect [72 715 90 735] /Contents "
                                        "(Geheim Notiz) >>"))}));
      });
  const Bytes tex = testkit::plain_tex_pdf(
      "pdftex",
      "\\nopagenumbers Geheim eins offen\\vfill\\eject Zweite Seite\\bye\n");
  struct Kind {
    std::string label;
    Bytes pdf;
    bool earlier = false;
  };
  std::vector<Kind> kinds;
  for (const auto& [label, pdf] :
       {std::pair<std::string, Bytes>{"classic table", classic},
        {"object streams", with_object_streams(classic)},
        {"pdfTeX", tex}}) {
    kinds.push_back({label, pdf});
    kinds.push_back(
        {label + ", earlier revision", with_earlier_revision(pdf), true});
  }
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.label);
    const Bytes held =
        engine().apply_redactions_secure(k.pdf, rects_of(k.pdf, "Geheim"));
    // The earlier revision holds the word where nothing reaches it.
    if (k.earlier) {
      ASSERT_NE(stored_text(held).find("Geheim"), std::string::npos);
    }
    const auto copied = copy_write::whole(held);
    ASSERT_TRUE(copied) << "copied, not written again through qpdf";
    const Bytes saved = compact_whole(held);
    EXPECT_EQ(saved, *copied);
    testkit::expect_strict_check(saved);
    testkit::expect_sound_pdf(saved, k.label);
    const std::string raw(saved.begin(), saved.end());
    EXPECT_EQ(raw.find("startxref"), raw.rfind("startxref"));
    EXPECT_EQ(raw.find("Geheim"), std::string::npos);
    EXPECT_EQ(stored_text(saved).find("Geheim"), std::string::npos);
    EXPECT_EQ(qdf_text(saved).find("Geheim"), std::string::npos);
    const std::string shown = pdftotext(saved);
    EXPECT_EQ(shown.find("Geheim"), std::string::npos) << shown;
    EXPECT_NE(shown.find("eins"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Zweite Seite"), std::string::npos) << shown;
    EXPECT_EQ(engine().page_count(saved), 2u);
  }
}

// How many object streams of `before` stand in `after` under the same
// number with the same stored data.
int streams_kept_as_stored(const Bytes& before, const Bytes& after) {
  QPDF a;
  read_bytes(a, before);
  QPDF b;
  read_bytes(b, after);
  std::set<int> streams;
  for (const auto& [og, entry] : b.getXRefTable())
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  int kept = 0;
  for (const int n : streams) {
    QPDFObjectHandle x = a.getObject(n, 0);
    QPDFObjectHandle y = b.getObject(n, 0);
    if (!x.isStream() || !y.isStream()) continue;
    const auto dx = x.getRawStreamData();
    const auto dy = y.getRawStreamData();
    if (dx->getSize() == dy->getSize() &&
        std::memcmp(dx->getBuffer(), dy->getBuffer(), dy->getSize()) == 0)
      ++kept;
  }
  return kept;
}

// Object streams copied whole keep their members findable: a reader that
// goes by the index the cross-reference data gives (poppler, MuPDF), not by
// the stream's own list of numbers as qpdf does, finds every object. A file
// of several object streams is redacted on one page, so that the streams
// holding what the redaction replaced are packed anew and the others are
// copied whole; every page's text is then read back by both readers.
TEST(RedactionTest, ObjectStreamsCopiedWholeKeepEveryMemberFindable) {
  // Some 250 dictionaries: three object streams of qpdf's hundred.
  constexpr int kPages = 250;
  PdfBuilder builder;
  for (int i = 0; i < kPages; ++i)
    builder.page({.texts = {{72, 720, 12,
                             "Seite" + std::to_string(i) + " Wort" +
                                 std::to_string(i)}}});
  const Bytes base = with_object_streams(builder.build());
  for (const auto& [label, pdf] :
       {std::pair<std::string, Bytes>{"as generated", base},
        {"with an earlier revision", with_earlier_revision(base)}}) {
    SCOPED_TRACE(label);
    const Bytes held =
        engine().apply_redactions_secure(pdf, rects_of(pdf, "Wort130", 130));
    const auto copied = copy_write::whole(held);
    ASSERT_TRUE(copied) << "copied, not written again through qpdf";
    testkit::expect_strict_check(*copied);
    // At least one object stream of the file is in the result as stored.
    EXPECT_GT(streams_kept_as_stored(held, *copied), 0);
    const std::string raw(copied->begin(), copied->end());
    ASSERT_NE(raw.find("/Type /ObjStm"), std::string::npos);
    const std::string poppler = pdftotext(*copied);
    const std::string mupdf = testkit::mutool_text(*copied);
    for (int i = 0; i < kPages; ++i) {
      const std::string word = "Wort" + std::to_string(i);
      const std::string page = "Seite" + std::to_string(i);
      EXPECT_NE(poppler.find(page), std::string::npos) << page;
      EXPECT_NE(mupdf.find(page), std::string::npos) << page;
      if (i == 130) continue;
      EXPECT_NE(poppler.find(word + "\n"), std::string::npos) << word;
      EXPECT_NE(mupdf.find(word + "\n"), std::string::npos) << word;
    }
    EXPECT_EQ(poppler.find("Wort130"), std::string::npos);
  }
}

// Files the copying writer does not take are written whole through qpdf
// as before: one that carries its own encryption (owner password only, so
// opened without asking), and one whose stored stream length is wrong.
// Neither keeps the earlier revision's content that nothing reaches.
TEST(RedactionTest, FilesTheCopyLeavesAreStillWrittenWhole) {
  const Bytes plain = PdfBuilder()
                          .page({.texts = {{72, 720, 12, "Geheim eins"}}})
                          .page({.texts = {{72, 720, 12, "Zweite Seite"}}})
                          .build();
  testkit::EncryptSpec owner_only;
  owner_only.user = "";
  const Bytes encrypted = with_earlier_revision(
      PdfBuilder()
          .page({.texts = {{72, 720, 12, "Geheim eins"}}})
          .page({.texts = {{72, 720, 12, "Zweite Seite"}}})
          .build(owner_only));
  // A stream whose /Length falls short of its data, drawn by page 2.
  Bytes wrong_length;
  {
    const Bytes base = with_earlier_revision(plain);
    QPDF q;
    q.setSuppressWarnings(true);
    read_bytes(q, base);
    QPDFObjectHandle page = q.getAllPages().at(1);
    QPDFObjectHandle drawn = q.makeIndirectObject(QPDFObjectHandle::newNull());
    const QPDFObjGen og = drawn.getObjGen();
    page.replaceKey("/Contents", QPDFObjectHandle::newArray(
                                     {page.getKey("/Contents"), drawn}));
    wrong_length =
        append_incremental_update(
            base, q, {page.getObjGen()},
            {{og, "<< /Length 3 >>\nstream\n0 0 m 10 10 l S\nendstream"}}, true)
            .bytes;
  }
  for (const auto& [label, held] :
       {std::pair<const char*, Bytes>{"encrypted", encrypted},
        {"wrong stream length", wrong_length}}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(occurrences(stored_text(held), "Geheim"), 2u);
    EXPECT_FALSE(copy_write::whole(held));
    const Bytes saved = compact_whole(held);
    testkit::expect_sound_pdf(saved, label);
    EXPECT_EQ(occurrences(stored_text(saved), "Geheim"), 1u);
    EXPECT_EQ(protect::is_encrypted(saved), held == encrypted);
    EXPECT_NE(pdftotext(saved).find("Zweite Seite"), std::string::npos);
  }
}

}  // namespace
}  // namespace folvane
