// Writes the starting corpus of the document fuzz target: the documents the
// test kit builds, as real producers write them (object and cross-reference
// streams, inherited resources, forms, links, outlines, encryption, a
// damaged page tree, hostile page trees, streams that inflate past the fuzz
// run's bounds at every place a page reaches one), one file each into the
// folder given as argument. Every seed is a few kilobytes and decodes to a
// quarter of a mebibyte at most: the fuzz run's bounds are small, so a bomb
// needs no more to pass them, and each input runs in milliseconds.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <utility>
#include <vector>

#include "kit/bombs.h"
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
  // Writing again with generated object streams packs the same objects into compressed object
  // streams listed by a cross-reference stream.
  w.write();
  auto b = w.getBufferSharedPointer();
  return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

// 256 << 10 = 262,144 bytes, the decoded size of every bomb this file builds.
constexpr std::uint64_t kSeedBomb = std::uint64_t{256} << 10;

std::string deflated(const std::string& data) {
  // compressBound is the largest output compress2 can give for this input, so the buffer cannot
  // run short. compress2 sets n to the bytes it wrote, and the string is cut to that.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(n);
  return out;
}

// 256 KiB of blanks (four times the fuzz run's largest bound) behind two
// Flate filters. With `runs`, the inner data is RunLength runs of 128
// blanks instead (three filters).
std::string bomb_data(bool runs) {
  // zlib_blanks already yields a zlib stream of the blanks, so one more deflate gives the two
  // Flate layers.
  if (!runs) return deflated(kit::zlib_blanks(kSeedBomb));
  std::string r;
  // Each pair is the RunLength length byte 0x81, meaning the next byte is repeated 257 − 129 = 128
  // times, followed by a blank. 262,144 / 128 = 2,048 pairs make 4,096 bytes, which are then
  // deflated twice.
  for (std::uint64_t i = 0; i < kSeedBomb / 128; ++i) r += "\x81 ";
  return deflated(deflated(r));
}

QPDFObjectHandle bomb_stream(QPDF& q, bool runs = false) {
  QPDFObjectHandle s = QPDFObjectHandle::newStream(&q);
  // The encoded bytes go in as they are, and the filter array says how to undo them, outermost
  // layer first; no decode parameters are given.
  s.replaceStreamData(
      bomb_data(runs),
      QPDFObjectHandle::parse(runs ? "[/FlateDecode /FlateDecode "
                                     "/RunLengthDecode]"
                                   : "[/FlateDecode /FlateDecode]"),
      QPDFObjectHandle::newNull());
  return s;
}

