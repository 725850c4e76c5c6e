// Text in layers that are off (optional content) is not on the page as the
// user sees it: the page text, the layout, the text blocks and search leave
// it out; redaction reads it on its own (TextLayers::Hidden).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/page_guard.h"
#include "folvane/search/search.h"
#include "kit/check.h"
#include "kit/layered_doc.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::LayeredSpec;
using testkit::word_at;

bool holds(const std::string& text, const std::string& word) {
  return text.find(word) != std::string::npos;
}

struct LayerCase {
  const char* what;
  LayeredSpec spec;  // draws "Probe" through what is looked at
  bool shown;
};

LayeredSpec around(const std::string& properties_name, LayeredSpec s = {}) {
  s.content += "/OC /" + properties_name + " BDC\n" +
               word_at("Probe", 72, 650) + "EMC\n";
  return s;
}

LayeredSpec membership(const std::string& dict, LayeredSpec s = {}) {
  s.properties["M"] = dict;
  return around("M", std::move(s));
}

std::vector<LayerCase> layer_cases() {
  LayeredSpec base_off;
  base_off.base_off = true;
  base_off.on = "A";
  LayeredSpec nested;
  nested.content =
      "/OC /A BDC\n/OC /B BDC\n" + word_at("Probe", 72, 650) + "EMC\nEMC\n";
  LayeredSpec form_off;
  form_off.forms = {{word_at("Probe", 72, 650), "{B}"}};
  form_off.content = "q /Fm1 Do Q\n";
  LayeredSpec form_on = form_off;
  form_on.forms[0].second = "{A}";
  LayeredSpec inside_form;
  inside_form.forms = {
      {"/OC /B BDC\n" + word_at("Probe", 72, 650) + "EMC\n", ""}};
  inside_form.content = "q /Fm1 Do Q\n";
  LayeredSpec around_form;
  around_form.forms = {{word_at("Probe", 72, 650), ""}};
  around_form.content = "/OC /B BDC q /Fm1 Do Q EMC\n";
  LayeredSpec unlisted;
  unlisted.properties["X"] = "<< /Type /OCG /Name (Fremd) >>";
  return {
      {"group on", around("A"), true},
      {"group off", around("B"), false},
      {"off by base state", around("B", base_off), false},
      {"on by base state and list", around("A", base_off), true},
      {"group the document does not list", around("X", unlisted), true},
      {"AllOn", membership("<< /Type /OCMD /OCGs [{A} {B}] /P /AllOn >>"),
       false},
      {"AnyOn", membership("<< /Type /OCMD /OCGs [{A} {B}] /P /AnyOn >>"),
       true},
      {"AnyOff", membership("<< /Type /OCMD /OCGs [{A} {B}] /P /AnyOff >>"),
       true},
      {"AllOff", membership("<< /Type /OCMD /OCGs [{A} {B}] /P /AllOff >>"),
       false},
      {"AllOff of groups off",
       membership("<< /Type /OCMD /OCGs [{B} {C}] /P /AllOff >>"), true},
      {"one group, AnyOn by default", membership("<< /Type /OCMD /OCGs {B} >>"),
       false},
      {"And", membership("<< /Type /OCMD /VE [/And {A} {B}] >>"), false},
      {"Or", membership("<< /Type /OCMD /VE [/Or {A} {B}] >>"), true},
      {"Not", membership("<< /Type /OCMD /VE [/Not {B}] >>"), true},
      {"Not Or", membership("<< /Type /OCMD /VE [/Not [/Or {A} {B}]] >>"),
       false},
      // An expression stands before the groups and their policy.
      {"And Not over AllOn",
       membership("<< /Type /OCMD /VE [/And {A} [/Not {B}]] /OCGs [{A} {B}] /P "
                  "/AllOn >>"),
       true},
      {"sequence in a sequence off", nested, false},
      {"form off", form_off, false},
      {"form on", form_on, true},
      {"sequence off inside a form", inside_form, false},
      {"form inside a sequence off", around_form, false},
  };
}

// Each way a layer can hide a word, with the word "Immer" outside every
// layer: our page text agrees with poppler's, which shows optional content
// as viewers do.
TEST(HiddenLayersTest, TextOfLayersThatAreOffIsNotRead) {
  for (LayerCase c : layer_cases()) {
    c.spec.content = word_at("Immer", 72, 700) + c.spec.content;
    const Bytes pdf = testkit::layered_pdf(c.spec);
    const std::string text = engine().extract_page_text(pdf, 0);
    EXPECT_TRUE(holds(text, "Immer")) << c.what << ": " << text;
    EXPECT_EQ(holds(text, "Probe"), c.shown) << c.what << ": " << text;
    EXPECT_EQ(holds(testkit::pdftotext(pdf), "Probe"), c.shown)
        << c.what << " (pdftotext)";
    // The hidden layers read on their own hold exactly what is left out.
    const std::string hidden =
        engine().extract_all_text(pdf, TextLayers::Hidden).at(0);
    EXPECT_EQ(holds(hidden, "Probe"), !c.shown) << c.what << ": " << hidden;
    EXPECT_FALSE(holds(hidden, "Immer")) << c.what << ": " << hidden;
  }
}

