// Form fields: listing, filling, check boxes, flattening and creation.
#include "folvane/objects/forms.h"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <sstream>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/base/utf.h"
#include "folvane/engine/annotations.h"
#include "folvane/engine/engine.h"
#include "kit/annot_builder.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/producer_docs.h"

namespace folvane {
namespace {

using testkit::pdftotext;

using testkit::engine;
using testkit::FieldSpec;
using testkit::PdfBuilder;

testkit::PageSpec page(int rotate = 0) {
  testkit::PageSpec p;
  p.width = 595;
  p.height = 842;
  p.rotate = rotate;
  return p;
}

// Page 0: text field "Name" (annotation 0), check box "Agree" (1).
Bytes form_doc(int rotate = 0) {
  return PdfBuilder()
      .page(page(rotate))
      .field({FieldSpec::Kind::Text, "Name", 0, {100, 200, 300, 250}, "Eva"})
      .field(
          {FieldSpec::Kind::Checkbox, "Agree", 0, {100, 100, 120, 120}, "Off"})
      .build();
}

const FormField& by_name(const std::vector<FormField>& fields,
                         const std::string& name) {
  for (const auto& f : fields)
    if (f.name == name) return f;
  throw std::runtime_error("no field " + name);
}

TEST(FormFieldsTest, ListedInViewCoordinatesOnARotatedPage) {
  auto fields = engine().get_form_fields_on_page(form_doc(90), 0);
  ASSERT_EQ(fields.size(), 2u);
  const auto& t = fields[0];
  EXPECT_EQ(t.name, "Name");
  EXPECT_EQ(t.field_type, "Text");
  EXPECT_FLOAT_EQ(t.x, 200);
  EXPECT_FLOAT_EQ(t.y, 295);
  EXPECT_FLOAT_EQ(t.width, 50);
  EXPECT_FLOAT_EQ(t.height, 200);
  EXPECT_FLOAT_EQ(t.page_width, 842);
  EXPECT_FLOAT_EQ(t.page_height, 595);
  EXPECT_EQ(t.value, "Eva");
  EXPECT_FALSE(t.checked.has_value());
  EXPECT_FALSE(t.options.has_value());
  EXPECT_EQ(t.annotation_index, 0u);
  EXPECT_EQ(fields[1].field_type, "Checkbox");
  EXPECT_EQ(fields[1].checked, false);
  EXPECT_FALSE(fields[1].value.has_value());
  EXPECT_EQ(fields[1].annotation_index, 1u);
}

TEST(FormFieldsTest, WidgetsWithoutAFormAndPagesWithoutAnnotations) {
  EXPECT_TRUE(engine()
                  .get_form_fields_on_page(PdfBuilder().page(page()).build(), 0)
                  .empty());
  const Bytes loose =
      testkit::with_annots(PdfBuilder().page(page()).build(),
                           {{0, "<< /Subtype /Link /Rect [0 0 5 5] >>"},
                            {0, "<< /Subtype /Widget /Rect [10 10 20 20] >>"}});
  auto fields = engine().get_form_fields_on_page(loose, 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].field_type, "Widget");
  EXPECT_FALSE(fields[0].name.has_value());
  EXPECT_EQ(fields[0].annotation_index, 1u);
  auto e = testkit::thrown_error(
      [&] { engine().get_form_fields_on_page(loose, 1); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
}

TEST(FormFieldsTest, FillTextFieldAndReadBack) {
  const Bytes doc = form_doc();
  const Bytes filled =
      engine().fill_text_form_field(doc, 0, "Name", "Jörg Müller");
  testkit::expect_sound_pdf(filled);
  EXPECT_EQ(by_name(engine().get_form_fields_on_page(filled, 0), "Name").value,
            "Jörg Müller");
  // The field shows its new value, not the old appearance: it renders like
  // a form made with that value.
  const Bytes made = PdfBuilder()
                         .page(page())
                         .field({FieldSpec::Kind::Text,
                                 "Name",
                                 0,
                                 {100, 200, 300, 250},
                                 "Jörg Müller"})
                         .field({FieldSpec::Kind::Checkbox,
                                 "Agree",
                                 0,
                                 {100, 100, 120, 120},
                                 "Off"})
                         .build();
  EXPECT_EQ(engine().render_page_to_png(filled, 0, 300),
            engine().render_page_to_png(made, 0, 300));
  EXPECT_NE(engine().render_page_to_png(filled, 0, 300),
            engine().render_page_to_png(doc, 0, 300));
  // A name that matches nothing (names compare exactly) and a field of
  // another kind would change nothing: refused, never answered as done.
  EXPECT_EQ(testkit::error_of(
                [&] { engine().fill_text_form_field(doc, 0, "name", "x"); }),
            "Bearbeitungsfehler: Formularfeld \"name\" nicht auf Seite 1 "
            "gefunden");
  EXPECT_EQ(testkit::error_of(
                [&] { engine().fill_text_form_field(doc, 0, "Agree", "x"); }),
            "Bearbeitungsfehler: Formularfeld \"Agree\" ist kein Textfeld und "
            "keine Auswahlliste");
}

Bytes choice_doc() {
  return testkit::with_annots(
      PdfBuilder().page(page()).build(),
      {{0,
        "<< /Subtype /Widget /F 4 /FT /Ch /Ff 131072 /T (Farbe) /Rect [10 10 "
        "110 "
        "30] /Opt [(Rot) (Gr\\374n) (Blau)] /V (Rot) /DA (/Helv 10 Tf 0 g) >>",
        true},
       {0,
        "<< /Subtype /Widget /F 4 /FT /Ch /T (Liste) /Rect [10 50 110 120] "
        "/Opt "
        "[(A) (B)] /DA (/Helv 10 Tf 0 g) >>",
        true}});
}

TEST(FormFieldsTest, ComboAndListBoxesTakeAnOptionOrRefuse) {
  const Bytes doc = choice_doc();
  auto fields = engine().get_form_fields_on_page(doc, 0);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].field_type, "ComboBox");
  EXPECT_EQ(fields[0].options,
            (std::vector<std::string>{"Rot", "Grün", "Blau"}));
  EXPECT_EQ(fields[0].value, "Rot");
  EXPECT_EQ(fields[1].field_type, "ListBox");
  EXPECT_FALSE(fields[1].value.has_value());

