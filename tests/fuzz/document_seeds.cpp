// Writes the starting corpus of the document fuzz target: the documents the
// test kit builds, as real producers write them (object and cross-reference
// streams, inherited resources, forms, links, outlines, encryption, a
// damaged page tree), one file each into the folder given as argument.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <utility>
#include <vector>

#include "kit/pdf_builder.h"

namespace {

using folvane::Bytes;
namespace kit = folvane::testkit;

// The same document with its objects in object streams.
Bytes with_object_streams(const Bytes& pdf) {
  QPDF q;
  q.processMemoryFile("seed", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto b = w.getBufferSharedPointer();
  return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Aufruf: %s ORDNER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  kit::PageSpec rich;
  rich.texts = {{.text = "Grüße"}};
  rich.images = {{}};
  rich.links = {{.uri = "https://example.org"}, {.dest_page = 1}};
  rich.extra_content = "q 1 0 0 RG 10 10 m 100 100 l S Q\n";
  const Bytes forms = kit::PdfBuilder()
                          .page(rich)
                          .numbered_pages(2)
                          .outline({"Kapitel", 1, {{"Abschnitt", 2}}})
                          .field({.name = "Name", .value = "Ada"})
                          .field({.kind = kit::FieldSpec::Kind::Checkbox,
                                  .name = "Ja",
                                  .value = "Yes"})
                          .attachment("notiz.txt", "Hallo")
                          .build();
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"simple.pdf", kit::simple_pdf(2)},
      {"report.pdf", with_object_streams(kit::report_page_pdf())},
      {"damaged.pdf", kit::damaged_page_pdf()},
      {"forms.pdf", forms},
      {"forms_objstm.pdf", with_object_streams(forms)},
      {"encrypted.pdf",
       kit::PdfBuilder().numbered_pages(2).build(kit::EncryptSpec{})},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
