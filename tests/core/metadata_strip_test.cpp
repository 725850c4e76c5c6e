// Compression's metadata removal (the custom option and the e-mail profile)
// removes the values everywhere they are written: the document information
// and the XMP packet's copies, the packets and private data of pages and
// images, dates left out rather than emptied; a PDF/A
// identification stays only where the result still conforms, also when the
// metadata is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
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

// ---- what producers record on every object ----

// Whether any dictionary of `pdf`, in any object and at any depth, has a key
// pdfTeX writes for itself (/PTEX.InfoDict with the embedded file's
// information, /PTEX.FileName, /PTEX.PageNumber, /PTEX.Fullbanner), or any
// string names pdfTeX. Every object the file lists counts, referenced or not.
std::vector<std::string> ptex_traces(const Bytes& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  read_bytes(q, pdf, nullptr, "p");
  std::vector<std::string> found;
  std::function<void(QPDFObjectHandle, int)> walk = [&](QPDFObjectHandle v,
                                                        int depth) {
    if (depth > 16 || found.size() > 5) return;
    if (v.isStream()) v = v.getDict();
    if (v.isDictionary()) {
      for (auto& [key, value] : v.ditems()) {
        if (key.rfind("/PTEX.", 0) == 0) found.push_back(key);
        if (!value.isIndirect()) walk(value, depth + 1);
      }
    } else if (v.isArray()) {
      for (auto& item : v.aitems())
        if (!item.isIndirect()) walk(item, depth + 1);
    } else if (v.isString() &&
               v.getStringValue().find("pdfTeX") != std::string::npos) {
      found.push_back(v.getStringValue());
    }
  };
  for (QPDFObjectHandle obj : q.getAllObjects()) walk(obj, 0);
  return found;
}

// beamer's user guide embeds 139 graphics made by pdfTeX, each with the
// information of the file it came from (producer, creator, dates, file
// name, banner): removal takes it from every object that carries it, in
// compression (unused objects kept or not) and in the rebuild alike.
TEST(MetadataStripTest, ProducersOwnEntriesGoFromEveryObject) {
  const Bytes guide = testkit::read_file(
      "/usr/share/doc/texlive-doc/latex/beamer/beameruserguide.pdf");
  ASSERT_FALSE(ptex_traces(guide).empty());
  CompressOptions custom = lossless();
  custom.strip_metadata = true;
  CompressOptions keep_unused = custom;
  keep_unused.remove_unused = false;
  // The text of its first pages, which show embedded graphics.
  auto opening = [](const Bytes& pdf) {
    testkit::TempDir dir;
    return testkit::run("pdftotext -l 12 '" + dir.write("b.pdf", pdf).string() +
                        "' -")
        .output;
  };
  const std::string text = opening(guide);
  for (const auto& [label, out] :
       {std::pair{"Komprimierung",
                  engine().compress_document_with_options(guide, custom)},
        std::pair{"Komprimierung, Unbenutztes bleibt",
                  engine().compress_document_with_options(guide, keep_unused)},
        std::pair{"Metadaten entfernen", engine().strip_metadata(guide)}}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(ptex_traces(out), std::vector<std::string>{});
    EXPECT_TRUE(opening(out) == text);
  }
}

// ---- what the rebuild keeps for the pages ----

