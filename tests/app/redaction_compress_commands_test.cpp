// Redaction, metadata, compression and PDF/A commands through the dispatcher.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "app_fixture.h"
#include "base/qpdf_memory.h"
#include "file_io.h"
#include "folvane/objects/pdfa.h"
#include "kit/annot_builder.h"
#include "kit/bombs.h"
#include "kit/layered_doc.h"
#include "kit/pdfa_check.h"
#include "kit/producer_docs.h"
#include "kit/reader_disagreement.h"
#include "kit/scan_fixture.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;

class RedactionCommandsTest : public AppTest {
 protected:
  std::string text() {
    std::string all;
    for (const auto& t : testkit::engine().extract_all_text(current_bytes()))
      all += t;
    return all;
  }
};

TEST_F(RedactionCommandsTest, RedactVerifyUndo) {
  open(testkit::PdfBuilder()
           .page({.texts = {{72, 720, 12, "Geheim und offen"}}})
           .page({})
           .build());
  const Bytes before = current_bytes();
  Json area;
  {
    auto texts = testkit::engine().extract_all_text(before);
    TextMatch m{texts[0].find("Geheim"), 6};
    auto r = testkit::engine()
                 .get_text_rects_for_page_matches(
                     before, 0, std::span<const TextMatch>(&m, 1))
                 .at(0)
                 .at(0);
    area = {{"page", 0},
            {"x", r.left},
            {"y", r.bottom},
            {"width", r.right - r.left},
            {"height", r.top - r.bottom}};
  }
  Json areas = Json::array({area});
  auto report = ok("verify_redaction", {{"areas", areas}});
  EXPECT_EQ(
      report.dump(),
      R"({"total_areas":1,"verified_clean":0,"residual_text_objects":1,"is_secure":false})");

  EXPECT_EQ(ok("apply_redactions", {{"areas", areas}}), 2);
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(text().find("Geheim"), std::string::npos);
  EXPECT_NE(text().find("offen"), std::string::npos);
  testkit::expect_sound_pdf(current_bytes());
  // The array form of an area is read as well.
  Json as_array = Json::array(
      {Json::array({0, area["x"], area["y"], area["width"], area["height"]})});
  EXPECT_EQ(
      ok("verify_redaction", {{"areas", as_array}}).dump(),
      R"({"total_areas":1,"verified_clean":1,"residual_text_objects":0,"is_secure":true})");

  ok("undo");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_NE(text().find("Geheim"), std::string::npos);

  EXPECT_EQ(
      err("apply_redactions", {{"areas", Json::array({{{"page", 7},
                                                       {"x", 0},
                                                       {"y", 0},
                                                       {"width", 1},
                                                       {"height", 1}}})}}),
      "Seite 8 nicht vorhanden (Dokument hat 2 Seiten)");
  EXPECT_EQ(current_bytes(), before);
  EXPECT_NE(err("verify_redaction",
                {{"areas", Json::array({Json::array({0, 1, 2})})}})
                .find("invalid args `areas` for command `verify_redaction`"),
            std::string::npos);
}

// A redaction takes away what lies under its areas, not the page's other
// links (a table of contents stays usable around a blacked-out line).
TEST_F(RedactionCommandsTest, LinksOutsideTheAreasStay) {
  testkit::PageSpec first;
  first.texts.push_back({72, 720, 12, "Kapitel eins"});
  first.links.push_back({72, 715, 100, 20, "", 1});
  first.links.push_back({72, 400, 100, 20, "https://example.org/"});
  open(testkit::PdfBuilder().page(first).page({}).build());
  ASSERT_EQ(ok("get_page_links", {{"pageIndex", 0}}).size(), 2u);
  ok("apply_redactions",
     {{"areas", Json::array({Json::array({0, 70, 712, 110, 26})})}});
  const Json links = ok("get_page_links", {{"pageIndex", 0}});
  ASSERT_EQ(links.size(), 1u) << links.dump();
  EXPECT_EQ(links[0]["uri"], "https://example.org/");
  EXPECT_EQ(text().find("Kapitel"), std::string::npos);
  testkit::expect_sound_pdf(current_bytes());
}

TEST_F(RedactionCommandsTest, RedactBySearchFindsEverySpellingAndLeavesNone) {
  open(testkit::PdfBuilder()
           .page({.texts = {{72, 720, 12, "MUSTER eins"},
                            {72, 690, 12, "zwei Muster drei"},
                            {72, 660, 12, "MUSTER und muster"}}})
           .build());
  EXPECT_EQ(ok("redact_by_search", {{"query", "Muster"}, {"isRegex", false}}),
            4);
  const std::string t = text();
  EXPECT_EQ(t.find("uster"), std::string::npos) << t;
  EXPECT_EQ(t.find("USTER"), std::string::npos) << t;
  for (const char* kept : {"eins", "zwei", "drei", "und"})
    EXPECT_NE(t.find(kept), std::string::npos) << kept << " in " << t;
  EXPECT_EQ(undo_depth(), 1u);
  testkit::expect_sound_pdf(current_bytes());

  // Nothing found: 0, the document unchanged, its undo step equal to it.
  const Bytes now = current_bytes();
  EXPECT_EQ(ok("redact_by_search", {{"query", "fehlt"}, {"isRegex", false}}),
            0);
  EXPECT_EQ(current_bytes(), now);
  ok("undo");
  EXPECT_EQ(current_bytes(), now);

  EXPECT_EQ(err("redact_by_search", {{"query", ""}, {"isRegex", false}}),
            "Suchfehler: Suchbegriff darf nicht leer sein");
  EXPECT_EQ(err("redact_by_search", {{"query", "["}, {"isRegex", true}})
                .rfind("Ungültiger Regex-Ausdruck '[': ", 0),
            0u);
}

