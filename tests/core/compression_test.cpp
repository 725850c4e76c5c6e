// Compression: only real scans become pictures, and they land where the page
// was; text and drawing stay; metadata blanking touches the document
// information and its packet, not outline titles; each lossless option does
// what it says; the estimate
// predicts the result; edits keep a document's object streams.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/whole_save.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/producer_docs.h"
#include "kit/scan_fixture.h"
#include "objects/compact.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::ScanPage;

CompressOptions balanced() { return CompressOptions{}; }

// The filters of the images of each page.
std::vector<std::vector<std::string>> image_filters(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  std::vector<std::vector<std::string>> out;
  for (auto& page : q.getAllPages()) {
    auto& list = out.emplace_back();
    for (auto& [name, img] : QPDFPageObjectHelper(page).getImages())
      list.push_back(img.getDict().getKey("/Filter").unparse());
  }
  return out;
}

// Mean colour difference of two renderings over a grid of points.
double render_difference(const Bytes& a, const Bytes& b, std::size_t page) {
  auto pa = engine().render_page_to_png(a, page, 200);
  auto pb = engine().render_page_to_png(b, page, 200);
  std::uint32_t w = 0, h = 0, w2 = 0, h2 = 0;
  EXPECT_TRUE(image::png_size(pa, w, h));
  EXPECT_TRUE(image::png_size(pb, w2, h2));
  EXPECT_EQ(w, w2);
  EXPECT_EQ(h, h2);
  double sum = 0;
  int n = 0;
  for (std::uint32_t y = h / 20; y < h; y += h / 10)
    for (std::uint32_t x = w / 20; x < w; x += w / 10) {
      auto p = testkit::png_pixel(pa, x, y), q = testkit::png_pixel(pb, x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
      ++n;
    }
  return sum / n;
}

TEST(CompressionTest, ScanPagesBecomeJpegsWhereThePageWas) {
  auto pdf = testkit::scan_pdf({{612, 792, 0, 0, 0, 150},
                                {612, 792, 0, 0, 90, 150},
                                {500, 400, 100, 50, 270, 150},
                                {300, 300, 40, 60, 180, 150}});
  auto out = engine().compress_document_with_options(pdf, balanced());
  testkit::expect_sound_pdf(out, "scan");
  EXPECT_LT(out.size(), pdf.size());
  auto filters = image_filters(out);
  ASSERT_EQ(filters.size(), 4u);
  for (std::size_t p = 0; p < 4; ++p) {
    ASSERT_EQ(filters[p].size(), 1u) << p;
    EXPECT_EQ(filters[p][0], "/DCTDecode") << p;
    EXPECT_LT(render_difference(pdf, out, p), 40.0) << "page " << p;
    EXPECT_EQ(engine().page_dimensions(pdf, p),
              engine().page_dimensions(out, p));
  }
}

TEST(CompressionTest, TextAndVectorPagesKeepTheirContent) {
  // An image covering the page with an invisible text layer (a recognised
  // scan), with a frame, a page of plain text, an empty page.
  auto pdf = testkit::scan_pdf({{612, 792, 0, 0, 0, 100, true, false},
                                {612, 792, 0, 0, 0, 100, false, true}});
  auto out = engine().compress_document_with_options(pdf, balanced());
  testkit::expect_sound_pdf(out, "kept");
  auto filters = image_filters(out);
  for (const auto& page : filters) {
    ASSERT_EQ(page.size(), 1u);
    EXPECT_NE(page[0], "/DCTDecode");
  }
  EXPECT_NE(engine().extract_page_text(out, 0).find("Erkannter Text"),
            std::string::npos);

  auto text = PdfBuilder()
                  .page({.texts = {{72, 720, 12, "Bleibt Text"}}})
                  .page({})
                  .build();
  auto out2 = engine().compress_document_with_options(text, balanced());
  EXPECT_NE(engine().extract_page_text(out2, 0).find("Bleibt Text"),
            std::string::npos);
  EXPECT_TRUE(image_filters(out2)[1].empty());  // an empty page is no scan
}

TEST(CompressionTest, LosslessModesRasteriseNothing) {
  auto pdf = testkit::scan_pdf({{612, 792, 0, 0, 0, 72}});
  for (auto [mode, dpi] : {std::pair{0, 150}, std::pair{1, 0}}) {
    CompressOptions o;
    o.compression_mode = static_cast<std::uint8_t>(mode);
    o.max_dpi = static_cast<std::uint16_t>(dpi);
    o.linearize = false;
    auto out = engine().compress_document_with_options(pdf, o);
    EXPECT_NE(image_filters(out)[0][0], "/DCTDecode");
  }
}

TEST(CompressionTest, BlankingTouchesTheDocumentInformationOnly) {
  auto pdf =
      PdfBuilder()
          .numbered_pages(2)
          .outline({"Kapitel Titel", 1, {}})
          .info("/Title", "Bericht (Entwurf)")
          .info("/Author", "Eva")
          .xmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">Bericht</x:xmpmeta>")
          .build();
  CompressOptions o;
  o.compression_mode = 0;
  o.strip_metadata = true;
  o.linearize = true;
  auto out = engine().compress_document_with_options(pdf, o);
  testkit::expect_sound_pdf(out, "blanked");
  testkit::TempDir dir;
  auto file = dir.write("b.pdf", out);
  auto info = testkit::run("pdfinfo '" + file.string() + "'").output;
  EXPECT_EQ(info.find("Bericht"), std::string::npos) << info;
  EXPECT_EQ(info.find("Eva"), std::string::npos) << info;
  EXPECT_NE(testkit::run("qpdf --check '" + file.string() + "'")
                .output.find("File is linearized"),
            std::string::npos);
  auto marks = engine().get_bookmarks(out);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].title, "Kapitel Titel");
  std::string bytes(out.begin(), out.end());
  EXPECT_NE(bytes.find("<x:xmpmeta"), std::string::npos);
}

