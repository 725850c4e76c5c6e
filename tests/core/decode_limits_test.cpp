// Hostile documents whose few bytes announce gigabytes: content that
// inflates past the content limit and images whose dictionary declares more
// pixels than the image limit. Every operation refuses the page over the
// limit with a German error naming it, touches nothing else, and stays far
// below the memory the file announces.
#include "objects/decode_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <thread>

#include "base/qpdf_memory.h"
#include "engine/document_guard.h"
#include "engine/page_guard.h"
#include "engine/session.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/annotation_text.h"
#include "folvane/objects/pdfa.h"
#include "kit/bombs.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/pdfa_check.h"
#include "objects/content_stream.h"
#include "objects/qpdf_tidy.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::error_of;

// `size` blanks (white space: valid content that draws nothing), deflated
// in pieces so that the test never holds them.
std::string deflated_blanks(std::uint64_t size) {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string chunk(1 << 20, ' ');
  std::string out;
  unsigned char buf[1 << 16];
  for (std::uint64_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const auto n =
          static_cast<uInt>(std::min<std::uint64_t>(left, chunk.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      z.avail_in = n;
      left -= n;
    }
    z.next_out = buf;
    z.avail_out = sizeof buf;
    deflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
  }
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

// A stream of the document that holds `flate` as its stored, Flate-encoded
// data.
QPDFObjectHandle flate_stream(QPDF& q, const std::string& flate) {
  QPDFObjectHandle s = QPDFObjectHandle::newStream(&q);
  s.replaceStreamData(flate, QPDFObjectHandle::newName("/FlateDecode"),
                      QPDFObjectHandle::newNull());
  return s;
}

Bytes written(QPDF& q, bool object_streams = true) {
  QPDFWriter w(q);
  // Written the way most producers write today: objects in streams.
  w.setObjectStreamMode(object_streams ? qpdf_o_generate : qpdf_o_disable);
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  return write_to_bytes(w);
}

// Three pages with text; `change` alters the middle page (its object, the
// document) before the document is written.
template <typename F>
Bytes with_middle_page(F change) {
  const Bytes base = testkit::PdfBuilder()
                         .page({.texts = {{.text = "Eins"}}})
                         .page({.texts = {{.text = "Zwei"}}})
                         .page({.texts = {{.text = "Drei"}}})
                         .build();
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  change(q, q.getAllPages().at(1));
  return written(q);
}

// Page 2's content inflates to `size` bytes of blanks (the kit's text stays
// in a second stream, so the page still shows something).
Bytes content_bomb(std::uint64_t size) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle contents = QPDFObjectHandle::newArray();
    contents.appendItem(flate_stream(q, flate));
    contents.appendItem(page.getKey("/Contents"));
    page.replaceKey("/Contents", contents);
  });
}

// Page 2 draws a form (inherited through the page tree, as many producers
// write resources) whose content inflates to `size` bytes.
Bytes form_bomb(std::uint64_t size) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle form = flate_stream(q, flate);
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox",
                              QPDFObjectHandle::parse("[0 0 100 100]"));
    QPDFObjectHandle res = page.getKey("/Resources").shallowCopy();
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Fm0", q.makeIndirectObject(form));
    res.replaceKey("/XObject", xobjects);
    page.removeKey("/Resources");
    page.getKey("/Parent").replaceKey("/Resources", res);
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&q, "q /Fm0 Do Q\n"));
  });
}

// Page 2 draws a one-bit image declaring width x height pixels; its data is
// a few bytes of Flate.
Bytes image_bomb(int width, int height) {
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle image = flate_stream(q, deflated_blanks(64));
    QPDFObjectHandle d = image.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    d.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    d.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
    d.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    QPDFObjectHandle res = page.getKey("/Resources");
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", image);
    res.replaceKey("/XObject", xobjects);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                     &q, "q 600 0 0 700 0 0 cm /Im0 Do Q\n"));
  });
}

const std::string kContentLimit =
    "Seite 2: Entpackter Inhalt größer als 256 MiB (Grenze für entpackte "
    "Content-Streams)";

TEST(DecodeLimitsTest, PagesOverALimitAreRefusedAndTheOthersStayUsable) {
  const struct {
    const char* label;
    Bytes doc;
    std::string error;
  } cases[] = {
      {"content", content_bomb(300u << 20), kContentLimit},
      {"form", form_bomb(300u << 20), kContentLimit},
      {"image", image_bomb(100000, 100000),
       "Seite 2: Bild mit 100000 × 100000 Pixeln größer als 100 Megapixel "
       "(Grenze für entpackte Bilder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Below 1 MB, and every page size still comes from the page tree.
    EXPECT_LT(c.doc.size(), 1u << 20);
    EXPECT_EQ(engine().all_page_dimensions(c.doc).size(), 3u);
    EXPECT_EQ(error_of([&] { engine().render_page_to_png(c.doc, 1, 200); }),
              c.error);
    // A second attempt is refused the same way.
    EXPECT_EQ(error_of([&] { engine().extract_page_text(c.doc, 1); }), c.error);
    EXPECT_EQ(error_of([&] {
                engine().apply_redactions_secure(
                    c.doc, std::vector<RedactionRect>{{1, 0, 0, 50, 50}});
              }),
              c.error);
    // Among areas on every page, the page over the limit is the one named,
    // however far ahead of the redaction the pages are checked.
    EXPECT_EQ(error_of([&] {
                engine().apply_redactions_secure(
                    c.doc, std::vector<RedactionRect>{{0, 0, 0, 50, 50},
                                                      {1, 0, 0, 50, 50},
                                                      {2, 0, 0, 50, 50}});
              }),
              c.error);
    // The estimate tries the re-encoding only of scan images within the
    // pixel limit and otherwise reads sizes, so it answers without coming
    // near a limit.
    EXPECT_EQ(error_of([&] { engine().estimate_compressed_size(c.doc, {}); }),
              "(kein Fehler)");
    // The pages around it are not touched by the refusal.
    EXPECT_FALSE(engine().render_page_to_png(c.doc, 0, 200).empty());
    EXPECT_EQ(engine().extract_page_text(c.doc, 2), "Drei");
  }
}

// Once PDFium has added, removed or moved pages of a loaded document, its
// page numbers no longer name the pages of the bytes: no page is refused
// for what another page of the bytes holds.
TEST(DecodeLimitsTest, RenumberedPagesAreNotJudgedByTheOldNumbers) {
  const Bytes doc = image_bomb(100000, 100000);
  auto* handle = reinterpret_cast<FPDF_DOCUMENT>(std::uintptr_t{0x10});
  page_guard::attach(handle, doc, nullptr);
  EXPECT_NE(error_of([&] { page_guard::check(handle, 1); }), "(kein Fehler)");
  EXPECT_EQ(error_of([&] { page_guard::check(handle, 0); }), "(kein Fehler)");
  page_guard::pages_changed(handle);
  EXPECT_EQ(error_of([&] { page_guard::check(handle, 1); }), "(kein Fehler)");
  page_guard::detach(handle);
}

// `pages` pages of one text page's copies; page `bomb` (0-based) draws an
// image declaring 100000 x 100000 pixels. With `nested`, the pages hang in
// nodes of seven under the root, as some producers write the tree; else the
// root holds them all, as `qpdf --pages` writes a concatenation.
Bytes long_document(int pages, int bomb, bool nested) {
  const Bytes base =
      testkit::PdfBuilder().page({.texts = {{.text = "Seite"}}}).build();
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  QPDFObjectHandle first = q.getAllPages().at(0);
  for (int i = 1; i < pages; ++i) {
    QPDFObjectHandle page = q.makeIndirectObject(first.shallowCopy());
    if (i == bomb) {
      QPDFObjectHandle image = flate_stream(q, deflated_blanks(64));
      QPDFObjectHandle d = image.getDict();
      d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      d.replaceKey("/Width", QPDFObjectHandle::newInteger(100000));
      d.replaceKey("/Height", QPDFObjectHandle::newInteger(100000));
      d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
      d.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
      QPDFObjectHandle res = first.getKey("/Resources").shallowCopy();
      res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
      res.getKey("/XObject").replaceKey("/Im0", image);
      page.replaceKey("/Resources", res);
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                       &q, "q 9 0 0 9 0 0 cm /Im0 Do Q\n"));
    }
    q.addPage(page, false);
  }
  if (nested) {
    QPDFObjectHandle root = q.getRoot().getKey("/Pages");
    std::vector<QPDFObjectHandle> all = q.getAllPages();
    QPDFObjectHandle nodes = QPDFObjectHandle::newArray();
    for (std::size_t at = 0; at < all.size(); at += 7) {
      QPDFObjectHandle node = q.makeIndirectObject(
          QPDFObjectHandle::parse("<< /Type /Pages /Kids [] >>"));
      node.replaceKey("/Parent", root);
      for (std::size_t i = at; i < std::min(at + 7, all.size()); ++i) {
        node.getKey("/Kids").appendItem(all[i]);
        all[i].replaceKey("/Parent", node);
      }
      node.replaceKey("/Count", QPDFObjectHandle::newInteger(
                                    node.getKey("/Kids").getArrayNItems()));
      nodes.appendItem(node);
    }
    root.replaceKey("/Kids", nodes);
  }
  return written(q);
}

