// Page operations, splitting and bookmarks, checked through page order (every
// page of the fixtures has its own size), PDFium and qpdf.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <thread>
#include <vector>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::thrown_error;

using testkit::order;

// A document with an outline, an attachment, a form field and a title: what
// in-place edits must keep.
Bytes rich_document(int pages = 3) {
  return PdfBuilder()
      .numbered_pages(pages)
      .outline({"Kapitel", 1, {}})
      .attachment("notiz.txt", "hallo")
      .field({testkit::FieldSpec::Kind::Text,
              "Name",
              0,
              {72, 600, 272, 620},
              "Eva"})
      .info("/Title", "Bericht")
      .build();
}

void expect_document_parts_kept(const Bytes& pdf) {
  auto marks = engine().get_bookmarks(pdf);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].title, "Kapitel");
  auto atts = engine().list_attachments(pdf);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(atts[0].name, "notiz.txt");
  testkit::TempDir dir;
  auto file = dir.write("r.pdf", pdf);
  auto info = testkit::run("pdfinfo '" + file.string() + "'");
  EXPECT_NE(info.output.find("Bericht"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("AcroForm"), std::string::npos) << info.output;
}

TEST(PagesTest, DeletePage) {
  auto two = PdfBuilder().numbered_pages(2).build();
  auto out = engine().delete_page(two, 1);
  EXPECT_EQ(order(out), (std::vector<int>{0}));
  testkit::expect_sound_pdf(out);

  auto one = PdfBuilder().numbered_pages(1).build();
  EXPECT_STREQ(thrown_error([&] { engine().delete_page(one, 0); }).what(),
               "Bearbeitungsfehler: Letzte Seite kann nicht gelöscht werden");
  auto e = thrown_error([&] { engine().delete_page(two, 2); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
  EXPECT_EQ(e.page(), 3u);
  EXPECT_EQ(e.total(), 2u);
}

// Two pages with form fields the way report generators write them: a field
// that is its own widget with an appearance showing its value, a field whose
// two widgets lie on both pages, a field on the kept page, a calculation
// order naming the first field, all in object streams.
Bytes form_on_both_pages() {
  QPDF q;
  q.emptyPDF();
  const char* const page_src =
      "<< /Type /Page /MediaBox [0 0 300 300] /Resources << >> >>";
  for (int i = 0; i < 2; ++i)
    q.addPage(q.makeIndirectObject(QPDFObjectHandle::parse(page_src)), false);
  auto pages = q.getAllPages();
  const auto widget = [&](int page, const std::string& extra,
                          const std::string& shown) {
    auto ap = QPDFObjectHandle::newStream(
        &q, "/Tx BMC BT /Helv 10 Tf 2 4 Td (" + shown + ") Tj ET EMC");
    ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 200 20]"));
    auto w = QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /Rect [50 50 250 70] " + extra +
        " >>");
    auto n = QPDFObjectHandle::newDictionary();
    n.replaceKey("/N", ap);
    w.replaceKey("/AP", n);
    w.replaceKey("/P", pages[page]);
    w = q.makeIndirectObject(w);
    auto annots = pages[page].getKey("/Annots");
    if (!annots.isArray()) {
      annots = QPDFObjectHandle::newArray();
      pages[page].replaceKey("/Annots", annots);
    }
    annots.appendItem(w);
    return w;
  };
  QPDFObjectHandle secret =
      widget(0, "/FT /Tx /T (name0) /V (FIELDVALUE0)", "FIELDVALUE0");
  auto shared = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /FT /Tx /T (shared) /V (BEIDE) >>"));
  auto kids = QPDFObjectHandle::newArray();
  for (int page : {0, 1}) {
    auto kid = widget(page, "", "BEIDE");
    kid.replaceKey("/Parent", shared);
    kids.appendItem(kid);
  }
  shared.replaceKey("/Kids", kids);
  QPDFObjectHandle kept = widget(1, "/FT /Tx /T (kept) /V (BLEIBT)", "BLEIBT");
  auto fields = QPDFObjectHandle::newArray();
  for (QPDFObjectHandle f : {secret, shared, kept}) fields.appendItem(f);
  auto co = QPDFObjectHandle::newArray();
  co.appendItem(secret);
  co.appendItem(kept);
  auto acro = QPDFObjectHandle::parse(
      "<< /DA (/Helv 10 Tf 0 g) /DR << /Font << /Helv << /Type /Font "
      "/Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
  acro.replaceKey("/Fields", fields);
  acro.replaceKey("/CO", co);
  q.getRoot().replaceKey("/AcroForm", q.makeIndirectObject(acro));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  const auto buf = w.getBufferSharedPointer();
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// Every string and decoded stream of a document as one text.
std::string decoded_text(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto in = dir.write("in.pdf", pdf);
  const auto out = dir.path() / "qdf.pdf";
  testkit::run("qpdf --qdf --object-streams=disable '" + in.string() + "' '" +
               out.string() + "'");
  return testkit::text_of(out);
}

// The names of the form's top-level fields and the number of their kids.
std::vector<std::pair<std::string, int>> field_tree(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  std::vector<std::pair<std::string, int>> out;
  auto acro = q.getRoot().getKey("/AcroForm");
  for (auto f : acro.getKey("/Fields").aitems()) {
    auto kids = f.getKey("/Kids");
    out.emplace_back(f.getKey("/T").getUTF8Value(),
                     kids.isArray() ? kids.getArrayNItems() : 0);
  }
  for (auto c : acro.getKey("/CO").aitems())
    out.emplace_back("CO:" + c.getKey("/T").getUTF8Value(), 0);
  return out;
}

// A deleted page takes its form data with it: its widgets leave the field
// tree, a field left without widgets goes, and neither its value nor its
// appearance stays anywhere in the file. Widgets on the kept page stay
// fillable. Also through the route for documents PDFium cannot edit.
TEST(PagesTest, DeletePageTakesItsFormFieldsAlong) {
  const Bytes doc = form_on_both_pages();
  ASSERT_NE(decoded_text(doc).find("FIELDVALUE0"), std::string::npos);
  const Bytes out = engine().delete_page(doc, 0);
  testkit::expect_sound_pdf(out);
  const std::string text = decoded_text(out);
  EXPECT_EQ(text.find("FIELDVALUE0"), std::string::npos);
  EXPECT_NE(text.find("BLEIBT"), std::string::npos);
  EXPECT_EQ(field_tree(out), (std::vector<std::pair<std::string, int>>{
                                 {"shared", 1}, {"kept", 0}, {"CO:kept", 0}}));
  const auto fields = engine().get_form_fields_on_page(out, 0);
  EXPECT_EQ(fields.size(), 2u);

  // Deleting the other page instead keeps the first field whole.
  const Bytes second = engine().delete_page(doc, 1);
  EXPECT_EQ(field_tree(second),
            (std::vector<std::pair<std::string, int>>{
                {"name0", 0}, {"shared", 1}, {"CO:name0", 0}}));
}

// The page objects (dictionaries of /Type /Page) the file holds, whether
// the page tree lists them or not.
int page_objects_in_file(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  int n = 0;
  for (auto& o : q.getAllObjects())
    if (o.isDictionary() && o.getKey("/Type").isNameAndEquals("/Page")) ++n;
  return n;
}

// A form as LaTeX writes it: every page is the target of a named
// destination ("page.N"), the outline and the links of other pages lead
// there by name or directly, and the catalog opens at the second page.
Bytes latex_style_form() {
  testkit::PageSpec first;
  first.texts.push_back({72, 720, 12, "Inhalt"});
  first.links.push_back(
      {72, 600, 100, 20, "", 1, testkit::LinkSpec::Kind::NamedTree});
  first.links.push_back({72, 560, 100, 20, "", 1});
  first.links.push_back(
      {72, 520, 100, 20, "", 2, testkit::LinkSpec::Kind::NamedTree});
  testkit::PageSpec second;
  second.texts.push_back({72, 720, 12, "SEITENTEXT-ZWEI"});
  testkit::PageSpec third;
  third.texts.push_back({72, 720, 12, "Seite drei"});
  Bytes base = PdfBuilder()
                   .page(first)
                   .page(second)
                   .page(third)
                   .outline({"Zwei", 1, {}})
                   .outline({"Drei", 2, {}})
                   .field({testkit::FieldSpec::Kind::Text,
                           "zwei",
                           1,
                           {72, 600, 272, 620},
                           "FELDWERT-ZWEI"})
                   .build();
  QPDF q;
  read_bytes(q, base);
  auto pages = q.getAllPages();
  auto dests = QPDFObjectHandle::newArray();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    dests.appendItem(
        QPDFObjectHandle::newString("page." + std::to_string(i + 1)));
    dests.appendItem(q.makeIndirectObject(
        QPDFObjectHandle::parse("[null /XYZ 0 792 null]")));
    dests.getArrayItem(static_cast<int>(2 * i + 1)).setArrayItem(0, pages[i]);
  }
  auto root = q.getRoot();
  auto names = root.getKey("/Names");
  if (!names.isDictionary()) {
    names = QPDFObjectHandle::newDictionary();
    root.replaceKey("/Names", names);
  }
  auto tree = names.getKey("/Dests");
  if (!tree.isDictionary() || !tree.getKey("/Names").isArray()) {
    tree = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    tree.replaceKey("/Names", QPDFObjectHandle::newArray());
    names.replaceKey("/Dests", tree);
  }
  // The builder's own names first, then the page names, sorted as a name
  // tree must be.
  auto merged = tree.getKey("/Names");
  std::map<std::string, QPDFObjectHandle> all;
  for (int i = 0; i + 1 < merged.getArrayNItems(); i += 2)
    all[merged.getArrayItem(i).getUTF8Value()] = merged.getArrayItem(i + 1);
  for (int i = 0; i + 1 < dests.getArrayNItems(); i += 2)
    all[dests.getArrayItem(i).getUTF8Value()] = dests.getArrayItem(i + 1);
  auto sorted = QPDFObjectHandle::newArray();
  for (auto& [k, v] : all) {
    sorted.appendItem(QPDFObjectHandle::newString(k));
    sorted.appendItem(v);
  }
  tree.replaceKey("/Names", sorted);
  root.replaceKey("/OpenAction", QPDFObjectHandle::parse("[null /Fit]"));
  root.getKey("/OpenAction").setArrayItem(0, pages[1]);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// A deleted page leaves nothing behind: not the page object, its text or
// its field's value; the destinations, links and opening action that led
// to it go, outline entries lead nowhere, and what leads to other pages
// stays.
TEST(PagesTest, DeletedPageThatIsADestinationLeavesTheFile) {
  const Bytes doc = latex_style_form();
  ASSERT_EQ(page_objects_in_file(doc), 3);
  ASSERT_NE(decoded_text(doc).find("FELDWERT-ZWEI"), std::string::npos);
  const Bytes out = engine().delete_page(doc, 1);
  testkit::expect_strict_check(out);
  EXPECT_EQ(engine().page_count(out), 2u);
  EXPECT_EQ(page_objects_in_file(out), 2);
  const std::string text = decoded_text(out);
  EXPECT_EQ(text.find("FELDWERT-ZWEI"), std::string::npos);
  EXPECT_EQ(text.find("SEITENTEXT-ZWEI"), std::string::npos);
  EXPECT_EQ(text.find("page.2"), std::string::npos);
  EXPECT_NE(text.find("page.3"), std::string::npos);
  // One link led to the third page; the two that led to the deleted one
  // are gone.
  const auto links = engine().extract_page_links(out, 0);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].page_dest, std::optional<std::size_t>(1));
  const auto marks = engine().get_bookmarks(out);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].title, "Zwei");
  EXPECT_EQ(marks[0].page_index, std::nullopt);
  EXPECT_EQ(marks[1].title, "Drei");
  EXPECT_EQ(marks[1].page_index, std::optional<std::size_t>(1));
  EXPECT_EQ(testkit::pdftotext(out).find("SEITENTEXT"), std::string::npos);
}