  const Bytes green = engine().fill_text_form_field(doc, 0, "Farbe", "Grün");
  EXPECT_EQ(engine().get_form_fields_on_page(green, 0)[0].value, "Grün");
  testkit::expect_sound_pdf(green);
  EXPECT_NE(testkit::error_of([&] {
              engine().fill_text_form_field(doc, 0, "Farbe", "Lila");
            }).find("Formularfeld setzen fehlgeschlagen"),
            std::string::npos);
  const Bytes b = engine().fill_text_form_field(doc, 0, "Liste", "B");
  EXPECT_EQ(testkit::annot_value(b, 0, 1, "/V"), "(B)");
  // Flattened, the chosen values stay visible.
  const std::string shown = pdftotext(engine().flatten_form_fields(
      engine().fill_text_form_field(green, 0, "Liste", "B"), {}));
  EXPECT_NE(shown.find("Grün"), std::string::npos) << shown;
  EXPECT_NE(shown.find("B"), std::string::npos) << shown;
  EXPECT_EQ(testkit::annot_value(green, 0, 0, "/V"), "<4772fc6e>");  // Grün
}

TEST(FormFieldsTest, CheckBoxReachesTheStateAskedFor) {
  const Bytes doc = form_doc();
  auto checked = [](const Bytes& pdf) {
    return *by_name(engine().get_form_fields_on_page(pdf, 0), "Agree").checked;
  };
  // By annotation index: on, on again (stays on), off.
  const Bytes on = engine().toggle_checkbox_field(doc, 0, "", true, 1);
  EXPECT_TRUE(checked(on));
  EXPECT_TRUE(checked(engine().toggle_checkbox_field(on, 0, "", true, 1)));
  const Bytes off = engine().toggle_checkbox_field(on, 0, "", false, 1);
  EXPECT_FALSE(checked(off));
  testkit::expect_sound_pdf(off);
  // By name.
  const Bytes named = engine().toggle_checkbox_field(doc, 0, "Agree", true, {});
  EXPECT_TRUE(checked(named));
  EXPECT_FALSE(
      checked(engine().toggle_checkbox_field(named, 0, "Agree", false, {})));
  // An index with no annotation behind it and a text field would change
  // nothing: refused.
  EXPECT_EQ(testkit::error_of(
                [&] { engine().toggle_checkbox_field(doc, 0, "", true, 7); }),
            "Bearbeitungsfehler: Kein Kontrollkästchen und kein Optionsfeld an "
            "Annotation 7 auf Seite 1");
  EXPECT_EQ(testkit::error_of(
                [&] { engine().toggle_checkbox_field(doc, 0, "", true, 0); }),
            "Bearbeitungsfehler: Kein Kontrollkästchen und kein Optionsfeld an "
            "Annotation 0 auf Seite 1");
  auto e = testkit::thrown_error(
      [&] { engine().toggle_checkbox_field(doc, 3, "", true, 0); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
}

// Text fields with their own DA on page 0, for the font-size rewrite.
Bytes da_doc() {
  auto field = [](const std::string& name, int bottom, int top,
                  const std::string& da) {
    return testkit::RawAnnot{0,
                             "<< /Subtype /Widget /F 4 /FT /Tx /T (" + name +
                                 ") /V (Wert " + name + ") /Rect [50 " +
                                 std::to_string(bottom) + " 250 " +
                                 std::to_string(top) + "] /DA (" + da + ") >>",
                             true};
  };
  testkit::PageSpec p = page();
  p.crop = std::array<double, 4>{10, 20, 500, 800};
  return testkit::with_annots(
      PdfBuilder().page(p).build(),
      {field("a", 700, 720, "/Helv 0 Tf 0 g"),
       field("b", 600, 610, "/Helv 0 Tf 0 g"),
       field("c", 500, 505, "/Helv 0 Tf 0 g"), field("d", 400, 410, "0 g"),
       field("e", 300, 320, "/Helv 12 Tf 0 g"),
       field("f", 200, 220, "/Helv 11 Tf 0 g")});
}

TEST(FormFieldsTest, FlattenRewritesTheFontSizes) {
  ::testing::internal::CaptureStderr();
  const Bytes flat = engine().flatten_form_fields(da_doc(), {{"0-4", 9.0f}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* line :
       {"[flatten] Seite 0, Annot 0: DA update \"/Helv 0 Tf 0 g\" → \"/Helv "
        "14.0 Tf 0 g\"",
        "[flatten] Seite 0, Annot 1: DA update \"/Helv 0 Tf 0 g\" → \"/Helv "
        "7.0 Tf 0 g\"",
        "[flatten] Seite 0, Annot 2: DA update \"/Helv 0 Tf 0 g\" → \"/Helv "
        "6.0 Tf 0 g\"",
        "[flatten] Seite 0, Annot 3: DA update \"0 g\" → \"/Helv 7.0 Tf 0 0 "
        "0 rg\"",
        "[flatten] Seite 0, Annot 4: DA update \"/Helv 12 Tf 0 g\" → \"/Helv "
        "9.0 Tf 0 g\"",
        "[flatten] Seite 0, Annot 5: Typ=6, Wertlänge=6, neu "
        "gezeichnet=true"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Values are personal data: the log names their length only.
  EXPECT_EQ(log.find("Wert f"), std::string::npos) << log;
  // Its own usable size stays.
  EXPECT_EQ(log.find("Annot 5: DA update"), std::string::npos);

  // The widgets are gone, each value is on the page once, the boxes stay.
  EXPECT_TRUE(engine().get_form_fields_on_page(flat, 0).empty());
  const std::string text = pdftotext(flat);
  for (const char* v : {"Wert a", "Wert e", "Wert f"}) {
    const auto at = text.find(v);
    EXPECT_NE(at, std::string::npos) << v << "\n" << text;
    EXPECT_EQ(text.find(v, at + 1), std::string::npos) << v << "\n" << text;
  }
  testkit::TempDir dir;
  auto f = dir.write("f.pdf", flat);
  const std::string info =
      testkit::run("pdfinfo -box '" + f.string() + "'").output;
  auto box = [&](const std::string& name) {
    const auto at = info.find(name + ":");
    if (at == std::string::npos) return std::string();
    std::istringstream line(info.substr(at, info.find('\n', at) - at));
    std::string label, out, v;
    line >> label;
    while (line >> v) out += v + " ";
    return out;
  };
  EXPECT_EQ(box("MediaBox"), "0.00 0.00 595.00 842.00 ") << info;
  EXPECT_EQ(box("CropBox"), "10.00 20.00 500.00 800.00 ") << info;
  testkit::expect_sound_pdf(flat);
}

TEST(FormFieldsTest, FlattenFilledFormAndPlainDocument) {
  const Bytes doc = engine().toggle_checkbox_field(
      engine().fill_text_form_field(form_doc(90), 0, "Name", "Zoë"), 0, "",
      true, 1);
  // The click lands on the widget of a rotated page too.
  EXPECT_EQ(by_name(engine().get_form_fields_on_page(doc, 0), "Agree").checked,
            true);
  const Bytes flat = engine().flatten_form_fields(doc, {});
  EXPECT_TRUE(engine().get_form_fields_on_page(flat, 0).empty());
  EXPECT_NE(pdftotext(flat).find("Zoë"), std::string::npos) << pdftotext(flat);
  testkit::expect_sound_pdf(flat);
  // Nothing to flatten: the document comes back re-saved.
  const Bytes plain = PdfBuilder().numbered_pages(2).build();
  EXPECT_EQ(engine().page_count(engine().flatten_form_fields(plain, {})), 2u);
}

// A form as LaTeX packages and other producers write it: no flags on the
// widgets (/F 0, no Print flag), text and choice values without
// appearances (/NeedAppearances), a check box and a radio group with their
// pictures, and one text field whose /DA names a font the form's /DR lacks
// (or, without `with_dr`, a form with no /DR at all).
Bytes unflagged_form(bool with_dr) {
  auto base = PdfBuilder().page({.texts = {{72, 760, 12, "Formular"}}}).build();
  QPDF q;
  read_bytes(q, base);
  auto page = q.getAllPages().at(0);
  auto fields = QPDFObjectHandle::newArray();
  auto annots = QPDFObjectHandle::newArray();
  auto add = [&](const std::string& dict) {
    auto w = q.makeIndirectObject(QPDFObjectHandle::parse(dict));
    w.replaceKey("/P", page);
    annots.appendItem(w);
    return w;
  };
  auto picture = [&](const std::string& content) {
    auto s = QPDFObjectHandle::newStream(&q, content);
    s.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 20 20]"));
    s.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    return s;
  };
  auto states = [&](const std::string& on) {
    auto n = QPDFObjectHandle::newDictionary();
    n.replaceKey(on, picture("0 0 1 rg 2 2 16 16 re f"));
    n.replaceKey("/Off", picture(""));
    auto ap = QPDFObjectHandle::newDictionary();
    ap.replaceKey("/N", n);
    return ap;
  };
  fields.appendItem(
      add("<< /Type /Annot /Subtype /Widget /F 0 /FT /Tx /T (Name) /V (Eva "
          "Muster) /DA (/Helv 12 Tf 0 g) /Rect [72 600 272 624] >>"));
  fields.appendItem(
      add("<< /Type /Annot /Subtype /Widget /F 0 /FT /Tx /T (Ort) /V (Bonn) "
          "/DA (/TiRo 12 Tf 0 g) /Rect [72 560 272 584] >>"));
  fields.appendItem(
      add("<< /Type /Annot /Subtype /Widget /F 0 /FT /Ch /Ff 131072 /T (Land) "
          "/Opt [(Deutschland) (Schweiz)] /V (Schweiz) /DA (/Helv 12 Tf 0 g) "
          "/Rect [72 520 272 544] >>"));
  auto box =
      add("<< /Type /Annot /Subtype /Widget /F 0 /FT /Btn /T (Ja) /V /Yes /AS "
          "/Yes /Rect [72 480 92 500] >>");
  box.replaceKey("/AP", states("/Yes"));
  fields.appendItem(box);
  auto radio = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /FT /Btn /Ff 49152 /T (Wahl) /V /Zwei /Kids [] >>"));
  for (const auto& [state, x] : std::vector<std::pair<std::string, int>>{
           {"/Eins", 72}, {"/Zwei", 112}}) {
    auto kid =
        add("<< /Type /Annot /Subtype /Widget /F 0 /Rect [" +
            std::to_string(x) + " 440 " + std::to_string(x + 20) +
            " 460] /AS " + (state == "/Zwei" ? "/Zwei" : "/Off") + " >>");
    kid.replaceKey("/AP", states(state));
    kid.replaceKey("/Parent", radio);
    radio.getKey("/Kids").appendItem(kid);
  }
  fields.appendItem(radio);
  page.replaceKey("/Annots", annots);
  q.getRoot().replaceKey(
      "/AcroForm",
      q.makeIndirectObject(QPDFObjectHandle::parse(
          with_dr ? "<< /NeedAppearances true /DA (/Helv 0 Tf 0 g) /DR << "
                    "/Font << /Helv << /Type /Font /Subtype /Type1 /BaseFont "
                    "/Helvetica >> >> >> >>"
                  : "<< /NeedAppearances true >>")));
  q.getRoot().getKey("/AcroForm").replaceKey("/Fields", fields);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// The first page (612 x 792) as mutool draws it at 72 dpi: an independent
// renderer that shows fields.
Bytes mutool_png(const Bytes& pdf) {
  testkit::TempDir dir;
  auto in = dir.write("in.pdf", pdf);
  auto png = dir.path() / "p.png";
  auto run = testkit::run("mutool draw -q -r 72 -o '" + png.string() + "' '" +
                          in.string() + "' 1");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return testkit::read_file(png);
}

// Dark pixels inside a box of the page (user space) in such a drawing.
int ink_in(const Bytes& png, std::array<int, 4> r) {
  const image::Rgba img = image::decode(png);
  int n = 0;
  for (int y = 792 - r[3]; y < 792 - r[1]; ++y)
    for (int x = r[0]; x < r[2]; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * img.width +
                             static_cast<std::size_t>(x)) *
                            4;
      if (img.pixels[i] + img.pixels[i + 1] + img.pixels[i + 2] < 450) ++n;
    }
  return n;
}

TEST(FormFieldsTest, FlattenBurnsInWhatIsShownWhateverTheFlags) {
  for (bool with_dr : {true, false}) {
    SCOPED_TRACE(with_dr ? "with /DR" : "without /DR");
    const Bytes doc = unflagged_form(with_dr);
    const Bytes flat = engine().flatten_form_fields(doc, {});
    testkit::expect_sound_pdf(flat, "flat");
    EXPECT_TRUE(engine().get_form_fields_on_page(flat, 0).empty());
    const std::string text = pdftotext(flat);
    for (const char* v : {"Eva Muster", "Bonn", "Schweiz", "Formular"})
      EXPECT_NE(text.find(v), std::string::npos) << v << "\n" << text;
    // Every field's box shows something, before and after.
    const std::vector<std::pair<const char*, std::array<int, 4>>> boxes{
        {"Name", {72, 600, 272, 624}},
        {"Ort", {72, 560, 272, 584}},
        {"Land", {72, 520, 272, 544}},
        {"Ja", {72, 480, 92, 500}},
        {"Zwei", {112, 440, 132, 460}}};
    const Bytes before = mutool_png(doc), after = mutool_png(flat);
    for (const auto& [name, r] : boxes) {
      EXPECT_GT(ink_in(before, r), 0) << name << " before";
      EXPECT_GT(ink_in(after, r), 0) << name << " after";
    }
    // The radio button not chosen stays empty.
    EXPECT_EQ(ink_in(after, {72, 440, 92, 460}), 0);
  }
}

// A redaction flattens the page's fields first: values shown without an
// appearance of their own are drawn, not dropped.
TEST(FormFieldsTest, RedactionKeepsTheFieldsItDoesNotCover) {
  const Bytes doc = unflagged_form(true);
  const Bytes out = engine().apply_redactions_secure(
      doc, std::vector<RedactionRect>{{0, 60, 740, 200, 40, 0, 0, 0}});
  testkit::expect_sound_pdf(out, "redacted form");
  const std::string text = pdftotext(out);
  EXPECT_EQ(text.find("Formular"), std::string::npos) << text;
  for (const char* v : {"Eva Muster", "Bonn", "Schweiz"})
    EXPECT_NE(text.find(v), std::string::npos) << v << "\n" << text;
}

// Other annotations follow the same rule: shown on screen (no Print flag)
// means burnt in; hidden or "no view" stays an annotation, its flags as
// they were.
TEST(FormFieldsTest, FlattenAnnotationsByWhatTheScreenShows) {
  auto base = PdfBuilder().page({}).build();
  QPDF q;
  read_bytes(q, base);
  auto page = q.getAllPages().at(0);
  auto annots = QPDFObjectHandle::newArray();
  for (const auto& [flags, x] :
       std::vector<std::pair<int, int>>{{0, 100}, {32, 200}, {2, 300}}) {
    auto ap = QPDFObjectHandle::newStream(&q, "1 0 0 rg 0 0 40 40 re f");
    ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 40 40]"));
    ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    auto a = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Square /F " + std::to_string(flags) +
        " /Rect [" + std::to_string(x) + " 400 " + std::to_string(x + 40) +
        " 440] >>"));
    auto apd = QPDFObjectHandle::newDictionary();
    apd.replaceKey("/N", ap);
    a.replaceKey("/AP", apd);
    annots.appendItem(a);
  }
  page.replaceKey("/Annots", annots);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  const Bytes doc(buf->getBuffer(), buf->getBuffer() + buf->getSize());

  const Bytes flat = engine().flatten_form_fields(doc, {});
  testkit::expect_sound_pdf(flat, "annotations");
  const Bytes png = mutool_png(flat);
  EXPECT_GT(ink_in(png, {100, 400, 140, 440}), 0);
  EXPECT_EQ(ink_in(png, {200, 400, 240, 440}), 0);
  ASSERT_EQ(engine().get_annotations_report(flat).size(), 2u);
  EXPECT_EQ(testkit::annot_value(flat, 0, 0, "/F"), "32");
  EXPECT_EQ(testkit::annot_value(flat, 0, 1, "/F"), "2");
  EXPECT_EQ(testkit::annot_value(flat, 0, 0, "/FolvaneOwnFlags"), "null");
}

// Annotations without an appearance of their own, as pdfcomment and
// LibreOffice write notes: a note with its pop-up, a square, a line.
Bytes annotations_without_appearance() {
  return testkit::with_annots(
      PdfBuilder().page({}).build(),
      {{0,
        "<< /Subtype /Text /Rect [100 400 120 420] /C [1 0 0] /F 4 "
        "/Contents (Bitte pr\374fen) /T (Eva) >>"},
       {0,
        "<< /Subtype /Square /Rect [200 400 260 460] /C [0 0 1] /F 4 "
        "/BS << /W 3 >> >>"},
       {0,
        "<< /Subtype /Line /Rect [300 400 400 460] /L [300 400 400 460] "
        "/C [0 0 1] /F 4 >>"}});
}

// PDFium draws an appearance of its own for the note and the square and
// burns that in: they are drawn once, in the page, and no longer live
// annotations too; the line, which it cannot draw, stays an annotation. No
// empty form dictionary is added.
TEST(FormFieldsTest, AnnotationsWithoutAppearanceAreBurntInOnce) {
  Bytes doc = annotations_without_appearance();
  {
    // The note's pop-up, as pdfcomment writes it.
    QPDF q;
    read_bytes(q, doc);
    auto page = q.getAllPages().at(0);
    auto note = page.getKey("/Annots").getArrayItem(0);
    auto popup = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Popup /Rect [120 420 260 500] /Open false "
        ">>"));
    popup.replaceKey("/Parent", note);
    note.replaceKey("/Popup", popup);
    page.getKey("/Annots").appendItem(popup);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    std::unique_ptr<Buffer> buf(w.getBuffer());
    doc.assign(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  }
  ASSERT_EQ(engine().get_annotations_report(doc).size(), 3u);
  const Bytes flat = engine().flatten_form_fields(doc, {});
  testkit::expect_sound_pdf(flat);
  EXPECT_EQ(testkit::mutool_errors(flat), "");
  const auto report = engine().get_annotations_report(flat);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].annotation_type, "Linie");
  EXPECT_EQ(testkit::annot_value(flat, 0, 1, "/Subtype"), "null");  // no pop-up
  EXPECT_EQ(testkit::acroform_text(flat), "null");
  // Burnt in: the page shows the note and the square without annotations.
  QPDF q;
  read_bytes(q, flat);
  QPDFObjectHandle first = q.getAllPages().at(0);
  first.replaceKey("/Annots", QPDFObjectHandle::newArray());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  const Bytes bare(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  const Bytes png = mutool_png(bare);
  EXPECT_GT(ink_in(png, {100, 400, 120, 420}), 0);
  EXPECT_GT(ink_in(png, {200, 400, 260, 460}), 0);
}