// The open document's pages are found through the page-tree index built
// while it loads: far pages of a large tree are judged as they are, and the
// refusal names the page PDFium would have loaded, in a flat tree and in a
// nested one.
TEST(DecodeLimitsTest, FarPagesOfTheOpenDocumentAreJudgedThroughTheIndex) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested" : "flat");
    const Bytes doc = long_document(700, 650, nested);
    ASSERT_EQ(engine().page_count(doc), 700u);
    {
      const auto reuse = engine().reuse_parsed(doc, 1);
      EXPECT_FALSE(engine().render_page_to_png(doc, 0, 100).empty());
      EXPECT_EQ(error_of([&] { engine().render_page_to_png(doc, 650, 100); }),
                "Seite 651: Bild mit 100000 × 100000 Pixeln größer als 100 "
                "Megapixel (Grenze für entpackte Bilder)");
      EXPECT_FALSE(engine().render_page_to_png(doc, 649, 100).empty());
      EXPECT_FALSE(engine().render_page_to_png(doc, 699, 100).empty());
      EXPECT_EQ(error_of([&] { engine().extract_page_text(doc, 650); }),
                "Seite 651: Bild mit 100000 × 100000 Pixeln größer als 100 "
                "Megapixel (Grenze für entpackte Bilder)");
    }
    engine().drop_parsed();
    // A new parse of the same version takes the index kept from the first.
    {
      const auto reuse = engine().reuse_parsed(doc, 1);
      EXPECT_NE(error_of([&] { engine().render_page_to_png(doc, 650, 100); }),
                "(kein Fehler)");
      EXPECT_FALSE(engine().render_page_to_png(doc, 651, 100).empty());
    }
    engine().drop_parsed();
    // Closed while its index is still being read: nothing waits long, and
    // the next parse judges the same.
    {
      const auto reuse = engine().reuse_parsed(doc, 2);
      EXPECT_EQ(engine().page_count(doc), 700u);
    }
    engine().drop_parsed();
    EXPECT_NE(error_of([&] { engine().render_page_to_png(doc, 650, 100); }),
              "(kein Fehler)");
  }
}

// Pages A, B, C, D of widths 100, 200, 300, 400 with the texts "Eins" to
// "Vier"; page `bomb` (a letter)
// draws an image declaring 100000 x 100000 pixels. `tree` rebuilds the page
// tree from the four page objects and the root node.
template <typename F>
Bytes regrown_tree(char bomb, F tree, bool object_streams = false) {
  const Bytes base = testkit::PdfBuilder()
                         .page({.width = 100,
                                .height = 100,
                                .texts = {{.x = 10, .y = 40, .text = "Eins"}}})
                         .page({.width = 200,
                                .height = 200,
                                .texts = {{.x = 10, .y = 40, .text = "Zwei"}}})
                         .page({.width = 300,
                                .height = 300,
                                .texts = {{.x = 10, .y = 40, .text = "Drei"}}})
                         .page({.width = 400,
                                .height = 400,
                                .texts = {{.x = 10, .y = 40, .text = "Vier"}}})
                         .build();
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  const std::vector<QPDFObjectHandle> pages = q.getAllPages();
  if (bomb) {
    QPDFObjectHandle page = pages.at(static_cast<std::size_t>(bomb - 'A'));
    QPDFObjectHandle image = flate_stream(q, deflated_blanks(64));
    QPDFObjectHandle d = image.getDict();
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    d.replaceKey("/Width", QPDFObjectHandle::newInteger(100000));
    d.replaceKey("/Height", QPDFObjectHandle::newInteger(100000));
    d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
    d.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    QPDFObjectHandle res = QPDFObjectHandle::newDictionary();
    res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    res.getKey("/XObject").replaceKey("/Im0", image);
    page.replaceKey("/Resources", res);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                     &q, "q 9 0 0 9 0 0 cm /Im0 Do Q\n"));
  }
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  tree(q, root, pages);
  // qpdf writes no key whose value is null; a placeholder of the same
  // length is turned into one where the objects lie open (object streams
  // are then written uncompressed, in qpdf's QDF form).
  Bytes out;
  if (object_streams) {
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setQDFMode(true);
    w.setObjectStreamMode(qpdf_o_generate);
    w.write();
    auto b = w.getBufferSharedPointer();
    out.assign(b->getBuffer(), b->getBuffer() + b->getSize());
  } else {
    out = written(q, false);
  }
  const std::string placeholder = "/KidsX /Null", null_kids = "/Kids null  ";
  for (auto at = std::search(out.begin(), out.end(), placeholder.begin(),
                             placeholder.end());
       at != out.end();
       at = std::search(at, out.end(), placeholder.begin(), placeholder.end()))
    at = std::copy(null_kids.begin(), null_kids.end(), at);
  return out;
}

