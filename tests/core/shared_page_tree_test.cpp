// A page tree may list one page object, or one /Pages node, more than once.
// An edit changes only the page at the number the user edits; the other
// occurrences show what they showed before, and /Count stays true.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "folvane/engine/annotations.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/pdfa.h"
#include "kit/check.h"
#include "kit/producer_docs.h"
#include "objects/page_occurrences.h"

namespace folvane {
namespace {

using testkit::engine;

struct Tree {
  const char* name;
  Bytes pdf;
  std::vector<std::string> pages;  // the word each page shows, in order
  std::size_t edited;              // a second occurrence
};

QPDFObjectHandle make_page(QPDF& q, QPDFObjectHandle font,
                           const std::string& word) {
  QPDFObjectHandle page = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Page /MediaBox [0 0 300 200] /Resources << /Font << >> >> "
      ">>"));
  page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
  page.replaceKey("/Contents",
                  QPDFObjectHandle::newStream(
                      &q, "BT /F1 24 Tf 40 100 Td (" + word + ") Tj ET"));
  return page;
}

Bytes written(QPDF& q) {
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// /Kids [A B A C]: page object A listed twice.
Tree page_listed_twice() {
  QPDF q;
  q.emptyPDF();
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  QPDFObjectHandle a = make_page(q, font, "Alpha");
  QPDFObjectHandle b = make_page(q, font, "Beta");
  QPDFObjectHandle c = make_page(q, font, "Gamma");
  for (auto page : {a, b, c}) page.replaceKey("/Parent", root);
  root.replaceKey("/Kids", QPDFObjectHandle::newArray({a, b, a, c}));
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(4));
  return {"Seite zweimal gelistet",
          written(q),
          {"Alpha", "Beta", "Alpha", "Gamma"},
          2};
}

// /Kids [A N N D] with N a /Pages node of two pages: N listed twice.
Tree node_listed_twice() {
  QPDF q;
  q.emptyPDF();
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  QPDFObjectHandle node = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Pages /Count 2 >>"));
  node.replaceKey("/Parent", root);
  QPDFObjectHandle x = make_page(q, font, "Xaver");
  QPDFObjectHandle y = make_page(q, font, "Yvonne");
  for (auto page : {x, y}) page.replaceKey("/Parent", node);
  node.replaceKey("/Kids", QPDFObjectHandle::newArray({x, y}));
  QPDFObjectHandle a = make_page(q, font, "Anton");
  QPDFObjectHandle d = make_page(q, font, "Dora");
  for (auto page : {a, d}) page.replaceKey("/Parent", root);
  root.replaceKey("/Kids", QPDFObjectHandle::newArray({a, node, node, d}));
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(6));
  return {"Knoten zweimal gelistet",
          written(q),
          {"Anton", "Xaver", "Yvonne", "Xaver", "Yvonne", "Dora"},
          3};
}

// The page rendered; nothing when it cannot be rendered.
Bytes render(const Bytes& pdf, std::size_t page) {
  try {
    return engine().render_page_to_png(pdf, page, 150);
  } catch (const FolvaneError& e) {
    ADD_FAILURE() << "Seite " << page + 1 << ": " << e.what();
    return {};
  }
}

std::string page_text(const Bytes& pdf, std::size_t page) {
  testkit::TempDir dir;
  const auto file = dir.write("p.pdf", pdf);
  const std::string n = std::to_string(page + 1);
  return testkit::run("pdftotext -f " + n + " -l " + n + " '" + file.string() +
                      "' -")
      .output;
}