// Between saves an edit only appends what it changed, so the held bytes
// still carry the text a redaction took away. Nothing that leaves the
// program may: the saved file and the print copy are written whole, in one
// section, and hold the term nowhere.
TEST_F(RedactionCommandsTest, RedactedTextLeavesWithNoFileWritten) {
  // The print copy has one name in the temporary folder, which other test
  // processes write and remove as their documents close: this test reads
  // a folder of its own.
  testkit::TempDir tmp;
  const auto saved_tmp = get_env("TMPDIR");
  set_env("TMPDIR", tmp.path().string());
  struct Restore {
    std::optional<std::string> saved;
    ~Restore() {
      if (saved)
        set_env("TMPDIR", *saved);
      else
        ::unsetenv("TMPDIR");
    }
  } restore{saved_tmp};
  open(testkit::PdfBuilder()
           .page({.texts = {{72, 720, 12, "GEHEIM eins"}}})
           .page({.texts = {{72, 720, 12, "zwei GEHEIM"}}})
           .page({.texts = {{72, 720, 12, "drei"}}})
           .build());
  ok("rotate_page", {{"pageIndex", 2}, {"degrees", 90}});
  EXPECT_EQ(ok("redact_by_search", {{"query", "GEHEIM"}, {"isRegex", false}}),
            2);
  const std::string printed = ok("print_document").get<std::string>();
  const std::string saved = (dir_.path() / "gespeichert.pdf").string();
  ok("save_document", {{"path", saved}});
  for (const std::string& file : {saved, printed}) {
    SCOPED_TRACE(file);
    const std::string raw =
        testkit::run("grep -c startxref '" + file + "'").output;
    EXPECT_EQ(raw, "1\n");
    const auto expanded = testkit::run("qpdf --qdf --object-streams=disable '" +
                                       file + "' - | grep -c GEHEIM");
    EXPECT_EQ(expanded.output, "0\n");
    EXPECT_NE(testkit::run("pdftotext '" + file + "' - ").output.find("drei"),
              std::string::npos);
  }
}

// `pdf` with a free-text note on each page listed: its contents and the
// appearance it draws (in Helvetica, as viewers write them) say `text`.
Bytes with_notes(const Bytes& pdf, const std::vector<int>& pages,
                 const std::string& text) {
  QPDF q;
  read_bytes(q, pdf);
  auto all = q.getAllPages();
  for (int p : pages) {
    auto ap = QPDFObjectHandle::newStream(
        &q, "BT /Helv 10 Tf 2 5 Td (" + text + ") Tj ET");
    ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 200 20]"));
    ap.getDict().replaceKey(
        "/Resources",
        QPDFObjectHandle::parse("<< /Font << /Helv << /Type /Font /Subtype "
                                "/Type1 /BaseFont /Helvetica /Encoding "
                                "/WinAnsiEncoding >> >> >>"));
    auto annot = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /FreeText /Rect [300 300 500 320] /F 4 "
        "/Contents (" +
        text + ") /DA (/Helv 10 Tf 0 g) >>"));
    auto apd = QPDFObjectHandle::newDictionary();
    apd.replaceKey("/N", ap);
    annot.replaceKey("/AP", apd);
    annot.replaceKey("/P", all[p]);
    if (!all[p].getKey("/Annots").isArray())
      all[p].replaceKey("/Annots", QPDFObjectHandle::newArray());
    all[p].getKey("/Annots").appendItem(annot);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// What a note shows is part of its page: a note holding the term goes with
// the page's own occurrences, on a page with hits and on one without, and
// nothing of it stays in the file. The count is of occurrences, one per
// note (its contents and appearance say the same).
TEST_F(RedactionCommandsTest, NotesHoldingTheTermGoWithThePageText) {
  open(with_notes(testkit::PdfBuilder()
                      .page({.texts = {{72, 720, 12, "Konto GEHEIM offen"}}})
                      .page({.texts = {{72, 720, 12, "Zweite Seite"}}})
                      .build(),
                  {0, 1}, "Vermerk geheim 42"));
  EXPECT_EQ(ok("redact_by_search", {{"query", "Geheim"}, {"isRegex", false}}),
            3);
  testkit::expect_sound_pdf(current_bytes());
  const std::string t = text();
  EXPECT_EQ(t.find("GEHEIM"), std::string::npos) << t;
  EXPECT_NE(t.find("Konto"), std::string::npos) << t;
  EXPECT_NE(t.find("Zweite Seite"), std::string::npos) << t;
  testkit::TempDir dir;
  const auto file = dir.write("out.pdf", current_bytes());
  const auto qdf = dir.path() / "qdf.pdf";
  testkit::run("qpdf --qdf --object-streams=disable '" + file.string() + "' '" +
               qdf.string() + "'");
  const std::string raw = testkit::text_of(qdf);
  EXPECT_EQ(raw.find("Vermerk"), std::string::npos);
  EXPECT_EQ(raw.find("geheim"), std::string::npos);
  // A note without the term stays; a term only in a note is found too.
  open(with_notes(testkit::PdfBuilder()
                      .page({.texts = {{72, 720, 12, "Nur Text"}}})
                      .build(),
                  {0}, "Andere Notiz"));
  EXPECT_EQ(ok("redact_by_search", {{"query", "Notiz"}, {"isRegex", false}}),
            1);
  EXPECT_EQ(ok("redact_by_search", {{"query", "Notiz"}, {"isRegex", false}}),
            0);
  EXPECT_EQ(text().find("Nur Text"), 0u);
}