// A switch drawn as alternatives at one place (microtype's "on"/"off"):
// the page reads the one that shows, whole, in the text, the layout that
// copying reads, the text blocks and the rectangles of a search hit.
TEST(HiddenLayersTest, AlternativesAtOnePlaceReadAsShown) {
  LayeredSpec s;
  s.content = word_at("Schalter", 72, 700) + "/OC /B BDC\n" +
              word_at("an", 140, 700) + "EMC\n/OC /A BDC\n" +
              word_at("aus", 140, 700) + "EMC\n";
  const Bytes pdf = testkit::layered_pdf(s);
  const std::string text = engine().extract_page_text(pdf, 0);
  EXPECT_TRUE(holds(text, "Schalter aus")) << text;
  EXPECT_FALSE(holds(text, "an")) << text;

  std::string copied;
  for (const TextChar& c : engine().get_page_text_layout(pdf, 0).chars)
    copied += c.ch;
  EXPECT_TRUE(holds(copied, "aus")) << copied;
  EXPECT_FALSE(holds(copied, "an")) << copied;

  std::string blocks;
  for (const TextBlock& b : engine().get_page_text_blocks(pdf, 0))
    blocks += b.text + "|";
  EXPECT_TRUE(holds(blocks, "aus")) << blocks;
  EXPECT_FALSE(holds(blocks, "an")) << blocks;

  const TextMatch hit{text.find("aus"), 3};
  EXPECT_EQ(engine()
                .get_text_rects_for_page_matches(
                    pdf, 0, std::span<const TextMatch>(&hit, 1))
                .at(0)
                .size(),
            1u);
  // Where the hidden word is read (redaction), it is read whole too.
  EXPECT_TRUE(
      holds(engine().extract_all_text(pdf, TextLayers::Hidden).at(0), "an"));
}

// Groups of one name (each map layer "Beschriftung"), one on and one off:
// the resources cannot tell their sequences apart, the drawing order can.
TEST(HiddenLayersTest, GroupsOfOneNameAreToldApartByWhereTheyDraw) {
  LayeredSpec s;
  s.names = {"Beschriftung", "Beschriftung", "Leer"};
  s.on = "AC";
  s.forms = {{"/OC /B BDC\n" + word_at("Formverdeckt", 72, 500) +
                  "EMC\n/OC /A BDC\n" + word_at("Formsichtbar", 72, 480) +
                  "EMC\n",
              ""}};
  s.content = "/OC /C BDC EMC\n/OC /B BDC\n" + word_at("Verdeckt", 72, 700) +
              "EMC\n/OC /A BDC\n" + word_at("Sichtbar", 72, 680) +
              "EMC\nq /Fm1 Do Q\n/OC /B BDC\n" + word_at("Wieder", 72, 600) +
              "EMC\n";
  const Bytes pdf = testkit::layered_pdf(s);
  const std::string text = engine().extract_page_text(pdf, 0);
  const std::string poppler = testkit::pdftotext(pdf);
  for (const char* w : {"Sichtbar", "Formsichtbar"}) {
    EXPECT_TRUE(holds(text, w)) << w << ": " << text;
    EXPECT_TRUE(holds(poppler, w)) << w << " (pdftotext)";
  }
  for (const char* w : {"Verdeckt", "Formverdeckt", "Wieder"}) {
    EXPECT_FALSE(holds(text, w)) << w << ": " << text;
    EXPECT_FALSE(holds(poppler, w)) << w << " (pdftotext)";
  }
}

// A real document: microtype's manual switches protrusion and expansion
// with layers, drawing four versions of one paragraph of which one shows;
// search counts agree with poppler's.
TEST(HiddenLayersTest, RealLayeredManualReadsAsShown) {
  const std::string manual =
      "/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf";
  const Bytes real = testkit::read_file(manual);
  const std::string text = engine().extract_page_text(real, 2);
  EXPECT_TRUE(holds(text, "Protrusion off")) << text;
  const auto ours = search::search_in_text({text}, "variant",
                                           SearchOptions{0, 0, true, false})
                        .total;
  const auto poppler = testkit::run("pdftotext -f 3 -l 3 " + manual +
                                    " - | grep -o variant | wc -l");
  EXPECT_GT(ours, 0u);
  EXPECT_EQ(ours, std::stoul(poppler.output));
}