// Where each link of `pdf` leads, page by page: the 0-based page its
// destination names, read as a viewer reads it (explicit, through a /GoTo
// action, a name of the catalog's /Dests or a string of the name tree);
// -1 for a link that leads nowhere. URI and other links are left out.
// `explicit_only`: names and strings count as leading nowhere.
std::vector<int> link_targets(const Bytes& pdf, bool explicit_only) {
  QPDF q;
  q.setSuppressWarnings(true);
  read_bytes(q, pdf, nullptr, "l");
  std::map<QPDFObjGen, int> page_of;
  const auto pages = q.getAllPages();
  for (std::size_t i = 0; i < pages.size(); ++i)
    page_of[pages[i].getObjGen()] = static_cast<int>(i);
  QPDFObjectHandle root = q.getRoot();
  std::unique_ptr<QPDFNameTreeObjectHelper> tree;
  if (root.getKey("/Names").getKey("/Dests").isDictionary())
    tree = std::make_unique<QPDFNameTreeObjectHelper>(
        root.getKey("/Names").getKey("/Dests"), q);
  std::vector<int> out;
  for (QPDFObjectHandle page : pages) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (QPDFObjectHandle a : annots.aitems()) {
      if (!a.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      QPDFObjectHandle d = a.getKey("/Dest");
      if (!a.hasKey("/Dest")) {
        QPDFObjectHandle action = a.getKey("/A");
        if (!action.getKey("/S").isNameAndEquals("/GoTo")) continue;
        d = action.getKey("/D");
      }
      if (!explicit_only) {
        // A name is looked up in the catalog's /Dests, and where that has
        // none, among the strings of the name tree, as viewers do.
        if (d.isName() && root.getKey("/Dests").hasKey(d.getName()))
          d = root.getKey("/Dests").getKey(d.getName());
        else if (d.isName() && tree)
          tree->findObject(d.getName().substr(1), d);
        else if (d.isString() && tree)
          tree->findObject(d.getUTF8Value(), d);
        if (d.isDictionary()) d = d.getKey("/D");
      }
      int target = -1;
      if (d.isArray() && d.getArrayNItems() > 0 &&
          d.getArrayItem(0).isIndirect()) {
        const auto it = page_of.find(d.getArrayItem(0).getObjGen());
        if (it != page_of.end()) target = it->second;
      }
      out.push_back(target);
    }
  }
  return out;
}

// Three pages as pdfTeX writes them: a layer that is off by default
// ("Verdeckt") beside one that is on, links to named destinations (a /GoTo
// to a string of the name tree) and to a page; and three links as other
// producers write them, to a name of the catalog's /Dests, to a string
// given directly as /Dest, and a /GoTo to a name that only the name tree
// holds (as a string).
Bytes layered_linked_pdf() {
  const Bytes typeset = testkit::plain_tex_pdf("pdftex", R"(
\immediate\pdfobj{<< /Type /OCG /Name (Verdeckt) >>}\edef\hid{\the\pdflastobj}
\immediate\pdfobj{<< /Type /OCG /Name (Sichtbar) >>}\edef\vis{\the\pdflastobj}
\pdfcatalog{/OCProperties << /OCGs [\hid\space 0 R \vis\space 0 R]
  /D << /OFF [\hid\space 0 R] /Order [\hid\space 0 R \vis\space 0 R] >> >>}
\edef\props{/Properties << /Hid \hid\space 0 R /Vis \vis\space 0 R >>}
\pdfpageresources\expandafter{\props}
\nopagenumbers
\pdfdest name{anfang} xyz
Erste Seite \pdfstartlink goto name{ziel} Zum Ziel\pdfendlink\ und
\pdfstartlink goto page 2 {/Fit} zur zweiten Seite\pdfendlink.

\pdfliteral{/OC /Hid BDC}Verdeckt\pdfliteral{EMC}
\pdfliteral{/OC /Vis BDC}Sichtbar\pdfliteral{EMC}
\vfill\eject
Zweite Seite \pdfstartlink goto name{anfang} zum Anfang\pdfendlink.
\vfill\eject
\pdfdest name{ziel} xyz Dritte Seite, das Ziel.
\vfill\eject
\bye
)");
  QPDF q;
  read_bytes(q, typeset, nullptr, "t");
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  QPDFObjectHandle dests = QPDFObjectHandle::newDictionary();
  QPDFObjectHandle third = QPDFObjectHandle::newArray();
  third.appendItem(pages.at(2));
  third.appendItem(QPDFObjectHandle::newName("/Fit"));
  dests.replaceKey("/Dritte", third);
  q.getRoot().replaceKey("/Dests", dests);
  QPDFObjectHandle annots = pages.at(0).getKey("/Annots");
  annots.appendItem(q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [72 600 144 612] /Dest /Dritte "
      ">>")));
  annots.appendItem(q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [72 580 144 592] /Dest (ziel) "
      ">>")));
  annots.appendItem(q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [72 560 144 572] /A << /S /GoTo "
      "/D /ziel >> >>")));
  QPDFWriter w(q);
  w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