// Every text an annotation carries that a viewer shows or exports goes with
// a search redaction, whichever entry holds the term: a note's author,
// subject, contents, rich text (string or stream) and name, a field's
// tooltip, value (inherited from its parent), options and button caption,
// an attachment's file name and description. The annotation then leaves the
// file, and the export and the page text no longer show the term.
TEST_F(RedactionCommandsTest, EveryTextOfAnAnnotationIsSearched) {
  struct Case {
    const char* entry;
    std::string dict;
    bool field = false;
    const char* stream_key = nullptr;  // an entry given as a stream
    bool indirect = false;             // or as a string object of its own
  };
  const std::vector<Case> cases = {
      {"/T",
       "<< /Subtype /Text /Rect [300 300 320 320] /T (Zielwort Eva) "
       "/Contents (Bitte) >>"},
      {"/Subj",
       "<< /Subtype /Text /Rect [300 300 320 320] /Subj (Zielwort) "
       ">>"},
      {"/Contents",
       "<< /Subtype /Square /Rect [300 300 320 320] /Contents (Zielwort) >>"},
      {"/RC",
       "<< /Subtype /Text /Rect [300 300 320 320] /RC "
       "(<body><p>Zielwort</p></body>) >>"},
      // Rich text is XML: references and CDATA read as any XML reader
      // reads them.
      {"/RC mit Zeichenreferenzen",
       "<< /Subtype /Text /Rect [300 300 320 320] /RC "
       "(<body><p>Ziel&#119;o&#x72;t</p></body>) >>"},
      {"/RC mit CDATA",
       "<< /Subtype /Text /Rect [300 300 320 320] /RC "
       "(<body><p>Ziel<![CDATA[wort]]></p></body>) >>"},
      // What no XML reader reads still counts as it stands.
      {"/RC nicht wohlgeformt",
       "<< /Subtype /Text /Rect [300 300 320 320] /RC "
       "(<body><p>Zielwort</body>) >>"},
      {"/RC als Datenstrom",
       "<< /Subtype /FreeText /Rect [300 300 420 320] /DA (0 g) >>", false,
       "/RC"},
      {"/NM", "<< /Subtype /Text /Rect [300 300 320 320] /NM (Zielwort-1) >>"},
      {"/Contents hexadezimal",
       "<< /Subtype /Link /Rect [300 300 320 320] /Contents "
       "<5A69656C776F7274> >>"},
      {"/Contents als eigenes Objekt",
       "<< /Subtype /Link /Rect [300 300 320 320] /Border [0 0 1] >>", false,
       "/Contents", true},
      {"/TU",
       "<< /Subtype /Widget /FT /Tx /T (feld) /TU (Zielwort) /Rect [300 "
       "300 420 320] >>",
       true},
      {"/V des Elternfelds",
       "<< /Subtype /Widget /Rect [300 300 420 320] /Parent << /FT /Tx /T "
       "(eltern) /V (Zielwort) >> >>",
       true},
      {"/Opt",
       "<< /Subtype /Widget /FT /Ch /Ff 131072 /T (wahl) /Opt [(Eins) "
       "(Zielwort)] /Rect [300 300 420 320] >>",
       true},
      {"/MK /CA",
       "<< /Subtype /Widget /FT /Btn /Ff 65536 /T (knopf) /MK << "
       "/CA (Zielwort) >> /Rect [300 300 420 320] >>",
       true},
      {"/FS",
       "<< /Subtype /FileAttachment /Rect [300 300 320 320] /FS << "
       "/Type /Filespec /F (Zielwort.txt) /UF (Zielwort.txt) >> >>"},
      {"/FS /Desc",
       "<< /Subtype /FileAttachment /Rect [300 300 320 320] /FS "
       "<< /Type /Filespec /F (a.txt) /Desc (Zielwort) >> >>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Bytes pdf = testkit::with_annots(
        testkit::PdfBuilder()
            .page({.texts = {{72, 720, 12, "Seitentext bleibt"}}})
            .build(),
        {{0, c.dict, c.field}});
    if (c.stream_key) {
      QPDF q;
      read_bytes(q, pdf);
      QPDFObjectHandle page = q.getAllPages().at(0);
      auto annot = page.getKey("/Annots").getArrayItem(0);
      annot.replaceKey(c.stream_key,
                       c.indirect
                           ? q.makeIndirectObject(
                                 QPDFObjectHandle::newUnicodeString("Zielwort"))
                           : QPDFObjectHandle::newStream(
                                 &q, "<body><p>Zielwort</p></body>"));
      QPDFWriter w(q);
      w.setOutputMemory();
      w.write();
      std::unique_ptr<Buffer> buf(w.getBuffer());
      pdf.assign(buf->getBuffer(), buf->getBuffer() + buf->getSize());
    }
    open(pdf);
    EXPECT_GE(
        ok("redact_by_search", {{"query", "zielwort"}, {"isRegex", false}})
            .get<int>(),
        1);
    testkit::expect_sound_pdf(current_bytes());
    EXPECT_NE(text().find("Seitentext bleibt"), std::string::npos);
    testkit::TempDir dir;
    const auto file = dir.write("out.pdf", current_bytes());
    const auto qdf = dir.path() / "qdf.pdf";
    testkit::run("qpdf --qdf --object-streams=disable '" + file.string() +
                 "' '" + qdf.string() + "'");
    std::string raw = testkit::text_of(qdf);
    for (char& ch : raw) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(raw.find("zielwort"), std::string::npos);
  }
}