// A node of the page tree under `parent` with `kids` and a /Count of
// `count`.
QPDFObjectHandle node(QPDF& q, QPDFObjectHandle parent, long long count,
                      std::vector<QPDFObjectHandle> kids) {
  QPDFObjectHandle n = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Pages /Kids [] >>"));
  n.replaceKey("/Parent", parent);
  n.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
  for (auto& kid : kids) n.getKey("/Kids").appendItem(kid);
  return n;
}

void set_kids(QPDFObjectHandle n, long long count,
              std::vector<QPDFObjectHandle> kids) {
  QPDFObjectHandle array = QPDFObjectHandle::newArray();
  for (auto& kid : kids) array.appendItem(kid);
  n.replaceKey("/Kids", array);
  n.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
}

const std::string kImageLimit =
    ": Bild mit 100000 × 100000 Pixeln größer als 100 Megapixel (Grenze für "
    "entpackte Bilder)";

// PDFium numbers the leaves of the page tree in depth-first order and does
// not trust the /Count of the nodes on the way. Whatever a hostile tree
// states, the page checked before PDFium loads page n is the page PDFium
// loads as n: the page over the limit is refused at PDFium's number, its
// neighbours stay usable, and a number the tree does not give for certain is
// refused as damaged rather than judged by another page.
// The same trees with their nodes and pages kept in object streams, where
// the walk reads each kid on its own.
class PageTreeTest : public ::testing::TestWithParam<bool> {};

TEST_P(PageTreeTest, ThePageCheckedIsThePagePdfiumLoads) {
  const bool streams = GetParam();
  const auto regrown_tree = [streams](char bomb, auto tree) {
    return ::folvane::regrown_tree(bomb, tree, streams);
  };
  using Pages = const std::vector<QPDFObjectHandle>&;
  const QPDFObjectHandle null = QPDFObjectHandle::newNull();
  struct Case {
    const char* label;
    Bytes doc;
    std::vector<double> widths;  // PDFium's page widths; empty: not asked
    std::size_t refused;
    std::string error;
    std::vector<std::size_t> usable;
  };
  const std::string damaged = "Der Seitenbaum des Dokuments ist beschädigt";
  // The width PDFium answers for a number it cannot load as a page.
  const double kFallback = PdfEngine::kFallbackPageSize.first;
  const Case cases[] = {
      {"a node's /Count smaller than its leaves",
       regrown_tree('B',
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      set_kids(root, 3, {node(q, root, 1, {p[0], p[1]}), p[2]});
                    }),
       {100, 200, 300},
       1,
       "Seite 2" + kImageLimit,
       {0, 2}},
      {"a node's /Count larger than its leaves",
       regrown_tree('C',
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      set_kids(root, 3, {node(q, root, 5, {p[0], p[1]}), p[2]});
                    }),
       {100, 200, 300},
       2,
       "Seite 3" + kImageLimit,
       {0, 1}},
      {"the root's /Count larger than its leaves",
       regrown_tree('B',
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      set_kids(root, 4, {node(q, root, 9, {p[0]}), p[1], p[2]});
                    }),
       {},
       1,
       "Seite 2" + kImageLimit,
       {0, 2}},
      {"a null kid",
       regrown_tree('B',
                    [&](QPDF&, QPDFObjectHandle root, Pages p) {
                      set_kids(root, 4, {p[0], null, p[1], p[2]});
                    }),
       {100, kFallback, 200, 300},
       2,
       "Seite 3" + kImageLimit,
       {0, 3}},
      {"a number and a missing object as kids",
       regrown_tree('C',
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      set_kids(root, 5,
                               {p[0], QPDFObjectHandle::newInteger(7), p[1],
                                q.getObject(9999, 0), p[2]});
                    }),
       {100, kFallback, 200, kFallback, 300},
       4,
       "Seite 5" + kImageLimit,
       {0, 2}},
      {"a kid that is its own parent",
       regrown_tree('B',
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      QPDFObjectHandle n = node(q, root, 2, {});
                      set_kids(n, 2, {p[0], n, p[1]});
                      set_kids(root, 3, {n, p[2]});
                    }),
       {100, 200, 300},
       1,
       "Seite 2" + kImageLimit,
       {0, 2}},
      {"a deep tree with false counts",
       regrown_tree('B',
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      QPDFObjectHandle n = root;
                      std::vector<QPDFObjectHandle> chain;
                      for (int i = 0; i < 12; ++i) {
                        QPDFObjectHandle next = node(q, n, 1, {});
                        if (i == 0)
                          set_kids(root, 3, {next, p[2]});
                        else
                          set_kids(n, 1, {next});
                        n = next;
                      }
                      set_kids(n, 1, {p[0], p[1]});
                    }),
       {100, 200, 300},
       1,
       "Seite 2" + kImageLimit,
       {0, 2}},
      {"a page with /Kids null",
       regrown_tree('C',
                    [](QPDF&, QPDFObjectHandle root, Pages p) {
                      QPDFObjectHandle(p[1]).replaceKey(
                          "/KidsX", QPDFObjectHandle::newName("/Null"));
                      set_kids(root, 3, {p[0], p[1], p[2]});
                    }),
       {100, 300, kFallback},
       1,
       "Seite 2: " + damaged,
       {0}},
      {"a kid that is an ancestor",
       regrown_tree(0,
                    [](QPDF& q, QPDFObjectHandle root, Pages p) {
                      set_kids(root, 2, {node(q, root, 1, {p[0], root}), p[1]});
                    }),
       {},
       1,
       "Seite 2: " + damaged,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.widths.empty()) {
      std::vector<double> widths;
      for (const auto& [w, h] : engine().all_page_dimensions(c.doc))
        widths.push_back(w);
      EXPECT_EQ(widths, c.widths);
    }
    // Each page afresh, and in the open document through its index.
    auto judge = [&] {
      EXPECT_EQ(
          error_of([&] { engine().render_page_to_png(c.doc, c.refused, 100); }),
          c.error);
      for (const std::size_t i : c.usable)
        EXPECT_EQ(error_of([&] { engine().render_page_to_png(c.doc, i, 100); }),
                  "(kein Fehler)")
            << "page " << i;
    };
    judge();
    {
      SCOPED_TRACE("open");
      const auto reuse = engine().reuse_parsed(c.doc, 7);
      judge();
    }
    engine().drop_parsed();
  }
}

INSTANTIATE_TEST_SUITE_P(DecodeLimitsTest, PageTreeTest,
                         ::testing::Values(false, true), [](const auto& info) {
                           return info.param ? "InObjectStreams" : "Open";
                         });