// Six pages labelled i, ii, A-1, A-2, 10, 11.
Bytes labelled_pages() {
  const Bytes base = PdfBuilder().numbered_pages(6).build();
  QPDF q;
  read_bytes(q, base);
  q.getRoot().replaceKey(
      "/PageLabels",
      q.makeIndirectObject(QPDFObjectHandle::parse(
          "<< /Nums [0 << /S /r >> 2 << /S /D /P (A-) >> 4 << /S /D /St 10 "
          ">>] >>")));
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// Every page keeps its label through a page edit; a page put in continues
// the numbering before it, a copy has its original's label.
TEST(PagesTest, PageLabelsFollowTheirPages) {
  using Labels = std::vector<std::string>;
  const Bytes doc = labelled_pages();
  ASSERT_EQ(testkit::page_labels(doc),
            (Labels{"i", "ii", "A-1", "A-2", "10", "11"}));
  struct Case {
    const char* what;
    std::function<Bytes()> edit;
    Labels labels;
  };
  const Case cases[] = {
      {"delete ii",
       [&] { return engine().delete_page(doc, 1); },
       {"i", "A-1", "A-2", "10", "11"}},
      {"move 10 first",
       [&] { return engine().move_page(doc, 4, 0); },
       {"10", "i", "ii", "A-1", "A-2", "11"}},
      {"move i behind A-2",
       [&] { return engine().move_page(doc, 0, 4); },
       {"ii", "A-1", "A-2", "i", "10", "11"}},
      {"duplicate A-1",
       [&] { return engine().insert_page_from_source(doc, doc, 2, 3); },
       {"i", "ii", "A-1", "A-1", "A-2", "10", "11"}},
      {"blank page after ii",
       [&] { return engine().insert_blank_page(doc, 2, 595, 842); },
       {"i", "ii", "iii", "A-1", "A-2", "10", "11"}},
      {"page of another file at the end",
       [&] {
         return engine().insert_page_from_source(doc, testkit::simple_pdf(), 0,
                                                 6);
       },
       {"i", "ii", "A-1", "A-2", "10", "11", "12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes out = c.edit();
    EXPECT_EQ(testkit::page_labels(out), c.labels);
    testkit::expect_sound_pdf(out);
  }
}

// On a real manual (roman front matter, then arabic numbers), a page moved
// to the front takes its own label along and no other page's changes.
TEST(PagesTest, PageLabelsFollowTheirPagesInAManual) {
  const auto manual =
      testkit::read_file("/usr/share/doc/texlive-doc/latex/base/source2e.pdf");
  const auto before = testkit::page_labels(manual);
  ASSERT_GT(before.size(), 40u);
  ASSERT_EQ(before[15], "xvi");
  const Bytes out = engine().move_page(manual, 20, 0);
  auto expected = before;
  expected.erase(expected.begin() + 20);
  expected.insert(expected.begin(), before[20]);
  EXPECT_EQ(testkit::page_labels(out), expected);
}

// An article thread with one bead on each of three pages.
Bytes threaded_pages() {
  const Bytes base = PdfBuilder().numbered_pages(3).build();
  QPDF q;
  read_bytes(q, base);
  auto pages = q.getAllPages();
  auto thread = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Thread /I << /Title (Artikel) >> >>"));
  std::vector<QPDFObjectHandle> beads;
  for (auto& p : pages) {
    auto b = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Bead /R [50 50 150 150] >>"));
    b.replaceKey("/P", p);
    p.replaceKey("/B", QPDFObjectHandle::newArray());
    p.getKey("/B").appendItem(b);
    beads.push_back(b);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    beads[i].replaceKey("/N", beads[(i + 1) % 3]);
    beads[i].replaceKey("/V", beads[(i + 2) % 3]);
  }
  beads[0].replaceKey("/T", thread);
  thread.replaceKey("/F", beads[0]);
  q.getRoot().replaceKey("/Threads", QPDFObjectHandle::newArray());
  q.getRoot().getKey("/Threads").appendItem(thread);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// The pages (0-based) a thread's beads lie on, following /N from its first
// bead, and whether every /V points back.
std::vector<int> bead_pages(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  auto pages = q.getAllPages();
  std::vector<int> out;
  auto thread = q.getRoot().getKey("/Threads").getArrayItem(0);
  auto first = thread.getKey("/F");
  EXPECT_EQ(first.getKey("/T").getObjGen(), thread.getObjGen());
  auto b = first;
  do {
    int at = -1;
    for (std::size_t i = 0; i < pages.size(); ++i)
      if (pages[i].getObjGen() == b.getKey("/P").getObjGen())
        at = static_cast<int>(i);
    out.push_back(at);
    EXPECT_EQ(b.getKey("/N").getKey("/V").getObjGen(), b.getObjGen());
    b = b.getKey("/N");
  } while (b.getObjGen() != first.getObjGen() && out.size() < 10);
  return out;
}

TEST(PagesTest, DeletingAPageUnlinksItsBead) {
  const Bytes doc = threaded_pages();
  ASSERT_EQ(bead_pages(doc), (std::vector<int>{0, 1, 2}));
  const Bytes middle = engine().delete_page(doc, 1);
  EXPECT_EQ(bead_pages(middle), (std::vector<int>{0, 1}));
  testkit::expect_strict_check(middle);
  // The first bead's page: the thread starts at the next bead.
  EXPECT_EQ(bead_pages(engine().delete_page(doc, 0)), (std::vector<int>{0, 1}));
}

TEST(PagesTest, RotatePage) {
  testkit::PageSpec p;
  p.rotate = 270;
  auto doc = PdfBuilder().page(p).build();
  auto rot = [&](const Bytes& d) { return engine().page_dimensions(d, 0); };
  // 612 x 792 shown turned: 792 wide. 270 + 90 = 0: upright again.
  EXPECT_DOUBLE_EQ(rot(doc).first, 792);
  EXPECT_DOUBLE_EQ(rot(engine().rotate_page(doc, 0, 90)).first, 612);
  EXPECT_DOUBLE_EQ(rot(engine().rotate_page(doc, 0, 0)).first, 792);
  EXPECT_DOUBLE_EQ(rot(engine().rotate_page(doc, 0, 180)).first, 792);

  // The angle is checked before the page.
  EXPECT_STREQ(
      thrown_error([&] { engine().rotate_page(doc, 7, 45); }).what(),
      "Bearbeitungsfehler: Ungültiger Rotationswinkel: 45° (erlaubt: 0, "
      "90, 180, 270)");
  EXPECT_EQ(thrown_error([&] { engine().rotate_page(doc, 1, 90); }).kind(),
            FolvaneError::Kind::PageOutOfRange);
}

TEST(PagesTest, MovePageOrders) {
  auto doc = rich_document(5);
  struct Case {
    std::size_t from, to;
    std::vector<int> expected;
  } cases[] = {
      {1, 3, {0, 2, 1, 3, 4}}, {3, 1, {0, 3, 1, 2, 4}}, {4, 5, {0, 1, 2, 3, 4}},
      {0, 5, {1, 2, 3, 4, 0}}, {4, 0, {4, 0, 1, 2, 3}}, {2, 2, {0, 1, 2, 3, 4}},
      {2, 3, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto out = engine().move_page(doc, c.from, c.to);
    EXPECT_EQ(order(out), c.expected);
  }
  auto out = engine().move_page(doc, 1, 3);
  testkit::expect_sound_pdf(out);
  expect_document_parts_kept(out);
  // The outline still points at the page it pointed at: old page 1 is now 2.
  EXPECT_EQ(engine().get_bookmarks(out)[0].page_index, 2u);

  auto e = thrown_error([&] { engine().move_page(doc, 1, 6); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
  EXPECT_EQ(e.page(), 6u);
  EXPECT_EQ(e.total(), 5u);
  e = thrown_error([&] { engine().move_page(doc, 5, 0); });
  EXPECT_EQ(e.page(), 6u);
}

// Pages 1 and 2 under one /Pages node, page 3 under another; the nodes,
// not the pages, hold the font, the media box (200 x 200 and 300 x 400
// points) and, on the second, a crop box of 300 x 350 and a quarter turn. Every
// page shows "Seite {n}" in that font.
Bytes inherited_tree() {
  QPDF q;
  q.emptyPDF();
  auto font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  auto root = q.getRoot().getKey("/Pages");
  auto kids = QPDFObjectHandle::newArray();
  int n = 0;
  for (const char* attrs :
       {"/MediaBox [0 0 200 200]",
        "/MediaBox [0 0 300 400] /CropBox [0 0 300 350] /Rotate 90"}) {
    auto node = q.makeIndirectObject(QPDFObjectHandle::parse(
        std::string("<< /Type /Pages /Kids [] /Resources << /Font << >> >> ") +
        attrs + " >>"));
    node.replaceKey("/Parent", root);
    node.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
    const int count = n == 0 ? 2 : 1;
    for (int i = 0; i < count; ++i) {
      auto page =
          q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
      page.replaceKey("/Parent", node);
      page.replaceKey(
          "/Contents",
          QPDFObjectHandle::newStream(&q, "BT /F1 20 Tf 20 100 Td (Seite " +
                                              std::to_string(++n) + ") Tj ET"));
      node.getKey("/Kids").appendItem(page);
    }
    node.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
    kids.appendItem(node);
  }
  root.replaceKey("/Kids", kids);
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(n));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

TEST(PagesTest, PagesKeepWhatTheyInheritAcrossPageTreeNodes) {
  auto doc = inherited_tree();
  auto out = engine().move_page(doc, 0, 3);
  EXPECT_EQ(engine().all_page_dimensions(out),
            (std::vector<PageSize>{{200, 200}, {350, 300}, {200, 200}}))
      << "the moved page kept its media box";
  testkit::expect_sound_pdf(out);
  testkit::TempDir dir;
  auto file = dir.write("m.pdf", out);
  auto text = testkit::run("pdftotext -f 3 -l 3 '" + file.string() + "' -");
  EXPECT_NE(text.output.find("Seite 1"), std::string::npos)
      << "the moved page kept its font: " << text.output;
  // Merged, every page keeps what it inherited, a page taken twice too.
  auto merged = engine().merge_documents({{doc, {2, 0}}, {doc, {}}});
  EXPECT_EQ(engine().all_page_dimensions(merged),
            (std::vector<PageSize>{
                {350, 300}, {200, 200}, {200, 200}, {200, 200}, {350, 300}}));
  testkit::expect_sound_pdf(merged);
  auto merged_file = dir.write("merged.pdf", merged);
  auto merged_text = testkit::run("pdftotext '" + merged_file.string() + "' -");
  for (const char* seen : {"Seite 3", "Seite 1", "Seite 2"})
    EXPECT_NE(merged_text.output.find(seen), std::string::npos)
        << seen << ": " << merged_text.output;
  // Moved out from under the turning node, the page stays turned.
  EXPECT_EQ(engine().all_page_dimensions(engine().move_page(doc, 2, 0))[0],
            (PageSize{350, 300}));
  // A page put in under that node takes on neither its turn nor its crop.
  auto source = PdfBuilder().numbered_pages(1).build();  // 200 x 300
  auto inserted = engine().insert_page_from_source(doc, source, 0, 2);
  EXPECT_EQ(
      engine().all_page_dimensions(inserted),
      (std::vector<PageSize>{{200, 200}, {200, 200}, {200, 300}, {350, 300}}));
  auto blank = engine().insert_blank_page(doc, 2, 320, 380);
  EXPECT_EQ(engine().all_page_dimensions(blank)[2], (PageSize{320, 380}));
}

TEST(PagesTest, InsertBlankPage) {
  auto doc = PdfBuilder().numbered_pages(2).build();
  auto out = engine().insert_blank_page(doc, 1, 595.28, 841.89);
  auto sizes = engine().all_page_dimensions(out);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_NEAR(sizes[1].first, 595.28, 0.01);
  EXPECT_NEAR(sizes[1].second, 841.89, 0.01);
  // Past the end: appended.
  EXPECT_NEAR(
      engine()
          .all_page_dimensions(engine().insert_blank_page(doc, 99, 100, 100))
          .back()
          .first,
      100, 0.01);
  for (double bad : {0.0, -5.0, std::nan("")})
    EXPECT_EQ(thrown_error([&] {
                engine().insert_blank_page(doc, 0, bad, 100);
              }).kind(),
              FolvaneError::Kind::Edit);
  testkit::expect_sound_pdf(out);
}

TEST(PagesTest, InsertPageFromSourceKeepsTarget) {
  auto target = rich_document(3);
  auto source = PdfBuilder().numbered_pages(6).build();  // page 5 is 250 wide
  auto out = engine().insert_page_from_source(target, source, 5, 1);
  EXPECT_EQ(order(out), (std::vector<int>{0, 5, 1, 2}));
  testkit::expect_sound_pdf(out);
  expect_document_parts_kept(out);
  EXPECT_EQ(order(engine().insert_page_from_source(target, source, 4, 3)),
            (std::vector<int>{0, 1, 2, 4}));

  // The source page is checked first.
  auto e = thrown_error(
      [&] { engine().insert_page_from_source(target, source, 6, 9); });
  EXPECT_EQ(e.page(), 7u);
  EXPECT_EQ(e.total(), 6u);
  e = thrown_error(
      [&] { engine().insert_page_from_source(target, source, 0, 4); });
  EXPECT_EQ(e.page(), 5u);
  EXPECT_EQ(e.total(), 3u);
}

TEST(PagesTest, ExtractPages) {
  auto doc = rich_document(3);
  auto out = engine().extract_pages(doc, {2, 0, 2});
  EXPECT_EQ(order(out), (std::vector<int>{2, 0, 2}));
  testkit::expect_sound_pdf(out);
  // A new document: the pages only.
  EXPECT_TRUE(engine().get_bookmarks(out).empty());
  EXPECT_TRUE(engine().list_attachments(out).empty());

  EXPECT_STREQ(
      thrown_error([&] {
        engine().extract_pages(doc, {0, 3});
      }).what(),
      "Merge/Split-Fehler: Seite 3 extrahieren fehlgeschlagen: Seite nicht "
      "gefunden oder fehlerhaft");
  // No silent zero-page document.
  EXPECT_EQ(thrown_error([&] { engine().extract_pages(doc, {}); }).kind(),
            FolvaneError::Kind::MergeSplit);
}

TEST(PagesTest, SplitByGroups) {
  auto doc = PdfBuilder().numbered_pages(3).build();
  auto parts = engine().split_by_groups(doc, {{0, 1}, {}, {2}});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(order(parts[0]), (std::vector<int>{0, 1}));
  EXPECT_EQ(order(parts[1]), (std::vector<int>{2}));
  for (const auto& p : parts) testkit::expect_sound_pdf(p);
  EXPECT_EQ(thrown_error([&] {
              engine().split_by_groups(doc, {{0}, {5}});
            }).kind(),
            FolvaneError::Kind::MergeSplit);
  EXPECT_EQ(thrown_error([&] {
              engine().split_by_groups(doc, {{}, {}});
            }).kind(),
            FolvaneError::Kind::MergeSplit);
}

// Between two outputs the split leaves the engine to other callers while
// its input stays loaded; both sides must come out whole.
TEST(PagesTest, SplitSharesTheEngineWithOtherCallers) {
  auto doc = PdfBuilder().numbered_pages(60).build();
  auto other = PdfBuilder().numbered_pages(4).build();
  std::vector<PageGroup> groups;
  for (std::size_t i = 0; i < 60; ++i) groups.push_back({59 - i});
  std::atomic<bool> done{false};
  std::thread t([&] {
    while (!done) {
      EXPECT_EQ(engine().page_count(other), 4u);
    }
  });
  auto parts = engine().split_by_groups(doc, groups);
  // A failing output closes the input and gives the engine back too.
  EXPECT_THROW(engine().split_by_groups(doc, {{0}, {99}}), FolvaneError);
  done = true;
  t.join();
  ASSERT_EQ(parts.size(), 60u);
  for (std::size_t i = 0; i < parts.size(); i += 7)
    EXPECT_EQ(order(parts[i]), (std::vector<int>{int(59 - i)}));
}

TEST(BookmarksTest, FlatDepthFirstListAndSplit) {
  auto doc =
      PdfBuilder()
          .numbered_pages(10)
          .outline({"A", 0, {{"A1", 1, {}}, {"A2", 2, {{"A2a", 3, {}}}}}})
          .outline({"B", 5, {}})
          .outline({"Ohne Ziel", -1, {}})
          .outline({"Über – 日本", 9, {}})
          .build();
  auto marks = engine().get_bookmarks(doc);
  struct Want {
    const char* title;
    int page;
    std::size_t level;
  } want[] = {{"A", 0, 0},          {"A1", 1, 1}, {"A2", 2, 1},
              {"A2a", 3, 2},        {"B", 5, 0},  {"Ohne Ziel", -1, 0},
              {"Über – 日本", 9, 0}};
  ASSERT_EQ(marks.size(), std::size(want));
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].title, want[i].title);
    EXPECT_EQ(marks[i].level, want[i].level);
    if (want[i].page < 0)
      EXPECT_FALSE(marks[i].page_index);
    else
      EXPECT_EQ(marks[i].page_index, std::size_t(want[i].page));
  }

  auto parts = engine().split_by_bookmarks(doc);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].title, "A");
  EXPECT_EQ(order(parts[0].bytes), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(parts[1].title, "B");
  EXPECT_EQ(order(parts[1].bytes), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(order(parts[2].bytes), (std::vector<int>{9}));
}

TEST(BookmarksTest, SplitTakesOutlineOrder) {
  auto doc = PdfBuilder()
                 .numbered_pages(8)
                 .outline({"X", 5, {}})
                 .outline({"Y", 2, {}})
                 .build();
  auto parts = engine().split_by_bookmarks(doc);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].title, "Y");
  EXPECT_EQ(order(parts[0].bytes), (std::vector<int>{2, 3, 4, 5, 6, 7}));

  auto none = PdfBuilder().numbered_pages(2).outline({"leer", -1, {}}).build();
  EXPECT_STREQ(thrown_error([&] { engine().split_by_bookmarks(none); }).what(),
               "Merge/Split-Fehler: Keine Top-Level-Lesezeichen zum Aufteilen "
               "vorhanden");
  EXPECT_TRUE(
      engine().get_bookmarks(PdfBuilder().numbered_pages(1).build()).empty());
}

// The top-level outline items of `doc` with an action in place of their
// destination, `make` giving it from the document's pages; written with
// object streams, as current producers write.
Bytes with_outline_actions(
    const Bytes& doc,
    const std::map<std::string, std::function<QPDFObjectHandle(
                                    const std::vector<QPDFObjectHandle>&)>>&
        actions) {
  QPDF q;
  read_bytes(q, doc);
  const auto pages = q.getAllPages();
  for (auto item = q.getRoot().getKey("/Outlines").getKey("/First");
       item.isDictionary(); item = item.getKey("/Next")) {
    const auto it = actions.find(item.getKey("/Title").getUTF8Value());
    if (it == actions.end()) continue;
    item.removeKey("/Dest");
    item.replaceKey("/A", it->second(pages));
  }
  QPDFWriter w(q);
  w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

TEST(BookmarksTest, DestinationsOutsideTheDocumentNameNoPage) {
  auto fixed = [](const char* text) {
    return [text](const std::vector<QPDFObjectHandle>&) {
      return QPDFObjectHandle::parse(text);
    };
  };
  const Bytes doc = with_outline_actions(
      PdfBuilder()
          .numbered_pages(8)
          .outline({"Kapitel", 0, {}})
          .outline({"Fremd", 0, {}})
          .outline({"Intern", 0, {}})
          .outline({"Web", 0, {}})
          .outline({"Programm", 0, {}})
          .build(),
      {{"Fremd",
        fixed("<< /S /GoToR /F (anderes.pdf) /D [0 /Fit] /NewWindow true >>")},
       {"Web", fixed("<< /S /URI /URI (file:///tmp/anderes.pdf#page=1) >>")},
       {"Programm", fixed("<< /S /Launch /F (start.sh) >>")},
       // A go-to action inside the document still names its page.
       {"Intern", [](const std::vector<QPDFObjectHandle>& pages) {
          auto a = QPDFObjectHandle::parse("<< /S /GoTo /D [0 /Fit] >>");
          a.getKey("/D").setArrayItem(0, pages[5]);
          return a;
        }}});
  const auto marks = engine().get_bookmarks(doc);
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks[0].page_index, 0u);
  EXPECT_FALSE(marks[1].page_index) << marks[1].title;
  EXPECT_EQ(marks[2].page_index, 5u);
  EXPECT_FALSE(marks[3].page_index) << marks[3].title;
  EXPECT_FALSE(marks[4].page_index) << marks[4].title;

  // The chapter before the foreign bookmark runs on to the next one that
  // names a page here, the last to the end; nothing is a copy of the whole.
  const auto parts = engine().split_by_bookmarks(doc);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].title, "Kapitel");
  EXPECT_EQ(order(parts[0].bytes), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(parts[1].title, "Intern");
  EXPECT_EQ(order(parts[1].bytes), (std::vector<int>{5, 6, 7}));
}

TEST(BookmarksTest, CircularOutlineEnds) {
  auto doc = PdfBuilder()
                 .numbered_pages(3)
                 .outline({"Eins", 0, {}})
                 .outline({"Zwei", 1, {}})
                 .outline({"Drei", 2, {}})
                 .circular_outline()
                 .build();
  auto marks = engine().get_bookmarks(doc);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].title, "Eins");
  EXPECT_EQ(marks[1].title, "Zwei");
  auto parts = engine().split_by_bookmarks(doc);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(order(parts[1].bytes), (std::vector<int>{1, 2}));
}