// What a stamp's appearance draws is read as its font encodes it, as the
// page's own text is: a simple font through its encoding's glyph names, a
// composite font through its ToUnicode map in each of the forms a CMap may
// give (a range mapped to a list of texts among them). A stamp showing the
// term goes with the redaction.
TEST_F(RedactionCommandsTest, AStampIsReadAsItsFontEncodesIt) {
  // A composite font with two-byte codes that are its glyphs' numbers.
  const std::string identity =
      "<< /Type /Font /Subtype /Type0 /BaseFont /Helvetica /Encoding "
      "/Identity-H /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 "
      "/BaseFont /Helvetica /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /DW 500 >>] >>";
  const struct {
    const char* label;
    std::string font;        // the font dictionary
    std::string to_unicode;  // its ToUnicode CMap, if any
    std::string shown;       // the string the appearance shows
  } cases[] = {
      {"Differences ohne ToUnicode",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << "
       "/Differences [1 /Z /i /e /l /w /o /r /t] >> >>",
       "", "<0102030405060708>"},
      {"bfrange mit Liste", identity,
       "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
       "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
       "2 beginbfrange\n<0001> <0004> [<005A> <0069> <0065> <006C>]\n"
       "<0005> <0008> [<0077> <006F> <0072> <0074>]\nendbfrange\n"
       "endcmap CMapName currentdict /CMap defineresource pop end end\n",
       "<00010002000300040005000600070008>"},
      // A range varies in its last byte only, as PDFium reads it: the one
      // written to 01FF after the term's codes ends at 00FF.
      {"bfrange bis zum letzten Byte", identity,
       "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
       "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
       "8 beginbfchar\n<0101> <005A>\n<0102> <0069>\n<0103> <0065>\n"
       "<0104> <006C>\n<0105> <0077>\n<0106> <006F>\n<0107> <0072>\n"
       "<0108> <0074>\nendbfchar\n"
       "1 beginbfrange\n<0000> <01FF> <0041>\nendbfrange\n"
       "endcmap CMapName currentdict /CMap defineresource pop end end\n",
       "<01010102010301040105010601070108>"},
      // Strings in either form, escapes read as the syntax says.
      {"Zeichenketten mit Escapes", identity,
       "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
       "% (a comment) <FFFF>\n"
       "1 begincodespacerange (\\000\\000) <FFFF> endcodespacerange\n"
       "8 beginbfchar\n<0001> (\\000Z)\n<0002> (\\000i)\n<0003> (\\000e)\n"
       "<0004> (\\000l)\n<0005> (\\000w)\n<0006> (\\000o)\n"
       "<0007> (\\000r)\n<0008> (\\000\\164)\nendbfchar\n"
       "endcmap CMapName currentdict /CMap defineresource pop end end\n",
       "<00010002000300040005000600070008>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes pdf = testkit::PdfBuilder()
                    .page({.texts = {{72, 720, 12, "Seitentext bleibt"}}})
                    .build();
    {
      QPDF q;
      read_bytes(q, pdf);
      QPDFObjectHandle page = q.getAllPages().at(0);
      QPDFObjectHandle font =
          q.makeIndirectObject(QPDFObjectHandle::parse(c.font));
      if (!c.to_unicode.empty())
        font.replaceKey("/ToUnicode",
                        QPDFObjectHandle::newStream(&q, c.to_unicode));
      testkit::annotate_with_look(
          q, page,
          testkit::look_in_font(q, font,
                                "BT /F1 10 Tf 2 5 Td " + c.shown + " Tj ET"),
          "[300 300 350 350]", "/Stamp");
      QPDFWriter w(q);
      pdf = write_to_bytes(w);
    }
    open(pdf);
    EXPECT_EQ(
        ok("redact_by_search", {{"query", "zielwort"}, {"isRegex", false}}), 1);
    testkit::expect_sound_pdf(current_bytes());
    const Bytes result = current_bytes();
    QPDF after;
    read_bytes(after, result);
    QPDFObjectHandle first = after.getAllPages().at(0);
    QPDFObjectHandle annots = first.getKey("/Annots");
    EXPECT_FALSE(annots.isArray() && annots.getArrayNItems() > 0);
  }
}

// Redactions between saves are appended to the held bytes, whose earlier
// sections still hold what was redacted; the saved file holds neither the
// words nor those sections. The source has object streams, as typesetting
// systems write it.
TEST_F(RedactionCommandsTest, RedactedWordsLeaveTheSavedFile) {
  testkit::TempDir tmp;
  const auto plain = tmp.write(
      "plain.pdf", testkit::PdfBuilder()
                       .page({.texts = {{72, 720, 12, "Geheim eins offen"}}})
                       .page({.texts = {{72, 720, 12, "Zweite GEHEIM Seite"}}})
                       .page({.texts = {{72, 720, 12, "Dritte Seite"}}})
                       .build());
  const auto packed = tmp.path() / "packed.pdf";
  ASSERT_EQ(testkit::run("qpdf --object-streams=generate '" + plain.string() +
                         "' '" + packed.string() + "'")
                .exit_code,
            0);
  const Bytes source = testkit::read_file(packed);
  open(source);
  const auto texts = testkit::engine().extract_all_text(source);
  const TextMatch m{texts[0].find("Geheim"), 6};
  const TextRect r = testkit::engine()
                         .get_text_rects_for_page_matches(
                             source, 0, std::span<const TextMatch>(&m, 1))
                         .at(0)
                         .at(0);
  EXPECT_EQ(ok("apply_redactions",
               {{"areas", Json::array({{{"page", 0},
                                        {"x", r.left},
                                        {"y", r.bottom},
                                        {"width", r.right - r.left},
                                        {"height", r.top - r.bottom}}})}}),
            3);
  EXPECT_EQ(ok("redact_by_search", {{"query", "geheim"}, {"isRegex", false}}),
            1);
  // Both edits were appended: the source is still there, word and all.
  const Bytes held = current_bytes();
  ASSERT_GT(held.size(), source.size());
  ASSERT_TRUE(std::equal(source.begin(), source.end(), held.begin()));
  testkit::expect_sound_pdf(held);

  const auto target = dir_.path() / "saved.pdf";
  ok("save_document", {{"path", target.string()}});
  const Bytes saved = testkit::read_file(target);
  testkit::expect_strict_check(saved);
  const std::string raw(saved.begin(), saved.end());
  // One section: nothing of an earlier revision is left in the file.
  EXPECT_EQ(raw.find("startxref"), raw.rfind("startxref"));
  EXPECT_NE(raw.find("/ObjStm"), std::string::npos);
  const auto qdf = tmp.path() / "qdf.pdf";
  testkit::run("qpdf --qdf --object-streams=disable '" + target.string() +
               "' '" + qdf.string() + "'");
  std::string all = testkit::text_of(qdf);
  for (char& c : all) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(all.find("geheim"), std::string::npos);
  const std::string shown = testkit::pdftotext(saved);
  EXPECT_NE(shown.find("offen"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Dritte Seite"), std::string::npos) << shown;
}

// A layer the document hides holds the term too: search does not show it,
// but redaction takes it with the shown occurrence (one counted each), so
// that turning the layer on brings nothing back. The rest of the hidden
// text object goes with it rather than being put back where it would show;
// the layer's other objects stay hidden, a hidden form's content too (the
// page's forms become its own content on the way).
TEST_F(RedactionCommandsTest, HiddenLayersLoseTheTermToo) {
  testkit::LayeredSpec s;
  s.forms = {{testkit::word_at("Formnotiz", 72, 400), "{B}"}};
  s.content = testkit::word_at("Konto Geheim", 72, 700) + "/OC /B BDC\n" +
              testkit::word_at("Geheim Vermerk", 72, 500) +
              testkit::word_at("Notiz", 72, 480) + "EMC\nq /Fm1 Do Q\n";
  open(testkit::layered_pdf(s));
  EXPECT_EQ(ok("redact_by_search", {{"query", "geheim"}, {"isRegex", false}}),
            2);
  testkit::expect_sound_pdf(current_bytes());
  const std::string shown = text();
  const std::string poppler = testkit::pdftotext(current_bytes());
  EXPECT_NE(shown.find("Konto"), std::string::npos) << shown;
  for (const char* gone : {"Geheim", "Vermerk", "Notiz", "Formnotiz"}) {
    EXPECT_EQ(shown.find(gone), std::string::npos) << gone << ": " << shown;
    EXPECT_EQ(poppler.find(gone), std::string::npos) << gone << ": " << poppler;
  }
  const std::string hidden =
      testkit::engine()
          .extract_all_text(current_bytes(), TextLayers::Hidden)
          .at(0);
  EXPECT_NE(hidden.find("Notiz"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("Formnotiz"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("Geheim"), std::string::npos) << hidden;
  testkit::TempDir tmp;
  const auto file = tmp.write("out.pdf", current_bytes());
  const auto qdf = tmp.path() / "qdf.pdf";
  testkit::run("qpdf --qdf --object-streams=disable '" + file.string() + "' '" +
               qdf.string() + "'");
  EXPECT_EQ(testkit::text_of(qdf).find("Geheim"), std::string::npos);
}

// A page the viewer cannot load is never passed over: redaction by search
// or by area, replacement and the check of a redaction refuse, naming it,
// and the document stays as it was.
TEST_F(RedactionCommandsTest, APageThatCannotBeReadIsNeverPassedOver) {
  const Bytes pdf = testkit::overlapping_xref_pdf(0);
  ASSERT_NE(testkit::pdftotext(pdf).find("Seite eins"), std::string::npos);
  open(pdf);
  const Bytes before = current_bytes();
  const Json area = {
      {"page", 0}, {"x", 70}, {"y", 690}, {"width", 200}, {"height", 30}};
  const std::string unreadable = "Seite 1 kann nicht gelesen werden";
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"redact_by_search", {{"query", "Geheim"}, {"isRegex", false}}},
           {"apply_redactions", {{"areas", Json::array({area})}}},
           {"verify_redaction", {{"areas", Json::array({area})}}},
           {"replace_text_in_document",
            {{"search", "Geheim"},
             {"replace", "Offen"},
             {"caseSensitive", true},
             {"useRegex", false}}}}) {
    SCOPED_TRACE(command);
    EXPECT_NE(err(command, args).find(unreadable), std::string::npos);
    EXPECT_EQ(current_bytes(), before);
  }
  // Also when the page texts were read for a search before: the unreadable
  // page's empty text is not taken for a page without the term.
  ok("search_document", {{"query", "Geheim"}});
  EXPECT_NE(err("redact_by_search", {{"query", "Geheim"}, {"isRegex", false}})
                .find(unreadable),
            std::string::npos);
  EXPECT_EQ(current_bytes(), before);
}

// A page whose /Contents array names a stream the file does not hold
// (the viewer shows the rest): every edit that cannot rewrite it says which
// page stands in the way, and the document stays as it was.
TEST_F(RedactionCommandsTest, AMissingContentStreamNamesItsPage) {
  testkit::PdfBuilder builder;
  for (int p = 1; p <= 3; ++p)
    builder.page(
        {.texts = {{72, 700, 12, "Geheim auf Seite " + std::to_string(p)}}});
  open(testkit::with_missing_content_stream(builder.build(), 1));
  const Bytes before = current_bytes();
  const Json area = {
      {"page", 1}, {"x", 70}, {"y", 690}, {"width", 200}, {"height", 30}};
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"redact_by_search", {{"query", "Geheim"}, {"isRegex", false}}},
           {"apply_redactions", {{"areas", Json::array({area})}}},
           {"replace_text_in_document",
            {{"search", "Geheim"},
             {"replace", "Offen"},
             {"caseSensitive", true},
             {"useRegex", false}}},
           {"move_page_object",
            {{"pageIndex", 1}, {"objIndex", 0}, {"dx", 5}, {"dy", 0}}},
           {"delete_page_object", {{"pageIndex", 1}, {"objIndex", 0}}}}) {
    SCOPED_TRACE(command);
    EXPECT_NE(err(command, args).find("Seite 2"), std::string::npos);
    EXPECT_EQ(current_bytes(), before);
  }
}

