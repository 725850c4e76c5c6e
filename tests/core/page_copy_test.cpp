// Pages copied into another document keep what makes them work: internal
// links point at the copies of their targets, form fields stay fillable,
// and a merge keeps each input's own outline. Checked with PDFium and with
// qpdf's object model and `qpdf --json`.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <tuple>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::LinkSpec;
using testkit::PdfBuilder;

constexpr int kPages = 40;
constexpr int kLinksPerPage = 8;

// kPages pages told apart by their width; page i links to pages i+1 ...
// i+kLinksPerPage (wrapping), the kinds of destination taking turns.
Bytes linked_manual() {
  PdfBuilder b;
  for (int i = 0; i < kPages; ++i) {
    testkit::PageSpec p;
    p.width = 200 + 10 * i;
    p.height = 400;
    p.texts.push_back({20, 20, 12, "Seite " + std::to_string(i + 1)});
    for (int d = 1; d <= kLinksPerPage; ++d) {
      LinkSpec l;
      l.x = 10;
      l.y = 40 * d;
      l.w = 50;
      l.h = 20;
      l.dest_page = (i + d) % kPages;
      l.kind = static_cast<LinkSpec::Kind>(d % 4);
      p.links.push_back(l);
    }
    if (i == 0) {
      LinkSpec uri;
      uri.uri = "https://example.org/";
      p.links.push_back(uri);
    }
    b.page(p);
  }
  return b.build();
}

int source_page_of(double width) {
  return static_cast<int>((width - 200) / 10 + 0.5);
}

// For every page of `out` (pages of linked_manual), the targets of its
// links as source pages, read through PDFium, in link order.
std::vector<std::vector<int>> link_targets(const Bytes& out) {
  const auto dims = engine().all_page_dimensions(out);
  std::vector<std::vector<int>> all;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    std::vector<int> targets;
    for (const auto& l : engine().extract_page_links(out, k)) {
      if (l.uri) continue;
      EXPECT_TRUE(l.page_dest) << "page " << k;
      if (l.page_dest)
        targets.push_back(source_page_of(dims.at(*l.page_dest).first));
    }
    all.push_back(targets);
  }
  return all;
}

// What link_targets must give for a document of `pages` of linked_manual:
// every link whose target is among them, in order.
std::vector<std::vector<int>> expected_targets(const std::vector<int>& pages) {
  const std::set<int> present(pages.begin(), pages.end());
  std::vector<std::vector<int>> all;
  for (int p : pages) {
    std::vector<int> targets;
    for (int d = 1; d <= kLinksPerPage; ++d)
      if (present.count((p + d) % kPages)) targets.push_back((p + d) % kPages);
    all.push_back(targets);
  }
  return all;
}

