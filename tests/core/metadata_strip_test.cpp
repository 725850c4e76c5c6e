// Compression's metadata removal (the custom option and the e-mail profile)
// removes the values everywhere they are written: the document information
// and the XMP packet's copies, the packets and private data of pages and
// images, dates left out rather than emptied; a PDF/A
// identification stays only where the result still conforms, also when the
// metadata is kept.
#include <gtest/gtest.h>

#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/pdfa.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/pdfa_check.h"
#include "kit/producer_docs.h"
#include "objects/pdfa_internal.h"

namespace folvane {
namespace {

using testkit::engine;

CompressOptions email() {
  CompressOptions o;
  o.max_dpi = 150;
  o.image_quality = 40;
  o.compression_mode = 2;
  o.strip_metadata = true;
  o.linearize = true;
  return o;
}

CompressOptions lossless() {
  CompressOptions o;
  o.max_dpi = 0;
  o.image_quality = 100;
  o.compression_mode = 0;
  o.linearize = false;
  return o;
}

const char* const kAuthor = "J\xC3\xB6rg M\xC3\xBCller";

// A report with its author and dates, in the information and, as office
// programs write it, in attribute and element form in the packet.
testkit::PdfBuilder report() {
  testkit::PdfBuilder b;
  b.numbered_pages(2)
      .info("/Title", "Quartalsbericht")
      .info("/Author", kAuthor)
      .info("/Producer", "LibreOffice 7.4")
      .info("/Creator", "Writer")
      .info("/CreationDate", "D:20240102030405+01'00'")
      .info("/ModDate", "D:20240103030405+01'00'");
  return b;
}

const std::string kOfficePacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" "
    "xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" "
    "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" pdfaid:part=\"2\" "
    "pdfaid:conformance=\"B\" pdf:Producer=\"LibreOffice 7.4\" "
    "xmp:CreateDate=\"2024-01-02T03:04:05+01:00\"/>"
    "<rdf:Description rdf:about=\"\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator><rdf:Seq>"
    "<rdf:li>J\xC3\xB6rg M\xC3\xBCller</rdf:li></rdf:Seq></dc:creator>"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Quartalsbericht"
    "</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta>\n<?xpacket end=\"w\"?>";

struct Written {
  std::string xmp;  // empty when there is no packet
  mutable QPDFObjectHandle info;
  std::vector<std::string> violations;
};

Written read(QPDF& q, const Bytes& pdf) {
  q.setSuppressWarnings(true);
  q.processMemoryFile("m", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  Written w;
  auto md = q.getRoot().getKey("/Metadata");
  if (md.isStream()) {
    auto data = md.getStreamData(qpdf_dl_all);
    w.xmp.assign(reinterpret_cast<const char*>(data->getBuffer()),
                 data->getSize());
  }
  w.info = q.getTrailer().getKey("/Info");
  w.violations = pdfa::detail::violations(q, false, pdf);
  return w;
}

// The packet with `from` replaced by `to`, written back.
Bytes edit_packet(const Bytes& pdf, const std::string& from,
                  const std::string& to) {
  QPDF q;
  q.processMemoryFile("e", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  auto md = q.getRoot().getKey("/Metadata");
  auto data = md.getStreamData(qpdf_dl_all);
  std::string xmp(reinterpret_cast<const char*>(data->getBuffer()),
                  data->getSize());
  const auto at = xmp.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) xmp.replace(at, from.size(), to);
  md.replaceStreamData(xmp, QPDFObjectHandle::newNull(),
                       QPDFObjectHandle::newNull());
  QPDFWriter w(q);
  return write_to_bytes(w);
}

void expect_values_gone(const Written& w) {
  for (const std::string& value :
       {std::string(kAuthor), std::string("Quartalsbericht"),
        std::string("LibreOffice"), std::string("Writer"),
        std::string("2024-01")}) {
    EXPECT_EQ(w.xmp.find(value), std::string::npos) << value << "\n" << w.xmp;
  }
  // Entries are removed, not left empty; no date rather than an empty one.
  if (w.info.isDictionary()) {
    for (const char* key : {"/Title", "/Author", "/Producer", "/Creator",
                            "/CreationDate", "/ModDate"})
      EXPECT_FALSE(w.info.hasKey(key)) << key;
  }
}

TEST(MetadataStripTest, EmailProfileRemovesValuesFromInformationAndPacket) {
  // Exported as PDF/A-2b by us: the packet repeats every value.
  const Bytes archive = testkit::exported_pdfa(report().build(), "bericht");
  const Bytes out = engine().compress_document_with_options(archive, email());
  testkit::expect_strict_check(out);
  QPDF q;
  const Written w = read(q, out);
  expect_values_gone(w);
  // Still PDF/A: the packet says what the information says, empty.
  EXPECT_TRUE(w.violations.empty()) << w.violations.front();
  EXPECT_NE(w.xmp.find("<pdfaid:part>2</pdfaid:part>"), std::string::npos)
      << w.xmp;
  EXPECT_NE(w.xmp.find("<pdfaid:conformance>B</pdfaid:conformance>"),
            std::string::npos);
  EXPECT_EQ(testkit::pdfa_facts(out).disagreements, std::vector<std::string>{});
  testkit::TempDir dir;
  const auto file = dir.write("k.pdf", out);
  const std::string info =
      testkit::run("pdfinfo '" + file.string() + "'").output;
  EXPECT_EQ(info.find("M\xC3\xBCller"), std::string::npos) << info;
  EXPECT_EQ(info.find("CreationDate"), std::string::npos) << info;
}

TEST(MetadataStripTest, ClaimGoesWhenTheResultNoLongerConforms) {
  const Bytes archive = testkit::exported_pdfa(report().build(), "bericht");
  struct Case {
    std::string label;
    Bytes pdf;
    CompressOptions options;
    bool claim_kept;
    std::string packet_keeps;  // what else the packet still says
  };
  const std::vector<Case> cases = {
      // PDF/A-1 allows no object streams; compression writes them.
      {"PDF/A-1, entfernt",
       edit_packet(archive, "<pdfaid:part>2", "<pdfaid:part>1"), email(), false,
       ""},
      {"PDF/A-1, verlustfrei",
       edit_packet(archive, "<pdfaid:part>2", "<pdfaid:part>1"), lossless(),
       false, "Quartalsbericht"},
      {"PDF/A-2, verlustfrei", archive, lossless(), true, "Quartalsbericht"},
      // A claim that was false from the start (Helvetica not embedded), in
      // attribute form.
      {"falsche Angabe, entfernt", report().xmp(kOfficePacket).build(), email(),
       false, ""},
      {"falsche Angabe, verlustfrei", report().xmp(kOfficePacket).build(),
       lossless(), false, kAuthor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes out = engine().compress_document_with_options(c.pdf, c.options);
    testkit::expect_strict_check(out);
    QPDF q;
    const Written w = read(q, out);
    EXPECT_EQ(w.xmp.find("pdfaid:part") != std::string::npos, c.claim_kept)
        << w.xmp;
    EXPECT_EQ(w.xmp.find("pdfaid:conformance") != std::string::npos,
              c.claim_kept)
        << w.xmp;
    if (c.options.strip_metadata)
      expect_values_gone(w);
    else
      EXPECT_NE(w.xmp.find(c.packet_keeps), std::string::npos) << w.xmp;
  }
}

TEST(MetadataStripTest, DocumentWithoutPacketGetsNone) {
  const Bytes out =
      engine().compress_document_with_options(report().build(), email());
  QPDF q;
  const Written w = read(q, out);
  EXPECT_TRUE(w.xmp.empty());
  expect_values_gone(w);
}

// What the information keeps after the removal: /Trapped, which names
// nobody and says how the pages print.
void expect_only_kept_entries(const Bytes& pdf) {
  QPDF q;
  const Written w = read(q, pdf);
  if (w.info.isDictionary()) {
    for (const std::string& key : w.info.getKeys())
      EXPECT_EQ(key, "/Trapped") << key;
  }
  EXPECT_EQ(testkit::pdfa_facts(pdf).disagreements, std::vector<std::string>{});
  // Nor does any page, form or image keep a packet, private data of the
  // program that made it or its date of its own.
  const QPDFObjGen root = q.getRoot().getObjGen();
  for (QPDFObjectHandle obj : q.getAllObjects()) {
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    if (!dict.isDictionary()) continue;
    for (const std::string key : {"/Metadata", "/PieceInfo", "/LastModified"}) {
      if (obj.getObjGen() == root && key == "/Metadata") continue;
      EXPECT_FALSE(dict.hasKey(key)) << key << " in " << obj.unparse();
    }
  }
}

// A page as design programs write it: an XMP packet of its own naming the
// program and the author, the program's private data and the date it was
// last changed; the same on the image it draws and on the catalog.
Bytes designed_page() {
  testkit::PdfBuilder b;
  b.page({.images = {{72, 500, 100, 100, 4, 4}}});
  const Bytes plain = b.info("/Author", "Eva Muster").build();
  QPDF q;
  q.processMemoryFile("d", reinterpret_cast<const char*>(plain.data()),
                      plain.size());
  auto packet = [&] {
    auto md = q.makeIndirectObject(QPDFObjectHandle::newStream(
        &q,
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf="
        "\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmp:CreatorTool=\"Zeichenprogramm 9\"/></rdf:RDF></x:xmpmeta>"));
    md.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    md.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    return md;
  };
  auto own = [&](QPDFObjectHandle dict) {
    dict.replaceKey("/Metadata", packet());
    dict.replaceKey("/LastModified",
                    QPDFObjectHandle::newString("D:20240101120000Z"));
    dict.replaceKey("/PieceInfo",
                    QPDFObjectHandle::parse(
                        "<< /Zeichenprogramm << /LastModified "
                        "(D:20240101120000Z) /Private (Eva Muster) >> >>"));
  };
  QPDFObjectHandle page = q.getAllPages().at(0);
  own(page);
  for (auto& [name, x] : page.getKey("/Resources").getKey("/XObject").ditems())
    own(x.getDict());
  q.getRoot().replaceKey("/PieceInfo", page.getKey("/PieceInfo"));
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// Producers write more than the standard entries: pdfTeX its banner
// (/PTEX.Fullbanner names the program and its version), office programs
// entries of their own. Every entry that could name a person, a program or
// a date goes, whatever its key, in compression's removal and in the
// command that rebuilds the document from its pages alike.
TEST(MetadataStripTest, EveryEntryButTheKeptOnesGoes) {
  const std::vector<std::pair<std::string, Bytes>> sources = {
      {"pdfTeX",
       testkit::plain_tex_pdf("pdftex",
                              "\\pdfinfo{/Author (Eva Muster) /Keywords ()}\n"
                              "Hallo Welt\n\\bye\n")},
      {"reportlab", testkit::reportlab_pdf("c.setAuthor('Eva Muster')\n"
                                           "c.drawString(72, 720, 'Hallo')")},
      {"eigene Eintr\xC3\xA4ge", report()
                                     .info("/Company", "Muster GmbH")
                                     .info("/SourceModified", "D:20240101")
                                     .build()},
      {"Gestaltung", designed_page()},
  };
  for (const auto& [label, pdf] : sources) {
    SCOPED_TRACE(label);
    CompressOptions custom = lossless();
    custom.strip_metadata = true;
    for (const Bytes& out :
         {engine().compress_document_with_options(pdf, email()),
          engine().compress_document_with_options(pdf, custom),
          engine().strip_metadata(pdf)}) {
      expect_only_kept_entries(out);
      testkit::TempDir dir;
      const auto file = dir.write("s.pdf", out);
      const std::string info =
          testkit::run("pdfinfo -custom '" + file.string() + "'").output;
      for (const char* value :
           {"Eva", "TeX", "ReportLab", "Muster", "PDFium", "Date", "Keywords"})
        EXPECT_EQ(info.find(value), std::string::npos) << value << "\n" << info;
    }
  }
}

// The command that rebuilds the document from its pages keeps what a PDF/A
// input claims when the result still conforms: the identification, the
// output intent it rests on, information and packet in agreement.
TEST(MetadataStripTest, RebuildKeepsTheArchiveClaim) {
  const Bytes archive = testkit::exported_pdfa(report().build(), "bericht");
  const Bytes out = engine().strip_metadata(archive);
  testkit::expect_pdfa(out, "ohne Metadaten");
  QPDF q;
  const Written w = read(q, out);
  expect_values_gone(w);
  EXPECT_EQ(q.getRoot().getKey("/OutputIntents").getArrayNItems(), 1);
  // Without a claim, no packet and no output intent are carried over.
  const Bytes plain =
      engine().strip_metadata(report().xmp(kOfficePacket).build());
  QPDF p;
  const Written none = read(p, plain);
  EXPECT_TRUE(none.xmp.empty()) << none.xmp;
  EXPECT_FALSE(p.getRoot().hasKey("/OutputIntents"));
}

}  // namespace
}  // namespace folvane
