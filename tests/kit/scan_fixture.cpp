/*
 * Builds a PDF in memory with qpdf that has one page per ScanPage, in list order. Each page holds
 * an 8-bit RGB image of noisy pixels, and its content stream scales that image over the page box.
 * The page can also carry an invisible text line and a stroked square. Every page uses one Type1
 * Helvetica font as /F1 and its own image as /Im1. All noise comes from a single pseudo-random
 * generator with a fixed seed, so a given page list always yields the same pixels.
 */
#include "kit/scan_fixture.h"

#include <cstdint>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <string>

namespace folvane::testkit {

namespace {
// Writes a number with three decimal places for the content stream and MediaBox text.
std::string num(double v) { return QUtil::double_to_string(v, 3); }
}  // namespace

Bytes scan_pdf(const std::vector<ScanPage>& pages) {
  QPDF pdf;
  pdf.emptyPDF();
  // Set once for the whole call, so the second page's noise carries on the first page's sequence
  // instead of repeating it.
  std::uint32_t seed = 12345;
  for (const ScanPage& p : pages) {
    // Points are converted to pixels at the page's dpi and truncated toward zero: at the default
    // 612 by 792 points and 150 dpi, that gives 1275 by 1650 pixels.
    const int w = static_cast<int>(p.width / 72.0 * p.dpi);
    const int h = static_cast<int>(p.height / 72.0 * p.dpi);
    std::string pixels(static_cast<std::size_t>(w) * h * 3, '\0');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A linear congruential step. Bits 16 and up, taken mod 48, give noise from 0 to 47, so
        // dark pixels run from 40 to 87 and light ones from 200 to 247, all within a byte.
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 48);
        const bool dark = x < w / 2 && y < h / 2;  // row 0 is the top
        const int v = (dark ? 40 : 200) + noise;
        auto* px = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
        px[0] = static_cast<char>(v);
        px[1] = static_cast<char>(v);
        // Blue is fixed at 230 outside the dark quarter, so the light area is tinted while the
        // dark quarter stays grey.
        px[2] = static_cast<char>(dark ? v : 230);
      }
    auto image = QPDFObjectHandle::newStream(&pdf, pixels);
    auto dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(w));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(h));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    // The cm operator maps the image's unit square onto the page box at (x0, y0), so the image
    // fills the box for any origin.
    std::string content = "q " + num(p.width) + " 0 0 " + num(p.height) + " " +
                          num(p.x0) + " " + num(p.y0) + " cm /Im1 Do Q\n";
    if (p.with_text)
      content += "BT 3 Tr /F1 12 Tf " + num(p.x0 + 72) + " " + num(p.y0 + 72) +
                 " Td (Erkannter Text) Tj ET\n";
    if (p.with_path)
      content += num(p.x0 + 10) + " " + num(p.y0 + 10) + " 50 50 re S\n";
    auto resources = QPDFObjectHandle::parse(
        "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
        ">> >> >>");
    auto xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im1", image);
    resources.replaceKey("/XObject", xobjects);
    auto page = QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [" + num(p.x0) + " " + num(p.y0) + " " +
        num(p.x0 + p.width) + " " + num(p.y0 + p.height) + "] /Rotate " +
        std::to_string(p.rotate) + " >>");
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    // The false argument appends the page after the earlier ones.
    QPDFPageDocumentHelper(pdf).addPage(
        QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.write();
  // The writer hands over ownership of its buffer, which the unique_ptr frees after the bytes are
  // copied out.
  std::unique_ptr<Buffer> buf(w.getBuffer());
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

}  // namespace folvane::testkit