// Bookmark titles and destination names are text a viewer shows and the
// file carries (texinfo and hyperref name destinations after their
// sections): a search redaction takes the term out of the titles and
// renames the destinations holding it, every bookmark and link leading
// where it led; the reply counts them with the rest.
TEST_F(RedactionCommandsTest, BookmarksAndDestinationNamesLoseTheTerm) {
  const std::string doc = "/usr/share/doc/gnucobol3/gnucobol.pdf.gz";
  testkit::TempDir dir;
  const auto manual = dir.path() / "gnucobol.pdf";
  ASSERT_EQ(
      testkit::run("zcat '" + doc + "' > '" + manual.string() + "'").exit_code,
      0);
  const struct {
    std::string name;
    Bytes pdf;
    std::string term;
  } cases[] = {
      {"pdflatex",
       testkit::pdflatex_pdf(
           "\\documentclass{article}\\usepackage{hyperref}"
           "\\begin{document}"
           "\\section{Static linking with COBOL programs}"
           "Text one. \\hypertarget{Static C to COBOL}{A target.}"
           "\\newpage\\section{Other things}"
           "See \\hyperlink{Static C to COBOL}{the target} and "
           "\\hyperlink{plain}{the other}. \\hypertarget{plain}{Plain.}"
           "\\subsection{More cobol inside}\\end{document}\n"),
       "COBOL"},
      // No page shows the term: only the outline and the names change.
      {"pdflatex, term only in titles and names",
       testkit::pdflatex_pdf(
           "\\documentclass{article}\\usepackage{hyperref}"
           "\\begin{document}\\pdfbookmark[1]{About COBOL}{cobolmark}"
           "Plain text. \\hypertarget{Static C to COBOL}{A target.}"
           "\\newpage See \\hyperlink{Static C to COBOL}{the target}."
           "\\end{document}\n"),
       "COBOL"},
      {"texinfo manual", testkit::read_file(manual), "COBOL"},
  };
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(c));
    return s;
  };
  const auto dests = [&](const Bytes& pdf) {
    testkit::TempDir d;
    const auto f = d.write("d.pdf", pdf);
    return testkit::run("pdfinfo -dests '" + f.string() + "'").output;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.pdf);
    const Json marks_before = ok("get_bookmarks");
    ASSERT_FALSE(marks_before.empty());
    const std::size_t pages = ok("get_page_count").get<std::size_t>();
    std::vector<Json> links_before;
    for (std::size_t p = 0; p < pages; ++p)
      links_before.push_back(ok("get_page_links", {{"pageIndex", p}}));
    // What the pages say holds the term some times; the titles and names
    // hold it further times.
    std::size_t in_pages = 0;
    for (const std::string& t : testkit::engine().extract_all_text(c.pdf)) {
      const std::string l = lower(t);
      for (auto at = l.find(lower(c.term)); at != std::string::npos;
           at = l.find(lower(c.term), at + 1))
        ++in_pages;
    }
    std::size_t in_outline = 0;
    for (const Json& m : marks_before)
      if (lower(m["title"].get<std::string>()).find(lower(c.term)) !=
          std::string::npos)
        ++in_outline;
    ASSERT_GT(in_outline, 0u);
    ASSERT_NE(lower(dests(c.pdf)).find(lower(c.term)), std::string::npos);
    const std::size_t found =
        ok("redact_by_search", {{"query", c.term}, {"isRegex", false}});
    EXPECT_GT(found, in_pages + in_outline);
    // The titles without the term, every bookmark where it was.
    const Json marks_after = ok("get_bookmarks");
    ASSERT_EQ(marks_after.size(), marks_before.size());
    for (std::size_t i = 0; i < marks_after.size(); ++i) {
      EXPECT_EQ(marks_after[i]["page_index"], marks_before[i]["page_index"]);
      EXPECT_EQ(marks_after[i]["level"], marks_before[i]["level"]);
      EXPECT_EQ(
          lower(marks_after[i]["title"].get<std::string>()).find(lower(c.term)),
          std::string::npos);
    }
    // Every link leads where it led (those under an area went with the
    // term, as on the pages); no destination is named with the term, and
    // none went.
    std::size_t links_kept = 0;
    for (std::size_t p = 0; p < pages; ++p)
      for (const Json& link : ok("get_page_links", {{"pageIndex", p}})) {
        ++links_kept;
        EXPECT_NE(
            std::find(links_before[p].begin(), links_before[p].end(), link),
            links_before[p].end())
            << "page " << p + 1 << ": " << link.dump();
      }
    EXPECT_GT(links_kept, 0u);
    const std::string names = dests(current_bytes());
    const std::string names_before = dests(c.pdf);
    EXPECT_EQ(lower(names).find(lower(c.term)), std::string::npos) << names;
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'),
              std::count(names_before.begin(), names_before.end(), '\n'));
    testkit::expect_sound_pdf(current_bytes());
  }
}