// A one-page document whose page, catalog or resources `change` fills with
// a stream that inflates far past its limit.
template <typename F>
Bytes bomb(F change) {
  // Every bomb seed starts from the same one-page document with a line of text, so only what
  // `change` adds differs.
  const Bytes base =
      kit::PdfBuilder().page({.texts = {{.text = "Bombe"}}}).build();
  QPDF q;
  q.processMemoryFile("seed", reinterpret_cast<const char*>(base.data()),
                      base.size());
  change(q, q.getAllPages().at(0));
  QPDFWriter w(q);
  w.setOutputMemory();
  // With no recompression and no decoding on write, qpdf copies each stream's stored bytes, so the
  // bombs go out still filtered and are not inflated here.
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  w.write();
  auto b = w.getBufferSharedPointer();
  return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

std::vector<std::pair<std::string, Bytes>> bombs() {
  using OH = QPDFObjectHandle;
  // Six seeds: the catalog's metadata, a TrueType font program, an embedded file, the first of the
  // page's content streams, image data and an annotation's appearance.
  return {
      {"bomb_metadata.pdf", bomb([](QPDF& q, OH) {
         OH md = bomb_stream(q);
         md.getDict().replaceKey("/Type", OH::newName("/Metadata"));
         md.getDict().replaceKey("/Subtype", OH::newName("/XML"));
         // The writer is told not to filter this stream, so its stored Flate bytes go out as they
         // are.
         md.setFilterOnWrite(false);
         q.getRoot().replaceKey("/Metadata", md);
       })},
      {"bomb_font.pdf", bomb([](QPDF& q, OH page) {
         OH descriptor = OH::parse(
             "<< /Type /FontDescriptor /FontName /Bombe /Flags 32 "
             "/FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent 800 "
             "/Descent -200 /CapHeight 700 /StemV 80 >>");
         descriptor.replaceKey("/FontFile2", bomb_stream(q));
         OH font = OH::parse(
             "<< /Type /Font /Subtype /TrueType /BaseFont /Bombe "
             "/Encoding /WinAnsiEncoding >>");
         font.replaceKey("/FontDescriptor", q.makeIndirectObject(descriptor));
         page.getKey("/Resources")
             .getKey("/Font")
             .replaceKey("/FB", q.makeIndirectObject(font));
         // The new content draws a character in /FB, so rendering the page reaches the font's
         // program.
         page.replaceKey(
             "/Contents",
             OH::newStream(&q, "BT /FB 12 Tf 72 700 Td (B) Tj ET\n"));
       })},
      {"bomb_attachment.pdf", bomb([](QPDF& q, OH) {
         OH file = bomb_stream(q);
         file.getDict().replaceKey("/Type", OH::newName("/EmbeddedFile"));
         OH spec = OH::parse("<< /Type /Filespec /F (b.txt) /UF (b.txt) >>");
         OH ef = OH::newDictionary();
         ef.replaceKey("/F", file);
         spec.replaceKey("/EF", ef);
         // A name tree with one leaf: the parsed name string and then the appended file
         // specification form the pair [(b.txt) spec].
         OH tree = OH::parse("<< /Names [(b.txt)] >>");
         tree.getKey("/Names").appendItem(q.makeIndirectObject(spec));
         OH names = OH::newDictionary();
         names.replaceKey("/EmbeddedFiles", tree);
         q.getRoot().replaceKey("/Names", names);
       })},
      {"bomb_runlength_content.pdf", bomb([](QPDF& q, OH page) {
         // The bomb is placed ahead of the page's own content stream, so it is reached first.
         OH contents = OH::newArray();
         contents.appendItem(bomb_stream(q, true));
         contents.appendItem(page.getKey("/Contents"));
         page.replaceKey("/Contents", contents);
       })},
      {"bomb_image_data.pdf", bomb([](QPDF& q, OH page) {
         OH image = bomb_stream(q);
         image.getDict().replaceKey("/Subtype", OH::newName("/Image"));
         // 10,000 × 10,000 pixels of 8-bit gray call for 100,000,000 bytes, far more than the
         // 262,144 the data inflates to.
         image.getDict().replaceKey("/Width", OH::newInteger(10000));
         image.getDict().replaceKey("/Height", OH::newInteger(10000));
         image.getDict().replaceKey("/BitsPerComponent", OH::newInteger(8));
         image.getDict().replaceKey("/ColorSpace", OH::newName("/DeviceGray"));
         OH xobjects = OH::newDictionary();
         xobjects.replaceKey("/Im0", image);
         page.getKey("/Resources").replaceKey("/XObject", xobjects);
         page.replaceKey("/Contents",
                         OH::newStream(&q, "q 100 0 0 100 0 0 cm /Im0 Do Q\n"));
       })},
      {"bomb_annotation.pdf", bomb([](QPDF& q, OH page) {
         kit::annotate_with_look(q, page, bomb_stream(q), "[10 10 60 60]");
       })},
  };
}

// Four pages whose page tree `tree` rebuilds from the page objects and the
// root node, as hostile files state it.
template <typename F>
Bytes tree(F rebuild) {
  // Four numbered pages supply the page objects that each rebuild rearranges.
  const Bytes base = kit::PdfBuilder().numbered_pages(4).build();
  QPDF q;
  q.processMemoryFile("seed", reinterpret_cast<const char*>(base.data()),
                      base.size());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  // rebuild receives the root /Pages node and the pages in document order, and may leave some
  // pages out of the tree.
  rebuild(q, q.getRoot().getKey("/Pages"), pages);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto b = w.getBufferSharedPointer();
  return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

// Makes a new indirect /Pages node under `parent`. /Count is written as given, whether or not it
// matches the kids.
QPDFObjectHandle pages_node(QPDF& q, QPDFObjectHandle parent, long long count,
                            const std::vector<QPDFObjectHandle>& kids) {
  QPDFObjectHandle n = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Pages /Kids [] >>"));
  n.replaceKey("/Parent", parent);
  n.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
  for (const auto& kid : kids) n.getKey("/Kids").appendItem(kid);
  return n;
}

// Replaces the node's /Kids with a new array of `kids` and sets /Count, again without checking one
// against the other.
void set_kids(QPDFObjectHandle n, long long count,
              const std::vector<QPDFObjectHandle>& kids) {
  QPDFObjectHandle array = QPDFObjectHandle::newArray();
  for (const auto& kid : kids) array.appendItem(kid);
  n.replaceKey("/Kids", array);
  n.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
}

std::vector<std::pair<std::string, Bytes>> hostile_trees() {
  using OH = QPDFObjectHandle;
  using Pages = std::vector<OH>&;
  return {
      {"tree_count_too_small.pdf", tree([](QPDF& q, OH root, Pages p) {
         // The inner node claims 1 page but holds 2; the root claims 3 while its subtree holds all
         // 4.
         set_kids(root, 3, {pages_node(q, root, 1, {p[0], p[1]}), p[2], p[3]});
       })},
      {"tree_count_too_large.pdf", tree([](QPDF& q, OH root, Pages p) {
         // The root claims 90 and its inner node 50, yet only p[0], p[1] and p[2] are reachable;
         // p[3] is left out of the tree.
         set_kids(root, 90, {pages_node(q, root, 50, {p[0], p[1]}), p[2]});
       })},
      {"tree_null_and_number_kids.pdf", tree([](QPDF& q, OH root, Pages p) {
         // Six kids are claimed, but only three are pages. Between them sit a null, the integer 7
         // and object 9999 0, which the four-page file does not hold.
         set_kids(root, 6,
                  {p[0], OH::newNull(), p[1], OH::newInteger(7),
                   q.getObject(9999, 0), p[2]});
       })},
      {"tree_own_parent.pdf", tree([](QPDF& q, OH root, Pages p) {
         OH n = pages_node(q, root, 2, {});
         // n lists itself among its own kids, so following /Kids without tracking visited nodes
         // never ends; p[3] is left out.
         set_kids(n, 2, {p[0], n, p[1]});
         set_kids(root, 3, {n, p[2]});
       })},
      {"tree_ancestor_kid.pdf", tree([](QPDF& q, OH root, Pages p) {
         // The inner node's kids include the root itself, a cycle back through an ancestor.
         set_kids(root, 2, {pages_node(q, root, 1, {p[0], root}), p[1]});
       })},
      {"tree_deep.pdf", tree([](QPDF& q, OH root, Pages p) {
         OH n = root;
         // Eighty nodes chained below the root, each claiming one page, put the two pages at depth
         // 81 under a last node that claims 2.
         for (int i = 0; i < 80; ++i) {
           OH next = pages_node(q, n, 1, {});
           set_kids(n, 1, {next});
           n = next;
         }
         set_kids(n, 2, {p[0], p[1]});
       })},
      {"tree_stream_kid.pdf", tree([](QPDF& q, OH root, Pages p) {
         OH s = OH::newStream(&q, "BT ET");
         s.getDict().replaceKey("/Type", OH::newName("/Page"));
         // A stream whose dictionary says /Type /Page stands among the kids where a page
         // dictionary belongs.
         set_kids(root, 3, {p[0], s, p[1]});
       })},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder, is required; otherwise usage goes to stderr and the
  // exit status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "Aufruf: %s ORDNER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Creates the folder and any missing parents; a folder that already exists is fine.
  std::filesystem::create_directories(dir);
  // One page with non-ASCII text, a default image, a URI link, a link to a page and extra stroked
  // drawing.
  kit::PageSpec rich;
  rich.texts = {{.text = "Grüße"}};
  rich.images = {{}};
  rich.links = {{.uri = "https://example.org"}, {.dest_page = 1}};
  rich.extra_content = "q 1 0 0 RG 10 10 m 100 100 l S Q\n";
  // The rich page, two numbered pages, a two-level outline, a text field, a checkbox and an
  // attached file in one document, kept in both plain and object-stream form below.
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
  // Bombs come first, then one seed per bomb place named place_0, place_1 and so on in bomb_places
  // order, then the hostile trees.
  std::vector<std::pair<std::string, Bytes>> all = bombs();
  // A single Flate layer over 262,144 blanks, which is the form bomb_document expects.
  const std::string small_bomb = kit::zlib_blanks(kSeedBomb);
  int n = 0;
  for (const kit::BombPlace& place : kit::bomb_places())
    all.emplace_back("place_" + std::to_string(n++) + ".pdf",
                     kit::bomb_document(place, small_bomb));
  for (auto& t : hostile_trees()) all.push_back(std::move(t));
  // Each seed becomes one file in the folder under its name, replacing any file of that name; the
  // names in the two loops differ.
  for (const auto& [name, bytes] : all) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