// The first page of a document about to be shown is judged while PDFium
// loads it, before any page is asked for, with the verdict its own load
// meets (a refusal stays one); the other pages wait for their loads.
TEST(DecodeLimitsTest, TheFirstPageIsJudgedWhileTheShownDocumentLoads) {
  const auto as_written = [](QPDF&, QPDFObjectHandle,
                             const std::vector<QPDFObjectHandle>&) {};
  for (const char bomb : {'A', 'B'}) {
    SCOPED_TRACE(bomb);
    const Bytes doc = regrown_tree(bomb, as_written);
    {
      const auto reuse = engine().reuse_parsed(doc, 1);
      ASSERT_EQ(engine().page_count(doc), 4u);
      // The kept copy of the shown document (the engine lock is let go
      // again at once).
      const FPDF_DOCUMENT handle = LoadedDocument(engine(), doc).handle();
      const auto judged = [&](int page) {
        return !page_guard::pending(handle, page, page_guard::PageUse::Show);
      };
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!judged(0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(judged(0));
      EXPECT_FALSE(judged(1));
      EXPECT_FALSE(judged(3));
      if (bomb == 'A') {
        EXPECT_EQ(error_of([&] { engine().render_page_to_png(doc, 0, 100); }),
                  "Seite 1" + kImageLimit);
      } else {
        EXPECT_FALSE(engine().render_page_to_png(doc, 0, 100).empty());
        EXPECT_EQ(error_of([&] { engine().render_page_to_png(doc, 1, 100); }),
                  "Seite 2" + kImageLimit);
      }
    }
    engine().drop_parsed();
  }
}

// Edits on the object model find their page the same way: redacting
// PDFium's page 2 of a tree whose /Count is false removes that page's text
// and no other.
TEST(DecodeLimitsTest, RedactionEditsThePagePdfiumShows) {
  const Bytes doc = regrown_tree(0, [](QPDF& q, QPDFObjectHandle root,
                                       const std::vector<QPDFObjectHandle>& p) {
    set_kids(root, 3, {node(q, root, 1, {p[0], p[1]}), p[2]});
  });
  ASSERT_EQ(engine().extract_page_text(doc, 1), "Zwei");
  const Bytes out = engine().apply_redactions_secure(
      doc, std::vector<RedactionRect>{{1, 0, 0, 1000, 1000}});
  EXPECT_EQ(engine().extract_page_text(out, 0), "Eins");
  EXPECT_EQ(engine().extract_page_text(out, 1), "");
  EXPECT_EQ(engine().extract_page_text(out, 2), "Drei");
}

TEST(DecodeLimitsTest, WithinTheLimitsNothingIsRefused) {
  // Just below both limits: the guard must not turn into a refusal of
  // large but honest pages.
  const Bytes content = content_bomb(200u << 20);
  EXPECT_EQ(engine().extract_page_text(content, 1), "Zwei");
  const Bytes image = image_bomb(10000, 10000);
  EXPECT_FALSE(engine().render_page_to_png(image, 1, 100).empty());
}

TEST(DecodeLimitsTest, ObjectModelRewritesStopAtTheContentLimit) {
  const Bytes content = content_bomb(300u << 20);
  EXPECT_EQ(error_of([&] {
              editor::transform_image_draw(content, 1, 0, editor::kIdentity);
            }),
            "Entpackter Inhalt größer als 256 MiB (Grenze für entpackte "
            "Content-Streams)");
  const Bytes form = form_bomb(300u << 20);
  const std::uint64_t page = 1;
  EXPECT_EQ(error_of([&] {
              qpdf_tidy::inline_form_xobjects(form, {&page, 1});
            }),
            "Entpackter Inhalt größer als 256 MiB (Grenze für entpackte "
            "Content-Streams)");
}

// Forms that draw each other several times multiply: ten levels of a form
// drawing the next one ten times would write 10^10 copies of the last.
TEST(DecodeLimitsTest, InliningNestedFormsStopsAtTheContentLimit) {
  const Bytes doc = with_middle_page([](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle res = page.getKey("/Resources");
    QPDFObjectHandle inner = QPDFObjectHandle::newStream(
        &q, "0 0 m 10 10 l S " + std::string(100000, ' ') + "\n");
    for (int level = 0; level < 10; ++level) {
      inner.getDict().replaceKey("/Subtype",
                                 QPDFObjectHandle::newName("/Form"));
      inner.getDict().replaceKey("/BBox",
                                 QPDFObjectHandle::parse("[0 0 10 10]"));
      std::string draws;
      for (int i = 0; i < 10; ++i) draws += "/X Do\n";
      QPDFObjectHandle outer = QPDFObjectHandle::newStream(&q, draws);
      QPDFObjectHandle own = QPDFObjectHandle::parse("<< /XObject << >> >>");
      own.getKey("/XObject").replaceKey("/X", inner);
      outer.getDict().replaceKey("/Resources", own);
      inner = outer;
    }
    inner.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    inner.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 10 10]"));
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Top", inner);
    res.replaceKey("/XObject", xobjects);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, "/Top Do\n"));
  });
  const std::uint64_t page = 1;
  EXPECT_EQ(error_of([&] {
              qpdf_tidy::inline_form_xobjects(doc, {&page, 1});
            }),
            "Entpackter Inhalt größer als 256 MiB (Grenze für entpackte "
            "Content-Streams)");
}

// The peak resident size of a child process that runs the commands a user
// would run on a 1 GiB Flate bomb: far below what the file announces.
TEST(DecodeLimitsTest,
     PeakMemoryOfOperationsOnAFlateBombStaysBelowOneGigabyte) {
  const Bytes doc = content_bomb(std::uint64_t{1} << 30);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int refused = 0;
    const std::vector<RedactionRect> area{{1, 0, 0, 50, 50}};
    const std::function<void()> ops[] = {
        [&] { engine().render_page_to_png(doc, 1, 800); },
        [&] { engine().extract_page_text(doc, 1); },
        [&] { engine().apply_redactions_secure(doc, area); },
        [&] { engine().compress_document_with_options(doc, {}); },
        [&] { editor::transform_image_draw(doc, 1, 0, editor::kIdentity); },
    };
    for (const auto& op : ops) {
      try {
        op();
      } catch (const FolvaneError& e) {
        if (e.kind() == FolvaneError::Kind::Limit) ++refused;
      } catch (...) {
      }
    }
    ::_exit(refused == 5 ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not every operation was refused";
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  RecordProperty("peak_mib", std::to_string(peak_mib));
  std::printf("Höchster Speicherbedarf: %.0f MiB\n", peak_mib);
  EXPECT_LT(peak_mib, 1024.0);
}

// Streams besides page content that PDFium or qpdf decode whole: the
// catalog's XMP packet, an embedded font program, an embedded file, and
// content with two filters. A few kilobytes of each announce a gigabyte.

// `size` bytes of blanks as RunLength runs of 128, deflated: the stream
// needs both filters, /FlateDecode /RunLengthDecode.
std::string deflated_runlength_blanks(std::uint64_t size) {
  std::string runs;
  runs.reserve(size / 64 + 1);
  for (std::uint64_t i = 0; i < size / 128; ++i) runs += "\x81 ";
  runs += '\x80';
  uLongf n = compressBound(runs.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n,
            reinterpret_cast<const Bytef*>(runs.data()), runs.size(), 9);
  out.resize(n);
  return out;
}

QPDFObjectHandle name(const char* n) { return QPDFObjectHandle::newName(n); }

Bytes metadata_bomb(std::uint64_t size) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle) {
    QPDFObjectHandle md = flate_stream(q, flate);
    md.getDict().replaceKey("/Type", name("/Metadata"));
    md.getDict().replaceKey("/Subtype", name("/XML"));
    // qpdf writes the catalog's packet decoded unless told otherwise.
    md.setFilterOnWrite(false);
    q.getRoot().replaceKey("/Metadata", md);
  });
}

