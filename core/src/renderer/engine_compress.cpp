// Compression: a complete rewrite in which pages that are scans become one
// JPEG each at the target resolution, optional blanking of the document
// information and linearization; and the size estimate from the images.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "image_codec.h"
#include "qpdf_tidy.h"
#include "renderer/engine.h"
#include "renderer/geometry.h"
#include "renderer/handles.h"
#include "renderer/session.h"

namespace folvane {

namespace {

using pdfium::Api;

// Share of the page box that images must cover for a page to count as a
// scan.
constexpr double kScanCoverage = 0.9;

void diag(const std::string& line) {
  std::cerr << "[compress] " << line << '\n';
}

// Area of the rectangle l, b, r, t clipped to the page box; disjoint or touching rectangles give
// 0. Example: l = -10, r = 600 on a box from x 0 to 595 clips to 0..595.
double overlap_area(float l, float b, float r, float t, const PageGeometry& g) {
  const double il = std::max<double>(l, g.x),
               ir = std::min<double>(r, g.x + g.width);
  const double ib = std::max<double>(b, g.y),
               it = std::min<double>(t, g.y + g.height);
  return (ir > il && it > ib) ? (ir - il) * (it - ib) : 0.0;
}

// A page is a scan when it holds neither text (visible or not: an
// invisible recognition layer is text too) nor vector drawing, at any depth,
// and its images cover the page box. Rasterising any other page would turn
// text or sharp drawing into pixels.
bool is_scan_page(const Api& api, FPDF_PAGE page) {
  const PageGeometry g = page_geometry_raw(api, page);
  const double page_area = static_cast<double>(g.width) * g.height;
  // Also catches a NaN or empty box: a page without area is never a scan.
  if (!(page_area > 0)) return false;
  double covered = 0;
  std::vector<FPDF_PAGEOBJECT> stack;
  // Each top-level object is walked together with its nested form contents; the first text, path
  // or shading found anywhere ends the test with false.
  const int n = api.FPDFPage_CountObjects(page);
  for (int i = 0; i < n; ++i) {
    FPDF_PAGEOBJECT top = api.FPDFPage_GetObject(page, i);
    if (!top) continue;
    bool has_image = false;
    stack.assign(1, top);
    while (!stack.empty()) {
      FPDF_PAGEOBJECT obj = stack.back();
      stack.pop_back();
      switch (api.FPDFPageObj_GetType(obj)) {
        case pdfium::kPageObjText:
        case pdfium::kPageObjPath:
        case pdfium::kPageObjShading:
          return false;
        case pdfium::kPageObjImage:
          has_image = true;
          break;
        case pdfium::kPageObjForm: {
          const int k = api.FPDFFormObj_CountObjects(obj);
          for (int j = 0; j < k; ++j)
            if (auto o = api.FPDFFormObj_GetObject(
                    obj, static_cast<unsigned long>(j)))
              stack.push_back(o);
          break;
        }
        default:
          break;
      }
    }
    // Bounds of objects inside a form are in the form's space; the form's
    // own bounds are the page-space extent of what it draws.
    float l = 0, b = 0, r = 0, t = 0;
    // Only top-level objects containing an image add coverage, and their clipped areas are summed,
    // so overlapping images each count.
    if (has_image && api.FPDFPageObj_GetBounds(top, &l, &b, &r, &t))
      covered += overlap_area(l, b, r, t, g);
  }
  // Example: A4 at 595.28 × 841.89 points is about 501,161 square points, so images must cover
  // about 451,045 of them.
  return covered >= kScanCoverage * page_area;
}

struct Counters {
  std::size_t rasterized = 0, failed = 0, total_jpeg = 0;
};

// Points at 72 per inch become pixels at dpi, rounded and kept within 1..30000; A4 at 150 dpi
// gives 1240 × 1754.
int pixels(float points, std::uint16_t dpi) {
  const float v = std::round(points * static_cast<float>(dpi) / 72.0f);
  return std::max(1, static_cast<int>(std::min(v, 30000.0f)));
}

// Replaces the page by one JPEG of it. The picture shows the page as
// displayed and is placed through the page's view-to-user mapping, so it
// lands where the page was, rotated and offset boxes included.
void rasterize(const Api& api, FPDF_DOCUMENT doc, int index,
               const CompressOptions& opt, Counters& c) {
  // The rendering is scoped so its page and bitmap handles close before the page is loaded again
  // for editing; every failure is counted and leaves the page untouched.
  Bytes jpeg;
  int w = 0, h = 0;
  float W = 0, H = 0;
  {
    pdfium::Page page(api, api.FPDF_LoadPage(doc, index));
    if (!page) {
      ++c.failed;
      return;
    }
    W = api.FPDF_GetPageWidthF(page.get());
    H = api.FPDF_GetPageHeightF(page.get());
    if (!(W > 0) || !(H > 0)) {
      ++c.failed;
      return;
    }
    w = pixels(W, opt.max_dpi);
    h = pixels(H, opt.max_dpi);
    pdfium::Bitmap bmp =
        pdfium::make_bitmap(api, api.FPDFBitmap_Create(w, h, 0));
    if (!bmp) {
      ++c.failed;
      return;
    }
    // Filled white first so areas the page leaves unpainted come out white rather than as whatever
    // the buffer held.
    api.FPDFBitmap_FillRect(bmp.get(), 0, 0, w, h, 0xFFFFFFFF);
    api.FPDF_RenderPageBitmap(bmp.get(), page.get(), 0, 0, w, h, 0, 0);
    const auto* src =
        static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bmp.get()));
    const int stride = api.FPDFBitmap_GetStride(bmp.get());
    image::Rgba rgba;
    rgba.width = static_cast<std::uint32_t>(w);
    rgba.height = static_cast<std::uint32_t>(h);
    rgba.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    // PDFium rows are BGRx and may be padded to the stride; each pixel is reordered to RGBA with
    // opaque alpha into a tightly packed buffer.
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = src + static_cast<std::ptrdiff_t>(y) * stride;
      std::uint8_t* dst =
          rgba.pixels.data() + static_cast<std::size_t>(y) * w * 4;
      for (int x = 0; x < w; ++x) {
        dst[x * 4 + 0] = row[x * 4 + 2];
        dst[x * 4 + 1] = row[x * 4 + 1];
        dst[x * 4 + 2] = row[x * 4 + 0];
        dst[x * 4 + 3] = 255;
      }
    }
    // Freed before encoding so only the RGBA copy is held while the JPEG is written.
    bmp.reset();
    try {
      jpeg =
          image::encode_jpeg(rgba, std::clamp<int>(opt.image_quality, 1, 100));
    } catch (const std::exception&) {
      ++c.failed;
      return;
    }
  }

  pdfium::Page page(api, api.FPDF_LoadPage(doc, index));
  if (!page) {
    ++c.failed;
    return;
  }
  pdfium::UniqueHandle<FPDF_PAGEOBJECT> img(
      api, api.FPDFPageObj_NewImageObj(doc),
      [](const Api& a, FPDF_PAGEOBJECT o) { a.FPDFPageObj_Destroy(o); });
  if (!img) {
    ++c.failed;
    return;
  }
  MemoryReader reader{jpeg.data(), jpeg.size()};
  FPDF_FILEACCESS access{static_cast<unsigned long>(jpeg.size()),
                         &read_block_from_memory, &reader};
  FPDF_PAGE pages[1] = {page.get()};
  // The JPEG is loaded into the new object before anything is removed, so a failed load leaves the
  // page's original content in place.
  if (!api.FPDFImageObj_LoadJpegFileInline(pages, 1, img.get(), &access)) {
    diag("LoadJpegFileInline failed on new obj (page=" + std::to_string(index) +
         ", err=" + std::to_string(api.FPDF_GetLastError()) + ")");
    ++c.failed;
    return;
  }
  // Removed back to front so remaining indices stay valid; a removed object belongs to the caller
  // and is destroyed here.
  for (int i = api.FPDFPage_CountObjects(page.get()) - 1; i >= 0; --i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page.get(), i);
    if (obj && api.FPDFPage_RemoveObject(page.get(), obj))
      api.FPDFPageObj_Destroy(obj);
  }
  const Matrix v = view_to_user_matrix(page_geometry_raw(api, page.get()));
  // Image space is the unit square: scaling the first column by W and the second by H stretches it
  // to the displayed page size before the view-to-user mapping places it.
  const FS_MATRIX m{static_cast<float>(v.a * W), static_cast<float>(v.b * W),
                    static_cast<float>(v.c * H), static_cast<float>(v.d * H),
                    static_cast<float>(v.e),     static_cast<float>(v.f)};
  api.FPDFPageObj_SetMatrix(img.get(), &m);
  // release hands ownership to the page, so the handle no longer destroys the object.
  api.FPDFPage_InsertObject(page.get(), img.release());
  page.generate_content();
  c.total_jpeg += jpeg.size();
  ++c.rasterized;
  diag("  page " + std::to_string(index) + " rasterized: " + std::to_string(w) +
       "x" + std::to_string(h) + " px \u2192 " + std::to_string(jpeg.size()) +
       " bytes JPEG");
}

}  // namespace