// An attachment of the document (not of a page) whose name or description
// holds the term is found and leaves the file with it.
TEST_F(RedactionCommandsTest, DocumentAttachmentsAreSearchedToo) {
  for (const char* spec :
       {"<< /Type /Filespec /F (a.txt) /UF (a.txt) /Desc (Ein Zielwort) >>",
        "<< /Type /Filespec /F (Zielwort.txt) /UF (Zielwort.txt) >>"}) {
    SCOPED_TRACE(spec);
    const Bytes base = testkit::PdfBuilder()
                           .page({.texts = {{72, 720, 12, "Seitentext"}}})
                           .build();
    QPDF q;
    read_bytes(q, base);
    auto file = QPDFObjectHandle::parse(spec);
    auto data = QPDFObjectHandle::newStream(&q, "Inhalt");
    data.getDict().replaceKey("/Type",
                              QPDFObjectHandle::newName("/EmbeddedFile"));
    file.replaceKey("/EF", QPDFObjectHandle::parse("<< >>"));
    file.getKey("/EF").replaceKey("/F", data);
    auto names = QPDFObjectHandle::parse("<< /EmbeddedFiles << >> >>");
    names.getKey("/EmbeddedFiles")
        .replaceKey("/Names", QPDFObjectHandle::newArray(
                                  {QPDFObjectHandle::newUnicodeString("a.txt"),
                                   q.makeIndirectObject(file)}));
    q.getRoot().replaceKey("/Names", names);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    std::unique_ptr<Buffer> buf(w.getBuffer());
    open(Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize()));
    EXPECT_EQ(
        ok("redact_by_search", {{"query", "zielwort"}, {"isRegex", false}}), 1);
    EXPECT_EQ(ok("list_attachments").size(), 0u);
    EXPECT_NE(text().find("Seitentext"), std::string::npos);
    testkit::TempDir dir;
    const auto in = dir.write("out.pdf", current_bytes());
    const auto qdf = dir.path() / "qdf.pdf";
    testkit::run("qpdf --qdf --object-streams=disable '" + in.string() + "' '" +
                 qdf.string() + "'");
    std::string raw = testkit::text_of(qdf);
    for (char& ch : raw) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(raw.find("zielwort"), std::string::npos);
  }
}