// ---- the lossless step, each option on its own ----

struct Layout {
  bool content_flate = false;    // page 0's content stream is compressed
  bool object_streams = false;   // any object sits in an object stream
  bool unused_resource = false;  // page 0 still names the image it never draws
  bool orphan = false;           // the stream nothing refers to is written
  bool shared_image = false;     // pages 0 and 1 draw the same image object
};

Layout layout_of(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  Layout l;
  auto pages = q.getAllPages();
  l.content_flate =
      pages.at(0).getKey("/Contents").getDict().getKey("/Filter").isName();
  for (const auto& [og, entry] : q.getXRefTable())
    if (entry.getType() == 2) l.object_streams = true;
  auto x0 = pages.at(0).getKey("/Resources").getKey("/XObject");
  l.unused_resource = x0.hasKey("/Unbenutzt");
  for (auto& o : q.getAllObjects())
    if (o.isStream() && o.getDict().getKey("/Waise").isBool()) l.orphan = true;
  auto x1 = pages.at(1).getKey("/Resources").getKey("/XObject");
  l.shared_image =
      x0.getKey("/Im0").getObjGen() == x1.getKey("/Im0").getObjGen();
  return l;
}

// Two pages, each drawing its own copy of one image; page 0 also names an
// image it never draws; a stream that nothing refers to; content written
// without compression; a classic cross-reference table.
Bytes option_fixture() {
  QPDF q;
  q.emptyPDF();
  std::string pixels;
  for (int i = 0; i < 64 * 64; ++i)
    pixels += std::string{static_cast<char>(i % 251), static_cast<char>(i / 64),
                          static_cast<char>(200)};
  auto image = [&] {
    auto s = QPDFObjectHandle::newStream(&q, pixels);
    s.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    for (auto [k, v] : {std::pair{"/Subtype", "/Image"},
                        std::pair{"/ColorSpace", "/DeviceRGB"}})
      s.getDict().replaceKey(k, QPDFObjectHandle::newName(v));
    for (auto [k, v] : {std::pair{"/Width", 64}, std::pair{"/Height", 64},
                        std::pair{"/BitsPerComponent", 8}})
      s.getDict().replaceKey(k, QPDFObjectHandle::newInteger(v));
    return s;
  };
  auto orphan = QPDFObjectHandle::newStream(&q, std::string(5000, 'w'));
  orphan.getDict().replaceKey("/Waise", QPDFObjectHandle::newBool(true));
  q.makeIndirectObject(orphan);
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "BT /F1 10 Tf 72 " + std::to_string(700 - i * 14) +
            " Td (Zeile mit gleichem Text) Tj ET\n";
  for (int p = 0; p < 2; ++p) {
    auto page = QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 "
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
    auto xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", image());
    if (p == 0) xobjects.replaceKey("/Unbenutzt", image());
    page.getKey("/Resources").replaceKey("/XObject", xobjects);
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(
                        &q, "q 100 0 0 100 300 300 cm /Im0 Do Q\n" + text));
    q.addPage(q.makeIndirectObject(page), false);
  }
  QPDFWriter w(q);
  w.setCompressStreams(false);
  w.setPreserveUnreferencedObjects(true);
  w.setObjectStreamMode(qpdf_o_disable);
  return write_to_bytes(w);
}

TEST(CompressionTest, EachLosslessOptionDoesWhatItSays) {
  const Bytes pdf = option_fixture();
  {
    const Layout in = layout_of(pdf);
    ASSERT_FALSE(in.content_flate || in.object_streams || in.shared_image);
    ASSERT_TRUE(in.unused_resource && in.orphan);
  }
  struct Case {
    const char* label;
    bool compress, unused, dedup;
  };
  for (const Case& c :
       {Case{"alle", true, true, true}, Case{"ohne Streams", false, true, true},
        Case{"ohne Unbenutztes", true, false, true},
        Case{"ohne Duplikate", true, true, false},
        Case{"nichts", false, false, false}}) {
    CompressOptions o;
    o.compression_mode = 0;
    o.max_dpi = 0;
    o.linearize = false;
    o.compress_streams = c.compress;
    o.remove_unused = c.unused;
    o.deduplicate = c.dedup;
    const Bytes out = engine().compress_document_with_options(pdf, o);
    testkit::expect_sound_pdf(out, c.label);
    const Layout l = layout_of(out);
    EXPECT_EQ(l.content_flate, c.compress) << c.label;
    EXPECT_EQ(l.object_streams, c.compress) << c.label;
    EXPECT_EQ(l.unused_resource, !c.unused) << c.label;
    EXPECT_EQ(l.orphan, !c.unused) << c.label;
    EXPECT_EQ(l.shared_image, c.dedup) << c.label;
    EXPECT_EQ(engine().extract_page_text(out, 1),
              engine().extract_page_text(pdf, 1))
        << c.label;
  }
}