const Bytes& hyperref_form();

// Flattening a whole form leaves no field behind in the form's field list
// (their widgets are gone from the pages): the form goes with them.
TEST(FormFieldsTest, FlatteningLeavesNoOrphanFields) {
  const Bytes filled =
      engine().fill_text_form_field(hyperref_form(), 0, "short", "kurz");
  ASSERT_NE(testkit::acroform_text(filled), "null");
  const Bytes flat = engine().flatten_form_fields(filled, {});
  EXPECT_EQ(testkit::acroform_text(flat), "null");
  EXPECT_TRUE(engine().get_form_fields_on_page(flat, 0).empty());
  testkit::expect_sound_pdf(flat);
  EXPECT_EQ(testkit::mutool_errors(flat), "");
  EXPECT_NE(testkit::mutool_text(flat).find("kurz"), std::string::npos);
}

// The sizes of the text the document's streams set ("/Helv 8 Tf").
std::vector<std::string> text_sizes(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  std::vector<std::string> out;
  for (auto& o : q.getAllObjects()) {
    if (!o.isStream()) continue;
    std::istringstream in(o.getStreamData()->getBuffer() == nullptr
                              ? std::string()
                              : std::string(reinterpret_cast<const char*>(
                                                o.getStreamData()->getBuffer()),
                                            o.getStreamData()->getSize()));
    std::string prev, tok;
    while (in >> tok) {
      if (tok == "Tf") out.push_back(prev);
      prev = tok;
    }
  }
  return out;
}