// Page 2 shows its text in a TrueType font whose embedded program inflates
// to `size` bytes.
Bytes font_bomb(std::uint64_t size) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle font = QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /TrueType /BaseFont /Bomb /FirstChar 32 "
        "/LastChar 126 /Encoding /WinAnsiEncoding >>");
    QPDFObjectHandle widths = QPDFObjectHandle::newArray();
    for (int i = 32; i <= 126; ++i)
      widths.appendItem(QPDFObjectHandle::newInteger(500));
    font.replaceKey("/Widths", widths);
    QPDFObjectHandle descriptor = QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /FontName /Bomb /Flags 32 /FontBBox [0 0 "
        "1000 1000] /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 "
        "/StemV 80 >>");
    descriptor.replaceKey("/FontFile2", flate_stream(q, flate));
    font.replaceKey("/FontDescriptor", q.makeIndirectObject(descriptor));
    QPDFObjectHandle res = page.getKey("/Resources");
    QPDFObjectHandle fonts = res.getKey("/Font");
    fonts.replaceKey("/FB", q.makeIndirectObject(font));
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(
                        &q, "BT /FB 12 Tf 72 700 Td (Zwei) Tj ET\n"));
  });
}

// Page 2 holds a stamp whose appearance shows text in a font whose
// ToUnicode map lists `ranges` ranges of four-byte codes (25 bytes each),
// each from a code ending in 0000 to one ending in FFFF: read as written,
// 65,536 codes a range, 300 ranges past a gigabyte.
Bytes cmap_range_bomb(int ranges) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange\n";
  for (int k = 0; k < ranges; k += 100) {
    cmap += "100 beginbfrange\n";
    for (int r = k; r < k + 100 && r < ranges; ++r) {
      char line[64];
      std::snprintf(line, sizeof line, "<%04X0000> <%04XFFFF> <0041>\n", r, r);
      cmap += line;
    }
    cmap += "endbfrange\n";
  }
  cmap += "endcmap CMapName currentdict /CMap defineresource pop end end\n";
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /Helvetica /Encoding "
        "/Identity-H /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 "
        "/BaseFont /Helvetica /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Identity) /Supplement 0 >> >>] >>"));
    font.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(&q, cmap));
    testkit::annotate_with_look(
        q, page,
        testkit::look_in_font(q, font, "BT /F1 10 Tf 2 5 Td <00000001> Tj ET"),
        "[300 300 350 350]", "/Stamp");
  });
}

// Two embedded files: a.txt ("hallo", stored) and b.txt, which inflates to
// `size` bytes; `stated` is the size b.txt's /Params claim, if any.
Bytes attachment_bomb(std::uint64_t size, std::optional<int> stated) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle) {
    auto spec = [&](const char* file, QPDFObjectHandle data) {
      data.getDict().replaceKey("/Type", name("/EmbeddedFile"));
      QPDFObjectHandle s = QPDFObjectHandle::parse("<< /Type /Filespec >>");
      s.replaceKey("/F", QPDFObjectHandle::newString(file));
      s.replaceKey("/UF", QPDFObjectHandle::newString(file));
      QPDFObjectHandle ef = QPDFObjectHandle::newDictionary();
      ef.replaceKey("/F", data);
      s.replaceKey("/EF", ef);
      return q.makeIndirectObject(s);
    };
    QPDFObjectHandle bomb = flate_stream(q, flate);
    if (stated)
      bomb.getDict().replaceKey(
          "/Params", QPDFObjectHandle::parse("<< /Size " +
                                             std::to_string(*stated) + " >>"));
    QPDFObjectHandle names = QPDFObjectHandle::newArray();
    names.appendItem(QPDFObjectHandle::newString("a.txt"));
    names.appendItem(spec("a.txt", QPDFObjectHandle::newStream(&q, "hallo")));
    names.appendItem(QPDFObjectHandle::newString("b.txt"));
    names.appendItem(spec("b.txt", bomb));
    QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
    tree.replaceKey("/Names", names);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/EmbeddedFiles", q.makeIndirectObject(tree));
    q.getRoot().replaceKey("/Names", dict);
  });
}

// Page 2 carries a square annotation whose appearance inflates to `size`.
Bytes annotation_bomb(std::uint64_t size) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    testkit::annotate_with_look(q, page, flate_stream(q, flate),
                                "[100 100 150 150]");
  });
}

// Page 2's content needs two filters and decodes to `size` bytes.
Bytes runlength_bomb(std::uint64_t size) {
  const std::string data = deflated_runlength_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&q);
    s.replaceStreamData(
        data, QPDFObjectHandle::parse("[/FlateDecode /RunLengthDecode]"),
        QPDFObjectHandle::newNull());
    QPDFObjectHandle contents = QPDFObjectHandle::newArray();
    contents.appendItem(s);
    contents.appendItem(page.getKey("/Contents"));
    page.replaceKey("/Contents", contents);
  });
}

// Page 2 draws a 10,000 x 10,000 grey image (within the pixel limit) whose
// data, Flate in a filter array, inflates to `size` bytes; beside its text,
// or (`scan`) alone over the whole page, as a scanned page draws it.
Bytes image_data_bomb(std::uint64_t size, bool scan = false) {
  const std::string flate = deflated_blanks(size);
  return with_middle_page([&](QPDF& q, QPDFObjectHandle page) {
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&q);
    image.replaceStreamData(flate, QPDFObjectHandle::parse("[/FlateDecode]"),
                            QPDFObjectHandle::newNull());
    image.getDict().replaceKey("/Subtype", name("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(10000));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(10000));
    image.getDict().replaceKey("/BitsPerComponent",
                               QPDFObjectHandle::newInteger(8));
    image.getDict().replaceKey("/ColorSpace", name("/DeviceGray"));
    QPDFObjectHandle res = page.getKey("/Resources");
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", image);
    res.replaceKey("/XObject", xobjects);
    if (scan) {
      page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 600 700]"));
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                       &q, "q 600 0 0 700 0 0 cm /Im0 Do Q\n"));
      return;
    }
    QPDFObjectHandle contents = QPDFObjectHandle::newArray();
    contents.appendItem(page.getKey("/Contents"));
    contents.appendItem(QPDFObjectHandle::newStream(
        &q, "q 100 0 0 100 300 300 cm /Im0 Do Q\n"));
    page.replaceKey("/Contents", contents);
  });
}

