/*
 * Loads a document into qpdf from memory, then changes it or reads from it. with_annots makes each
 * RawAnnot, in input order, an indirect annotation on its page; a field is also listed in
 * /AcroForm /Fields, and a form with a Helvetica /DR is created when the catalog has none. The
 * changed document is then written back to bytes. Each reader loads the document afresh and
 * returns text: a page's joined content, the form dictionary or one annotation entry.
 */
#include "kit/annot_builder.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "base/qpdf_memory.h"

namespace folvane::testkit {

namespace {

void load(QPDF& q, const Bytes& pdf) {
  q.processMemoryFile("fixture.pdf", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
}

}  // namespace

Bytes with_annots(const Bytes& pdf, const std::vector<RawAnnot>& annots) {
  QPDF q;
  load(q, pdf);
  auto pages = q.getAllPages();
  auto root = q.getRoot();
  for (const auto& a : annots) {
    // at throws std::out_of_range for a page number past the document's pages.
    auto page = pages.at(a.page);
    auto d = QPDFObjectHandle::parse(a.dict);
    d.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    d.replaceKey("/P", page);
    auto obj = q.makeIndirectObject(d);
    // A page whose /Annots is missing or not an array first gets a new empty array.
    if (!page.getKey("/Annots").isArray())
      page.replaceKey("/Annots", QPDFObjectHandle::newArray());
    page.getKey("/Annots").appendItem(obj);
    if (a.field) {
      if (!root.getKey("/AcroForm").isDictionary())
        root.replaceKey("/AcroForm",
                        q.makeIndirectObject(QPDFObjectHandle::parse(
                            "<< /Fields [] /DA (/Helv 10 Tf 0 g) /DR << /Font "
                            "<< /Helv << /Type /Font /Subtype /Type1 "
                            "/BaseFont /Helvetica >> >> >> >>")));
      // The same indirect object goes into the page's /Annots and the form's /Fields, so both name
      // one annotation.
      root.getKey("/AcroForm").getKey("/Fields").appendItem(obj);
    }
  }
  QPDFWriter w(q);
  return write_to_bytes(w);
}

std::string page_content(const Bytes& pdf, int page) {
  QPDF q;
  load(q, pdf);
  Pl_Buffer out("content");
  QPDFPageObjectHelper(q.getAllPages().at(page)).pipeContents(&out);
  auto buf = out.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()),
                     buf->getSize());
}

std::string acroform_text(const Bytes& pdf) {
  QPDF q;
  load(q, pdf);
  return q.getRoot().getKey("/AcroForm").unparseResolved();
}

std::string annot_value(const Bytes& pdf, int page, int index,
                        const std::string& key) {
  QPDF q;
  load(q, pdf);
  QPDFObjectHandle p = q.getAllPages().at(page);
  return p.getKey("/Annots").getArrayItem(index).getKey(key).unparseResolved();
}

}  // namespace folvane::testkit