std::vector<std::string> text_sizes(const Bytes& pdf);
std::size_t index_of(const std::vector<FormField>& fields,
                     const std::string& name);

// The fonts a document's pages and their annotations use, as pdffonts
// (poppler) lists them: name and whether it is embedded.
std::string fonts_of(const Bytes& pdf) {
  testkit::TempDir dir;
  return testkit::run("pdffonts '" + dir.write("f.pdf", pdf).string() + "'")
      .output;
}

// Values in scripts the field's font (Helvetica, never embedded) cannot
// show are drawn with embedded fonts that hold every character: MuPDF
// reads them back, no font is left to the viewer's guess, and flattening
// burns them in so that poppler reads them too.
TEST(FormFieldsTest, ValuesInAnyScriptAreDrawnWithEmbeddedFonts) {
  const Bytes& doc = hyperref_form();
  for (const std::string value :
       {"Привет Ελλάδα Zürich", "שלום עולם", "مرحبا بالعالم"}) {
    SCOPED_TRACE(value);
    const Bytes filled = engine().fill_text_form_field(doc, 0, "frei", value);
    testkit::expect_sound_pdf(filled);
    EXPECT_EQ(testkit::mutool_errors(filled), "");
    EXPECT_EQ(
        by_name(engine().get_form_fields_on_page(filled, 0), "frei").value,
        value);
    const std::string fonts = fonts_of(filled);
    EXPECT_EQ(fonts.find("ChromeSans"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("CID TrueType"), std::string::npos) << fonts;
    // The form no longer asks viewers to draw over it.
    EXPECT_EQ(testkit::acroform_text(filled).find("/NeedAppearances true"),
              std::string::npos);
    const std::string words =
        value.substr(0, value.find(' '));  // the first word, as typed
    const Bytes flat = engine().flatten_form_fields(filled, {});
    const std::string flat_fonts = fonts_of(flat);
    EXPECT_EQ(flat_fonts.find("ChromeSans"), std::string::npos) << flat_fonts;
    for (const std::string& text :
         {testkit::mutool_text(filled), testkit::mutool_text(flat),
          pdftotext(flat)}) {
      if (value.rfind("Привет", 0) == 0) {
        EXPECT_NE(text.find(value), std::string::npos) << text;
      } else {
        // Right-to-left words read back in logical order.
        EXPECT_NE(text.find(words), std::string::npos) << text;
      }
    }
  }

  // A value another program stored, flattened at a chosen size.
  QPDF q;
  read_bytes(q, doc);
  QPDFObjectHandle first = q.getAllPages().at(0);
  for (QPDFObjectHandle a : first.getKey("/Annots").aitems())
    if (a.getKey("/T").isString() && a.getKey("/T").getUTF8Value() == "frei")
      a.replaceKey("/V", QPDFObjectHandle::newUnicodeString("Привет мир"));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  const Bytes stored(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  const std::string key =
      "0-" + std::to_string(
                 index_of(engine().get_form_fields_on_page(stored, 0), "frei"));
  const Bytes flat = engine().flatten_form_fields(stored, {{key, 9.0f}});
  EXPECT_EQ(fonts_of(flat).find("ChromeSans"), std::string::npos);
  EXPECT_NE(pdftotext(flat).find("Привет мир"), std::string::npos);
  const auto sizes = text_sizes(flat);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), "9"), sizes.end());
  testkit::expect_sound_pdf(flat);
}