// Reading every page's text asks, page by page, what the layers hide. A
// document found without layers answers at once: waiting each time for the
// check running ahead on the next pages would hold PDFium up on every page.
// A layered document still has its pages' layers read.
TEST(HiddenLayersTest, ADocumentWithoutLayersIsToldOnceNotPerPage) {
  testkit::PdfBuilder b;
  for (int i = 0; i < 40; ++i) {
    testkit::PageSpec p;
    p.texts.push_back({72, 700, 14, "Seite " + std::to_string(i + 1)});
    b.page(std::move(p));
  }
  const Bytes plain = b.build();
  const Bytes layered = testkit::layered_pdf(around("B"));
  for (const Bytes* doc : {&plain, &layered}) {
    const std::uint64_t before = page_guard::layer_looks_at_work();
    std::size_t pages = 0;
    std::string texts;
    engine().find_in_all_text(
        *doc,
        [&](std::size_t, const std::string& text) {
          ++pages;
          texts += text;
          return std::vector<TextMatch>{};
        },
        [](std::size_t, std::vector<std::vector<TextRect>>) {});
    EXPECT_EQ(pages, doc == &plain ? 40u : 1u);
    const std::uint64_t looks = page_guard::layer_looks_at_work() - before;
    if (doc == &plain)
      EXPECT_LE(looks, 1u);
    else
      EXPECT_GE(looks, 1u);
    EXPECT_FALSE(holds(texts, "Probe")) << texts;
  }
}

// Pages taken into another document keep their layers as the user saw
// them: a group that is off, by the list of groups turned off or by the
// base state, stays off after extracting, splitting and merging, also when
// two documents with layers of their own are joined.
TEST(HiddenLayersTest, CopiedPagesKeepTheirLayersOff) {
  LayeredSpec off_by_list;  // A on, B off
  off_by_list.content = word_at("Sichtbar", 72, 700) + "/OC /B BDC\n" +
                        word_at("Versteckt", 72, 650) + "EMC\n";
  LayeredSpec off_by_base;  // A listed on, B and C off by the base state
  off_by_base.base_off = true;
  off_by_base.content = "/OC /A BDC\n" + word_at("Zweite", 72, 700) +
                        "EMC\n/OC /B BDC\n" + word_at("Verborgen", 72, 650) +
                        "EMC\n";
  const Bytes first = testkit::layered_pdf(off_by_list);
  const Bytes second = testkit::layered_pdf(off_by_base);
  const Bytes plain = testkit::simple_pdf(1);

  struct Copy {
    const char* what;
    Bytes out;
    std::vector<std::pair<std::size_t, std::string>> shown, hidden;
  };
  const std::vector<Copy> copies = {
      {"extract",
       engine().extract_pages(first, {0}),
       {{0, "Sichtbar"}},
       {{0, "Versteckt"}}},
      {"split",
       engine().split_by_groups(first, {{0}}).at(0),
       {{0, "Sichtbar"}},
       {{0, "Versteckt"}}},
      {"merge after a page without layers",
       engine().merge_pdf_buffers({{plain, {}}, {first, {}}}).bytes,
       {{1, "Sichtbar"}},
       {{1, "Versteckt"}}},
      {"merge of two documents with layers",
       engine().merge_pdf_buffers({{first, {}}, {second, {}}}).bytes,
       {{0, "Sichtbar"}, {1, "Zweite"}},
       {{0, "Versteckt"}, {1, "Verborgen"}}},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.what);
    testkit::expect_sound_pdf(c.out, c.what);
    const std::string poppler = testkit::pdftotext(c.out);
    for (const auto& [page, word] : c.shown) {
      EXPECT_TRUE(holds(engine().extract_page_text(c.out, page), word)) << word;
      EXPECT_TRUE(holds(poppler, word)) << word << " (pdftotext)";
    }
    for (const auto& [page, word] : c.hidden) {
      EXPECT_FALSE(holds(engine().extract_page_text(c.out, page), word))
          << word;
      EXPECT_FALSE(holds(poppler, word)) << word << " (pdftotext)";
    }
  }

  // microtype's manual: its page of four switched paragraphs reads the
  // same in poppler before and after it is taken out.
  const std::string manual =
      "/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf";
  const Bytes page = engine().extract_pages(testkit::read_file(manual), {2});
  EXPECT_EQ(testkit::pdftotext(page),
            testkit::run("pdftotext -f 3 -l 3 " + manual + " -").output);
}

}  // namespace
}  // namespace folvane