// "Metadaten entfernen" builds the document anew from its pages. What the
// pages need to look and work as before comes along: the layers (hidden
// content stays hidden) and every link's destination, written as an
// explicit one at the page it named.
TEST(MetadataStripTest, RebuildKeepsLayersAndWhereLinksLead) {
  const Bytes pdf = layered_linked_pdf();
  ASSERT_EQ(link_targets(pdf, false), (std::vector<int>{2, 1, 2, 2, 2, 0}));
  ASSERT_EQ(testkit::pdftotext(pdf).find("Verdeckt"), std::string::npos);
  const Bytes out = engine().strip_metadata(pdf);
  testkit::expect_strict_check(out);
  EXPECT_EQ(link_targets(out, true), (std::vector<int>{2, 1, 2, 2, 2, 0}));
  EXPECT_EQ(testkit::pdftotext(out), testkit::pdftotext(pdf));
  const std::string page = engine().extract_page_text(out, 0);
  EXPECT_EQ(page.find("Verdeckt"), std::string::npos) << page;
  EXPECT_NE(page.find("Sichtbar"), std::string::npos) << page;
  QPDF q;
  read_bytes(q, out, nullptr, "o");
  QPDFObjectHandle oc = q.getRoot().getKey("/OCProperties");
  ASSERT_TRUE(oc.isDictionary());
  // The configuration names the groups the pages draw with.
  QPDFObjectHandle off = oc.getKey("/D").getKey("/OFF");
  ASSERT_EQ(off.getArrayNItems(), 1);
  QPDFObjectHandle first = q.getAllPages().at(0);
  QPDFObjectHandle hid =
      first.getKey("/Resources").getKey("/Properties").getKey("/Hid");
  EXPECT_EQ(off.getArrayItem(0).getObjGen(), hid.getObjGen());
  // The names themselves are document-level data and stay behind.
  EXPECT_FALSE(q.getRoot().hasKey("/Names"));
  EXPECT_FALSE(q.getRoot().hasKey("/Dests"));
}

// A pdfTeX talk whose slides link to names (/GoTo with a name that the
// name tree holds as a string): every link still leads where it led.
TEST(MetadataStripTest, RebuildKeepsLinksToNamesOfTheNameTree) {
  const Bytes talk = testkit::read_file(
      "/usr/share/doc/texlive-doc/plain/present/HowToTalkTeX.pdf");
  const std::vector<int> before = link_targets(talk, false);
  ASSERT_GT(
      std::count_if(before.begin(), before.end(), [](int t) { return t >= 0; }),
      40);
  EXPECT_EQ(link_targets(engine().strip_metadata(talk), true), before);
}

// microtype's manual: 501 links, most to named destinations, and layers
// that hide a note and overlay marks on page 3.
TEST(MetadataStripTest, RebuildOfARealManualKeepsLayersAndLinks) {
  const std::string path =
      "/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf";
  const Bytes manual = testkit::read_file(path);
  const Bytes out = engine().strip_metadata(manual);
  testkit::expect_strict_check(out);
  const std::vector<int> before = link_targets(manual, false);
  ASSERT_GT(before.size(), 400u);
  EXPECT_EQ(link_targets(out, true), before);
  auto page3 = [](const Bytes& pdf) {
    testkit::TempDir dir;
    return testkit::run("pdftotext -f 3 -l 3 '" +
                        dir.write("m.pdf", pdf).string() + "' -")
        .output;
  };
  EXPECT_TRUE(page3(out) == page3(manual));
}

}  // namespace
}  // namespace folvane
