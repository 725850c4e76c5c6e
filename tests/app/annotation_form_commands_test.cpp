// Annotation report, flattening and XFDF export commands, and the form-field
// commands: reply key order, the frame's undo behaviour, a form created,
// filled, toggled, flattened and saved through the commands.
#include "app_fixture.h"
#include "base64.h"
#include "kit/annot_builder.h"

namespace folvane::app::testing {
namespace {

// Uses the AppTest helpers open, ok, err, undo_depth and current_bytes.
class AnnotationCommandsTest : public AppTest {};

// Two annotations go in under index 1; the report expects only the Text note, whose size follows
// from its Rect: width 300.5 - 72 = 228.5, height 720 - 700 = 20.
Bytes noted_pdf() {
  return testkit::with_annots(
      testkit::PdfBuilder().numbered_pages(2).build(),
      {{1,
        "<< /Subtype /Text /Rect [72 700 300.5 720] /T (Eva) /Contents "
        "(Bitte pr\\374fen) >>"},
       {1, "<< /Subtype /Link /Rect [0 0 5 5] >>"}});
}

// Export replies are base64 text; this turns them back into the XFDF string.
std::string decoded(const Json& reply) {
  const Bytes b = base64_decode(reply.get<std::string>());
  return std::string(b.begin(), b.end());
}

TEST_F(AnnotationCommandsTest, ReportKeyOrderAndExport) {
  // Without a document all three commands fail with the same message.
  for (const char* name :
       {"get_annotations_report", "export_annotations", "flatten_annotations"})
    EXPECT_EQ(err(name), "Kein Dokument geöffnet");
  open(noted_pdf(), "R&D bericht.pdf");
  EXPECT_EQ(ok("get_annotations_report").dump(),
            R"([{"page":1,"annotation_type":"Notiz","x":72.0,"y":700.0,)"
            R"("width":228.5,"height":20.0,"text":"Bitte prüfen"}])");
  // The file name goes into href with '&' escaped as "&amp;".
  EXPECT_EQ(decoded(ok("export_annotations")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<xfdf xmlns=\"http://ns.adobe.com/xfdf/\" "
            "xml:space=\"preserve\">\n"
            "  <annots>\n"
            "    <text page=\"1\" rect=\"72,700,300.5,720\">\n"
            "      <author>Eva</author>\n"
            "      <contents>Bitte prüfen</contents>\n"
            "    </text>\n"
            "  </annots>\n"
            "  <f href=\"R&amp;D bericht.pdf\"/>\n"
            "</xfdf>\n");
  // Reports and export leave no undo step.
  EXPECT_EQ(undo_depth(), 0u);

  // A document without a path (as after a merge) is "dokument.pdf".
  install_document(*state_, testkit::PdfBuilder().numbered_pages(1).build(),
                   std::nullopt, 1);
  EXPECT_EQ(ok("get_annotations_report"), Json::array());
  const std::string empty = decoded(ok("export_annotations"));
  EXPECT_NE(empty.find("  <annots>\n  </annots>\n  <f href=\"dokument.pdf\"/>"),
            std::string::npos)
      << empty;
}

// Flattening returns the page count and takes one undo snapshot.
TEST_F(AnnotationCommandsTest, FlattenAnnotationsIsAPageChange) {
  open(noted_pdf());
  EXPECT_EQ(ok("flatten_annotations"), 2);
  EXPECT_EQ(undo_depth(), 1u);
  testkit::expect_sound_pdf(current_bytes());
  // Nothing to flatten: still a snapshot and re-saved bytes.
  open(testkit::PdfBuilder().numbered_pages(3).build());
  // Even with nothing to flatten it returns the count, 3, and after the fresh open the depth is
  // again 1.
  EXPECT_EQ(ok("flatten_annotations"), 3);
  EXPECT_EQ(undo_depth(), 1u);
}

// Flattening burns in what has a printed appearance; everything else on the
// page must stay as it was: links (the table of contents of a manual), notes
// without an appearance. Both flatten commands share the engine work.
TEST_F(AnnotationCommandsTest, FlatteningKeepsLinksAndWhatItCannotBurnIn) {
  // One link with an empty URI and a trailing 1, one with a URL, both on the first page.
  testkit::PageSpec first;
  first.links.push_back({72, 72, 100, 20, "", 1});
  first.links.push_back({72, 200, 100, 20, "https://example.org/"});
  testkit::PdfBuilder b;
  b.page(first).page({});
  b.field({testkit::FieldSpec::Kind::Text,
           "Ort",
           0,
           {72, 600, 272, 620},
           "Ring 7"});
  // The Line has no appearance stream, so flattening cannot burn it in.
  const Bytes doc = testkit::with_annots(
      b.build(), {{1,
                   "<< /Subtype /Line /Rect [72 700 90 720] /L [72 700 90 720] "
                   "/Contents (Notiz) >>"}});
  // Each command starts from a fresh open of the same bytes, so both are checked against the same
  // links.
  for (const char* command : {"flatten_form_fields", "flatten_annotations"}) {
    SCOPED_TRACE(command);
    open(doc);
    const Json links = ok("get_page_links", {{"pageIndex", 0}});
    ASSERT_EQ(links.size(), 2u);
    // flatten_form_fields needs fontSizes; an empty map is enough here.
    const Json args = std::string(command) == "flatten_form_fields"
                          ? Json{{"fontSizes", Json::object()}}
                          : Json::object();
    EXPECT_EQ(ok(command, args), 2);
    EXPECT_EQ(ok("get_page_links", {{"pageIndex", 0}}), links);
    // Both commands remove the text field from the page.
    EXPECT_EQ(ok("get_form_fields", {{"pageIndex", 0}}), Json::array());
    const Json notes = ok("get_annotations_report");
    // A line without an appearance of its own is nothing PDFium can draw:
    // it stays an annotation.
    ASSERT_EQ(notes.size(), 1u) << notes.dump();
    EXPECT_EQ(notes[0]["annotation_type"], "Linie");
    EXPECT_EQ(notes[0]["text"], "Notiz");
    testkit::expect_sound_pdf(current_bytes());
    const std::string flat = write_pdf("flach.pdf", current_bytes());
    const auto text = testkit::run("pdftotext '" + flat + "' -").output;
    // The field value ends up as page text that pdftotext finds.
    EXPECT_NE(text.find("Ring 7"), std::string::npos) << text;
  }
}

class FormCommandsTest : public AppTest {};

TEST_F(FormCommandsTest, FieldKeyOrder) {
  open(testkit::PdfBuilder()
           .page({})
           .field({testkit::FieldSpec::Kind::Text,
                   "Name",
                   0,
                   {100.1, 200, 300, 250},
                   "Eva"})
           .field({testkit::FieldSpec::Kind::Checkbox,
                   "Ja",
                   0,
                   {100, 100, 120, 120},
                   "Yes"})
           .build());
  // dump() fixes key order and number format: width 300 - 100.1 = 199.9, height 250 - 200 = 50;
  // keys that do not apply to a field type are null.
  EXPECT_EQ(
      ok("get_form_fields", {{"pageIndex", 0}}).dump(),
      R"([{"page":0,"name":"Name","field_type":"Text","x":100.1,"y":200.0,)"
      R"("width":199.9,"height":50.0,"page_width":612.0,"page_height":792.0,)"
      R"("value":"Eva","checked":null,"options":null,"annotation_index":0,)"
      R"("max_length":null,"read_only":false},)"
      R"({"page":0,"name":"Ja","field_type":"Checkbox","x":100.0,"y":100.0,)"
      R"("width":20.0,"height":20.0,"page_width":612.0,"page_height":792.0,)"
      R"("value":null,"checked":true,"options":null,"annotation_index":1,)"
      R"("max_length":null,"read_only":false}])");
  // The page index is 0-based, the message 1-based: index 1 on a one-page document is "Seite 2".
  EXPECT_EQ(err("get_form_fields", {{"pageIndex", 1}}),
            "Seite 2 nicht vorhanden (Dokument hat 1 Seiten)");
  EXPECT_EQ(undo_depth(), 0u);
}

Json field_args(const std::string& kind, const std::string& name, double x,
                double y, double w, double h, int page = 0) {
  return {
      {"pageIndex", page}, {"kind", kind}, {"name", name}, {"x", x}, {"y", y},
      {"width", w},        {"height", h}};
}

// The kind is checked before the document: "Text" is unknown, while "text" without a document
// fails on the missing document.
TEST_F(FormCommandsTest, CreateChecksKindFirst) {
  EXPECT_EQ(err("create_form_field", field_args("Text", "a", 1, 1, 9, 9)),
            "Unbekannte Feldart: Text");
  EXPECT_EQ(err("create_form_field", field_args("text", "a", 1, 1, 9, 9)),
            "Kein Dokument geöffnet");
  open(testkit::PdfBuilder().numbered_pages(2).build());
  EXPECT_EQ(err("create_form_field", field_args("text", "  ", 1, 1, 9, 9)),
            "Bearbeitungsfehler: Feldname darf nicht leer sein");
  // A failed create after the kind check still leaves an undo step: depth 1 here, 3 after two more
  // failures.
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(err("create_form_field", field_args("text", "a", 1, 1, 0, 9)),
            "Bearbeitungsfehler: Feldgröße muss positiv sein");
  EXPECT_EQ(err("create_form_field", field_args("text", "a", 1, 1, 9, 9, 2)),
            "Seite 3 nicht vorhanden (Dokument hat 2 Seiten)");
  EXPECT_EQ(undo_depth(), 3u);
  // Success replies null and adds no page.
  EXPECT_EQ(ok("create_form_field", field_args("text", "a", 1, 1, 9, 9, 1)),
            nullptr);
  EXPECT_EQ(ok("get_page_count"), 2);
}

TEST_F(FormCommandsTest, CreateFillToggleFlattenAndSave) {
  open(testkit::PdfBuilder().numbered_pages(2).build());
  ok("create_form_field", field_args("text", "Straße", 40, 100, 150, 20, 1));
  ok("create_form_field",
     field_args("checkbox", "Zustimmung", 40, 60, 14, 14, 1));
  auto fields = ok("get_form_fields", {{"pageIndex", 1}});
  // Fields come back in creation order; the new checkbox is unchecked.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]["name"], "Straße");
  EXPECT_EQ(fields[1]["field_type"], "Checkbox");
  EXPECT_EQ(fields[1]["checked"], false);

  EXPECT_EQ(
      ok("fill_form_field",
         {{"pageIndex", 1}, {"fieldName", "Straße"}, {"value", "Ring 7"}}),
      2);
  // A name the page does not show would change nothing: refused, and the
  // document stays as it was.
  const Bytes before = current_bytes();
  // A field name not on the given page is an error and the bytes stay the same.
  EXPECT_EQ(err("fill_form_field",
                {{"pageIndex", 0}, {"fieldName", "Straße"}, {"value", "x"}}),
            "Bearbeitungsfehler: Formularfeld \"Straße\" nicht auf Seite 1 "
            "gefunden");
  EXPECT_EQ(current_bytes(), before);

  auto toggle = [&](bool checked) {
    // annotationIndex 1 is the checkbox, the second field on the page.
    return ok("toggle_form_checkbox", {{"pageIndex", 1},
                                       {"fieldName", "Zustimmung"},
                                       {"checked", checked},
                                       {"annotationIndex", 1}});
  };
  auto is_checked = [&] {
    return ok("get_form_fields", {{"pageIndex", 1}})[1]["checked"];
  };
  toggle(true);
  EXPECT_EQ(is_checked(), true);
  toggle(true);  // already on: stays on
  EXPECT_EQ(is_checked(), true);
  toggle(false);
  EXPECT_EQ(is_checked(), false);
  // Without an annotation index, by name.
  EXPECT_EQ(
      ok("toggle_form_checkbox",
         {{"pageIndex", 1}, {"fieldName", "Zustimmung"}, {"checked", true}}),
      2);
  EXPECT_EQ(is_checked(), true);
  EXPECT_EQ(ok("get_form_fields", {{"pageIndex", 1}})[0]["value"], "Ring 7");

  // fontSizes values must be numbers and the map itself may not be null.
  EXPECT_EQ(err("flatten_form_fields", {{"fontSizes", {{"1-0", "14"}}}}),
            "invalid args `fontSizes` for command `flatten_form_fields`: "
            "invalid type: string \"14\", expected f32");
  EXPECT_EQ(err("flatten_form_fields", {{"fontSizes", nullptr}}),
            "invalid args `fontSizes` for command `flatten_form_fields`: "
            "invalid type: null, expected a map");
  // A key that matches no field, such as "x", is accepted; the reply is the page count.
  EXPECT_EQ(ok("flatten_form_fields", {{"fontSizes", {{"1-0", 9}, {"x", 3}}}}),
            2);
  EXPECT_EQ(ok("get_form_fields", {{"pageIndex", 1}}), Json::array());

  const std::string saved = (dir_.path() / "gespeichert.pdf").string();
  ok("save_document", {{"path", saved}});
  // The saved file must pass qpdf's check and still show the filled value as text.
  const auto check = testkit::run("qpdf --check '" + saved + "'");
  EXPECT_EQ(check.exit_code, 0) << check.output;
  const auto text = testkit::run("pdftotext '" + saved + "' -").output;
  EXPECT_NE(text.find("Ring 7"), std::string::npos) << text;
}

TEST_F(FormCommandsTest, ComboBoxesGetTheValueOrAnError) {
  open(testkit::with_annots(
      testkit::PdfBuilder().page({}).build(),
      {{0,
        "<< /Subtype /Widget /F 4 /FT /Ch /Ff 131072 /T (Farbe) /Rect [10 10 "
        "110 30] /Opt [(Rot) (Blau)] /V (Rot) /DA (/Helv 10 Tf 0 g) >>",
        true}}));
  auto field = ok("get_form_fields", {{"pageIndex", 0}})[0];
  // The listed options come back in /Opt order.
  EXPECT_EQ(field["options"], Json::array({"Rot", "Blau"}));
  ok("fill_form_field",
     {{"pageIndex", 0}, {"fieldName", "Farbe"}, {"value", "Blau"}});
  EXPECT_EQ(ok("get_form_fields", {{"pageIndex", 0}})[0]["value"], "Blau");
  const Bytes before = current_bytes();
  // A value not among the options fails, and the bytes stay as they were.
  EXPECT_NE(err("fill_form_field",
                {{"pageIndex", 0}, {"fieldName", "Farbe"}, {"value", "Grün"}})
                .find("Formularfeld setzen fehlgeschlagen"),
            std::string::npos);
  EXPECT_EQ(current_bytes(), before);
}

}  // namespace
}  // namespace folvane::app::testing
