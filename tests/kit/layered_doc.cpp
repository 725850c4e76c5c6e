/*
 * Builds a one-page PDF for testing optional content: one optional content group per entry of
 * spec.names, lettered A, B and on, with a default configuration that turns each on or off.
 * Further property dictionaries and form XObjects can be added, each form optionally tied to a
 * group or property through /OC. Text in the spec refers to groups as {A}, {B} and so on, and
 * with_refs swaps these for the groups' object references. The forms and the page share one
 * Helvetica font as /F1, and the document is written to memory with object streams.
 */
#include "kit/layered_doc.h"

#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace folvane::testkit {

namespace {

// `text` with {A}, {B}, ... replaced by the references of the groups.
std::string with_refs(std::string text,
                      const std::vector<QPDFObjectHandle>& groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string mark = std::string("{") + char('A' + i) + "}";
    const std::string ref = QPDFObjectHandle(groups[i]).unparse();
    // Searching resumes just after the inserted reference, so it is never rescanned: "{A} {A}"
    // with group A at 3 0 R gives "3 0 R 3 0 R".
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + ref.size()))
      text.replace(at, mark.size(), ref);
  }
  return text;
}

}  // namespace

std::string word_at(const std::string& word, double x, double y) {
  // std::to_string prints six decimals, so word_at("Hi", 72, 700) gives "BT /F1 12 Tf 72.000000
  // 700.000000 Td (Hi) Tj ET".
  return "BT /F1 12 Tf " + std::to_string(x) + " " + std::to_string(y) +
         " Td (" + word + ") Tj ET\n";
}

Bytes layered_pdf(const LayeredSpec& spec) {
  QPDF pdf;
  pdf.emptyPDF();
  std::vector<QPDFObjectHandle> groups;
  auto properties = QPDFObjectHandle::newDictionary();
  auto all = QPDFObjectHandle::newArray();
  auto on = QPDFObjectHandle::newArray();
  auto off = QPDFObjectHandle::newArray();
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    const char letter = static_cast<char>('A' + i);
    const std::string name =
        spec.names[i].empty() ? std::string(1, letter) : spec.names[i];
    auto g = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /OCG /Name (" + name + ") >>"));
    groups.push_back(g);
    properties.replaceKey(std::string("/") + letter, g);
    all.appendItem(g);
    (spec.on.find(letter) != std::string::npos ? on : off).appendItem(g);
  }
  // Each extra property is parsed after its {A}-style references are filled in, and becomes an
  // indirect object under its own name.
  for (const auto& [name, dict] : spec.properties)
    properties.replaceKey("/" + name,
                          pdf.makeIndirectObject(QPDFObjectHandle::parse(
                              &pdf, with_refs(dict, groups))));
  auto config = QPDFObjectHandle::newDictionary();
  // With BaseState /OFF only the groups in spec.on are listed, and they are switched on; otherwise
  // the default base state (on) applies and the rest are listed under /OFF.
  if (spec.base_off) {
    config.replaceKey("/BaseState", QPDFObjectHandle::newName("/OFF"));
    config.replaceKey("/ON", on);
  } else {
    config.replaceKey("/OFF", off);
  }
  auto ocprops = QPDFObjectHandle::newDictionary();
  ocprops.replaceKey("/OCGs", all);
  ocprops.replaceKey("/D", config);
  pdf.getRoot().replaceKey("/OCProperties", ocprops);

  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
      "/WinAnsiEncoding >>"));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/F1", font);
  auto xobjects = QPDFObjectHandle::newDictionary();
  // Forms are named /Fm1, /Fm2 and so on in spec order, each with resources giving it the same
  // font and properties as the page.
  for (std::size_t i = 0; i < spec.forms.size(); ++i) {
    const auto& [content, oc] = spec.forms[i];
    auto form = QPDFObjectHandle::newStream(&pdf, content);
    auto dict = QPDFObjectHandle::parse(
        "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>");
    auto res = QPDFObjectHandle::newDictionary();
    res.replaceKey("/Font", fonts);
    res.replaceKey("/Properties", properties);
    dict.replaceKey("/Resources", res);
    // A bare reference parses only as an array item.
    if (!oc.empty())
      dict.replaceKey("/OC", QPDFObjectHandle::parse(
                                 &pdf, "[" + with_refs(oc, groups) + "]")
                                 .getArrayItem(0));
    // The keys are copied one by one into the stream's own dictionary rather than replacing that
    // dictionary.
    for (const auto& key : dict.getKeys())
      form.getDict().replaceKey(key, dict.getKey(key));
    xobjects.replaceKey("/Fm" + std::to_string(i + 1), form);
  }
  auto resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  resources.replaceKey("/Properties", properties);
  resources.replaceKey("/XObject", xobjects);
  auto page = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, spec.content));
  // The false argument appends the page at the end, making it the document's only page.
  QPDFPageDocumentHelper(pdf).addPage(page, false);

  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

}  // namespace folvane::testkit