// A form as designers write it: the field's /DA names the font the page's
// text uses, DejaVu Sans embedded as a subset that holds only the glyphs of
// "Formular" (cut by fontTools' subsetter). A value whose characters the
// subset lacks is drawn with a font that holds them, embedded; one it holds
// stays in the designer's font.
Bytes designer_subset_form() {
  const std::string dejavu_file =
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const Bytes page = testkit::reportlab_pdf(R"(
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
pdfmetrics.registerFont(TTFont('DejaVu', ')" +
                                            dejavu_file + R"('))
c.setFont('DejaVu', 14)
c.drawString(72, 760, 'Formular')
)");
  testkit::TempDir dir;
  const auto cut = dir.path() / "cut.ttf";
  const auto run = testkit::run(
      "/usr/bin/python3 -m fontTools.subset '" + dejavu_file +
      "' --text=Formular --output-file='" + cut.string() + "' 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const Bytes program = testkit::read_file(cut);
  QPDF q;
  read_bytes(q, page);
  QPDFObjectHandle pg = q.getAllPages().at(0);
  QPDFObjectHandle fonts = pg.getKey("/Resources").getKey("/Font");
  QPDFObjectHandle dejavu;
  for (const std::string& name : fonts.getKeys())
    if (fonts.getKey(name).getKey("/BaseFont").getName().find("DejaVu") !=
        std::string::npos)
      dejavu = fonts.getKey(name);
  QPDFObjectHandle file = dejavu.getKey("/FontDescriptor").getKey("/FontFile2");
  file.replaceStreamData(std::string(program.begin(), program.end()),
                         QPDFObjectHandle::newNull(),
                         QPDFObjectHandle::newNull());
  file.getDict().replaceKey(
      "/Length1",
      QPDFObjectHandle::newInteger(static_cast<long long>(program.size())));
  auto widget = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Ort) /F 4 /Rect [72 700 "
      "372 724] /DA (/DejaVu 12 Tf 0 g) >>"));
  widget.replaceKey("/P", pg);
  auto annots = QPDFObjectHandle::newArray();
  annots.appendItem(widget);
  pg.replaceKey("/Annots", annots);
  auto acro = QPDFObjectHandle::parse(
      "<< /Fields [] /DA (/DejaVu 12 Tf 0 g) /DR << /Font << >> >> >>");
  acro.getKey("/Fields").appendItem(widget);
  acro.getKey("/DR").getKey("/Font").replaceKey("/DejaVu", dejavu);
  q.getRoot().replaceKey("/AcroForm", acro);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// The names of the fonts that pdffonts lists as not embedded.
std::set<std::string> unembedded_fonts(const Bytes& pdf) {
  std::set<std::string> out;
  std::istringstream lines(fonts_of(pdf));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // name, type (one or more words), encoding, emb, sub, uni, object, gen
    if (w.size() >= 8 && (w[w.size() - 5] == "no") &&
        (w[w.size() - 4] == "yes" || w[w.size() - 4] == "no"))
      out.insert(w[0]);
  }
  return out;
}

// The glyphs poppler (or MuPDF) draws on a line of the first page of an A4
// document, from x 72 to 372 and y 700 to 724 (user space), counted as the
// runs of pixel columns with ink: a glyph the font lacks draws nothing (or
// another glyph far apart), and leaves fewer.
int glyphs_drawn(const Bytes& pdf, bool mupdf) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf);
  const auto png = dir.path() / (mupdf ? "p.png" : "p-1.png");
  const auto r =
      testkit::run(mupdf ? "mutool draw -q -r 144 -o '" + png.string() + "' '" +
                               in.string() + "' 1"
                         : "pdftoppm -r 144 -f 1 -l 1 -png '" + in.string() +
                               "' '" + (dir.path() / "p").string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const image::Rgba img = image::decode(testkit::read_file(png));
  int runs = 0;
  bool in_run = false;
  for (std::uint32_t x = 2 * 72; x < 2 * 372; ++x) {
    bool ink = false;
    for (std::uint32_t y = 2 * (842 - 724); y < 2 * (842 - 700); ++y) {
      const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
      ink = ink || img.pixels[i] + img.pixels[i + 1] + img.pixels[i + 2] < 300;
    }
    if (ink && !in_run) ++runs;
    in_run = ink;
  }
  return runs;
}