TEST(ImagePageTest, OnePixelPngIsCentredAndScaled) {
  const std::uint8_t px[] = {0, 0, 255, 255};
  auto png = image::encode_png(px, 1, 1, 4);
  auto pdf = engine().image_to_pdf_page(png);
  auto size = engine().page_dimensions(pdf, 0);
  EXPECT_DOUBLE_EQ(size.first, 595);
  EXPECT_DOUBLE_EQ(size.second, 842);
  testkit::expect_sound_pdf(pdf);
  // 595 points square from y = 123.5: blue in the middle, white above.
  auto render = engine().render_page_to_png(pdf, 0, 595);
  auto mid = testkit::png_pixel(render, 297, 421);
  EXPECT_LT(mid.r, 40);
  EXPECT_GT(mid.b, 200);
  auto top = testkit::png_pixel(render, 297, 60);
  EXPECT_GT(top.r, 240);
  EXPECT_GT(top.b, 240);
}

TEST(ImagePageTest, WideJpegAndRefusedFormats) {
  image::Rgba img{40, 10, std::vector<std::uint8_t>(40 * 10 * 4, 200)};
  auto pdf = engine().image_to_pdf_page(image::encode_jpeg(img, 80));
  EXPECT_EQ(engine().page_count(pdf), 1u);

  const std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
  auto e = thrown_error(
      [&] { engine().image_to_pdf_page(Bytes(gif.begin(), gif.end())); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::MergeSplit);
  EXPECT_EQ(e.text().rfind("Bild konnte nicht geladen werden: ", 0), 0u)
      << e.text();
}

// A JPEG in CMYK, stored inverted with Adobe's marker as TurboJPEG and
// Adobe's applications write it; every pixel is `cmyk`.
Bytes cmyk_jpeg(int w, int h, std::array<std::uint8_t, 4> cmyk) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < w * h; ++i)
    for (std::uint8_t v : cmyk)
      px.push_back(static_cast<std::uint8_t>(255 - v));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, px.data(), w, 0, h, TJPF_CMYK, &out, &size,
                             TJSAMP_444, 95, 0);
  Bytes jpeg = rc == 0 ? Bytes(out, out + size) : Bytes();
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// JPEGs become pages as they are: CMYK ones too, the bytes of the image
// unchanged, the colours right in PDFium and in poppler.
TEST(ImagePageTest, JpegIsEmbeddedAsItIsCmykIncluded) {
  const Bytes red = cmyk_jpeg(30, 20, {0, 255, 255, 0});
  ASSERT_FALSE(red.empty());
  const Bytes pdf = engine().image_to_pdf_page(red);
  testkit::expect_sound_pdf(pdf);
  EXPECT_EQ(engine().page_dimensions(pdf, 0), (PageSize{595, 842}));

  QPDF q;
  read_bytes(q, pdf);
  QPDFObjectHandle first = q.getAllPages().at(0);
  QPDFObjectHandle image =
      first.getKey("/Resources").getKey("/XObject").getKey("/Im0");
  ASSERT_TRUE(image.isStream());
  EXPECT_EQ(image.getDict().getKey("/Filter").unparse(), "/DCTDecode");
  EXPECT_EQ(image.getDict().getKey("/ColorSpace").unparse(), "/DeviceCMYK");
  const auto raw = image.getRawStreamData();
  EXPECT_EQ(Bytes(raw->getBuffer(), raw->getBuffer() + raw->getSize()), red);

  // Red in the middle of the page for both renderers.
  const auto mid =
      testkit::png_pixel(engine().render_page_to_png(pdf, 0, 595), 297, 421);
  EXPECT_GT(mid.r, 200);
  EXPECT_LT(mid.g, 80);
  EXPECT_LT(mid.b, 80);
  testkit::TempDir dir;
  const auto file = dir.write("j.pdf", pdf);
  const auto r =
      testkit::run("pdftoppm -r 18 -singlefile -png '" + file.string() + "' '" +
                   (dir.path() / "p").string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto poppler =
      testkit::png_pixel(testkit::read_file(dir.path() / "p.png"), 74, 105);
  EXPECT_GT(poppler.r, 200);
  EXPECT_LT(poppler.g, 80);
  EXPECT_LT(poppler.b, 80);

  // An RGB JPEG keeps its bytes and colour space as well.
  image::Rgba rgb{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 90)};
  const Bytes jpeg = image::encode_jpeg(rgb, 90);
  QPDF q2;
  const Bytes page = engine().image_to_pdf_page(jpeg);
  read_bytes(q2, page);
  QPDFObjectHandle first2 = q2.getAllPages().at(0);
  QPDFObjectHandle im =
      first2.getKey("/Resources").getKey("/XObject").getKey("/Im0");
  EXPECT_EQ(im.getDict().getKey("/ColorSpace").unparse(), "/DeviceRGB");
  EXPECT_EQ(im.getRawStreamData()->getSize(), jpeg.size());
}

}  // namespace
}  // namespace folvane
