// Pages that inherit their resources, boxes and rotation from the page tree
// keep all four wherever an operation takes them out of their tree or
// builds a new page from them: same size, crop and turn in the viewer and
// for poppler, and the lines drawn in the inherited font near every edge
// still there.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <sstream>
#include <string>
#include <vector>

#include "folvane/engine/engine.h"
#include "folvane/objects/pdfa.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;

// Where the attributes are: on the pages' parent node, on the root, or on
// the parent of pages that lack /Type (PDFium shows those, but its page
// import reads inherited attributes only for pages that name their type).
enum class Holder { Parent, Root, ParentOfUntypedPages };

// The four words every page draws near its edges, inside the crop box;
// "Oben" lies above a US Letter page's top.
constexpr const char* kEdgeWords[] = {"Oben", "Unten", "Links", "Rechts"};

std::string page_content(const std::string& middle) {
  return "BT /F1 10 Tf 250 815 Td (Oben) Tj ET\n"
         "BT /F1 10 Tf 250 20 Td (Unten) Tj ET\n"
         "BT /F1 10 Tf 15 430 Td (Links) Tj ET\n"
         "BT /F1 10 Tf 545 430 Td (Rechts) Tj ET\n"
         "BT /F1 14 Tf 250 500 Td (" +
         middle + ") Tj ET\n";
}

// Two pages under a /Pages node under the root. `holder` holds all four
// inheritable attributes, the pages none: an A4 media box, a crop box 10
// points in, a quarter turn, and the resources with the font the pages
// draw in. Page 0 also carries a filled text field. Written with object
// streams and a cross-reference stream, as most producers write today.
Bytes inherited_doc(Holder holder) {
  QPDF q;
  q.emptyPDF();
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  QPDFObjectHandle node = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Pages /Kids [] /Count 2 >>"));
  node.replaceKey("/Parent", root);
  QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
      "/Encoding /WinAnsiEncoding >>"));
  QPDFObjectHandle attrs = holder == Holder::Root ? root : node;
  attrs.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 595 842]"));
  attrs.replaceKey("/CropBox", QPDFObjectHandle::parse("[10 10 585 832]"));
  attrs.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
  QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  attrs.replaceKey("/Resources", resources);
  root.replaceKey("/Kids", QPDFObjectHandle::newArray({node}));
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(2));

  QPDFObjectHandle kids = node.getKey("/Kids");
  for (const char* middle : {"Erste Seite", "Zweite Seite"}) {
    QPDFObjectHandle page = q.makeIndirectObject(QPDFObjectHandle::parse(
        holder == Holder::ParentOfUntypedPages ? "<< >>"
                                               : "<< /Type /Page >>"));
    page.replaceKey("/Parent", node);
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&q, page_content(middle)));
    kids.appendItem(page);
  }
  // A filled text field on page 0, with the appearance a producer writes.
  QPDFObjectHandle ap = QPDFObjectHandle::newStream(
      &q, "/Tx BMC BT /F1 12 Tf 2 5 Td (Feldwert) Tj ET EMC");
  ap.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 150 20]"));
  ap.getDict().replaceKey("/Resources", resources.shallowCopy());
  QPDFObjectHandle field = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /V (Feldwert) "
      "/DA (/F1 12 Tf 0 g) /F 4 /Rect [200 300 350 320] >>"));
  QPDFObjectHandle normal = QPDFObjectHandle::newDictionary();
  normal.replaceKey("/N", ap);
  field.replaceKey("/AP", normal);
  QPDFObjectHandle first = kids.getArrayItem(0);
  field.replaceKey("/P", first);
  first.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
  QPDFObjectHandle form = QPDFObjectHandle::newDictionary();
  form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
  form.replaceKey("/DA", QPDFObjectHandle::newString("/F1 12 Tf 0 g"));
  form.replaceKey("/DR", resources.shallowCopy());
  q.getRoot().replaceKey("/AcroForm", form);

  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// The numbers on the line of `text` that holds `label`, after it.
std::vector<double> numbers_after(const std::string& text,
                                  const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const std::size_t end = text.find('\n', at);
  std::istringstream line(text.substr(
      at + label.size(),
      end == std::string::npos ? std::string::npos : end - at - label.size()));
  std::vector<double> out;
  for (double v; line >> v;) out.push_back(v);
  return out;
}