// Which pages the lossless step may have changed the text of: where
// resources found unused were removed from what the page draws, and only
// there. Each page names what its content shows and more or less besides.
TEST(CompressionTest, ReportsThePagesWhoseResourcesWentAsChanged) {
  QPDF q;
  q.emptyPDF();
  auto font = [&](const char* base) {
    return q.makeIndirectObject(QPDFObjectHandle::parse(
        std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + base +
        " >>"));
  };
  const QPDFObjectHandle helvetica = font("Helvetica"),
                         courier = font("Courier");
  auto line = [](const std::string& name, const char* text) {
    return "BT " + name + " 12 Tf 72 700 Td (" + text + ") Tj ET\n";
  };
  struct Page {
    const char* label;
    std::vector<const char*> fonts;  // named in /Font, all but the last
                                     // Courier
    std::string content;
    bool form = false;              // the content is drawn through a form whose
                                    // resources name the fonts
    std::vector<std::string> kept;  // /Font names after the compression
    bool changed;
  };
  const std::vector<Page> pages = {
      {"alles benutzt", {"/F1"}, line("/F1", "eins"), false, {"/F1"}, false},
      {"F2 unbenutzt",
       {"/F1", "/F2"},
       line("/F1", "zwei"),
       false,
       {"/F1"},
       true},
      // "/F1" is only the start of "/F10".
      {"Name als Anfang eines anderen",
       {"/F1", "/F10"},
       line("/F10", "drei"),
       false,
       {"/F10"},
       true},
      {"Name mit #-Schreibweise",
       {"/F1"},
       line("/F#31", "vier"),
       false,
       {"/F1"},
       false},
      {"Name nur in einer Zeichenkette",
       {"/F1", "/F2"},
       line("/F1", "fuenf /F2"),
       false,
       {"/F1", "/F2"},
       false},
      {"unbenutzt im Formular",
       {"/F1", "/F2"},
       line("/F1", "sechs"),
       true,
       {"/F1"},
       true},
  };
  for (const Page& p : pages) {
    auto fonts = QPDFObjectHandle::newDictionary();
    for (std::size_t i = 0; i < p.fonts.size(); ++i)
      fonts.replaceKey(p.fonts[i],
                       i + 1 == p.fonts.size() && i > 0 ? courier : helvetica);
    auto resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    std::string content = p.content;
    if (p.form) {
      auto form = QPDFObjectHandle::newStream(&q, p.content);
      form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
      form.getDict().replaceKey("/BBox",
                                QPDFObjectHandle::parse("[0 0 612 792]"));
      form.getDict().replaceKey("/Resources", resources);
      resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
      resources.getKey("/XObject").replaceKey("/Fm0", form);
      content = "/Fm0 Do\n";
    }
    auto page =
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, content));
    q.addPage(q.makeIndirectObject(page), false);
  }
  QPDFWriter w(q);
  const Bytes pdf = write_to_bytes(w);

  for (const bool lossless : {false, true}) {
    CompressOptions o;
    o.linearize = false;
    if (lossless) {
      o.compression_mode = 0;
      o.max_dpi = 0;
    }
    const CompressedDocument out = engine().compress_document_reporting(pdf, o);
    testkit::expect_sound_pdf(out.bytes.copy(), "ungenutzte Schriften");
    ASSERT_TRUE(out.changed_pages.has_value());
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < pages.size(); ++i)
      if (pages[i].changed) expected.push_back(i);
    EXPECT_EQ(*out.changed_pages, expected);

    QPDF r;
    r.setSuppressWarnings(true);
    r.processMemoryFile("out", reinterpret_cast<const char*>(out.bytes.data()),
                        out.bytes.size());
    auto written = r.getAllPages();
    ASSERT_EQ(written.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle res = written[i].getKey("/Resources");
      if (pages[i].form)
        res = res.getKey("/XObject")
                  .getKey("/Fm0")
                  .getDict()
                  .getKey("/Resources");
      EXPECT_EQ(
          res.getKey("/Font").getKeys(),
          std::set<std::string>(pages[i].kept.begin(), pages[i].kept.end()))
          << pages[i].label;
      EXPECT_EQ(engine().extract_page_text(out.bytes, i),
                engine().extract_page_text(pdf, i))
          << pages[i].label;
    }
  }

  // A file qpdf had to repair may read otherwise elsewhere: any page may
  // have changed.
  Bytes damaged = pdf;
  const std::string_view text(reinterpret_cast<const char*>(damaged.data()),
                              damaged.size());
  const std::size_t at = text.rfind("startxref");
  ASSERT_NE(at, std::string_view::npos);
  for (std::size_t i = at + 10; i < damaged.size() && damaged[i] != '\n'; ++i)
    if (damaged[i] >= '0' && damaged[i] <= '9') damaged[i] = '1';
  const CompressedDocument repaired =
      engine().compress_document_reporting(damaged, balanced());
  testkit::expect_sound_pdf(repaired.bytes.copy(), "repariert");
  EXPECT_FALSE(repaired.changed_pages.has_value());
}

// Documents as producers write them: every profile gives at most what
// qpdf's lossless rewrite at the best level gives, and the text stays.
TEST(CompressionTest, NeverLargerThanQpdfsLosslessRewrite) {
  testkit::TempDir dir;
  struct Doc {
    const char* name;
    Bytes pdf;
  };
  for (const Doc& d : {Doc{"report", testkit::report_generator_pdf(9)},
                       Doc{"manual", testkit::typeset_manual_pdf(30)}}) {
    const auto in = dir.write(std::string(d.name) + ".pdf", d.pdf);
    const auto ref = dir.path() / (std::string(d.name) + ".qpdf.pdf");
    ASSERT_EQ(testkit::run("qpdf --recompress-flate --compression-level=9 "
                           "--object-streams=generate '" +
                           in.string() + "' '" + ref.string() + "'")
                  .exit_code,
              0);
    const auto reference = std::filesystem::file_size(ref);
    for (const char* profile : {"balanced", "email", "lossless"}) {
      CompressOptions o;  // the profiles' lossless settings
      o.linearize = false;
      if (std::string(profile) == "email") {
        o.max_dpi = 150;
        o.image_quality = 40;
        o.compression_mode = 2;
      } else if (std::string(profile) == "lossless") {
        o.max_dpi = 0;
        o.compression_mode = 0;
      }
      const Bytes out = engine().compress_document_with_options(d.pdf, o);
      testkit::expect_sound_pdf(out, d.name);
      EXPECT_LE(out.size(), reference) << d.name << " " << profile;
      EXPECT_EQ(engine().extract_all_text(out),
                engine().extract_all_text(d.pdf))
          << d.name << " " << profile;
    }
  }
}

// ---- scans ----

struct ImageInfo {
  std::string filter, colour_space;
  long long width = 0, height = 0, bpc = 0;
};

