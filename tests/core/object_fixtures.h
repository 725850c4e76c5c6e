// Small documents for the page-object tests, written through qpdf so that a
// test states its page content operator by operator: the object order, the
// images (/Im1, /Im2, ... red, green, blue, ... 4 x 4 pixels), a Helvetica
// /F1 (also as /FB with the ForceBold flag and /FI with Italic), a Type3 font
// /T3 whose text PDFium cannot write back, a form XObject /Fm1 that draws /Im1,
// and content split over several streams.
#pragma once

#include <array>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

// Describes the single page that content_document builds: each string in streams becomes one
// content stream, images is how many 4 x 4 images are added, a rotate of 0 writes no /Rotate key,
// and width and height give the MediaBox in points.
struct ContentPage {
  std::vector<std::string> streams;  // the page's content, one or more streams
  int images = 0;
  int rotate = 0;
  double width = 612, height = 792;
  bool object_streams = false;  // written with object streams
};

// Builds a one-page document in memory: shared font resources first, then the images and the form
// that depends on them, then the page, which is added as the only page and written out to bytes.
inline Bytes content_document(const ContentPage& spec) {
  // Image i takes colour i % 3, so a fourth image is red again.
  static const std::array<std::array<int, 3>, 3> colours{
      {{255, 0, 0}, {0, 160, 0}, {0, 0, 255}}};
  QPDF pdf;
  pdf.emptyPDF();
  auto resources = QPDFObjectHandle::parse(
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
      "/Encoding /WinAnsiEncoding >> >> >>");
  // The one glyph of /T3: d1 sets a width of 1000 and a box of 0 0 1000 1000, and the glyph fills
  // that square. The FontMatrix of 0.001 scales 1000 glyph units to one text-space unit.
  auto glyph = QPDFObjectHandle::newStream(
      &pdf, "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f");
  // The Differences array maps code 97 (the letter a) to the glyph name /a, which /CharProcs then
  // resolves to the glyph stream.
  auto type3 = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix "
      "[0.001 0 0 0.001 0 0] /Encoding << /Type /Encoding /Differences [97 "
      "/a] >> /FirstChar 97 /LastChar 97 /Widths [1000] /Resources << >> >>");
  auto procs = QPDFObjectHandle::newDictionary();
  procs.replaceKey("/a", glyph);
  type3.replaceKey("/CharProcs", procs);
  resources.getKey("/Font").replaceKey("/T3", pdf.makeIndirectObject(type3));
  // Fonts whose descriptor flags say ForceBold (/FB) and Italic plus
  // Nonsymbolic (/FI).
  for (const auto& [name, flags] :
       std::vector<std::pair<std::string, int>>{{"/FB", 262144}, {"/FI", 96}})
    resources.getKey("/Font").replaceKey(
        name,
        pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
            "/WinAnsiEncoding /FontDescriptor << /Type /FontDescriptor "
            "/FontName /Helvetica /Flags " +
            std::to_string(flags) +
            " /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 900 "
            "/Descent -200 /CapHeight 700 /StemV 80 >> >>")));
  // Above, 262144 is flag bit 19 (ForceBold), and 96 is 32 (Nonsymbolic) plus 64 (Italic). The
  // /XObject dictionary is attached to the resources only when at least one image exists.
  auto xobjects = QPDFObjectHandle::newDictionary();
  std::vector<QPDFObjectHandle> images;
  for (int i = 0; i < spec.images; ++i) {
    std::string pixels;
    // 16 pixels times 3 bytes gives 48 bytes, the size a 4 x 4 DeviceRGB image with 8 bits per
    // component needs.
    for (int p = 0; p < 16; ++p)
      for (int c : colours[i % 3]) pixels += static_cast<char>(c);
    auto img = QPDFObjectHandle::newStream(&pdf, pixels);
    img.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    img.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    img.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(4));
    img.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(4));
    img.getDict().replaceKey("/ColorSpace",
                             QPDFObjectHandle::newName("/DeviceRGB"));
    img.getDict().replaceKey("/BitsPerComponent",
                             QPDFObjectHandle::newInteger(8));
    // Names start at /Im1, so a spec with 3 images yields /Im1, /Im2 and /Im3.
    xobjects.replaceKey("/Im" + std::to_string(i + 1), img);
    images.push_back(img);
  }
  // /Fm1 draws images[0], so it can exist only when there is an image. Its cm scales the unit
  // image to 50 x 50, the size of its BBox.
  if (!images.empty()) {
    auto form =
        QPDFObjectHandle::newStream(&pdf, "q 50 0 0 50 0 0 cm /Im1 Do Q");
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 50 50]"));
    auto form_xobjects = QPDFObjectHandle::newDictionary();
    form_xobjects.replaceKey("/Im1", images[0]);
    auto form_res = QPDFObjectHandle::newDictionary();
    form_res.replaceKey("/XObject", form_xobjects);
    form.getDict().replaceKey("/Resources", form_res);
    xobjects.replaceKey("/Fm1", form);
    resources.replaceKey("/XObject", xobjects);
  }
  auto page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  // std::to_string of a double writes six decimals, so the box reads 0 0 612.000000 792.000000,
  // which qpdf parses as real numbers.
  page.replaceKey("/MediaBox", QPDFObjectHandle::parse(
                                   "[0 0 " + std::to_string(spec.width) + " " +
                                   std::to_string(spec.height) + "]"));
  if (spec.rotate)
    page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(spec.rotate));
  page.replaceKey("/Resources", resources);
  // A single stream is written directly. Any other count, including zero, is written as an array,
  // so an empty spec gives an empty /Contents array.
  if (spec.streams.size() == 1) {
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&pdf, spec.streams[0]));
  } else {
    auto arr = QPDFObjectHandle::newArray();
    for (const auto& s : spec.streams)
      arr.appendItem(QPDFObjectHandle::newStream(&pdf, s));
    page.replaceKey("/Contents", arr);
  }
  // The page is made indirect before it is added. Passing false appends it at the end, which is
  // also the only position, since the document starts empty.
  QPDFPageDocumentHelper(pdf).addPage(
      QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Without this call, qpdf's default writing mode is kept.
  if (spec.object_streams) w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// Shorthand for the common case: one content stream, the default page size and no object streams.
inline Bytes content_document(std::string content, int images = 0,
                              int rotate = 0) {
  ContentPage spec;
  spec.streams = {std::move(content)};
  spec.images = images;
  spec.rotate = rotate;
  return content_document(spec);
}

// The decoded content of page `index` (all streams joined).
inline std::string page_content_text(const Bytes& pdf, int index = 0) {
  QPDF q;
  q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  // at() throws when index is past the last page.
  auto page = q.getAllPages().at(index);
  auto contents = page.getKey("/Contents");
  std::vector<QPDFObjectHandle> streams;
  // /Contents may be a single stream or an array of streams. Each one is fully decoded and
  // appended with nothing in between, so an operator split across two streams reads back as whole.
  if (contents.isArray())
    streams = contents.getArrayAsVector();
  else
    streams.push_back(contents);
  std::string out;
  for (auto& s : streams) {
    auto data = s.getStreamData(qpdf_dl_all);
    out.append(reinterpret_cast<const char*>(data->getBuffer()),
               data->getSize());
  }
  return out;
}

// A file of numbered objects (object i + 1 is objects[i], 1 the catalog)
// with a classic table; `modern` rewrites it with object streams and a
// cross-reference stream, as most producers since 2010 write.
inline Bytes raw_pdf(const std::vector<std::string>& objects, bool modern,
                     const std::string& trailer_extra = "") {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each offset is the byte position of the object header, which the cross-reference table
    // records.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The table has one entry more than there are objects. Entry 0 is the free head with generation
  // 65535, and each object entry is a zero-padded 10-digit offset: offset 15 becomes 0000000015
  // 00000 n.
  out += "xref\n0 " + std::to_string(objects.size() + 1) +
         "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  // trailer_extra is pasted verbatim inside the trailer dictionary, so it must be valid dictionary
  // entries.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R " + trailer_extra + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  Bytes bytes(out.begin(), out.end());
  if (!modern) return bytes;
  // qpdf parses the classic file and writes it again with object streams. With object streams
  // generated, it also writes a cross-reference stream instead of the table.
  QPDF q;
  q.processMemoryFile("raw", out.data(), out.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  // getBuffer hands ownership of the buffer to the caller, so the unique_ptr frees it after the
  // bytes are copied.
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

}  // namespace folvane::testkit