TEST(FormFieldsTest, ValuesAnEmbeddedSubsetLacksAreDrawnWithAFontHoldingThem) {
  const Bytes doc = designer_subset_form();
  ASSERT_NE(fonts_of(doc).find("DejaVuSans"), std::string::npos);
  for (const std::string value : {"Zwickau Quay", "Привет мир", "Formular"}) {
    SCOPED_TRACE(value);
    const Bytes filled = engine().fill_text_form_field(doc, 0, "Ort", value);
    testkit::expect_sound_pdf(filled);
    EXPECT_EQ(testkit::mutool_errors(filled), "");
    // Only what the subset lacks brings a font of its own, embedded; the
    // subset draws only what it holds.
    const std::string fonts = fonts_of(filled);
    EXPECT_EQ(fonts.find("CID TrueType") != std::string::npos,
              value != "Formular")
        << fonts;
    const Bytes flat = engine().flatten_form_fields(filled, {});
    const int letters =
        static_cast<int>(std::count_if(value.begin(), value.end(), [](char c) {
          return c != ' ' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    for (const Bytes* pdf : {&filled, &flat}) {
      EXPECT_EQ(unembedded_fonts(*pdf), std::set<std::string>{"Helvetica"});
      for (bool mupdf : {false, true})
        EXPECT_GE(glyphs_drawn(*pdf, mupdf), letters - 2)
            << (mupdf ? "MuPDF" : "poppler");
    }
    for (const std::string& text :
         {testkit::mutool_text(filled), testkit::mutool_text(flat),
          pdftotext(flat)})
      EXPECT_NE(text.find(value), std::string::npos) << text;
  }
}

// `text` in Unicode's composed form: marks that stand on one letter read
// alike in whichever canonical order they come.
std::string composed(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(
      0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
      nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

// `text` without the Hebrew points.
std::string without_points(const std::string& text) {
  std::string out;
  for (char32_t c : utf::utf8_to_code_points(text))
    if (c < 0x0591 || c > 0x05C7) utf::append_utf8(out, c);
  return out;
}

// Scripts whose glyphs are not one per character: Hebrew with its points
// (a letter and its marks one cluster of several glyphs, or one glyph for a
// letter with its point), Devanagari and Thai (vowel signs drawn before
// their consonant, conjuncts). Filled and flattened, the value reads back
// as typed in MuPDF (which reads text in the order the content gives it)
// and in poppler (which reads it by where it is drawn and is given each
// cluster's text). Two readings no content can give, as in what Chromium
// and LibreOffice print: poppler turns right-to-left runs character by
// character, marks included, and may part a word where a point stands
// apart, so that of a pointed Hebrew word only its letters read in order
// there; MuPDF 1.21 reads no /ActualText and takes a vowel sign drawn
// before its consonant for a new line, so that of Devanagari only words
// without one read as typed there.
TEST(FormFieldsTest, ClustersOfSeveralGlyphsReadBackAsTyped) {
  const Bytes& doc = hyperref_form();
  for (const std::string value : {"שָׁלוֹם עוֹלָם", "नमस्ते दुनिया", "สวัสดีครับ"}) {
    SCOPED_TRACE(value);
    const bool hebrew = value.rfind("\xD7", 0) == 0;
    const Bytes filled = engine().fill_text_form_field(doc, 0, "frei", value);
    const Bytes flat = engine().flatten_form_fields(filled, {});
    testkit::expect_sound_pdf(flat);
    // Each word as typed (a value of one word is one word).
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= value.size();) {
      const std::size_t end = std::min(value.find(' ', at), value.size());
      words.push_back(value.substr(at, end - at));
      at = end + 1;
    }
    for (const auto& [reader, text] :
         std::vector<std::pair<std::string, std::string>>{
             {"MuPDF", testkit::mutool_text(filled)},
             {"MuPDF flat", testkit::mutool_text(flat)},
             {"poppler flat", pdftotext(flat)}}) {
      SCOPED_TRACE(reader);
      EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
      const bool letters_only = hebrew && reader == "poppler flat";
      for (const std::string& word : words) {
        if (reader.rfind("MuPDF", 0) == 0 &&
            word.find("\xE0\xA4\xBF") != std::string::npos)
          continue;  // a vowel sign drawn before its consonant (U+093F)
        const std::string want =
            letters_only ? without_points(word) : composed(word);
        std::string got = letters_only ? without_points(text) : composed(text);
        if (letters_only) std::erase(got, ' ');
        EXPECT_NE(got.find(want), std::string::npos) << word << "\n" << text;
      }
    }
  }
}

// A field whose type and maximum length only its top node sets, two levels
// above the widget (a middle node and the widget name parts of their own):
// listed and filled as the text field it is.
TEST(FormFieldsTest, AttributesComeFromAnyAncestorField) {
  QPDF q;
  const Bytes base = PdfBuilder().page(page()).build();
  read_bytes(q, base);
  auto pg = q.getAllPages().at(0);
  auto top = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /FT /Tx /T (Adresse) /MaxLen 5 /DA (/Helv 10 Tf 0 g) /Kids [] >>"));
  auto middle =
      q.makeIndirectObject(QPDFObjectHandle::parse("<< /T (Ort) /Kids [] >>"));
  auto widget = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /T (Plz) /F 4 /Rect [100 100 200 "
      "120] >>"));
  middle.replaceKey("/Parent", top);
  top.getKey("/Kids").appendItem(middle);
  widget.replaceKey("/Parent", middle);
  widget.replaceKey("/P", pg);
  middle.getKey("/Kids").appendItem(widget);
  auto annots = QPDFObjectHandle::newArray();
  annots.appendItem(widget);
  pg.replaceKey("/Annots", annots);
  auto acro = QPDFObjectHandle::parse(
      "<< /Fields [] /DR << /Font << /Helv << /Type /Font /Subtype /Type1 "
      "/BaseFont /Helvetica >> >> >> >>");
  acro.getKey("/Fields").appendItem(top);
  q.getRoot().replaceKey("/AcroForm", acro);
  QPDFWriter w(q);
  const Bytes doc = write_to_bytes(w);

  const auto fields = engine().get_form_fields_on_page(doc, 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].field_type, "Text");
  EXPECT_EQ(fields[0].name, "Adresse.Ort.Plz");
  EXPECT_EQ(fields[0].max_length, 5u);
  EXPECT_EQ(testkit::error_of([&] {
              engine().fill_text_form_field(doc, 0, "Adresse.Ort.Plz",
                                            "123456");
            }),
            "Bearbeitungsfehler: Wert zu lang für Formularfeld "
            "\"Adresse.Ort.Plz\": höchstens 5 Zeichen erlaubt, 6 eingegeben");
  const Bytes filled =
      engine().fill_text_form_field(doc, 0, "Adresse.Ort.Plz", "08056");
  testkit::expect_sound_pdf(filled);
  EXPECT_EQ(engine().get_form_fields_on_page(filled, 0).at(0).value, "08056");
  EXPECT_NE(testkit::mutool_text(filled).find("08056"), std::string::npos);
  EXPECT_NE(pdftotext(engine().flatten_form_fields(filled, {})).find("08056"),
            std::string::npos);
}

// A text widget without a /DA of its own takes its field's (8 pt), or else
// the form's (9 pt): flattening burns the value in at that size, not at one
// made from the widget's height.
TEST(FormFieldsTest, FlattenTakesTheSizeTheFieldInherits) {
  for (const bool from_form : {false, true}) {
    SCOPED_TRACE(from_form ? "form" : "field");
    QPDF q;
    const Bytes base = PdfBuilder().page(page()).build();
    read_bytes(q, base);
    auto pg = q.getAllPages().at(0);
    auto parent = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /FT /Tx /T (Notiz) /V (Gross gedacht) /Kids [] >>"));
    if (!from_form)
      parent.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 8 Tf 0 g"));
    auto kid = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /F 4 /Rect [100 100 300 137] >>"));
    kid.replaceKey("/Parent", parent);
    kid.replaceKey("/P", pg);
    parent.getKey("/Kids").appendItem(kid);
    pg.replaceKey("/Annots", QPDFObjectHandle::newArray());
    pg.getKey("/Annots").appendItem(kid);
    auto acro = QPDFObjectHandle::parse(
        "<< /Fields [] /DA (/Helv 9 Tf 0 g) /DR << /Font << /Helv << /Type "
        "/Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
    acro.getKey("/Fields").appendItem(parent);
    q.getRoot().replaceKey("/AcroForm", acro);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    std::unique_ptr<Buffer> buf(w.getBuffer());
    const Bytes doc(buf->getBuffer(), buf->getBuffer() + buf->getSize());
    const Bytes flat = engine().flatten_form_fields(doc, {});
    const auto sizes = text_sizes(flat);
    ASSERT_FALSE(sizes.empty());
    for (const auto& size : sizes)
      EXPECT_DOUBLE_EQ(std::stod(size), from_form ? 9.0 : 8.0) << size;
    EXPECT_NE(pdftotext(flat).find("Gross gedacht"), std::string::npos);
  }
}

TEST(AddFormFieldTest, RequestChecksComeFirst) {
  const Bytes junk{'n', 'o'};
  auto err = [&](forms::FormFieldSpec s) {
    return testkit::error_of([&] { forms::add_form_field(junk, s); });
  };
  EXPECT_EQ(err({" \t ", 0, 10, 10, 100, 20, false}),
            "Bearbeitungsfehler: Feldname darf nicht leer sein");
  EXPECT_EQ(err({"x", 0, 10, 10, 0, 20, false}),
            "Bearbeitungsfehler: Feldgröße muss positiv sein");
  EXPECT_EQ(err({"x", 0, 10, 10, 10, -1, true}),
            "Bearbeitungsfehler: Feldgröße muss positiv sein");
  EXPECT_EQ(
      err({"x", 0, 10, 10, 10, 10, true})
          .rfind("Bearbeitungsfehler: PDF konnte nicht geparst werden: ", 0),
      0u);
  const Bytes doc = form_doc();
  EXPECT_EQ(testkit::error_of([&] {
              forms::add_form_field(doc, {"Name", 0, 10, 10, 10, 10, false});
            }),
            "Bearbeitungsfehler: Feldname \"Name\" existiert bereits");
  auto e = testkit::thrown_error([&] {
    forms::add_form_field(doc, {"Neu", 1, 10, 10, 10, 10, false});
  });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
  EXPECT_EQ(e.page(), 2u);
  EXPECT_EQ(e.total(), 1u);
}

TEST(AddFormFieldTest, TwoFieldsShareOneAcroForm) {
  const Bytes plain = PdfBuilder().numbered_pages(2).build();
  const Bytes one =
      forms::add_form_field(plain, {"Straße", 1, 50, 60, 120, 20, false});
  const Bytes two =
      forms::add_form_field(one, {"Bestätigt", 1, 50, 100, 12, 12, true});
  testkit::expect_sound_pdf(two);
  const std::string acro = testkit::acroform_text(two);
  EXPECT_NE(acro.find("/NeedAppearances true"), std::string::npos) << acro;
  EXPECT_NE(acro.find("/DR << /Font << /Helv"), std::string::npos) << acro;
  // Two entries in /Fields.
  const auto fields = acro.find("/Fields [");
  ASSERT_NE(fields, std::string::npos);
  const std::string list = acro.substr(fields, acro.find(']', fields) - fields);
  EXPECT_EQ(std::count(list.begin(), list.end(), 'R'), 2) << list;

  auto listed = engine().get_form_fields_on_page(two, 1);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Straße");  // read back through PDFium
  EXPECT_EQ(listed[0].field_type, "Text");
  EXPECT_FLOAT_EQ(listed[0].x, 50);
  EXPECT_FLOAT_EQ(listed[0].width, 120);
  EXPECT_EQ(listed[1].name, "Bestätigt");
  EXPECT_EQ(listed[1].field_type, "Checkbox");
  EXPECT_EQ(listed[1].checked, false);
  // A third with an existing name is refused; the created fields fill,
  // toggle and flatten.
  EXPECT_NE(testkit::error_of([&] {
              forms::add_form_field(two, {"Straße", 0, 1, 1, 5, 5, false});
            }).find("existiert bereits"),
            std::string::npos);
  const Bytes filled = engine().toggle_checkbox_field(
      engine().fill_text_form_field(two, 1, "Straße", "Hauptweg 1"), 1, "",
      true, 1);
  auto after = engine().get_form_fields_on_page(filled, 1);
  EXPECT_EQ(after[0].value, "Hauptweg 1");
  EXPECT_EQ(after[1].checked, true);
  const Bytes flat = engine().flatten_form_fields(filled, {});
  EXPECT_NE(pdftotext(flat).find("Hauptweg 1"), std::string::npos);
  testkit::expect_sound_pdf(flat);
}

// Whether every button widget of page 0 has its /AS, and every button
// field its /V, as a name (a string there makes MuPDF refuse the page).
void expect_button_states_are_names(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  QPDFObjectHandle page = q.getAllPages().at(0);
  for (QPDFObjectHandle a : page.getKey("/Annots").aitems()) {
    bool button = false;
    for (QPDFObjectHandle f = a; f.isDictionary(); f = f.getKey("/Parent"))
      button = button || f.getKey("/FT").isNameAndEquals("/Btn");
    if (!button) continue;
    for (QPDFObjectHandle f = a; f.isDictionary(); f = f.getKey("/Parent")) {
      if (f.hasKey("/AS")) {
        EXPECT_TRUE(f.getKey("/AS").isName()) << f.unparse();
      }
      if (f.hasKey("/V")) {
        EXPECT_TRUE(f.getKey("/V").isName()) << f.unparse();
      }
    }
  }
}

// A radio group "Wahl" with the buttons A (annotation 0) and B (1), none
// selected; with `export_values`, the field lists them as /Opt.
Bytes radio_doc(bool export_values = false) {
  QPDF q;
  const Bytes base = PdfBuilder().page(page()).build();
  read_bytes(q, base);
  auto pg = q.getAllPages().at(0);
  auto parent = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /FT /Btn /Ff 49152 /T (Wahl) /V /Off /Kids [] >>"));
  if (export_values)
    parent.replaceKey("/Opt", QPDFObjectHandle::parse("[(Apfel) (Birne)]"));
  auto annots = QPDFObjectHandle::newArray();
  int x = 100;
  for (const char* state : {"/A", "/B"}) {
    auto on = QPDFObjectHandle::newStream(&q, "0 0 1 rg 0 0 10 10 re f");
    on.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 10 10]"));
    auto off = QPDFObjectHandle::newStream(&q, "");
    off.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 10 10]"));
    auto n = QPDFObjectHandle::newDictionary();
    n.replaceKey(state, on);
    n.replaceKey("/Off", off);
    auto ap = QPDFObjectHandle::newDictionary();
    ap.replaceKey("/N", n);
    auto kid = QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /F 4 /AS /Off >>");
    kid.replaceKey("/Rect",
                   QPDFObjectHandle::parse("[" + std::to_string(x) + " 100 " +
                                           std::to_string(x + 10) + " 110]"));
    kid.replaceKey("/AP", ap);
    kid.replaceKey("/Parent", parent);
    kid.replaceKey("/P", pg);
    auto ref = q.makeIndirectObject(kid);
    parent.getKey("/Kids").appendItem(ref);
    annots.appendItem(ref);
    x += 50;
  }
  pg.replaceKey("/Annots", annots);
  auto fields = QPDFObjectHandle::newArray();
  fields.appendItem(parent);
  auto acro = QPDFObjectHandle::newDictionary();
  acro.replaceKey("/Fields", fields);
  q.getRoot().replaceKey("/AcroForm", acro);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

TEST(FormFieldsTest, RadioButtonsAreSelectedNeverCleared) {
  const Bytes doc = radio_doc();
  auto states = [](const Bytes& pdf) {
    std::string out;
    for (const auto& f : engine().get_form_fields_on_page(pdf, 0)) {
      EXPECT_EQ(f.field_type, "RadioButton");
      out += *f.checked ? '1' : '0';
    }
    return out;
  };
  EXPECT_EQ(states(doc), "00");
  const Bytes b = engine().toggle_checkbox_field(doc, 0, "", true, 1);
  EXPECT_EQ(states(b), "01");
  // Asking for "off" leaves a selected button selected.
  EXPECT_EQ(states(engine().toggle_checkbox_field(b, 0, "", false, 1)), "01");
  // Selecting the other one moves the selection.
  const Bytes a = engine().toggle_checkbox_field(b, 0, "", true, 0);
  EXPECT_EQ(states(a), "10");
  testkit::expect_sound_pdf(a);
  // By name: the first widget of the group.
  EXPECT_EQ(states(engine().toggle_checkbox_field(b, 0, "Wahl", true, {})),
            "10");
  EXPECT_EQ(states(engine().toggle_checkbox_field(b, 0, "Wahl", false, {})),
            "01");
  expect_button_states_are_names(a);
  EXPECT_EQ(testkit::mutool_errors(a), "");
  // With export values the value stays a name: the selected state.
  const Bytes opt =
      engine().toggle_checkbox_field(radio_doc(true), 0, "", true, 1);
  EXPECT_EQ(states(opt), "01");
  expect_button_states_are_names(opt);
  EXPECT_EQ(testkit::mutool_errors(opt), "");
}

// A form as LaTeX's hyperref writes it (pdflatex): fields merged with
// their widgets, a maximum length, read-only fields, radio buttons as
// fields of one name without appearance states, a list box. TeX sets the
// check marks with Computer Modern's metrics in place of ZapfDingbats',
// whose package would add fonts to fontconfig that change what other
// producers of the tests print; the document names ZapfDingbats all the
// same.
const Bytes& hyperref_form() {
  static const Bytes doc = testkit::plain_tex_pdf("pdflatex", R"(
\documentclass{article}
\usepackage{hyperref}
\DeclareFontFamily{U}{pzd}{}
\DeclareFontShape{U}{pzd}{m}{n}{<->cmr10}{}
\begin{document}
\begin{Form}
\TextField[name=short,maxlen=8,width=4cm]{Kurz}\par
\TextField[name=frei,width=8cm]{Frei}\par
\TextField[name=ro,readonly=true,value=fest,width=4cm]{Fest}\par
\ChoiceMenu[radio,name=farbe]{Farbe}{rot,gruen,blau}\par
\ChoiceMenu[name=liste,height=2cm,width=3cm]{Liste}{eins,zwei,drei}\par
\CheckBox[name=ok]{OK}\par
\CheckBox[name=fix,readonly=true]{Fix}
\end{Form}
\end{document}
)");
  return doc;
}

std::size_t index_of(const std::vector<FormField>& fields,
                     const std::string& name) {
  return by_name(fields, name).annotation_index;
}

TEST(FormFieldsTest, MaximumLengthAndReadOnlyAreKept) {
  const Bytes& doc = hyperref_form();
  const auto fields = engine().get_form_fields_on_page(doc, 0);
  EXPECT_EQ(by_name(fields, "short").max_length, 8u);
  EXPECT_FALSE(by_name(fields, "short").read_only);
  EXPECT_TRUE(by_name(fields, "ro").read_only);
  EXPECT_TRUE(by_name(fields, "fix").read_only);
  EXPECT_FALSE(by_name(fields, "ok").max_length.has_value());

  // A value longer than the field may hold is refused whole; eight
  // characters (sixteen bytes of UTF-8) fit.
  EXPECT_EQ(testkit::error_of([&] {
              engine().fill_text_form_field(doc, 0, "short",
                                            "1234567890123456789");
            }),
            "Bearbeitungsfehler: "
            "Wert zu lang für Formularfeld \"short\": höchstens 8 Zeichen "
            "erlaubt, 19 eingegeben");
  const Bytes filled =
      engine().fill_text_form_field(doc, 0, "short", "ÄÖÜäöüßé");
  EXPECT_EQ(by_name(engine().get_form_fields_on_page(filled, 0), "short").value,
            "ÄÖÜäöüßé");

  // Read-only fields are refused by name and by index, and stay as they
  // were.
  EXPECT_EQ(testkit::error_of(
                [&] { engine().fill_text_form_field(doc, 0, "ro", "anders"); }),
            "Bearbeitungsfehler: "
            "Formularfeld \"ro\" ist schreibgeschützt");
  EXPECT_EQ(testkit::error_of([&] {
              engine().toggle_checkbox_field(doc, 0, "fix", true,
                                             index_of(fields, "fix"));
            }),
            "Bearbeitungsfehler: "
            "Formularfeld \"fix\" ist schreibgeschützt");
  EXPECT_EQ(testkit::error_of([&] {
              engine().toggle_checkbox_field(doc, 0, "fix", true, {});
            }),
            "Bearbeitungsfehler: "
            "Formularfeld \"fix\" ist schreibgeschützt");

  // An index that names no check box or radio button, or a name the page
  // does not show, changes nothing: refused.
  EXPECT_EQ(testkit::error_of([&] {
              engine().toggle_checkbox_field(doc, 0, "short", true,
                                             index_of(fields, "short"));
            }),
            "Bearbeitungsfehler: "
            "Kein Kontrollkästchen und kein Optionsfeld an Annotation " +
                std::to_string(index_of(fields, "short")) + " auf Seite 1");
  EXPECT_EQ(testkit::error_of([&] {
              engine().toggle_checkbox_field(doc, 0, "ok", true, 99);
            }),
            "Bearbeitungsfehler: "
            "Kein Kontrollkästchen und kein Optionsfeld an Annotation 99 auf "
            "Seite 1");
  EXPECT_EQ(testkit::error_of([&] {
              engine().toggle_checkbox_field(doc, 0, "gibtsnicht", true, {});
            }),
            "Bearbeitungsfehler: "
            "Formularfeld \"gibtsnicht\" nicht auf Seite 1 gefunden");
}

// A text field whose maximum length its parent field sets (the widget is
// a kid of the field).
Bytes inherited_length_doc() {
  QPDF q;
  const Bytes base = PdfBuilder().page(page()).build();
  read_bytes(q, base);
  auto pg = q.getAllPages().at(0);
  auto parent = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /FT /Tx /T (Plz) /MaxLen 5 /DA (/Helv 10 Tf 0 g) /Kids [] >>"));
  auto kid = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /F 4 /Rect [100 100 200 120] >>"));
  kid.replaceKey("/Parent", parent);
  kid.replaceKey("/P", pg);
  parent.getKey("/Kids").appendItem(kid);
  auto annots = QPDFObjectHandle::newArray();
  annots.appendItem(kid);
  pg.replaceKey("/Annots", annots);
  auto acro = QPDFObjectHandle::parse("<< /Fields [] >>");
  acro.getKey("/Fields").appendItem(parent);
  q.getRoot().replaceKey("/AcroForm", acro);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

TEST(FormFieldsTest, MaximumLengthOfAParentField) {
  const Bytes doc = inherited_length_doc();
  EXPECT_EQ(engine().get_form_fields_on_page(doc, 0).at(0).max_length, 5u);
  EXPECT_EQ(testkit::error_of([&] {
              engine().fill_text_form_field(doc, 0, "Plz", "123456");
            }),
            "Bearbeitungsfehler: "
            "Wert zu lang für Formularfeld \"Plz\": höchstens 5 Zeichen "
            "erlaubt, 6 eingegeben");
  const Bytes filled = engine().fill_text_form_field(doc, 0, "Plz", "12345");
  EXPECT_EQ(engine().get_form_fields_on_page(filled, 0).at(0).value, "12345");
}

TEST(FormFieldsTest, RadioSelectionKeepsStatesAsNames) {
  const Bytes& doc = hyperref_form();
  const auto fields = engine().get_form_fields_on_page(doc, 0);
  std::vector<std::size_t> radios;
  for (const auto& f : fields)
    if (f.field_type == "RadioButton") radios.push_back(f.annotation_index);
  ASSERT_EQ(radios.size(), 3u);
  EXPECT_EQ(testkit::mutool_errors(doc), "");
  const Bytes chosen =
      engine().toggle_checkbox_field(doc, 0, "farbe", true, radios[1]);
  std::string states;
  for (const auto& f : engine().get_form_fields_on_page(chosen, 0))
    if (f.field_type == "RadioButton") states += *f.checked ? '1' : '0';
  EXPECT_EQ(states, "010");
  expect_button_states_are_names(chosen);
  EXPECT_EQ(testkit::mutool_errors(chosen), "");
  testkit::expect_sound_pdf(chosen);
  const Bytes ticked = engine().toggle_checkbox_field(chosen, 0, "ok", true,
                                                      index_of(fields, "ok"));
  expect_button_states_are_names(ticked);
  EXPECT_EQ(testkit::mutool_errors(ticked), "");

  // A list box reports its selection as a combo box does.
  const Bytes listed = engine().fill_text_form_field(doc, 0, "liste", "zwei");
  EXPECT_EQ(by_name(engine().get_form_fields_on_page(listed, 0), "liste").value,
            "zwei");
}

// A field placed where the user clicked on a page shown turned or cut to a
// crop box lies there on the page, not at the click's numbers in the
// page's own space (off the page or on its far side); it turns with the
// page, so that its text reads upright.
TEST(AddFormFieldTest, PlacedWhereClickedOnTurnedAndCroppedPages) {
  for (const int rotate : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotate);
    testkit::PageSpec p = page(rotate);
    p.crop = std::array<double, 4>{40, 60, 540, 760};
    const Bytes doc = PdfBuilder().page(p).build();
    const Bytes made =
        engine().create_form_field(doc, {"Ort", 0, 100, 200, 160, 24, false});
    const Bytes ticked =
        engine().create_form_field(made, {"Ja", 0, 300, 50, 16, 16, true});
    const auto fields = engine().get_form_fields_on_page(ticked, 0);
    ASSERT_EQ(fields.size(), 2u);
    const std::array<std::array<double, 4>, 2> wanted{
        {{100, 200, 160, 24}, {300, 50, 16, 16}}};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_NEAR(fields[i].x, wanted[i][0], 0.01);
      EXPECT_NEAR(fields[i].y, wanted[i][1], 0.01);
      EXPECT_NEAR(fields[i].width, wanted[i][2], 0.01);
      EXPECT_NEAR(fields[i].height, wanted[i][3], 0.01);
    }
    EXPECT_EQ(testkit::annot_value(ticked, 0, 0, "/MK"),
              rotate ? "<< /R " + std::to_string(rotate) + " >>" : "null");
    // Inside the crop box, where every viewer shows it.
    QPDF q;
    read_bytes(q, ticked);
    QPDFObjectHandle first = q.getAllPages().at(0);
    for (auto a : first.getKey("/Annots").aitems()) {
      auto r = a.getKey("/Rect");
      EXPECT_GE(r.getArrayItem(0).getNumericValue(), 40);
      EXPECT_GE(r.getArrayItem(1).getNumericValue(), 60);
      EXPECT_LE(r.getArrayItem(2).getNumericValue(), 540);
      EXPECT_LE(r.getArrayItem(3).getNumericValue(), 760);
    }
    // Filled, it shows its value where it stands.
    const Bytes filled =
        engine().fill_text_form_field(ticked, 0, "Ort", "Bonn");
    EXPECT_NE(pdftotext(engine().flatten_form_fields(filled, {})).find("Bonn"),
              std::string::npos);
  }
}

TEST(AddFormFieldTest, DocumentWithObjectStreams) {
  // Most files written since 2010 keep their objects in object streams
  // with a cross-reference stream.
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", form_doc());
  const auto out = dir.path() / "os.pdf";
  ASSERT_EQ(testkit::run("qpdf --object-streams=generate '" + in.string() +
                         "' '" + out.string() + "'")
                .exit_code,
            0);
  const Bytes packed = testkit::read_file(out);
  const Bytes doc =
      forms::add_form_field(packed, {"Ort", 0, 300, 300, 100, 20, false});
  testkit::expect_sound_pdf(doc);
  auto fields = engine().get_form_fields_on_page(doc, 0);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2].name, "Ort");
  const Bytes drawn = engine().add_shape_to_page_styled(
      packed, 0, ShapeKind::kEllipse, 1, 2, 3, {}, 10, 10, 40, 40);
  testkit::expect_sound_pdf(drawn);
  EXPECT_EQ(engine().get_form_fields_on_page(drawn, 0).size(), 2u);
  // Filled, highlighted, reported, exported and flattened as well.
  Bytes edited = engine().fill_text_form_field(packed, 0, "Name", "Kurt");
  edited = create_styled_annotation(engine(), edited, 0, 255, 255, 0, 90, 90,
                                    60, 20, 9);
  ASSERT_EQ(engine().get_annotations_report(edited).size(), 1u);
  EXPECT_NE(
      engine().export_annotations_xfdf(edited, "os.pdf").find("<highlight"),
      std::string::npos);
  const Bytes flat = engine().flatten_form_fields(edited, {});
  testkit::expect_sound_pdf(flat);
  EXPECT_NE(pdftotext(flat).find("Kurt"), std::string::npos);
}

TEST(AddFormFieldTest, ExistingAcroFormKeepsItsResources) {
  // A name beyond PDFDocEncoding is written as UTF-16 and reads back.
  const Bytes doc = forms::add_form_field(
      form_doc(), {"Ort – Имя", 0, 300, 300, 100, 20, false});
  const std::string acro = testkit::acroform_text(doc);
  EXPECT_NE(acro.find("/NeedAppearances true"), std::string::npos);
  auto fields = engine().get_form_fields_on_page(doc, 0);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[2].name, "Ort – Имя");
  EXPECT_FALSE(fields[2].value.has_value());  // empty: no value
  EXPECT_EQ(testkit::annot_value(doc, 0, 2, "/T").rfind("<feff", 0), 0u);
  testkit::expect_sound_pdf(doc);
}

}  // namespace
}  // namespace folvane