QPDFObjectHandle root_of(const Bytes& doc, QPDF& q) {
  q.processMemoryFile("doc", reinterpret_cast<const char*>(doc.data()),
                      doc.size());
  return q.getRoot();
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(DecodeLimitsTest, MetadataPastItsLimitIsLeftOutAndTheDocumentOpens) {
  const Bytes doc = metadata_bomb(kGiB);
  EXPECT_LT(doc.size(), 2u << 20);
  std::vector<std::string> left_out;
  const auto loaded =
      document_guard::without_oversized_parts(doc, nullptr, &left_out);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(left_out, std::vector<std::string>{
                          "Ausgelassen: Entpackte XMP-Metadaten größer als 16 "
                          "MiB (Grenze für entpackte Metadaten)"});
  QPDF q;
  EXPECT_FALSE(root_of(*loaded, q).hasKey("/Metadata"));
  // Everything else of the document is there, also where the document is
  // opened to be shown (its object model read ahead serves the check).
  const auto usable = [&] {
    EXPECT_EQ(engine().page_count(doc), 3u);
    EXPECT_EQ(engine().extract_page_text(doc, 1), "Zwei");
    EXPECT_FALSE(engine().render_page_to_png(doc, 2, 100).empty());
  };
  usable();
  {
    const auto reuse = engine().reuse_parsed(doc, 1);
    usable();
  }
  engine().drop_parsed();
  // A save through PDFium (removing an attachment writes the document
  // whole) writes the catalog without the packet.
  const Bytes saved = engine().remove_attachment(
      engine().add_attachment(doc, "x.txt", Bytes{'x'}), 0);
  QPDF s;
  EXPECT_FALSE(root_of(saved, s).hasKey("/Metadata"));
  // PDF/A export reads the old packet for its title within a bound and
  // replaces it.
  const Bytes pdfa = testkit::exported_pdfa(doc, std::string("Titel"));
  QPDF p;
  EXPECT_TRUE(root_of(pdfa, p).getKey("/Metadata").isStream());
  // A packet within the limit is left as it is.
  const Bytes honest = testkit::PdfBuilder()
                           .page({.texts = {{.text = "Eins"}}})
                           .xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")
                           .build();
  EXPECT_FALSE(document_guard::without_oversized_parts(honest, nullptr));
}

TEST(DecodeLimitsTest, FontProgramPastItsLimitRefusesOnlyThePagesUsingIt) {
  const Bytes doc = font_bomb(kGiB);
  const std::string error =
      "Seite 2: Entpacktes Schriftprogramm der Schrift „Bomb“ größer als 64 "
      "MiB (Grenze für entpackte Schriftprogramme)";
  EXPECT_EQ(error_of([&] { engine().render_page_to_png(doc, 1, 100); }), error);
  EXPECT_EQ(error_of([&] { engine().extract_page_text(doc, 1); }), error);
  EXPECT_FALSE(engine().render_page_to_png(doc, 0, 100).empty());
  EXPECT_EQ(engine().extract_page_text(doc, 2), "Drei");
  // Just below the limit the font is read (it is no font, so PDFium draws
  // with a substitute), and the page shows.
  const Bytes below = font_bomb(60u << 20);
  EXPECT_FALSE(engine().render_page_to_png(below, 1, 100).empty());
}

TEST(DecodeLimitsTest, AttachmentsPastTheirLimitAreListedButNotDecoded) {
  const std::string error =
      "Entpackter Anhang „b.txt“ größer als 256 MiB (Grenze für entpackte "
      "Anhänge)";
  // Without a stated size the listing counts within the limit and gives 0
  // past it; a stated size is believed for the list, never for reading.
  for (std::optional<int> stated :
       {std::optional<int>{}, std::optional<int>{10}}) {
    SCOPED_TRACE(stated ? "stated size" : "no stated size");
    const Bytes doc = attachment_bomb(kGiB, stated);
    const auto list = engine().list_attachments(doc);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a.txt");
    EXPECT_EQ(list[0].size, 5u);
    EXPECT_EQ(list[1].name, "b.txt");
    EXPECT_EQ(list[1].size, stated ? 10u : 0u);
    EXPECT_EQ(error_of([&] { engine().get_attachment_data(doc, 1); }), error);
    const Bytes a = engine().get_attachment_data(doc, 0);
    EXPECT_EQ(std::string(a.begin(), a.end()), "hallo");
  }
}

TEST(DecodeLimitsTest, PdfaExportStopsAtTheContentLimit) {
  const struct {
    const char* label;
    Bytes doc;
  } cases[] = {
      {"content", content_bomb(300u << 20)},
      {"form", form_bomb(300u << 20)},
      {"annotation", annotation_bomb(300u << 20)},
      {"two filters", runlength_bomb(kGiB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_LT(c.doc.size(), 1u << 20);
    EXPECT_EQ(
        error_of([&] { pdfa::convert_to_pdfa(c.doc, std::string("Titel")); }),
        kContentLimit);
  }
}

// qpdf's writer decodes and recompresses every stream with a filter array;
// past the content limit such a stream is written as it is stored.
// The stored bytes of the first stream of `doc` that `pick` accepts.
std::string stored_stream(const Bytes& doc,
                          const std::function<bool(QPDFObjectHandle)>& pick) {
  QPDF q;
  root_of(doc, q);
  for (QPDFObjectHandle o : q.getAllObjects())
    if (o.isStream() && pick(o)) {
      auto raw = o.getRawStreamData();
      return std::string(reinterpret_cast<const char*>(raw->getBuffer()),
                         raw->getSize());
    }
  return {};
}

// qpdf's writer decodes and recompresses every stream with a filter array,
// and writes the catalog's XMP packet decoded: past their limits such
// streams are written as they are stored, and the rewrite goes on.
TEST(DecodeLimitsTest, RewritesWriteStreamsPastTheLimitAsStored) {
  auto image = [](QPDFObjectHandle o) {
    return o.getDict().getKey("/Subtype").isNameAndEquals("/Image");
  };
  const Bytes doc = image_data_bomb(kGiB);
  const std::string before = stored_stream(doc, image);
  ASSERT_FALSE(before.empty());
  const Bytes redacted = engine().apply_redactions_secure(
      doc, std::vector<RedactionRect>{{1, 0, 0, 50, 50}});
  EXPECT_EQ(stored_stream(redacted, image), before);
  EXPECT_EQ(engine().extract_page_text(redacted, 2), "Drei");

  auto packet = [](QPDFObjectHandle o) {
    return o.getDict().getKey("/Type").isNameAndEquals("/Metadata");
  };
  const Bytes md = metadata_bomb(kGiB);
  const std::uint64_t page = 1;
  const Bytes tidied = qpdf_tidy::drop_unreachable_parts(md, {&page, 1});
  EXPECT_LT(tidied.size(), 2u << 20);
  EXPECT_EQ(stored_stream(tidied, packet), stored_stream(md, packet));
}

// The peak resident size of a child process that runs, on each kind of
// bomb above (a gigabyte each, or a map of millions of codes), what a user
// would run on it: far below what the files announce.
TEST(DecodeLimitsTest, PeakMemoryOnBombsBesidesContentStaysBelowOneGigabyte) {
  const Bytes metadata = metadata_bomb(kGiB);
  const Bytes font = font_bomb(kGiB);
  const Bytes attachment = attachment_bomb(kGiB, std::nullopt);
  const Bytes runs = runlength_bomb(kGiB);
  const Bytes image = image_data_bomb(kGiB);
  const Bytes scan = image_data_bomb(kGiB, true);
  const Bytes ranges = cmap_range_bomb(300);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    const std::vector<RedactionRect> area{{1, 0, 0, 50, 50}};
    const std::function<void()> ops[] = {
        [&] { engine().page_count(metadata); },
        [&] { engine().render_page_to_png(metadata, 0, 800); },
        [&] { pdfa::convert_to_pdfa(metadata, std::string("T")); },
        [&] { engine().render_page_to_png(font, 1, 800); },
        [&] { engine().list_attachments(attachment); },
        [&] { engine().get_attachment_data(attachment, 1); },
        [&] { pdfa::convert_to_pdfa(runs, std::string("T")); },
        [&] { engine().compress_document_with_options(runs, {}); },
        [&] { engine().apply_redactions_secure(image, area); },
        [&] { engine().compress_document_with_options(image, {}); },
        // The estimate tries re-encoding scan pages' images.
        [&] { engine().estimate_compressed_size(scan, {}); },
        [&] { engine().compress_document_with_options(scan, {}); },
        // Search redaction reads what annotations draw.
        [&] { annotation_text::read(ranges); },
    };
    for (const auto& op : ops) {
      try {
        op();
      } catch (const FolvaneError& e) {
        if (e.kind() != FolvaneError::Kind::Limit) ++failed;
      } catch (...) {
        ++failed;
      }
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "an operation failed other than by a limit";
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  RecordProperty("peak_mib", std::to_string(peak_mib));
  std::printf("Höchster Speicherbedarf: %.0f MiB\n", peak_mib);
  EXPECT_LT(peak_mib, 1024.0);
}

// Small bounds, so that a bomb of a few mebibytes passes them.
const limits::Bounds kSmallBounds{.content_bytes = 8u << 20,
                                  .image_pixels = 4'000'000,
                                  .metadata_bytes = 1u << 20,
                                  .font_program_bytes = 4u << 20,
                                  .embedded_file_bytes = 8u << 20,
                                  .data_bytes = 1u << 20};

// The pages of one loaded document are judged one by one, what they share
// once: a page that reaches what an earlier page passed, and a stream of its
// own past its bound, is still refused, and its neighbours still show.
// Reading a page's text loads none of its annotations: what only they reach
// leaves the text readable, and showing the page after its text was read
// still judges them.
TEST(DecodeLimitsTest, EveryPlaceAPageReachesIsJudgedWhenItLoads) {
  const limits::ScopedBounds small(kSmallBounds);
  const std::string flate = testkit::zlib_blanks(64u << 20);
  const std::set<std::string> only_annotations = {
      "annotation's look", "form's resources under NeedAppearances",
      "push button's icon"};
  for (const testkit::BombPlace& place : testkit::bomb_places()) {
    SCOPED_TRACE(place.name);
    const Bytes doc = testkit::bomb_document(place, flate);
    // A packet of a page is not read to show it (whole saves judge it).
    const bool shown = std::string(place.name) != "page's own XMP packet";
    const bool in_text = shown && !only_annotations.contains(place.name);
    {
      const auto reuse = engine().reuse_parsed(doc, 11);
      const std::string text_error =
          error_of([&] { engine().extract_page_text(doc, 1); });
      EXPECT_FALSE(engine().render_page_to_png(doc, 0, 100).empty());
      const std::string error =
          error_of([&] { engine().render_page_to_png(doc, 1, 100); });
      if (shown) {
        EXPECT_TRUE(error.starts_with("Seite 2: ")) << error;
        EXPECT_NE(error.find("(Grenze für entpackte"), std::string::npos)
            << error;
      } else {
        EXPECT_EQ(error, "(kein Fehler)");
      }
      const std::string text_refusal = in_text ? error : "(kein Fehler)";
      EXPECT_EQ(text_error, text_refusal);
      EXPECT_EQ(error_of([&] { engine().extract_page_text(doc, 1); }),
                text_refusal);
      EXPECT_EQ(engine().extract_page_text(doc, 2), "Drei");
    }
    engine().drop_parsed();
  }
}

// A long text read loads its file again in stretches and keeps the page
// checks across them: a page far into a later stretch is still judged, and
// what the pages before it share passes once.
TEST(DecodeLimitsTest, LaterStretchesOfALongTextReadAreJudged) {
  const limits::ScopedBounds small(kSmallBounds);
  const std::size_t bad = PdfEngine::kTextRunPages + 30;
  testkit::PdfBuilder builder;
  for (std::size_t i = 0; i <= bad + 5; ++i)
    builder.page({.texts = {{.text = "Seite"}}});
  const Bytes base = builder.build();
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  QPDFObjectHandle page = q.getAllPages().at(bad);
  QPDFObjectHandle contents = QPDFObjectHandle::newArray();
  contents.appendItem(flate_stream(q, deflated_blanks(64u << 20)));
  contents.appendItem(page.getKey("/Contents"));
  page.replaceKey("/Contents", contents);
  const Bytes doc = written(q);
  EXPECT_EQ(error_of([&] { engine().extract_all_text(doc); }),
            "Seite " + std::to_string(bad + 1) +
                ": Entpackter Inhalt größer als 8 MiB (Grenze für entpackte "
                "Content-Streams)");
}

// A page check reads only what the checks before it did not judge: what
// they judged reads as null there. Pages whose resources are one object
// (a flat page tree, as qpdf writes one, whose root lists every page) have
// those resources all the same: a check took the later pages for pages
// without any and read their ancestors, the root with all its kids, for
// every page (a search of 20,000 such pages took minutes). A reference to
// nothing is still no resources: those pages look their ancestors up.
TEST(DecodeLimitsTest, ResourcesJudgedOnAnotherPageAreThePagesOwn) {
  constexpr int kPages = 30;
  testkit::PdfBuilder builder;
  for (int i = 0; i < kPages; ++i)
    builder.page({.texts = {{.text = "Seite " + std::to_string(i + 1)}}});
  const Bytes base = builder.build();
  for (const bool dangling : {false, true}) {
    QPDF q;
    q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                        base.size());
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    QPDFObjectHandle shared =
        q.makeIndirectObject(pages.front().getKey("/Resources"));
    if (dangling) {
      pages.front().getKey("/Parent").replaceKey("/Resources", shared);
      shared = q.getObject(9999, 0);
    }
    for (QPDFObjectHandle page : pages) page.replaceKey("/Resources", shared);
    const Bytes doc = written(q);
    const std::uint64_t before = page_guard::inherited_resource_looks();
    const auto texts = engine().extract_all_text(doc);
    const std::uint64_t looks = page_guard::inherited_resource_looks() - before;
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kPages));
    if (dangling) {
      EXPECT_GE(looks, static_cast<std::uint64_t>(kPages)) << looks;
    } else {
      EXPECT_NE(texts.back().find("Seite 30"), std::string::npos);
      EXPECT_EQ(looks, 0u);
    }
  }
}

// A page check reads only what the checks before it did not judge; what
// they judged is left out of its reading. A value the check reads rather
// than walks (what a stream is, how large an image is, how a stream is
// encoded) may be such an object all the same: one the first page walked
// past. Each way the second page's bomb names its decisive value through
// an object the first page holds is refused there, as when the value is
// written out.
TEST(DecodeLimitsTest, ValuesJudgedOnAnotherPageAreReadAsThemselves) {
  const limits::ScopedBounds small(kSmallBounds);
  struct Case {
    const char* what;
    // Makes the shared object, and from it the second page's bomb.
    std::function<QPDFObjectHandle(QPDF&)> shared;
    std::function<void(QPDF&, QPDFObjectHandle page, QPDFObjectHandle)> bomb;
  };
  const auto image = [](QPDF& q, QPDFObjectHandle page, QPDFObjectHandle type,
                        QPDFObjectHandle side) {
    QPDFObjectHandle im = flate_stream(q, deflated_blanks(64));
    QPDFObjectHandle d = im.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", type);
    d.replaceKey("/Width", side);
    d.replaceKey("/Height", side);
    d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
    d.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", im);
    page.getKey("/Resources").replaceKey("/XObject", xobjects);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                     &q, "q 600 0 0 700 0 0 cm /Im0 Do Q\n"));
  };
  const Case cases[] = {
      {"Subtype",
       [](QPDF& q) {
         return q.makeIndirectObject(QPDFObjectHandle::newName("/Image"));
       },
       [&](QPDF& q, QPDFObjectHandle page, QPDFObjectHandle shared) {
         image(q, page, shared, QPDFObjectHandle::newInteger(100000));
       }},
      {"Width and Height",
       [](QPDF& q) {
         return q.makeIndirectObject(QPDFObjectHandle::newInteger(100000));
       },
       [&](QPDF& q, QPDFObjectHandle page, QPDFObjectHandle shared) {
         image(q, page, QPDFObjectHandle::newName("/Image"), shared);
       }},
      {"Filter",
       [](QPDF& q) {
         return q.makeIndirectObject(QPDFObjectHandle::newName("/FlateDecode"));
       },
       [](QPDF& q, QPDFObjectHandle page, QPDFObjectHandle shared) {
         QPDFObjectHandle s = QPDFObjectHandle::newStream(&q);
         s.replaceStreamData(deflated_blanks(64u << 20), shared,
                             QPDFObjectHandle::newNull());
         page.replaceKey("/Contents", s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes base = testkit::PdfBuilder()
                           .page({.texts = {{.text = "Eins"}}})
                           .page({.texts = {{.text = "Zwei"}}})
                           .build();
    QPDF q;
    q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                        base.size());
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    const QPDFObjectHandle shared = c.shared(q);
    // The first page holds the object where a check walks past it.
    pages.at(0)
        .getKey("/Resources")
        .replaceKey("/Properties",
                    QPDFObjectHandle::parse("<< /M << /V null >> >>"));
    pages.at(0)
        .getKey("/Resources")
        .getKey("/Properties")
        .getKey("/M")
        .replaceKey("/V", shared);
    c.bomb(q, pages.at(1), shared);
    const Bytes doc = written(q);
    // The pages are checked in order as the areas on both are redacted.
    const std::string error = error_of([&] {
      engine().apply_redactions_secure(
          doc,
          std::vector<RedactionRect>{{0, 0, 0, 50, 50}, {1, 0, 0, 50, 50}});
    });
    EXPECT_EQ(error.rfind("Seite 2: ", 0), 0u) << error;
  }
}

// Compression decodes every stream it recompresses: one past its bound
// refuses it with the bound of what the stream is, named by the path that
// reaches it.
TEST(DecodeLimitsTest, CompressionNamesTheStreamThatIsTooLarge) {
  const limits::ScopedBounds small(kSmallBounds);
  const std::uint64_t size = 64u << 20;
  const struct {
    const char* label;
    Bytes doc;
    std::string error;
  } cases[] = {
      {"catalog's packet", metadata_bomb(size),
       "Entpackte XMP-Metadaten größer als 1 MiB (Grenze für entpackte "
       "Metadaten)"},
      {"attachment", attachment_bomb(size, std::nullopt),
       "Entpackter Anhang „b.txt“ größer als 8 MiB (Grenze für entpackte "
       "Anhänge)"},
      {"image data", image_data_bomb(size),
       "Entpackte Bilddaten /Im0 (Objekt "},
      {"font program", font_bomb(size),
       "Entpacktes Schriftprogramm der Schrift „Bomb“ größer als 4 MiB "
       "(Grenze für entpackte Schriftprogramme)"},
      {"content", content_bomb(size),
       "Entpackter Inhalt größer als 8 MiB (Grenze für entpackte "
       "Content-Streams)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error =
        error_of([&] { engine().compress_document_with_options(c.doc, {}); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // A colour profile is refused at its own bound, which the text names.
  for (const testkit::BombPlace& place : testkit::bomb_places()) {
    if (std::string(place.name) != "ICC profile of a colour space") continue;
    const Bytes doc = testkit::bomb_document(place, testkit::zlib_blanks(size));
    EXPECT_EQ(
        error_of([&] { engine().compress_document_with_options(doc, {}); }),
        "Entpackter Datenstrom /CSB (Objekt 11) größer als 1 MiB (Grenze "
        "für entpackte Hilfsdaten wie Farbprofile, Zeichentabellen und "
        "Funktionen)");
  }
  // The image's bound is that of its decoded pixels: four bytes each.
  const std::string image = error_of([&] {
    engine().compress_document_with_options(image_data_bomb(size), {});
  });
  EXPECT_TRUE(
      image.ends_with(" größer als 15 MiB (Grenze für entpackte Bilder)"))
      << image;
}

}  // namespace
}  // namespace folvane