// All scan pages are found before any is rasterized, so detection sees only original pages. Mode 0
// or a 0 dpi target skips rasterizing, yet the document is still saved in full, non-incrementally.
Bytes PdfEngine::compress_document_with_options(
    ByteView doc, const CompressOptions& opt) const {
  Bytes out;
  {
    RawDocument d(*this, doc);
    const Api& a = api();
    if (opt.compression_mode != 0 && opt.max_dpi != 0) {
      const int count = a.FPDF_GetPageCount(d.handle());
      diag("Start: pages=" + std::to_string(count) +
           " target_dpi=" + std::to_string(opt.max_dpi) +
           " quality=" + std::to_string(opt.image_quality));
      std::vector<int> scans;
      for (int i = 0; i < count; ++i) {
        pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), i));
        if (page && is_scan_page(a, page.get())) scans.push_back(i);
      }
      diag("Scan-Seiten erkannt: " + std::to_string(scans.size()) + "/" +
           std::to_string(std::max(count, 0)));
      Counters c;
      for (int i : scans) rasterize(a, d.handle(), i, opt, c);
      diag("FERTIG: rasterized=" + std::to_string(c.rasterized) + "/" +
           std::to_string(scans.size()) +
           " scan_pages failed=" + std::to_string(c.failed) +
           " total_jpeg=" + std::to_string(c.total_jpeg) + " bytes");
    }
    const bool ok = save_to_vec(a, d.handle(), pdfium::kSaveNoIncremental, out);
    // Closed before a failed save throws, and before qpdf works on the saved bytes.
    d.close();
    if (!ok)
      throw FolvaneError::compression("Dokument speichern fehlgeschlagen");
  }
  // Information blanking and linearization are done by qpdf on the saved output; its exceptions
  // surface as compression errors.
  if (opt.strip_metadata || opt.linearize) {
    try {
      out = qpdf_tidy::rewrite_info_and_layout(out, opt.strip_metadata,
                                               opt.linearize);
    } catch (const std::exception& e) {
      throw FolvaneError::compression(
          std::string("Dokument speichern fehlgeschlagen: ") + e.what());
    }
  }
  return out;
}

