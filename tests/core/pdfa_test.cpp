// PDF/A marking: the packet's bytes, the title's escaping, agreement of the
// document information with the packet, version, output intent, refusal of
// protected documents, converting twice.
#include "folvane/objects/pdfa.h"

#include <gtest/gtest.h>

#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/pdfa_check.h"
#include "kit/producer_docs.h"

namespace folvane {
namespace {

using testkit::PdfBuilder;

// Copies the bytes unchanged into a string, so a check such as substr(0, 8) on the result reads
// the file header, e.g. "%PDF-1.7".
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each Parsed holds its own QPDF, so a test can keep the source and the export open side by side.
struct Parsed {
  QPDF q;
  explicit Parsed(const Bytes& pdf) {
    // Warnings are silenced so that qpdf does not print notes about any repairs it makes while
    // these tests read the files.
    q.setSuppressWarnings(true);
    q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
  }
  std::string metadata() {
    // qpdf_dl_all removes every filter, so the packet is compared as decoded XML whatever the
    // stream is stored with.
    auto data = q.getRoot().getKey("/Metadata").getStreamData(qpdf_dl_all);
    return std::string(reinterpret_cast<const char*>(data->getBuffer()),
                       data->getSize());
  }
};

// Well-formed XML by an independent parser.
bool well_formed(const std::string& xml) {
  testkit::TempDir dir;
  auto f = dir.write("x.xml", Bytes(xml.begin(), xml.end()));
  // The XML goes through a temporary file to Python's minidom; a parse error makes the interpreter
  // exit nonzero, which turns into false here.
  return testkit::run(
             "python3 -c \"import sys,xml.dom.minidom; "
             "xml.dom.minidom.parse(sys.argv[1])\" '" +
             f.string() + "'")
             .exit_code == 0;
}

TEST(PdfaTest, PacketOutputIntentAndVersion) {
  auto pdf = testkit::simple_pdf();
  ASSERT_EQ(as_text(pdf).substr(0, 8), "%PDF-1.3");
  // The title holds each character XML escapes in element text except the apostrophe: &, < and >,
  // and double quotes, which stay as they are.
  auto out = testkit::exported_pdfa(pdf, "A & B <draft> \"zitiert\"");
  testkit::expect_sound_pdf(out, "pdfa");
  // simple_pdf starts at 1.3, as asserted above; the export raises the header to 1.7.
  EXPECT_EQ(as_text(out).substr(0, 8), "%PDF-1.7");
  Parsed p(out);
  const std::string expected =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
      "   <pdfaid:part>2</pdfaid:part>\n"
      "   <pdfaid:conformance>B</pdfaid:conformance>\n"
      "   <xmp:CreatorTool>Folvane</xmp:CreatorTool>\n"
      "   <dc:title>\n"
      "    <rdf:Alt>\n"
      "     <rdf:li xml:lang=\"x-default\">A &amp; B &lt;draft&gt; "
      "\"zitiert\"</rdf:li>\n"
      "    </rdf:Alt>\n"
      "   </dc:title>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>";
  // Byte for byte, including the UTF-8 BOM in the xpacket header, the order of namespaces, the
  // indentation and the escaped title.
  EXPECT_EQ(p.metadata(), expected);
  // Stored without a filter, so the packet can be found in the file.
  EXPECT_TRUE(
      p.q.getRoot().getKey("/Metadata").getDict().getKey("/Filter").isNull());
  // The expected packet itself is checked, so an exact match above also proves the export's packet
  // well-formed.
  EXPECT_TRUE(well_formed(expected));

  auto intents = p.q.getRoot().getKey("/OutputIntents");
  ASSERT_EQ(intents.getArrayNItems(), 1);
  auto intent = intents.getArrayItem(0);
  EXPECT_EQ(intent.getKey("/S").getName(), "/GTS_PDFA1");
  // The output condition names sRGB, matching the three-component profile checked below.
  EXPECT_EQ(intent.getKey("/OutputConditionIdentifier").getUTF8Value(),
            "sRGB IEC61966-2.1");
  auto icc = intent.getKey("/DestOutputProfile");
  EXPECT_EQ(icc.getDict().getKey("/N").getIntValue(), 3);
  auto data = icc.getStreamData(qpdf_dl_all);
  const Bytes& profile = pdfa::srgb_profile();
  ASSERT_EQ(data->getSize(), profile.size());
  // Header: declared size, version 2.1, display class, RGB, XYZ, signature.
  const unsigned char* h = data->getBuffer();
  // Reads the first four bytes as a big-endian 32-bit size: bytes 00 00 0C 48 give 3144, which
  // must equal the embedded profile's length.
  EXPECT_EQ((h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]),
            static_cast<int>(profile.size()));
  EXPECT_EQ(h[8], 2);
  // Offsets 12, 16 and 20 hold the device class, data colour space and connection space as four
  // characters each, read here as one 12-byte span.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h) + 12, 12),
            "mntrRGB XYZ ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h) + 36, 4), "acsp");
  EXPECT_EQ(h[131], 9);  // nine tags
}

TEST(PdfaTest, InformationAndPacketAgree) {
  auto pdf = PdfBuilder()
                 .numbered_pages(1)
                 .info("/Author", "Eva & Max")
                 .info("/Producer", "Irgendwas")
                 .build();
  // Bytes \x01 and \x1f are control characters and \xff alone is not valid UTF-8, so each of the
  // three becomes U+FFFD, bytes EF BF BD.
  auto out =
      testkit::exported_pdfa(pdf, std::string("Bericht\x01\x1f Ende\xff"));
  Parsed p(out);
  const std::string xmp = p.metadata();
  EXPECT_TRUE(well_formed(xmp)) << xmp;
  // The author keeps its ampersand escaped in the packet but raw in the information dictionary
  // checked below.
  EXPECT_NE(xmp.find("<rdf:li>Eva &amp; Max</rdf:li>"), std::string::npos)
      << xmp;
  auto info = p.q.getTrailer().getKey("/Info");
  // Characters XML cannot hold are U+FFFD in both places.
  EXPECT_EQ(info.getKey("/Title").getUTF8Value(),
            "Bericht\xEF\xBF\xBD\xEF\xBF\xBD Ende\xEF\xBF\xBD");
  // Creator is replaced with the program's name, while Author and Producer from the source survive
  // unchanged.
  EXPECT_EQ(info.getKey("/Creator").getUTF8Value(), "Folvane");
  EXPECT_EQ(info.getKey("/Author").getUTF8Value(), "Eva & Max");
  EXPECT_EQ(info.getKey("/Producer").getUTF8Value(), "Irgendwas");
  EXPECT_NE(xmp.find("<pdf:Producer>Irgendwas</pdf:Producer>"),
            std::string::npos);
  EXPECT_NE(xmp.find("Bericht\xEF\xBF\xBD\xEF\xBF\xBD Ende\xEF\xBF\xBD"),
            std::string::npos);

  // Without a title the packet falls back to "Dokument".
  auto plain = testkit::exported_pdfa(testkit::simple_pdf(), std::nullopt);
  Parsed d(plain);
  EXPECT_NE(d.metadata().find(">Dokument</rdf:li>"), std::string::npos);
}

// Producers leave entries of the document information empty (reportlab's
// keywords; beamer's author, subject and keywords) and add their own
// (pdfTeX's banner, /Trapped). An empty entry says nothing and goes; every
// entry that stays says in the packet what it says in the information (the
// shared check of exported_pdfa compares them with an XML parser of its
// own).
TEST(PdfaTest, EmptyInformationEntriesGoAndTheRestIsMirrored) {
  // gone lists keys that are empty strings in the source and must be dropped; kept lists keys that
  // must come out non-empty.
  struct Case {
    std::string label;
    Bytes pdf;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"reportlab",
       testkit::reportlab_pdf("c.setTitle('Bericht')\n"
                              "c.setAuthor('Eva Muster')\n"
                              "c.drawString(72, 720, 'Hallo Welt')"),
       {"/Keywords"},
       {"/Title", "/Author", "/Subject", "/Producer", "/CreationDate"}},
      {"pdfTeX",
       testkit::plain_tex_pdf("pdftex",
                              "\\pdfinfo{/Title (Benutzerhandbuch) /Author () "
                              "/Subject () /Keywords ()}\nHallo Welt\n\\bye\n"),
       {"/Author", "/Subject", "/Keywords"},
       {"/Title", "/Producer", "/ModDate", "/PTEX.Fullbanner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed source(c.pdf);
    QPDFObjectHandle given = source.q.getTrailer().getKey("/Info");
    // Checks the source first, so a producer that stops writing empty entries fails here instead
    // of passing the dropped-key check trivially.
    for (const std::string& key : c.gone)
      ASSERT_TRUE(given.getKey(key).isString() &&
                  given.getKey(key).getUTF8Value().empty())
          << key;
    const Bytes out = testkit::exported_pdfa(c.pdf, "datei");
    Parsed p(out);
    auto info = p.q.getTrailer().getKey("/Info");
    for (const std::string& key : c.gone) EXPECT_FALSE(info.hasKey(key)) << key;
    for (const std::string& key : c.kept)
      EXPECT_NE(info.getKey(key).getUTF8Value(), "") << key;
  }
}

TEST(PdfaTest, ConvertingTwiceLeavesOneOfEach) {
  auto once = testkit::exported_pdfa(testkit::simple_pdf(), "Erst");
  // The second export is given a different title, yet the first title stays, as the checks below
  // show.
  auto twice = testkit::exported_pdfa(once, "Zweit");
  testkit::expect_sound_pdf(twice, "twice");
  Parsed p(twice);
  EXPECT_EQ(p.q.getRoot().getKey("/OutputIntents").getArrayNItems(), 1);
  // The title the first export gave the document is its own now.
  EXPECT_NE(p.metadata().find(">Erst<"), std::string::npos);
  // The earlier packet is not written again.
  const std::string text = as_text(twice);
  EXPECT_EQ(text.find(">Zweit<"), std::string::npos);
  // find equal to rfind means the marker occurs at most once in the whole file, so no stale packet
  // remains beside the new one.
  EXPECT_EQ(text.find("<pdfaid:part>"), text.rfind("<pdfaid:part>"));
}

TEST(PdfaTest, VersionTwoBecomesOneSevenAndProtectedDocumentsAreRefused) {
  auto pdf = testkit::simple_pdf();
  QPDF q;
  q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  // The header is forced to 2.0 so that the export must lower the version, not only raise it.
  w.forcePDFVersion("2.0");
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  Bytes v2(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  EXPECT_EQ(as_text(testkit::exported_pdfa(v2, "x")).substr(0, 8), "%PDF-1.7");

  // The refusal must match in full, including its German wording and the em dash.
  const std::string refusal =
      "Bearbeitungsfehler: PDF/A verbietet Verschlüsselung — bitte zuerst den "
      "Passwortschutz entfernen";
  testkit::EncryptSpec user;
  user.user = "geheim";
  testkit::EncryptSpec owner_only;
  // Both the spec with a user password and the default spec must meet the same refusal before any
  // conversion.
  for (const auto& spec : {user, owner_only}) {
    auto locked = PdfBuilder().numbered_pages(1).build(spec);
    EXPECT_EQ(testkit::error_of([&] { pdfa::convert_to_pdfa(locked, "x"); }),
              refusal);
  }
  // Six bytes that begin like a header but hold nothing qpdf can parse.
  Bytes junk{'%', 'P', 'D', 'F', '-', 'x'};
  // rfind with start 0 is a prefix test: the message must begin with the parse-failure text,
  // whatever detail follows it.
  EXPECT_EQ(
      testkit::error_of([&] {
        pdfa::convert_to_pdfa(junk, "x");
      }).rfind("Bearbeitungsfehler: PDF konnte nicht geparst werden: ", 0),
      0u);
}

}  // namespace
}  // namespace folvane