TEST_F(RedactionCommandsTest, RegexRedactionAndOverlaps) {
  open(testkit::PdfBuilder()
           .page({.texts = {{72, 720, 12, "Konto 12345 und 67890"},
                            {72, 690, 12, "Über aaa"}}})
           .build());
  EXPECT_EQ(ok("redact_by_search", {{"query", "\\d+"}, {"isRegex", true}}), 2);
  EXPECT_EQ(ok("redact_by_search", {{"query", "aa"}, {"isRegex", false}}), 2);
  EXPECT_EQ(ok("redact_by_search", {{"query", "über"}, {"isRegex", false}}), 1);
  const std::string t = text();
  EXPECT_EQ(t.find_first_of("0123456789"), std::string::npos) << t;
  EXPECT_EQ(t.find("aa"), std::string::npos) << t;
  EXPECT_NE(t.find("Konto"), std::string::npos) << t;
}

TEST_F(RedactionCommandsTest, RegexAtItsLimitIsAnErrorNotNoHits) {
  open(testkit::PdfBuilder()
           .page({.texts = {{72, 720, 8, std::string(40, 'a') + "X"}}})
           .build());
  const Bytes before = current_bytes();
  EXPECT_EQ(err("redact_by_search", {{"query", "(a|a)+$"}, {"isRegex", true}})
                .rfind("Suchfehler: Der Suchausdruck ist zu aufwendig", 0),
            0u);
  EXPECT_EQ(current_bytes(), before);
}

TEST_F(RedactionCommandsTest, StripMetadataKeepsPages) {
  open(testkit::PdfBuilder()
           .numbered_pages(3)
           .info("/Title", "Bericht")
           .xmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>")
           .build());
  EXPECT_EQ(ok("strip_metadata"), 3);
  const Bytes out = current_bytes();
  EXPECT_EQ(std::string(out.begin(), out.end()).find("Bericht"),
            std::string::npos);
  EXPECT_EQ(std::string(out.begin(), out.end()).find("xmpmeta"),
            std::string::npos);
}

class CompressCommandsTest : public AppTest {};

TEST_F(CompressCommandsTest, ScanShrinksTextStaysAndGrowthIsNotInstalled) {
  open(
      testkit::scan_pdf({{612, 792, 0, 0, 0, 150}, {612, 792, 0, 0, 90, 150}}));
  const auto original = current_bytes().size();
  auto r = ok("compress_document", {{"profile", "email"}});
  EXPECT_EQ(r["original_size"], original);
  EXPECT_LT(r["compressed_size"].get<std::uint64_t>(), original);
  EXPECT_EQ(r["compressed_size"], current_bytes().size());
  EXPECT_EQ(r["saved_bytes"].get<std::int64_t>(),
            static_cast<std::int64_t>(original) -
                r["compressed_size"].get<std::int64_t>());
  EXPECT_GT(r["saved_percent"].get<double>(), 0.0);
  EXPECT_EQ(undo_depth(), 1u);
  testkit::expect_sound_pdf(current_bytes());

  // A result that is not smaller is not installed: the document stays as it
  // was, without an undo step. Asked to linearize, the reply says why the
  // file is not linearized; without, it shows the unchanged size.
  open(testkit::PdfBuilder()
           .page({.texts = {{72, 720, 12, "Nur Text"}}})
           .build(),
       "t.pdf");
  const Bytes before = current_bytes();
  Json custom = {{"imageQuality", 75},    {"maxDpi", 200},
                 {"removeUnused", false}, {"compressStreams", false},
                 {"deduplicate", false},  {"stripMetadata", false},
                 {"linearize", true}};
  const std::string refused = err("compress_custom", custom);
  EXPECT_EQ(refused.rfind("Linearisieren nicht ausgeführt: Die linearisierte "
                          "Datei wäre nicht kleiner als das Dokument (",
                          0),
            0u)
      << refused;
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 0u);
  custom["linearize"] = false;
  auto same = ok("compress_custom", custom);
  EXPECT_EQ(same.dump(), Json({{"original_size", before.size()},
                               {"compressed_size", before.size()},
                               {"saved_bytes", 0},
                               {"saved_percent", 0.0}})
                             .dump());
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 0u);
  // A profile shrinks even such a document (object streams) and keeps its
  // text; done again, it has nothing left to gain.
  auto first = ok("compress_document", {{"profile", "balanced"}});
  EXPECT_LT(first["compressed_size"].get<std::uint64_t>(), before.size());
  EXPECT_EQ(undo_depth(), 1u);
  auto again = ok("compress_document", {{"profile", "balanced"}});
  EXPECT_EQ(again["saved_bytes"], 0);
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_NE(
      testkit::engine().extract_page_text(current_bytes(), 0).find("Nur Text"),
      std::string::npos);
}