// Checked by qpdf: every link annotation's explicit destination (direct or
// through a /GoTo action) is a page of the document itself; with
// `only_explicit` no link may be left with a named one.
void expect_links_point_into(const Bytes& pdf, bool only_explicit = true) {
  QPDF q;
  q.processMemoryFile("o", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  std::set<QPDFObjGen> pages;
  for (auto& p : q.getAllPages()) pages.insert(p.getObjGen());
  for (QPDFObjectHandle p : q.getAllPages()) {
    if (!p.getKey("/Annots").isArray()) continue;
    for (QPDFObjectHandle a : p.getKey("/Annots").aitems()) {
      if (!a.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      QPDFObjectHandle d = a.getKey("/Dest");
      if (d.isNull() && a.getKey("/A").getKey("/S").isNameAndEquals("/GoTo"))
        d = a.getKey("/A").getKey("/D");
      if (d.isNull()) continue;  // a URI link
      if (!only_explicit && !d.isArray()) continue;
      ASSERT_TRUE(d.isArray()) << d.unparse();
      EXPECT_TRUE(pages.count(d.getArrayItem(0).getObjGen())) << d.unparse();
    }
  }
}

// The same seen by the qpdf program: in `qpdf --json`, the number of link
// annotations whose explicit destination is a page of the document; a link
// with a destination elsewhere fails the test.
std::size_t links_into_pages_by_qpdf_json(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto file = dir.write("j.pdf", pdf);
  const auto r =
      testkit::run("qpdf --json=2 --json-key=pages --json-key=qpdf '" +
                   file.string() + "' 2>/dev/null");
  const auto json = nlohmann::json::parse(r.output);
  const auto& objects = json.at("qpdf").at(1);
  auto value = [&](const nlohmann::json& v) -> const nlohmann::json& {
    if (v.is_string() && objects.contains("obj:" + v.get<std::string>()))
      return objects.at("obj:" + v.get<std::string>()).at("value");
    return v;
  };
  std::set<std::string> pages;
  for (const auto& p : json.at("pages")) pages.insert(p.at("object"));
  std::size_t count = 0;
  for (const std::string& page : pages) {
    const auto& dict = value(nlohmann::json(page));
    if (!dict.contains("/Annots")) continue;
    for (const auto& ref : value(dict.at("/Annots"))) {
      const auto& annot = value(ref);
      if (annot.value("/Subtype", "") != "/Link") continue;
      nlohmann::json dest;
      if (annot.contains("/Dest"))
        dest = value(annot.at("/Dest"));
      else if (annot.contains("/A") && value(annot.at("/A")).contains("/D"))
        dest = value(value(annot.at("/A")).at("/D"));
      if (dest.is_null()) continue;
      EXPECT_TRUE(dest.is_array() && pages.count(dest.at(0).get<std::string>()))
          << dest.dump();
      ++count;
    }
  }
  return count;
}

std::size_t total(const std::vector<std::vector<int>>& targets) {
  std::size_t n = 0;
  for (const auto& t : targets) n += t.size();
  return n;
}

TEST(PageCopyLinksTest, LinksFollowTheirTargetsIntoEveryCopy) {
  const Bytes manual = linked_manual();
  ASSERT_EQ(link_targets(manual), expected_targets([] {
              std::vector<int> all(kPages);
              for (int i = 0; i < kPages; ++i) all[i] = i;
              return all;
            }()));

  // Extract: a stretch, a reordered pick, a repeated page, and every page
  // backwards (all 320 links).
  std::vector<int> backwards;
  for (int i = kPages - 1; i >= 0; --i) backwards.push_back(i);
  for (const std::vector<int>& pick : {std::vector<int>{10, 11, 12, 13, 14, 15},
                                       {30, 3, 31, 5, 4},
                                       {7, 7, 8},
                                       backwards}) {
    SCOPED_TRACE(::testing::PrintToString(pick));
    std::vector<std::size_t> idx(pick.begin(), pick.end());
    const Bytes out = engine().extract_pages(manual, idx);
    EXPECT_EQ(link_targets(out), expected_targets(pick));
    expect_links_point_into(out);
    EXPECT_EQ(links_into_pages_by_qpdf_json(out),
              total(expected_targets(pick)));
    testkit::expect_sound_pdf(out);
  }

  // Split: every part links within itself.
  const auto parts = engine().split_by_groups(
      manual, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {20, 21, 22, 23}});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(link_targets(parts[0]),
            expected_targets({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(link_targets(parts[1]), expected_targets({20, 21, 22, 23}));
  // qpdf agrees on a part.
  EXPECT_EQ(links_into_pages_by_qpdf_json(parts[0]),
            total(expected_targets({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})));

  // Merge: each input's links point into its own part.
  const Bytes small = engine().extract_pages(manual, {0, 1, 2});
  const auto merged =
      engine().merge_pdf_buffers({{manual, {5, 6}}, {small, {}}});
  const auto targets = link_targets(merged.bytes);
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[0], (std::vector<int>{6}));     // 5 -> 6 of the first part
  EXPECT_EQ(targets[2], (std::vector<int>{1, 2}));  // 0 -> 1, 2 of the second
  // ... and page 0 of the second part is merged page 2, not another copy.
  const auto links = engine().extract_page_links(merged.bytes, 2);
  std::set<std::size_t> dests;
  for (const auto& l : links)
    if (l.page_dest) dests.insert(*l.page_dest);
  EXPECT_EQ(dests, (std::set<std::size_t>{3, 4}));
  expect_links_point_into(merged.bytes);
  testkit::expect_sound_pdf(merged.bytes);

  // Duplicate: the copy links to the document's own pages.
  const Bytes dup = engine().insert_page_from_source(manual, manual, 2, 3);
  const auto dup_links = engine().extract_page_links(dup, 3);
  std::vector<std::size_t> dup_dests;
  for (const auto& l : dup_links)
    if (l.page_dest) dup_dests.push_back(*l.page_dest);
  // Page 2 links to 3..10, which now stand at 4..11.
  EXPECT_EQ(dup_dests, (std::vector<std::size_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  // The originals are untouched (their named destinations included).
  EXPECT_EQ(link_targets(dup).at(40),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  expect_links_point_into(dup, false);
  testkit::expect_sound_pdf(dup);
}

TEST(PageCopyLinksTest, MergedPagesKeepTheirLinksAndStayApart) {
  const Bytes manual = linked_manual();
  // A page taken twice, pages out of order, then a second input whose one
  // page links to none of its part.
  const std::vector<int> pick{7, 7, 8, 3};
  const std::vector<std::size_t> idx(pick.begin(), pick.end());
  const auto merged =
      engine().merge_pdf_buffers({{manual, idx}, {manual, {8}}});
  EXPECT_EQ(merged.page_counts, (std::vector<std::size_t>{4, 1}));
  auto expected = expected_targets(pick);
  expected.push_back({});
  EXPECT_EQ(link_targets(merged.bytes), expected);
  expect_links_point_into(merged.bytes);
  // Both copies of page 7 link to the first copy of page 8.
  for (std::size_t k : {0, 1}) {
    const auto links = engine().extract_page_links(merged.bytes, k);
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(links[0].page_dest, std::optional<std::size_t>(2));
  }
  // Every page, and every annotation, is an object of its own.
  QPDF q;
  q.processMemoryFile("m", reinterpret_cast<const char*>(merged.bytes.data()),
                      merged.bytes.size());
  std::set<QPDFObjGen> pages, annots;
  std::size_t listed = 0;
  for (QPDFObjectHandle p : q.getAllPages()) {
    pages.insert(p.getObjGen());
    if (!p.getKey("/Annots").isArray()) continue;
    for (QPDFObjectHandle a : p.getKey("/Annots").aitems()) {
      ++listed;
      annots.insert(a.getObjGen());
      EXPECT_EQ(a.getKey("/P").getObjGen(), p.getObjGen());
    }
  }
  EXPECT_EQ(pages.size(), 5u);
  EXPECT_EQ(annots.size(), listed);
  testkit::expect_sound_pdf(merged.bytes);
}

TEST(PageCopyLinksTest, SplitByBookmarksKeepsChapterLinks) {
  PdfBuilder b;
  for (int i = 0; i < 4; ++i) {
    testkit::PageSpec p;
    p.width = 200 + 10 * i;
    // Page 0 links to 1 (same chapter) and to 3 (another chapter).
    if (i == 0) {
      p.links.push_back({10, 10, 40, 20, "", 1, LinkSpec::Kind::GoTo});
      p.links.push_back({10, 50, 40, 20, "", 3, LinkSpec::Kind::NamedTree});
    }
    b.page(p);
  }
  b.outline({"Eins", 0, {}}).outline({"Zwei", 2, {}});
  const auto chapters = engine().split_by_bookmarks(b.build());
  ASSERT_EQ(chapters.size(), 2u);
  const auto links = engine().extract_page_links(chapters[0].bytes, 0);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].page_dest, 1u);
  expect_links_point_into(chapters[0].bytes);
}

// Two fields per form, one of them with the same name in both forms.
Bytes form(const std::string& own, const std::string& value) {
  return PdfBuilder()
      .numbered_pages(2)
      .field({testkit::FieldSpec::Kind::Text,
              "name",
              0,
              {72, 600, 272, 620},
              value})
      .field({testkit::FieldSpec::Kind::Checkbox,
              own,
              1,
              {72, 500, 82, 510},
              "Yes"})
      .build();
}

std::map<std::string, std::string> fields_of(const Bytes& pdf) {
  QPDF q;
  q.processMemoryFile("f", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  QPDFAcroFormDocumentHelper form(q);
  std::map<std::string, std::string> out;
  for (auto& f : form.getFormFields()) {
    EXPECT_FALSE(out.count(f.getFullyQualifiedName()))
        << f.getFullyQualifiedName();
    out[f.getFullyQualifiedName()] = f.getValue().unparse();
  }
  // Every widget on a page belongs to a field of the form.
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages())
    for (auto& w : form.getWidgetAnnotationsForPage(page))
      EXPECT_FALSE(
          form.getFieldForAnnotation(w).getFullyQualifiedName().empty());
  return out;
}

TEST(PageCopyFormsTest, MergedFormsStayFillableWithUniqueNames) {
  const Bytes a = form("a_ok", "Anna"), b = form("b_ok", "Bert");
  const auto merged = engine().merge_pdf_buffers({{a, {}}, {b, {}}});
  const auto fields = fields_of(merged.bytes);
  ASSERT_EQ(fields.size(), 4u) << ::testing::PrintToString(fields);
  EXPECT_EQ(fields.at("name"), "(Anna)");
  EXPECT_EQ(fields.at("a_ok"), "/Yes");
  EXPECT_EQ(fields.at("b_ok"), "/Yes");
  // The second "name" got a name of its own and kept its value.
  std::size_t berts = 0;
  for (const auto& [n, v] : fields)
    if (n != "name" && v == "(Bert)") ++berts;
  EXPECT_EQ(berts, 1u);
  testkit::expect_sound_pdf(merged.bytes);

  // qpdf's own report sees the form.
  testkit::TempDir dir;
  const auto file = dir.write("m.pdf", merged.bytes);
  const auto json =
      testkit::run("qpdf --json --json-key=acroform '" + file.string() + "'");
  EXPECT_NE(json.output.find("\"hasacroform\": true"), std::string::npos)
      << json.output;

  // Extracting a page with a field keeps that field.
  const Bytes one = engine().extract_pages(a, {1});
  EXPECT_EQ(fields_of(one),
            (std::map<std::string, std::string>{{"a_ok", "/Yes"}}));
}

// A page taken twice (merge "1,1", extract [3, 2, 2]) gets fields of its
// own on each copy, as a duplicated page does: filling one leaves the other.
TEST(PageCopyFormsTest, APageTakenTwiceGetsFieldsOfItsOwn) {
  const Bytes a = form("a_ok", "Anna");
  const Bytes merged = engine().merge_pdf_buffers({{a, {0, 0}}}).bytes;
  const Bytes extracted = engine().extract_pages(a, {1, 0, 0});
  for (const auto& [label, doc, first] :
       {std::tuple{"merge", merged, std::size_t{0}},
        std::tuple{"extract", extracted, std::size_t{1}}}) {
    SCOPED_TRACE(label);
    const auto fields = fields_of(doc);  // refuses a name met twice
    std::size_t annas = 0;
    for (const auto& [n, v] : fields) annas += v == "(Anna)";
    EXPECT_EQ(annas, 2u) << ::testing::PrintToString(fields);
    const auto second = engine().get_form_fields_on_page(doc, first + 1);
    ASSERT_EQ(second.size(), 1u);
    const Bytes filled =
        engine().fill_text_form_field(doc, first + 1, *second[0].name, "Neu");
    EXPECT_EQ(engine().get_form_fields_on_page(filled, first).at(0).value,
              "Anna");
    EXPECT_EQ(engine().get_form_fields_on_page(filled, first + 1).at(0).value,
              "Neu");
    testkit::expect_sound_pdf(filled);
  }
}

// A field "person" whose kids are widgets on two pages: "name" on page 0,
// "city" on page 1.
Bytes form_with_kids() {
  const Bytes base = PdfBuilder().numbered_pages(2).build();
  QPDF q;
  q.processMemoryFile("b", reinterpret_cast<const char*>(base.data()),
                      base.size());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  QPDFObjectHandle parent = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /T (person) /FT /Tx >>"));
  QPDFObjectHandle kids = QPDFObjectHandle::newArray();
  for (int i = 0; i < 2; ++i) {
    QPDFObjectHandle w = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /Rect [72 600 272 620] /F 4 "
        "/DA (/Helv 10 Tf 0 g) >>"));
    w.replaceKey("/T", QPDFObjectHandle::newString(i ? "city" : "name"));
    w.replaceKey("/V", QPDFObjectHandle::newString(i ? "Berlin" : "Anna"));
    w.replaceKey("/Parent", parent);
    w.replaceKey("/P", pages[i]);
    pages[i].replaceKey("/Annots", QPDFObjectHandle::newArray());
    pages[i].getKey("/Annots").appendItem(w);
    kids.appendItem(w);
  }
  parent.replaceKey("/Kids", kids);
  QPDFObjectHandle acro = QPDFObjectHandle::parse(
      "<< /DA (/Helv 10 Tf 0 g) /DR << /Font << /Helv << /Type /Font "
      "/Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
  acro.replaceKey("/Fields", QPDFObjectHandle::newArray());
  acro.getKey("/Fields").appendItem(parent);
  q.getRoot().replaceKey("/AcroForm", acro);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

TEST(PageCopyFormsTest, FieldWithKidsKeepsWhatIsOnTheCopiedPages) {
  const Bytes doc = form_with_kids();
  using Fields = std::map<std::string, std::string>;
  // Only the kid whose widget was copied comes along.
  const Bytes first = engine().extract_pages(doc, {0});
  EXPECT_EQ(fields_of(first), (Fields{{"person.name", "(Anna)"}}));
  testkit::expect_sound_pdf(first);
  // Both pages, in another order: one field with both kids.
  EXPECT_EQ(fields_of(engine().extract_pages(doc, {1, 0})),
            (Fields{{"person.city", "(Berlin)"}, {"person.name", "(Anna)"}}));
  // A duplicated page gets a field of its own (it does not share the
  // original's value), and the document keeps its form.
  const Bytes dup = engine().insert_page_from_source(doc, doc, 0, 1);
  EXPECT_EQ(engine().page_count(dup), 3u);
  const Fields after = fields_of(dup);
  ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
  EXPECT_EQ(after.at("person.name"), "(Anna)");
  EXPECT_EQ(after.at("person.city"), "(Berlin)");
  testkit::expect_sound_pdf(dup);
}

// Three pages whose /MediaBox and /Rotate, and the first
// page's /Resources, are inherited from the page tree's root.
Bytes inheriting_pages() {
  const Bytes base = PdfBuilder().numbered_pages(3).build();
  QPDF q;
  q.processMemoryFile("b", reinterpret_cast<const char*>(base.data()),
                      base.size());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  root.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 300 500]"));
  root.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
  root.replaceKey("/Resources", pages[0].getKey("/Resources"));
  pages[0].removeKey("/Resources");
  for (auto& page : pages) page.removeKey("/MediaBox");
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// What a reader meets on each page of `pdf`: size, rotation, text and the
// pages its links lead to.
std::vector<std::string> page_looks(const Bytes& pdf) {
  QPDF q;
  q.processMemoryFile("p", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  std::vector<std::string> out;
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto [w, h] = engine().page_dimensions(pdf, i);
    QPDFObjectHandle rotate = pages[i].getAttribute("/Rotate", false);
    std::string look = std::to_string(static_cast<int>(w)) + "x" +
                       std::to_string(static_cast<int>(h)) + " r" +
                       (rotate.isInteger() ? rotate.unparse() : "0") + " " +
                       engine().extract_page_text(pdf, i) + " ->";
    for (const auto& l : engine().extract_page_links(pdf, i))
      look += " " + (l.page_dest ? std::to_string(*l.page_dest)
                                 : l.uri.value_or("?"));
    out.push_back(look);
  }
  return out;
}

// Each part of a split is what extracting its pages gives: sizes and
// rotation inherited from the page tree, text, links within the part and
// form fields, for pages picked once, twice and out of order.
TEST(PageCopyFormsTest, SplitPartsAreWhatExtractingTheirPagesGives) {
  struct Case {
    const char* name;
    Bytes doc;
    std::vector<std::vector<std::size_t>> groups;
  };
  const std::vector<Case> cases = {
      {"Verweise", linked_manual(), {{0, 1, 2, 3}, {9, 5, 5}, {39}}},
      {"Formular", form("ja", "Anna"), {{0}, {1}, {1, 0}}},
      {"Feld mit Kindern", form_with_kids(), {{1}, {0, 1}}},
      {"geerbte Attribute", inheriting_pages(), {{0}, {2, 1, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = engine().split_by_groups(c.doc, c.groups);
    ASSERT_EQ(parts.size(), c.groups.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      SCOPED_TRACE(k);
      const Bytes extracted = engine().extract_pages(c.doc, c.groups[k]);
      EXPECT_EQ(page_looks(parts[k]), page_looks(extracted));
      EXPECT_EQ(fields_of(parts[k]), fields_of(extracted));
      testkit::expect_sound_pdf(parts[k], c.name);
    }
  }
}

// ---- layers ----

// Three pages, each with "Seite N" in sight and, in a layer `group` that is
// off, "<hidden> N" and a red square in its content, "<hidden>form N" in a
// form XObject and a note: the group is the /OC of marked content (through
// /Properties), of the form and of the annotation. "Offen" is a layer that
// is on.
Bytes layered_pages(const std::string& group, const std::string& hidden) {
  QPDF q;
  q.emptyPDF();
  auto off = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /OCG /Name (" + group + ") >>"));
  auto on = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /OCG /Name (Offen) >>"));
  auto layers = QPDFObjectHandle::parse("<< /OCGs [] /D << /OFF [] >> >>");
  layers.getKey("/OCGs").appendItem(off);
  layers.getKey("/OCGs").appendItem(on);
  layers.getKey("/D").getKey("/OFF").appendItem(off);
  q.getRoot().replaceKey("/OCProperties", layers);
  auto font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  QPDFPageDocumentHelper pages(q);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    auto properties = QPDFObjectHandle::newDictionary();
    properties.replaceKey("/G", off);
    properties.replaceKey("/O", on);
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    auto form = q.newStream("BT /F1 12 Tf 72 500 Td (" + hidden + "form " + n +
                            ") Tj ET");
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[0 0 612 792]"));
    form.getDict().replaceKey("/OC", off);
    auto form_res = QPDFObjectHandle::newDictionary();
    form_res.replaceKey("/Font", fonts);
    form.getDict().replaceKey("/Resources", form_res);
    auto res = QPDFObjectHandle::newDictionary();
    res.replaceKey("/Font", fonts);
    res.replaceKey("/Properties", properties);
    res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    res.getKey("/XObject").replaceKey("/Fm", form);
    auto page = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Resources", res);
    page.replaceKey(
        "/Contents",
        q.newStream("BT /F1 12 Tf 72 700 Td (Seite " + n +
                    ") Tj ET\n/OC /O BDC BT /F1 12 Tf 72 680 Td (Offen " + n +
                    ") Tj ET EMC\n/OC /G BDC BT /F1 12 Tf 72 600 Td (" +
                    hidden + " " + n +
                    ") Tj ET 1 0 0 rg 300 300 100 100 re f EMC\nq /Fm Do "
                    "Q\n"));
    auto look = q.newStream("0 0 1 rg 300 300 100 100 re f");
    look.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    look.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[300 300 400 400]"));
    auto square = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Square /Rect [300 300 400 400] /C [0 0 1] "
        "/F 4 /AP << >> >>"));
    square.getKey("/AP").replaceKey("/N", look);
    square.replaceKey("/OC", off);
    square.replaceKey("/P", page);
    page.replaceKey("/Annots", QPDFObjectHandle::newArray());
    page.getKey("/Annots").appendItem(square);
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter w(q);
  w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

// Every group that what the pages draw names (marked content, forms,
// annotations) is one the document's layers list, and no word of a layer
// that is off shows: not in poppler, not in MuPDF, not in our own text, and
// PDFium draws no red square of such a layer.
void expect_layers_hold(const Bytes& pdf, const std::string& label) {
  SCOPED_TRACE(label);
  testkit::expect_sound_pdf(pdf, label);
  QPDF q;
  read_bytes(q, pdf, nullptr, "l");
  std::set<QPDFObjGen> listed;
  QPDFObjectHandle ocgs = q.getRoot().getKey("/OCProperties").getKey("/OCGs");
  if (ocgs.isArray())
    for (QPDFObjectHandle g : ocgs.aitems()) listed.insert(g.getObjGen());
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> todo;
  for (QPDFObjectHandle p : q.getAllPages()) todo.push_back(p);
  while (!todo.empty()) {
    QPDFObjectHandle o = todo.back();
    todo.pop_back();
    if (o.isIndirect() && !seen.insert(o.getObjGen()).second) continue;
    if (o.isStream()) o = o.getDict();
    if (o.isDictionary()) {
      if (o.getKey("/Type").isNameAndEquals("/OCG")) {
        EXPECT_TRUE(listed.count(o.getObjGen())) << o.unparse();
      }
      for (const auto& [key, v] : o.ditems())
        if (key != "/Parent") todo.push_back(v);
    } else if (o.isArray()) {
      for (QPDFObjectHandle v : o.aitems()) todo.push_back(v);
    }
  }
  std::string ours;
  const std::size_t n = engine().page_count(pdf);
  for (std::size_t i = 0; i < n; ++i)
    ours += engine().extract_page_text(pdf, i);
  for (const std::string& text :
       {testkit::pdftotext(pdf), testkit::mutool_text(pdf), ours}) {
    EXPECT_NE(text.find("Seite"), std::string::npos) << text;
    EXPECT_NE(text.find("Offen"), std::string::npos) << text;
    for (const char* word : {"Verdeckt", "Vertraulich"})
      EXPECT_EQ(text.find(word), std::string::npos) << text;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto img = image::decode(engine().render_page_to_png(pdf, i, 300));
    std::size_t red = 0;
    for (std::size_t p = 0; p + 3 < img.pixels.size(); p += 4)
      red += testkit::is_red(
          {img.pixels[p], img.pixels[p + 1], img.pixels[p + 2]});
    EXPECT_EQ(red, 0u) << "page " << i;
  }
}

TEST(PageCopyLayersTest, EveryCopyPathNamesTheGroupsItsLayersList) {
  const Bytes doc = layered_pages("Geheim", "Verdeckt");
  const Bytes own = layered_pages("Intern", "Vertraulich");
  const Bytes plain = PdfBuilder().numbered_pages(2).build();
  expect_layers_hold(doc, "source");
  const PdfEngine& e = engine();
  std::vector<std::pair<std::string, Bytes>> results = {
      {"extract 2", e.extract_pages(doc, {1})},
      {"extract 3 2 2", e.extract_pages(doc, {2, 1, 1})},
      {"extract all", e.extract_pages(doc, {0, 1, 2})},
      {"merge", e.merge_documents({{doc, {1}}, {own, {}}, {doc, {2}}})},
      {"insert into layered", e.insert_page_from_source(own, doc, 1, 1)},
      {"insert twice into plain",
       e.insert_page_from_source(e.insert_page_from_source(plain, doc, 1, 1),
                                 own, 2, 0)},
      {"insert after move",
       e.insert_page_from_source(e.move_page(own, 0, 3), doc, 1, 2)},
      {"insert after rotate",
       e.insert_page_from_source(e.rotate_page(own, 1, 90), doc, 1, 0)},
      {"insert after duplicate",
       e.insert_page_from_source(e.insert_page_from_source(own, own, 0, 1), doc,
                                 2, 4)},
      {"insert after blank page",
       e.insert_page_from_source(e.insert_blank_page(own, 1, 612, 792), doc, 0,
                                 1)}};
  const auto parts = e.split_by_groups(doc, {{1}, {2, 0}});
  for (std::size_t i = 0; i < parts.size(); ++i)
    results.emplace_back("split part " + std::to_string(i), parts[i]);
  for (const auto& [label, pdf] : results) expect_layers_hold(pdf, label);

  // A document's own layers stay its own: an inserted page adds its groups
  // beside them, the document's off state kept.
  QPDF q;
  read_bytes(q, results[4].second, nullptr, "i");
  std::set<std::string> names, off;
  QPDFObjectHandle layers = q.getRoot().getKey("/OCProperties");
  for (QPDFObjectHandle g : layers.getKey("/OCGs").aitems())
    names.insert(g.getKey("/Name").getUTF8Value());
  for (QPDFObjectHandle g : layers.getKey("/D").getKey("/OFF").aitems())
    off.insert(g.getKey("/Name").getUTF8Value());
  EXPECT_EQ(names, (std::set<std::string>{"Geheim", "Intern", "Offen"}));
  EXPECT_EQ(off, (std::set<std::string>{"Geheim", "Intern"}));
}

// ---- article threads ----

// Two pages in one article: each page's bead (/B) names its page (/P) and
// the thread that the catalog lists.
Bytes article_pages() {
  const Bytes base = PdfBuilder().numbered_pages(2).build();
  QPDF q;
  read_bytes(q, base, nullptr, "a");
  auto pages = q.getAllPages();
  auto thread = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Thread /I << /Title (Artikel) >> >>"));
  std::vector<QPDFObjectHandle> beads;
  for (std::size_t i = 0; i < 2; ++i) {
    auto bead = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Bead /R [20 20 180 380] >>"));
    bead.replaceKey("/T", thread);
    bead.replaceKey("/P", pages[i]);
    auto b = QPDFObjectHandle::newArray();
    b.appendItem(bead);
    QPDFObjectHandle(pages[i]).replaceKey("/B", b);
    beads.push_back(bead);
  }
  beads[0].replaceKey("/N", beads[1]);
  beads[0].replaceKey("/V", beads[1]);
  beads[1].replaceKey("/N", beads[0]);
  beads[1].replaceKey("/V", beads[0]);
  thread.replaceKey("/F", beads[0]);
  auto threads = QPDFObjectHandle::newArray();
  threads.appendItem(thread);
  q.getRoot().replaceKey("/Threads", threads);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// Every bead a page lists is that page's own and part of a thread the
// document lists.
void expect_beads_belong(const Bytes& pdf, const std::string& label) {
  SCOPED_TRACE(label);
  QPDF q;
  read_bytes(q, pdf, nullptr, "b");
  std::set<QPDFObjGen> threaded;
  QPDFObjectHandle threads = q.getRoot().getKey("/Threads");
  if (threads.isArray())
    for (QPDFObjectHandle t : threads.aitems())
      for (QPDFObjectHandle b = t.getKey("/F");
           b.isDictionary() && threaded.insert(b.getObjGen()).second;
           b = b.getKey("/N")) {
      }
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle list = page.getKey("/B");
    if (!list.isArray()) continue;
    for (QPDFObjectHandle bead : list.aitems()) {
      EXPECT_EQ(bead.getKey("/P").getObjGen(), page.getObjGen())
          << bead.unparse();
      EXPECT_TRUE(threaded.count(bead.getObjGen())) << bead.unparse();
    }
  }
}

TEST(PageCopyArticlesTest, CopiesTakeNoBeadOfAnotherPage) {
  const Bytes doc = article_pages();
  expect_beads_belong(doc, "source");
  const PdfEngine& e = engine();
  const Bytes twice = e.insert_page_from_source(doc, doc, 0, 1);
  for (const auto& [label, pdf] : std::vector<std::pair<std::string, Bytes>>{
           {"duplicate", twice},
           {"duplicate, original deleted", e.delete_page(twice, 0)},
           {"extract twice", e.extract_pages(doc, {0, 0})},
           {"split twice", e.split_by_groups(doc, {{0, 1, 0}}).at(0)},
           {"merge", e.merge_documents({{doc, {0, 1}}, {doc, {0}}})},
           {"insert",
            e.insert_page_from_source(doc, e.rotate_page(doc, 1, 90), 1, 0)}})
    expect_beads_belong(pdf, label);
}

TEST(PageCopyOutlineTest, EachInputsOutlineNestsUnderItsEntry) {
  const Bytes a = PdfBuilder()
                      .numbered_pages(4)
                      .outline({"Kapitel 1", 0, {{"Abschnitt 1.1", 1, {}}}})
                      .outline({"Kapitel 2", 3, {}})
                      .build();
  const Bytes b = PdfBuilder().numbered_pages(2).build();
  // Page 3 of a is not merged: "Kapitel 2" would point nowhere and is left
  // out.
  const Bytes merged = engine().merge_documents_with_bookmarks(
      {{a, {0, 1, 2}, "A.pdf"}, {b, {}, "B.pdf"}});
  const auto marks = engine().get_bookmarks(merged);
  std::vector<std::string> seen;
  for (const auto& m : marks)
    seen.push_back(std::to_string(m.level) + " " + m.title + " " +
                   (m.page_index ? std::to_string(*m.page_index) : "-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"0 A.pdf 0", "1 Kapitel 1 0",
                                            "2 Abschnitt 1.1 1", "0 B.pdf 3"}));
  testkit::expect_sound_pdf(merged);

  // One input: its outline is kept, under the file's entry.
  const Bytes one = engine().merge_documents_with_bookmarks({{a, {}, "A"}});
  const auto marks1 = engine().get_bookmarks(one);
  ASSERT_EQ(marks1.size(), 4u);
  EXPECT_EQ(marks1[0].title, "A");
  EXPECT_EQ(marks1[3].title, "Kapitel 2");
  EXPECT_EQ(marks1[3].page_index, 3u);
  EXPECT_EQ(marks1[3].level, 1u);
}

}  // namespace
}  // namespace folvane