// What every independent reader says about the page count, and that it
// agrees with the page tree's /Count.
void expect_page_count(const Bytes& pdf, std::size_t n) {
  EXPECT_EQ(engine().page_count(pdf), n);
  testkit::TempDir dir;
  const std::string file = "'" + dir.write("c.pdf", pdf).string() + "'";
  EXPECT_EQ(testkit::run("qpdf --no-warn --show-npages " + file).output,
            std::to_string(n) + "\n");
  const auto info = testkit::run("mutool info " + file);
  EXPECT_NE(info.output.find("Pages: " + std::to_string(n)), std::string::npos)
      << info.output;
  EXPECT_EQ(info.output.find("cycle"), std::string::npos) << info.output;
  QPDF q;
  q.processMemoryFile("c", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  EXPECT_EQ(q.getRoot().getKey("/Pages").getKey("/Count").getIntValue(),
            static_cast<long long>(n));
}

struct Edit {
  const char* name;
  std::function<Bytes(const Bytes&, std::size_t page)> run;
  // Pages the edit adds (1) or removes (-1); with one added, the pages
  // from the edited one on move one number up, with one removed, those
  // after it one down.
  int added = 0;
};

std::vector<Edit> edits() {
  return {
      {"Löschen",
       [](const Bytes& doc, std::size_t p) {
         return engine().delete_page(doc, p);
       },
       -1},
      {"Leere Seite einfügen",
       [](const Bytes& doc, std::size_t p) {
         return engine().insert_blank_page(doc, p, 100, 100);
       },
       1},
      {"Duplizieren",
       [](const Bytes& doc, std::size_t p) {
         return engine().insert_page_from_source(doc, doc, p, p);
       },
       1},
      {"Drehen",
       [](const Bytes& doc, std::size_t p) {
         return engine().rotate_page(doc, p, 90);
       }},
      {"Schwärzen",
       [](const Bytes& doc, std::size_t p) {
         const RedactionRect r[] = {{p, 30, 90, 200, 40, 0, 0, 0}};
         return engine().apply_redactions_secure(doc, r);
       }},
      {"Text einfügen",
       [](const Bytes& doc, std::size_t p) {
         return engine().add_text_to_page(doc, p, "Zusatz", 40, 40, 18);
       }},
      {"Hervorheben",
       [](const Bytes& doc, std::size_t p) {
         return create_styled_annotation(engine(), doc, p, 255, 255, 0, 30, 90,
                                         200, 40, annot_subtype::kHighlight);
       }},
      {"Text ändern",
       [](const Bytes& doc, std::size_t p) {
         return engine().set_text_object(doc, p, 0, "Neu");
       }},
  };
}

// Whether anything is listed twice is read from the stored objects first:
// a tree that lists everything once is known as such without walking it
// through qpdf (the walk then decides only where that look cannot), and a
// tree that lists something twice is never taken for one that does not.
TEST(SharedPageTreeTest, TreesListingEverythingOnceAreKnownWithoutAWalk) {
  // A tidy tree of nodes whose /Kids arrays are objects of their own.
  QPDF kids;
  kids.emptyPDF();
  {
    QPDFObjectHandle root = kids.getRoot().getKey("/Pages");
    QPDFObjectHandle font = kids.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    QPDFObjectHandle node = kids.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Pages /Count 2 >>"));
    node.replaceKey("/Parent", root);
    QPDFObjectHandle x = make_page(kids, font, "Xaver");
    QPDFObjectHandle y = make_page(kids, font, "Yvonne");
    for (auto page : {x, y}) page.replaceKey("/Parent", node);
    node.replaceKey(
        "/Kids", kids.makeIndirectObject(QPDFObjectHandle::newArray({x, y})));
    root.replaceKey(
        "/Kids", kids.makeIndirectObject(QPDFObjectHandle::newArray({node})));
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(2));
  }
  struct Case {
    const char* name;
    Bytes pdf;
    bool once;
  };
  const Case cases[] = {
      {"Handbuch mit Objektströmen", testkit::typeset_manual_pdf(40), true},
      {"pdfTeX", testkit::plain_tex_pdf("pdftex", "A\\vfill\\eject B\\bye\n"),
       true},
      {"/Kids als eigene Objekte", written(kids), true},
      {"Seite zweimal gelistet", page_listed_twice().pdf, false},
      {"Knoten zweimal gelistet", node_listed_twice().pdf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(c.pdf.data()),
                        c.pdf.size());
    EXPECT_EQ(page_occurrences::listed_once_for_certain(q, c.pdf), c.once);
  }
}

TEST(SharedPageTreeTest, AnEditChangesOnlyTheOccurrenceItIsMadeOn) {
  for (const Tree& tree : {page_listed_twice(), node_listed_twice()}) {
    SCOPED_TRACE(tree.name);
    const std::size_t n = tree.pages.size();
    std::vector<Bytes> before;
    for (std::size_t p = 0; p < n; ++p) before.push_back(render(tree.pdf, p));
    for (const Edit& edit : edits()) {
      SCOPED_TRACE(edit.name);
      Bytes out;
      try {
        out = edit.run(tree.pdf, tree.edited);
      } catch (const FolvaneError& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      testkit::expect_sound_pdf(out, edit.name);
      expect_page_count(out, n + edit.added);
      // Every other page shows what it showed, at its number after the
      // edit.
      for (std::size_t p = 0; p < n; ++p) {
        if (p == tree.edited && edit.added <= 0) continue;
        std::size_t now = p;
        if (edit.added > 0 && p >= tree.edited) now = p + 1;
        if (edit.added < 0 && p > tree.edited) now = p - 1;
        SCOPED_TRACE("Seite " + std::to_string(p + 1));
        EXPECT_EQ(render(out, now), before[p]);
        EXPECT_NE(page_text(out, now).find(tree.pages[p]), std::string::npos);
      }
      if (edit.added == 0) {
        EXPECT_NE(render(out, tree.edited), before[tree.edited])
            << "the edited page changed";
      }
    }
  }
}

// Whole-document rewrites and the markup of one page work on such trees
// too, every occurrence drawn as before.
TEST(SharedPageTreeTest, RewritesKeepEveryOccurrence) {
  for (const Tree& tree : {page_listed_twice(), node_listed_twice()}) {
    SCOPED_TRACE(tree.name);
    const std::size_t n = tree.pages.size();
    const std::vector<std::pair<const char*, std::function<Bytes()>>> runs = {
        {"Komprimieren",
         [&] { return engine().compress_document_with_options(tree.pdf, {}); }},
        {"PDF/A",
         [&] { return pdfa::convert_to_pdfa(tree.pdf, std::nullopt); }},
    };
    for (const auto& [name, run] : runs) {
      SCOPED_TRACE(name);
      Bytes out;
      try {
        out = run();
      } catch (const FolvaneError& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      expect_page_count(out, n);
      for (std::size_t p = 0; p < n; ++p)
        EXPECT_NE(page_text(out, p).find(tree.pages[p]), std::string::npos)
            << p;
    }
  }
}

}  // namespace
}  // namespace folvane