ImageInfo first_image(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  for (auto& [name, img] :
       QPDFPageObjectHelper(q.getAllPages().at(0)).getImages()) {
    auto d = img.getDict();
    return {d.getKey("/Filter").unparse(), d.getKey("/ColorSpace").unparse(),
            d.getKey("/Width").getIntValue(), d.getKey("/Height").getIntValue(),
            d.getKey("/BitsPerComponent").getIntValue()};
  }
  return {};
}

TEST(CompressionTest, SingleImageScansAreDownsampledInTheirOwnKind) {
  // 216 x 288 points (3 x 4 inches) at 300 dpi: 900 x 1200 pixels; the
  // balanced target of 200 dpi makes 600 x 800.
  using Kind = testkit::ScanSpec::Kind;
  struct Case {
    Kind kind;
    const char* filter;
    const char* colour_space;
    long long bpc;
  };
  for (const Case& c : {Case{Kind::Color, "/DCTDecode", "/DeviceRGB", 8},
                        Case{Kind::Gray, "/DCTDecode", "/DeviceGray", 8},
                        Case{Kind::OneBit, "/FlateDecode", "/DeviceGray", 1}}) {
    testkit::ScanSpec spec;
    spec.pages = 2;
    spec.width = 216;
    spec.height = 288;
    spec.kind = c.kind;
    const Bytes pdf = testkit::producer_scan_pdf(spec);
    ASSERT_EQ(first_image(pdf).width, 900);
    // A linearized file is written in two passes, each reading every
    // image's new data.
    for (const bool linearize : {false, true}) {
      SCOPED_TRACE(linearize ? "linearized" : "not linearized");
      CompressOptions o = balanced();
      o.linearize = linearize;
      const Bytes out = engine().compress_document_with_options(pdf, o);
      testkit::expect_sound_pdf(out, c.filter);
      EXPECT_EQ(is_linearized(out), linearize);
      EXPECT_LT(out.size(), pdf.size()) << c.colour_space;
      const ImageInfo img = first_image(out);
      EXPECT_EQ(img.filter, c.filter) << c.colour_space;
      EXPECT_EQ(img.colour_space, c.colour_space);
      EXPECT_EQ(img.bpc, c.bpc) << c.colour_space;
      EXPECT_EQ(img.width, 600) << c.colour_space;
      EXPECT_EQ(img.height, 800) << c.colour_space;
      EXPECT_LT(render_difference(pdf, out, 1), 40.0) << c.colour_space;
      EXPECT_LT(render_difference(pdf, out, 0), 40.0) << c.colour_space;
    }
  }
}

TEST(CompressionTest, AnOpaqueSoftMaskDoesNotStopTheReencoding) {
  // An image page as PDFium writes it from a picture: a soft mask that is
  // opaque throughout. A mask with a hole keeps the image as it is.
  std::vector<std::uint8_t> rgba(300 * 424 * 4);  // A4 upright
  std::uint32_t seed = 3;
  for (std::size_t i = 0; i < rgba.size(); ++i)
    rgba[i] = i % 4 == 3 ? 255
                         : static_cast<std::uint8_t>(
                               (i / 4 % 300) / 2 +
                               ((seed = seed * 1103515245u + 12345u) >> 28));
  for (bool hole : {false, true}) {
    if (hole) rgba[3] = 0;
    const Bytes page =
        engine().image_to_pdf_page(image::encode_png(rgba.data(), 300, 424, 4));
    const Bytes out = engine().compress_document_with_options(page, balanced());
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(out.data()),
                        out.size());
    auto images = QPDFPageObjectHelper(q.getAllPages().at(0)).getImages();
    ASSERT_EQ(images.size(), 1u);
    auto dict = images.begin()->second.getDict();
    EXPECT_EQ(dict.getKey("/Filter").unparse(),
              hole ? "/FlateDecode" : "/DCTDecode");
    EXPECT_EQ(dict.hasKey("/SMask"), hole);
  }
}

TEST(CompressionTest, PagesOfSeveralImagesAreStillRendered) {
  // Two images side by side, each covering half of the page; the picture of
  // the page lands where the page is shown, turned and with its boxes off
  // the origin as well.
  struct Case {
    const char* name;
    int rotate;
    double x0, y0;
    std::optional<std::array<double, 4>> crop;
  };
  for (const Case& c : {Case{"aufrecht", 0, 0, 0, std::nullopt},
                        Case{"gedreht, verschoben", 90, 40, -30, std::nullopt},
                        Case{"beschnitten, gedreht", 270, 0, 0,
                             std::array<double, 4>{20, 10, 590, 780}}}) {
    SCOPED_TRACE(c.name);
    testkit::PageSpec page{
        .x0 = c.x0, .y0 = c.y0, .crop = c.crop, .rotate = c.rotate};
    page.images = {{c.x0, c.y0, 306, 792, 150, 400, {200, 30, 30}},
                   {c.x0 + 306, c.y0, 306, 792, 150, 400, {30, 30, 200}}};
    const Bytes pdf = PdfBuilder().page(page).page(testkit::PageSpec{}).build();
    const CompressedDocument reported =
        engine().compress_document_reporting(pdf, balanced());
    // The page drawn as a picture held no text, and holds none now: what
    // the rewrite reports of the pages' text stays exact.
    EXPECT_TRUE(reported.changed_pages.has_value());
    const Bytes out = reported.bytes.copy();
    testkit::expect_sound_pdf(out, "zwei Bilder");
    const auto filters = image_filters(out);
    ASSERT_EQ(filters.at(0).size(), 1u);  // one picture of the whole page
    EXPECT_EQ(filters[0][0], "/DCTDecode");
    EXPECT_EQ(engine().page_dimensions(out, 0),
              engine().page_dimensions(pdf, 0));
    EXPECT_LT(render_difference(pdf, out, 0), 40.0);
  }
}