// What the reply of a compression says is what a save then writes: its
// size is the saved file's, with every option off and with each on, and
// "Linearisieren" gives a linearized file, also for a document opened with
// its password (saved protected again). Undone, the document saves as the
// file it was.
TEST_F(CompressCommandsTest, ReplyDescribesTheFileASaveWrites) {
  const Bytes scans =
      testkit::scan_pdf({{612, 792, 0, 0, 0, 150}, {612, 792, 0, 0, 90, 150}});
  struct Case {
    std::string label;
    bool all_on, linearize, strip, protect;
  };
  const std::vector<Case> cases = {
      {"alles aus", false, false, false, false},
      {"nur linearisieren", false, true, false, false},
      {"alles an", true, true, true, false},
      {"geschuetzt, linearisiert", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string password;
    if (c.protect) {
      testkit::TempDir tmp;
      const auto plain = tmp.write("plain.pdf", scans);
      const auto locked = tmp.path() / "locked.pdf";
      ASSERT_EQ(testkit::run("qpdf --encrypt nutzer besitzer 256 -- '" +
                             plain.string() + "' '" + locked.string() + "'")
                    .exit_code,
                0);
      password = "nutzer";
      ok("open_document_with_password",
         {{"path", write_pdf("locked.pdf", testkit::read_file(locked))},
          {"password", password}});
    } else {
      open(scans, "scans.pdf");
    }
    const Json r = ok("compress_custom", {{"imageQuality", 60},
                                          {"maxDpi", 100},
                                          {"removeUnused", c.all_on},
                                          {"compressStreams", c.all_on},
                                          {"deduplicate", c.all_on},
                                          {"stripMetadata", c.strip},
                                          {"linearize", c.linearize}});
    ASSERT_LT(r["compressed_size"], r["original_size"]);
    const std::string saved = (dir_.path() / "saved.pdf").string();
    ok("save_document", {{"path", saved}});
    EXPECT_EQ(r["compressed_size"], fs::file_size(saved));
    const std::string check =
        testkit::run("qpdf --password='" + password +
                     "' --check-linearization '" + saved + "'")
            .output;
    if (c.linearize)
      EXPECT_NE(check.find("no linearization errors"), std::string::npos)
          << check;
    else
      EXPECT_NE(check.find("is not linearized"), std::string::npos) << check;
    if (c.protect) {
      const std::string info =
          testkit::run("qpdf --show-encryption --password=nutzer '" + saved +
                       "'")
              .output;
      EXPECT_NE(info.find("R = 6"), std::string::npos) << info;
    }
  }

  // Undone, the document is the opened file again, saved as it was.
  const std::string path = open(scans, "rueck.pdf");
  ok("compress_custom", {{"imageQuality", 60},
                         {"maxDpi", 100},
                         {"removeUnused", true},
                         {"compressStreams", true},
                         {"deduplicate", true},
                         {"stripMetadata", false},
                         {"linearize", true}});
  ok("undo");
  const std::string again = (dir_.path() / "wieder.pdf").string();
  ok("save_document", {{"path", again}});
  EXPECT_EQ(testkit::read_file(again), testkit::read_file(path));
}

TEST_F(CompressCommandsTest, CustomSettingsAndArguments) {
  open(testkit::scan_pdf({{612, 792, 0, 0, 0, 150}}));
  auto r = ok("compress_custom", {{"imageQuality", 60},
                                  {"maxDpi", 100},
                                  {"removeUnused", true},
                                  {"compressStreams", true},
                                  {"deduplicate", false},
                                  {"stripMetadata", false},
                                  {"linearize", false}});
  EXPECT_LT(r["compressed_size"].get<std::uint64_t>(),
            r["original_size"].get<std::uint64_t>());
  EXPECT_NE(
      err("compress_custom", {{"imageQuality", 300},
                              {"maxDpi", 100},
                              {"removeUnused", true},
                              {"compressStreams", true},
                              {"deduplicate", false},
                              {"stripMetadata", false},
                              {"linearize", false}})
          .find("invalid args `imageQuality` for command `compress_custom`"),
      std::string::npos);
}

TEST_F(CompressCommandsTest, EstimateChangesNothing) {
  open(testkit::scan_pdf({{612, 792, 0, 0, 0, 72}}));
  const Bytes before = current_bytes();
  auto balanced = ok("estimate_compression", {{"profile", "balanced"}});
  ASSERT_TRUE(balanced.is_array());
  ASSERT_EQ(balanced.size(), 2u);
  EXPECT_EQ(balanced[1], 1);
  EXPECT_EQ(ok("estimate_compression", {{"profile", nullptr}}), balanced);
  // The lossless step alone shrinks the document a little, never to
  // nothing.
  const auto lossless = ok("estimate_compression", {{"profile", "lossless"}})[0]
                            .get<std::uint64_t>();
  EXPECT_GT(lossless, 0u);
  EXPECT_LE(lossless, before.size());
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(ok("estimate_compression"), balanced);  // no profile: balanced
}

TEST_F(CompressCommandsTest, ExportPdfaWritesTheChosenFileOnly) {
  const std::string path = open(testkit::simple_pdf(), "Bericht.final.pdf");
  const Bytes before = current_bytes();
  const std::string out = (dir_.path() / "archiv.pdf").string();
  EXPECT_TRUE(ok("export_pdfa", {{"outputPath", out}}).is_null());
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), 0u);
  auto written = testkit::read_file(out);
  testkit::expect_pdfa(written, "pdfa export");
  std::string text(written.begin(), written.end());
  EXPECT_NE(text.find(">Bericht.final</rdf:li>"), std::string::npos);
  EXPECT_EQ(*state_->document_path.lock(), path);

  const std::string missing = (dir_.path() / "fehlt" / "x.pdf").string();
  EXPECT_EQ(err("export_pdfa", {{"outputPath", missing}})
                .rfind("Speichern fehlgeschlagen: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(current_bytes(), before);
}

TEST_F(CompressCommandsTest, ExportPdfaRefusalWritesNoFile) {
  // A font that is neither embedded, standard nor installed.
  testkit::PageSpec page;
  page.fonts.push_back({"/F2", "FolvaneGrotesk-Regular", "",
                        "/FirstChar 32 /LastChar 32 /Widths [250]"});
  page.extra_content = "BT /F2 12 Tf 72 500 Td ( ) Tj ET";
  open(testkit::PdfBuilder().page(page).build(), "grotesk.pdf");
  const Bytes before = current_bytes();
  const std::string out = (dir_.path() / "archiv.pdf").string();
  const std::string error = err("export_pdfa", {{"outputPath", out}});
  EXPECT_EQ(error.rfind("Bearbeitungsfehler: Kein PDF/A möglich: Die Schrift "
                        "„FolvaneGrotesk-Regular“ (Seite 1) ist nicht "
                        "eingebettet",
                        0),
            0u)
      << error;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(current_bytes(), before);
}

}  // namespace
}  // namespace folvane::app::testing