// Pages `pages` (0-based) of `pdf` show what a page of inherited_doc shows,
// in the viewer and for poppler.
void expect_as_inherited(const Bytes& pdf,
                         const std::vector<std::size_t>& pages) {
  const auto sizes = engine().all_page_dimensions(pdf);
  testkit::TempDir dir;
  const std::string file = "'" + dir.write("out.pdf", pdf).string() + "'";
  const std::string info =
      testkit::run("pdfinfo -box -f 1 -l 99 " + file).output;
  const std::string text = testkit::run("pdftotext " + file + " -").output;
  std::vector<std::string> page_texts;
  for (std::size_t from = 0;;) {
    const std::size_t feed = text.find('\f', from);
    page_texts.push_back(text.substr(from, feed - from));
    if (feed == std::string::npos) break;
    from = feed + 1;
  }
  for (std::size_t page : pages) {
    SCOPED_TRACE("Seite " + std::to_string(page + 1));
    ASSERT_LT(page, sizes.size());
    EXPECT_NEAR(sizes[page].first, 822, 0.01) << "width in the viewer";
    EXPECT_NEAR(sizes[page].second, 575, 0.01) << "height in the viewer";
    std::string n = std::to_string(page + 1);
    const std::string label = "Page " + std::string(4 - n.size(), ' ') + n;
    EXPECT_EQ(numbers_after(info, label + " MediaBox:"),
              (std::vector<double>{0, 0, 595, 842}))
        << info;
    EXPECT_EQ(numbers_after(info, label + " CropBox:"),
              (std::vector<double>{10, 10, 585, 832}))
        << info;
    EXPECT_EQ(numbers_after(info, label + " rot:"), (std::vector<double>{90}))
        << info;
    ASSERT_LT(page, page_texts.size());
    for (const char* word : kEdgeWords)
      EXPECT_NE(page_texts[page].find(word), std::string::npos)
          << word << ": " << page_texts[page];
  }
}

struct PathCase {
  const char* name;
  // The result and the pages of it that came from the document's pages.
  std::function<std::pair<Bytes, std::vector<std::size_t>>(const Bytes&)> run;
};

RedactionRect middle_of(std::size_t page) {
  // "Erste Seite" / "Zweite Seite", turned: the view's x runs up the
  // user space's y.
  return {page, 300, 240, 120, 40, 0, 0, 0};
}

std::vector<PathCase> paths() {
  return {
      {"Schwärzung auf einer Seite mit Formularfeld",
       [](const Bytes& doc) {
         const RedactionRect r[] = {middle_of(0)};
         return std::pair{engine().apply_redactions_secure(doc, r),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Schwärzung auf einer Seite ohne Anmerkungen",
       [](const Bytes& doc) {
         const RedactionRect r[] = {middle_of(1)};
         return std::pair{engine().apply_redactions_secure(doc, r),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Formularfelder und Anmerkungen flach",
       [](const Bytes& doc) {
         return std::pair{engine().flatten_form_fields(doc, {}),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Extrahieren",
       [](const Bytes& doc) {
         return std::pair{engine().extract_pages(doc, {1, 0}),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Aufteilen",
       [](const Bytes& doc) {
         return std::pair{engine().split_by_groups(doc, {{1}, {0}}).at(1),
                          std::vector<std::size_t>{0}};
       }},
      {"Zusammenführen",
       [](const Bytes& doc) {
         const Bytes other = testkit::simple_pdf();
         return std::pair{
             engine().merge_documents({{other, {}}, {doc, {1, 0}}}),
             std::vector<std::size_t>{1, 2}};
       }},
      {"Duplizieren",
       [](const Bytes& doc) {
         return std::pair{engine().insert_page_from_source(doc, doc, 0, 2),
                          std::vector<std::size_t>{0, 1, 2}};
       }},
      {"Einfügen aus Datei",
       [](const Bytes& doc) {
         const Bytes target = testkit::simple_pdf(2);
         return std::pair{engine().insert_page_from_source(target, doc, 0, 1),
                          std::vector<std::size_t>{1}};
       }},
      {"Verschieben",
       [](const Bytes& doc) {
         return std::pair{engine().move_page(doc, 0, 2),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Löschen",
       [](const Bytes& doc) {
         return std::pair{engine().delete_page(doc, 0),
                          std::vector<std::size_t>{0}};
       }},
      {"Text ersetzen",
       [](const Bytes& doc) {
         return std::pair{
             engine()
                 .replace_text_in_document(doc, "Seite", "Blatt", true, false)
                 .bytes,
             std::vector<std::size_t>{0, 1}};
       }},
      {"PDF/A",
       [](const Bytes& doc) {
         return std::pair{pdfa::convert_to_pdfa(doc, std::nullopt),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Komprimieren verlustfrei",
       [](const Bytes& doc) {
         CompressOptions o;
         o.compression_mode = 0;
         return std::pair{engine().compress_document_with_options(doc, o),
                          std::vector<std::size_t>{0, 1}};
       }},
      {"Komprimieren maximal",
       [](const Bytes& doc) {
         CompressOptions o;
         o.compression_mode = 2;
         o.strip_metadata = true;
         return std::pair{engine().compress_document_with_options(doc, o),
                          std::vector<std::size_t>{0, 1}};
       }},
  };
}

TEST(InheritedAttributesTest, EveryPathKeepsWhatPagesInherit) {
  for (auto [holder, label] :
       {std::pair{Holder::Parent, "vom Elternknoten"},
        std::pair{Holder::Root, "von der Wurzel"},
        std::pair{Holder::ParentOfUntypedPages, "Seiten ohne /Type"}}) {
    const Bytes doc = inherited_doc(holder);
    SCOPED_TRACE(label);
    expect_as_inherited(doc, {0, 1});
    for (const PathCase& c : paths()) {
      SCOPED_TRACE(c.name);
      const auto [out, pages] = c.run(doc);
      expect_as_inherited(out, pages);
      testkit::expect_sound_pdf(out, c.name);
    }
  }
}

}  // namespace
}  // namespace folvane