// A long scan whose pages are drawn as pictures: what the compression holds
// of its result in memory at once does not grow with the number of pages
// (each picture goes out of memory as it is made, the result is written
// out as it is made), and nothing is left in the temporary folder.
TEST(CompressionTest, ResultHeldInMemoryDoesNotGrowWithThePages) {
  const auto scans = [](int pages) {
    PdfBuilder b;
    for (int i = 0; i < pages; ++i) {
      // Pages that differ a little, as the pages of a scan do.
      const auto blue = static_cast<std::uint8_t>(200 - 10 * (i % 8));
      testkit::PageSpec p;
      p.images = {{0, 0, 306, 792, 30, 80, {200, 30, 30}},
                  {306, 0, 306, 792, 30, 80, {30, 30, blue}}};
      b.page(std::move(p));
    }
    return b.build();
  };
  const std::filesystem::path temp =
      std::filesystem::path(::testing::TempDir()) / "compression-spill";
  std::filesystem::remove_all(temp);
  std::filesystem::create_directories(temp);
  const std::string previous =
      std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  const auto held = [&](int pages) {
    const Bytes pdf = scans(pages);
    compact::reset_result_bytes_held();
    const CompressedDocument out =
        engine().compress_document_reporting(pdf, balanced());
    const Bytes result = out.bytes.copy();
    EXPECT_EQ(image_filters(result).size(), static_cast<std::size_t>(pages));
    testkit::expect_sound_pdf(result, std::to_string(pages));
    return compact::result_bytes_held_at_most();
  };
  const std::uint64_t few = held(3), many = held(12);
  EXPECT_LE(many, few + few / 4) << few << " bytes for 3 pages";
  if (previous.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", previous.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

// Where the pictures cannot be put aside (the temporary folder is full),
// the compression ends with the system's reason and hands back nothing.
// Run in a child process: the limit on a file's size is the process's.
TEST(CompressionTest, AFullTemporaryFolderEndsTheCompressionWithItsReason) {
  PdfBuilder b;
  for (int i = 0; i < 6; ++i) {
    testkit::PageSpec p;
    p.images = {{0, 0, 306, 792, 30, 80, {200, 30, 30}},
                {306, 0, 306, 792, 30, 80, {30, 30, 200}}};
    b.page(std::move(p));
  }
  const Bytes pdf = b.build();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      engine().compress_document_reporting(pdf, balanced());
    } catch (const FolvaneError& e) {
      ::_exit(e.kind() == FolvaneError::Kind::Io &&
                      e.display().find("(os error 27)") != std::string::npos
                  ? 0
                  : 2);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: compressed anyway, 2: another error, 3: not a FolvaneError";
}

// ---- the estimate ----

TEST(CompressionTest, EstimatePredictsTheResultOfEveryProfile) {
  testkit::ScanSpec scan;
  scan.pages = 3;
  scan.width = 360;
  scan.height = 504;
  testkit::ScanSpec gray = scan;
  gray.kind = testkit::ScanSpec::Kind::Gray;
  struct Doc {
    const char* name;
    Bytes pdf;
  };
  // A pdfTeX talk whose pictures come as copies, each with a soft mask of
  // its own: the copies become one only once their masks have.
  const Bytes talk = testkit::read_file(
      "/usr/share/doc/texlive-doc/plain/present/HowToTalkTeX.pdf");
  for (const Doc& d :
       {Doc{"scan", testkit::producer_scan_pdf(scan)},
        Doc{"gray", testkit::producer_scan_pdf(gray)},
        Doc{"report", testkit::report_generator_pdf(9)},
        Doc{"manual", testkit::typeset_manual_pdf(30)}, Doc{"talk", talk}}) {
    for (int profile = 0; profile < 3; ++profile) {
      CompressOptions o;
      o.linearize = false;
      if (profile == 1) {
        o.max_dpi = 150;
        o.image_quality = 40;
        o.compression_mode = 2;
      } else if (profile == 2) {
        o.max_dpi = 0;
        o.compression_mode = 0;
      }
      const auto [estimate, images] =
          engine().estimate_compressed_size(d.pdf, o);
      const Bytes out = engine().compress_document_with_options(d.pdf, o);
      // What is installed: the result, unless it is not smaller.
      const double real =
          static_cast<double>(std::min(out.size(), d.pdf.size()));
      EXPECT_GE(estimate / real, 0.7) << d.name << " profile " << profile;
      EXPECT_LE(estimate / real, 1.4) << d.name << " profile " << profile;
      if (std::string(d.name) == "scan") {
        EXPECT_EQ(images, 3u);
      }
    }
  }
}

using OH = QPDFObjectHandle;

// Writes `pdf` through qpdf after `edit`.
template <typename F>
Bytes edited(const Bytes& pdf, F edit) {
  QPDF q;
  read_bytes(q, pdf);
  edit(q);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

// Data that no compression shrinks, as JPEG and fax data are.
std::string dense_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Three pages of print, 4 x 5 in at 300 dpi, as a scanner sees them:
// yellowish paper with blotches of its own texture, a slight skew in the
// lines of word-shaped ink, and the sensor's grain (Gaussian) everywhere;
// JPEG at a scanner's quality, colour without chroma subsampling. With
// `strips`, each page is drawn from two images (its upper and lower half),
// as some scanners write pages: the compression renders such pages.
Bytes grainy_scan_pdf(testkit::ScanSpec::Kind kind, int quality,
                      bool strips = false) {
  testkit::ScanSpec spec;
  spec.pages = 3;
  spec.width = 288;
  spec.height = 360;
  spec.kind = kind;
  std::mt19937 rng(5);
  std::normal_distribution<double> grain(0.0, 9.0);
  return edited(testkit::producer_scan_pdf(spec), [&](QPDF& q) {
    for (auto& page : q.getAllPages()) {
      auto img = QPDFPageObjectHelper(page).getImages().begin()->second;
      image::Samples px;
      px.width = 1200;
      px.height = 1500;
      px.channels = kind == testkit::ScanSpec::Kind::Gray ? 1 : 3;
      px.data.resize(std::size_t{px.width} * px.height * px.channels);
      for (std::uint32_t y = 0; y < px.height; ++y) {
        for (std::uint32_t x = 0; x < px.width; ++x) {
          const double blotch = 5 * std::sin(x / 37.0) * std::cos(y / 53.0);
          // Lines 40 px apart, 22 px of ink height, words of 60 to 140 px.
          const std::uint32_t ly = y + x / 140;  // the skew
          const std::uint32_t word = (x + 97 * (ly / 40)) % 170;
          const bool ink = ly % 40 < 22 && word < 60 + (ly / 40) % 80 &&
                           x > 100 && x < 1100 && y > 120 && y < 1380 &&
                           (x / 3 + ly / 2) % 5 < 3;
          const double v = (ink ? 45 : 232 + blotch) + grain(rng);
          auto* p = &px.data[(std::size_t{y} * px.width + x) * px.channels];
          p[0] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
          if (px.channels == 3) {
            p[1] = static_cast<std::uint8_t>(
                std::clamp(v - 3 + grain(rng) / 2, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(
                std::clamp(v - 14 + grain(rng) / 2, 0.0, 255.0));
          }
        }
      }
      // As scanners write it: colour with full chroma (4:4:4).
      const auto jpeg = [&](std::uint32_t first, std::uint32_t rows) {
        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        const bool gray = px.channels == 1;
        const int rc = tjCompress2(
            tj, px.data.data() + std::size_t{first} * px.width * px.channels,
            static_cast<int>(px.width), 0, static_cast<int>(rows),
            gray ? TJPF_GRAY : TJPF_RGB, &out, &size,
            gray ? TJSAMP_GRAY : TJSAMP_444, quality, 0);
        std::string data =
            rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : "";
        tjFree(out);
        tjDestroy(tj);
        return data;
      };
      if (!strips) {
        img.replaceStreamData(jpeg(0, px.height), OH::newName("/DCTDecode"),
                              OH::newNull());
        continue;
      }
      const std::uint32_t half = px.height / 2;
      OH lower = img.copyStream();
      img.replaceStreamData(jpeg(0, half), OH::newName("/DCTDecode"),
                            OH::newNull());
      lower.replaceStreamData(jpeg(half, half), OH::newName("/DCTDecode"),
                              OH::newNull());
      img.getDict().replaceKey("/Height", OH::newInteger(half));
      lower.getDict().replaceKey("/Height", OH::newInteger(half));
      OH drawn = page;
      drawn.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", lower);
      drawn.replaceKey("/Contents",
                       q.newStream("q 288 0 0 180 0 180 cm /Im0 Do Q\n"
                                   "q 288 0 0 180 0 0 cm /Im1 Do Q\n"));
    }
  });
}

// The kinds the estimate used to miss, as their producers write them: a
// fax-coded scan (kept as it is by the compression, so the estimate must
// keep it too), a report whose pages share one resource dictionary with a
// photograph on a page of its own (that page is no scan, and the
// photographs the other pages draw stay), and scans with a real sensor's
// grain at the high qualities scanners write, as one image a page, as two,
// and inside a form (the last two rendered by the compression): what JPEG
// makes of those depends on the grain, not on the pixel count and quality
// alone.
TEST(CompressionTest, EstimateFollowsScanKindsAndSharedPhotographs) {
  testkit::ScanSpec fax;
  fax.pages = 3;
  fax.kind = testkit::ScanSpec::Kind::OneBit;
  const Bytes ccitt = edited(testkit::producer_scan_pdf(fax), [](QPDF& q) {
    unsigned seed = 1;
    for (auto& page : q.getAllPages()) {
      auto img = QPDFPageObjectHelper(page).getImages().begin()->second;
      OH parms = OH::parse("<< /K -1 /Columns 2480 /BlackIs1 false >>");
      img.replaceStreamData(dense_bytes(60000, seed++),
                            OH::newName("/CCITTFaxDecode"), parms);
    }
  });

  PdfBuilder b;
  for (int i = 0; i < 3; ++i) {
    testkit::PageSpec p;
    p.texts.push_back({56, 760, 12, "Abschnitt " + std::to_string(i + 1)});
    p.images.push_back({56, 300, 420, 290, 1600, 1100, {90, 120, 60}});
    b.page(std::move(p));
  }
  const Bytes report = edited(b.build(), [](QPDF& q) {
    // One resource dictionary for every page, as office suites write it,
    // photographs as JPEG data; the last photograph also alone on a page.
    auto pages = q.getAllPages();
    OH shared = q.makeIndirectObject(OH::newDictionary());
    OH xobjects = OH::newDictionary();
    OH fonts = OH::newDictionary();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      OH res = pages[i].getKey("/Resources");
      const std::string name = "/Photo" + std::to_string(i);
      std::string content;
      {
        auto data = pages[i].getKey("/Contents").getStreamData();
        content.assign(reinterpret_cast<const char*>(data->getBuffer()),
                       data->getSize());
      }
      for (auto& [old, x] : res.getKey("/XObject").ditems()) {
        x.replaceStreamData(dense_bytes(300000, static_cast<unsigned>(i + 7)),
                            OH::newName("/DCTDecode"), OH::newNull());
        xobjects.replaceKey(name, x);
        for (std::size_t at = content.find(old + " Do");
             at != std::string::npos; at = content.find(old + " Do", at))
          content.replace(at, old.size(), name);
      }
      if (res.getKey("/Font").isDictionary())
        for (auto& [f, font] : res.getKey("/Font").ditems())
          fonts.replaceKey(f, font);
      pages[i].replaceKey("/Contents", q.newStream(content));
      pages[i].replaceKey("/Resources", shared);
    }
    shared.replaceKey("/XObject", xobjects);
    shared.replaceKey("/Font", fonts);
    OH photo_page =
        QPDFPageObjectHelper(pages.back()).shallowCopyPage().getObjectHandle();
    photo_page.replaceKey(
        "/Contents", q.newStream("q 420 0 0 290 56 500 cm /Photo" +
                                 std::to_string(pages.size() - 1) + " Do Q\n"));
    QPDFPageDocumentHelper(q).addPage(photo_page, false);
  });

  const Bytes noisy = grainy_scan_pdf(testkit::ScanSpec::Kind::Color, 95);
  const Bytes noisy_gray = grainy_scan_pdf(testkit::ScanSpec::Kind::Gray, 90);
  const Bytes noisy_strips =
      grainy_scan_pdf(testkit::ScanSpec::Kind::Color, 95, true);
  // The same scan with each page's content wrapped in a form, as overlays
  // and stamping tools leave it: the page draws its image inside the form.
  // PDFium decides whether the compression renders such a page; the
  // estimate follows that decision.
  const Bytes wrapped = edited(noisy, [](QPDF& q) {
    for (OH page : q.getAllPages()) {
      OH form = QPDFPageObjectHelper(page).getFormXObjectForPage();
      OH res = OH::parse("<< /XObject << >> >>");
      res.getKey("/XObject").replaceKey("/Fx0", form);
      page.replaceKey("/Resources", res);
      page.replaceKey("/Contents", q.newStream("q /Fx0 Do Q\n"));
    }
  });

  struct Case {
    const char* name;
    const Bytes& pdf;
  };
  for (const Case& c :
       {Case{"ccitt", ccitt}, Case{"report", report}, Case{"noisy", noisy},
        Case{"noisy gray", noisy_gray}, Case{"noisy strips", noisy_strips},
        Case{"wrapped in a form", wrapped}}) {
    for (int profile = 0; profile < 2; ++profile) {
      CompressOptions o;
      o.linearize = false;
      if (profile == 1) {
        o.max_dpi = 150;
        o.image_quality = 40;
        o.compression_mode = 2;
      }
      const auto [estimate, images] =
          engine().estimate_compressed_size(c.pdf, o);
      const Bytes out = engine().compress_document_with_options(c.pdf, o);
      const double real =
          static_cast<double>(std::min(out.size(), c.pdf.size()));
      EXPECT_GE(estimate / real, 0.7) << c.name << " profile " << profile;
      EXPECT_LE(estimate / real, 1.4) << c.name << " profile " << profile;
    }
  }
}

// Scan pages of kinds beyond what the estimate re-encodes on trial are
// predicted from the quality their JPEG was written with, read from its
// header; scanners put a colour profile of up to 64 KiB in front of the
// quantisation tables. Three small kinds use up the trials here, and the
// page that weighs is of a fourth kind, at quality 30: read as a JPEG of
// the usual quality 90 it would be predicted at a third of its size.
TEST(CompressionTest, EstimateReadsTheQualityOfScansItDoesNotTry) {
  std::mt19937 rng(11);
  std::normal_distribution<double> grain(0.0, 9.0);
  const auto jpeg = [&](int w, int h, int channels, int quality, bool profile) {
    std::vector<unsigned char> px(std::size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < channels; ++c)
          px[(std::size_t(y) * w + x) * channels + c] =
              static_cast<unsigned char>(std::clamp(
                  ((y / 20 + x / 70) % 3 ? 230.0 : 50.0) - 6 * c + grain(rng),
                  0.0, 255.0));
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h,
                          channels == 1 ? TJPF_GRAY : TJPF_RGB, &out, &size,
                          channels == 1 ? TJSAMP_GRAY : TJSAMP_444, quality, 0),
              0);
    std::string data(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    if (profile) {
      std::string app2 = "\xFF\xE2\xFF\xFF";
      app2 += std::string("ICC_PROFILE\0\x01\x01", 14);
      app2.resize(2 + 0xFFFF, '\x11');
      data.insert(2, app2);
    }
    return data;
  };
  struct Page {
    double width, height;  // points
    int w, h, channels, quality;
    bool profile;
  };
  std::vector<Page> pages;
  // Gray at 100 dpi (kept), colour at 212 and 173 dpi (halved, three
  // quarters): the trials' budget.
  for (int i = 0; i < 3; ++i) pages.push_back({28.8, 36, 40, 50, 1, 80, false});
  for (int i = 0; i < 3; ++i)
    pages.push_back({28.8, 36, 85, 106, 3, 80, false});
  for (int i = 0; i < 3; ++i) pages.push_back({28.8, 36, 69, 87, 3, 80, false});
  pages.push_back({288, 360, 1200, 1500, 3, 30, true});  // 300 dpi
  QPDF q;
  q.emptyPDF();
  QPDFPageDocumentHelper doc(q);
  for (const Page& p : pages) {
    OH image = q.newStream(jpeg(p.w, p.h, p.channels, p.quality, p.profile));
    OH dict = image.getDict();
    dict.replaceKey("/Type", OH::newName("/XObject"));
    dict.replaceKey("/Subtype", OH::newName("/Image"));
    dict.replaceKey("/Width", OH::newInteger(p.w));
    dict.replaceKey("/Height", OH::newInteger(p.h));
    dict.replaceKey("/BitsPerComponent", OH::newInteger(8));
    dict.replaceKey("/ColorSpace", OH::newName(p.channels == 1 ? "/DeviceGray"
                                                               : "/DeviceRGB"));
    dict.replaceKey("/Filter", OH::newName("/DCTDecode"));
    OH page = q.makeIndirectObject(OH::parse(
        "<< /Type /Page /MediaBox [0 0 " + std::to_string(p.width) + " " +
        std::to_string(p.height) + "] /Resources << /XObject << >> >> >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
    page.replaceKey(
        "/Contents",
        q.newStream("q " + std::to_string(p.width) + " 0 0 " +
                    std::to_string(p.height) + " 0 0 cm /Im0 Do Q\n"));
    doc.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter w(q);
  const Bytes pdf = write_to_bytes(w);

  CompressOptions o;
  o.linearize = false;
  o.max_dpi = 150;
  o.image_quality = 40;
  o.compression_mode = 2;
  const auto [estimate, images] = engine().estimate_compressed_size(pdf, o);
  const Bytes out = engine().compress_document_with_options(pdf, o);
  ASSERT_LT(out.size(), pdf.size());
  EXPECT_EQ(images, pages.size());
  const double ratio = static_cast<double>(estimate) / out.size();
  EXPECT_GE(ratio, 0.7);
  EXPECT_LE(ratio, 1.4);
}

TEST(CompressionTest, EstimateIsNeverZeroAndCountsImagesOnce) {
  // A tiny document, and one whose images cannot be decoded (data that is
  // no JPEG): the estimate's trial re-encoding fails as the compression's
  // would, and the image counts at its size.
  auto broken = testkit::producer_scan_pdf({});
  {
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(broken.data()),
                        broken.size());
    auto img =
        QPDFPageObjectHelper(q.getAllPages().at(0)).getImages().begin()->second;
    img.replaceStreamData(std::string(4000, 'x'),
                          QPDFObjectHandle::newName("/DCTDecode"),
                          QPDFObjectHandle::newNull());
    QPDFPageDocumentHelper(q).addPage(  // the same image twice
        QPDFPageObjectHelper(q.getAllPages().at(0)).shallowCopyPage(), false);
    QPDFWriter w(q);
    broken = write_to_bytes(w);
  }
  for (const Bytes& pdf : {testkit::simple_pdf(), broken}) {
    for (std::uint16_t dpi : {0, 72, 200}) {
      CompressOptions o;
      o.max_dpi = dpi;
      const auto [size, images] = engine().estimate_compressed_size(pdf, o);
      EXPECT_GT(size, 0u) << dpi;
      EXPECT_LE(size, pdf.size()) << dpi;
    }
  }
  EXPECT_EQ(engine().estimate_compressed_size(broken, balanced()).second, 1u);
  EXPECT_EQ(engine()
                .estimate_compressed_size(testkit::simple_pdf(), balanced())
                .second,
            0u);
}

// ---- whole-file saves after edits ----

TEST(CompressionTest, EditsKeepTheObjectStreamsOfTheDocument) {
  const Bytes manual = testkit::typeset_manual_pdf(60);
  auto uses_object_streams = [](const Bytes& pdf) {
    QPDF q;
    read_bytes(q, pdf);
    for (const auto& [og, entry] : q.getXRefTable())
      if (entry.getType() == 2) return true;
    return false;
  };
  ASSERT_TRUE(uses_object_streams(manual));
  struct Edit {
    const char* label;
    Bytes out;
  };
  for (const Edit& e :
       {Edit{"rotate_page", engine().rotate_page(manual, 3, 90)},
        Edit{"delete_page_object",
             engine().delete_page_object(manual, 2, 0)}}) {
    testkit::expect_sound_pdf(e.out, e.label);
    // The edit is appended; the file a save writes is laid out like the
    // document.
    const Bytes saved = compact_whole(e.out);
    testkit::expect_sound_pdf(saved, e.label);
    EXPECT_TRUE(uses_object_streams(saved)) << e.label;
    EXPECT_LT(saved.size(), manual.size() * 11 / 10) << e.label;
    EXPECT_EQ(engine().page_count(e.out), 60u) << e.label;
  }
  EXPECT_EQ(
      engine().page_dimensions(engine().rotate_page(manual, 3, 90), 3).first,
      engine().page_dimensions(manual, 3).second);
  // A document without object streams is not given any.
  const Bytes plain = testkit::report_generator_pdf(3);
  ASSERT_FALSE(uses_object_streams(plain));
  EXPECT_FALSE(
      uses_object_streams(compact_whole(engine().rotate_page(plain, 0, 90))));
}

// Between saves an edit appends only what it changed; the document is
// written whole once, for the user, without what the edits replaced.
TEST(CompressionTest, EditsAppendAndAreWrittenWholeOnce) {
  const Bytes manual = testkit::typeset_manual_pdf(60);
  auto sections = [](const Bytes& pdf) {
    std::size_t n = 0;
    const std::string_view text(reinterpret_cast<const char*>(pdf.data()),
                                pdf.size());
    for (auto at = text.find("startxref"); at != std::string_view::npos;
         at = text.find("startxref", at + 1))
      ++n;
    return n;
  };
  Bytes edited = engine().rotate_page(manual, 3, 90);
  edited = engine().rotate_page(edited, 50, 180);
  ASSERT_GT(edited.size(), manual.size());
  EXPECT_TRUE(std::equal(manual.begin(), manual.end(), edited.begin()))
      << "the document's bytes stay as they were, the edits follow them";
  EXPECT_EQ(sections(edited), sections(manual) + 2);
  testkit::expect_sound_pdf(edited, "two edits appended");

  const Bytes whole = compact_whole(edited);
  testkit::expect_sound_pdf(whole, "written whole");
  EXPECT_EQ(sections(whole), 1u);
  EXPECT_LT(whole.size(), edited.size());
  for (const Bytes* doc : {static_cast<const Bytes*>(&edited), &whole}) {
    EXPECT_EQ(engine().page_count(*doc), 60u);
    const auto size = engine().page_dimensions(*doc, 3);
    EXPECT_EQ(size.first, engine().page_dimensions(manual, 3).second);
    EXPECT_EQ(engine().page_dimensions(*doc, 50),
              engine().page_dimensions(manual, 50));
  }
  // Bytes qpdf cannot read at all come back as they are.
  const Bytes junk{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'};
  EXPECT_EQ(compact_whole(junk), junk);
}

TEST(CompressionTest, UnloadableDocumentIsRefused) {
  Bytes junk{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'};
  EXPECT_EQ(testkit::error_of([&] {
              engine().compress_document_with_options(junk, balanced());
            }),
            "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
  EXPECT_EQ(testkit::error_of(
                [&] { engine().estimate_compressed_size(junk, balanced()); }),
            "Ungültiges PDF-Format: Dokument konnte nicht geladen werden");
}

}  // namespace
}  // namespace folvane