// Returns the estimated output size in bytes and the number of top-level image objects whose
// bitmap could be read; images inside forms are not looked at.
std::pair<std::uint64_t, std::uint32_t> PdfEngine::estimate_compressed_size(
    ByteView doc, const CompressOptions& opt) const {
  RawDocument d(*this, doc);
  const Api& a = api();
  std::uint64_t saving = 0;
  std::uint32_t images = 0;
  const int count = a.FPDF_GetPageCount(d.handle());
  for (int i = 0; i < count; ++i) {
    pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), i));
    if (!page) continue;
    const int n = a.FPDFPage_CountObjects(page.get());
    for (int k = 0; k < n; ++k) {
      FPDF_PAGEOBJECT obj = a.FPDFPage_GetObject(page.get(), k);
      if (!obj || a.FPDFPageObj_GetType(obj) != pdfium::kPageObjImage) continue;
      int w = 0, h = 0;
      {
        pdfium::Bitmap bmp =
            pdfium::make_bitmap(a, a.FPDFImageObj_GetBitmap(obj));
        if (!bmp) continue;
        w = a.FPDFBitmap_GetWidth(bmp.get());
        h = a.FPDFBitmap_GetHeight(bmp.get());
      }
      ++images;
      if (opt.max_dpi == 0) continue;
      FS_MATRIX m{1, 0, 0, 1, 0, 0};
      a.FPDFPageObj_GetMatrix(obj, &m);
      // sqrt(a² + b²) is the drawn width in points, so r_eff is pixels per inch across. Example:
      // 2480 px drawn 595 points wide is about 300 dpi; a 150 dpi target gives s = 0.5.
      const float sx = m.a * m.a + m.b * m.b, sy = m.c * m.c + m.d * m.d;
      if (!(sx > 0 && sy > 0)) continue;
      const float r_eff = static_cast<float>(w) / (std::sqrt(sx) / 72.0f);
      if (!(r_eff > opt.max_dpi)) continue;
      const float s = static_cast<float>(opt.max_dpi) / r_eff;
      // Savings are counted on raw four-byte pixels, with s scaling both sides: 2480 × 3508 gives
      // 34,799,360 before and 8,699,840 after, a saving of 26,099,520.
      const std::uint64_t before = static_cast<std::uint64_t>(w) * h * 4;
      const float after_f = (s * w) * (s * h) * 4.0f;
      const std::uint64_t after =
          after_f > 0 ? static_cast<std::uint64_t>(after_f) : 0;
      if (before > after) saving += before - after;
    }
  }
  // The raw saving is discounted by a factor falling with quality (0.95 below 51, 0.9 up to 80,
  // 0.85 above) and subtracted from the input size, floored at zero.
  const double f = opt.image_quality < 51   ? 0.95
                   : opt.image_quality < 81 ? 0.9
                                            : 0.85;
  const double est =
      static_cast<double>(doc.size()) - static_cast<double>(saving) * f;
  const std::uint64_t estimate = est > 0 ? static_cast<std::uint64_t>(est) : 0;
  return {estimate, images};
}

}  // namespace folvane
