// Compression: pages that are scans made of several images become one JPEG
// each at the target resolution (PDFium renders them); everything else, the
// re-encoding of single-image scans and the lossless step included, is the
// object-model rewrite of compact.h. And the size estimate.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/image_codec.h"
#include "engine/geometry.h"
#include "engine/parsed_copy.h"
#include "engine/pdfium/handles.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/held_bytes.h"
#include "folvane/engine/engine.h"
#include "objects/compact.h"

namespace folvane {

namespace {

using pdfium::Api;

// Share of the page box that images must cover for a page to count as a
// scan.
constexpr double kScanCoverage = 0.9;

// Rendered scan pages whose JPEG the estimate measures.
constexpr std::size_t kRenderedSamples = 3;

// Scan pages looked at on one load of the document, and scan pages drawn
// on one. PDFium keeps the stored data of every page it has loaded with the
// document (a 300 dpi colour scan is a few megabytes), and loading the
// document again costs less than a page's drawing: the pages that are drawn
// are drawn one per load, so that the drawing holds one page's data.
constexpr std::size_t kPagesPerLoad = 8;
constexpr std::size_t kDrawnPagesPerLoad = 1;

void diag(const std::string& line) {
  std::cerr << "[compress] " << line << '\n';
}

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
  if (!(page_area > 0)) return false;
  double covered = 0;
  std::vector<FPDF_PAGEOBJECT> stack;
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
    if (has_image && api.FPDFPageObj_GetBounds(top, &l, &b, &r, &t))
      covered += overlap_area(l, b, r, t, g);
  }
  return covered >= kScanCoverage * page_area;
}

struct Counters {
  std::size_t rasterized = 0, failed = 0, total_jpeg = 0;
};

int pixels(float points, std::uint16_t dpi) {
  const float v = std::round(points * static_cast<float>(dpi) / 72.0f);
  return std::max(1, static_cast<int>(std::min(v, 30000.0f)));
}

// One JPEG of the page as displayed, at the target resolution and quality;
// empty when the page cannot be rendered or encoded. The page is drawn into
// `canvas`, kept from page to page and encoded where it is (fresh memory
// for every page, and a copy of it, cost more than the drawing), white
// first. `W` x `H` is the page's displayed size in points, `w` x `h` the
// picture's in pixels.
Bytes render_jpeg(const Api& api, FPDF_PAGE page, const CompressOptions& opt,
                  std::vector<std::uint8_t>& canvas, float& W, float& H, int& w,
                  int& h) {
  W = api.FPDF_GetPageWidthF(page);
  H = api.FPDF_GetPageHeightF(page);
  if (!(W > 0) || !(H > 0)) return {};
  w = pixels(W, opt.max_dpi);
  h = pixels(H, opt.max_dpi);
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  canvas.resize(stride * static_cast<std::size_t>(h));
  pdfium::Bitmap bmp = pdfium::make_bitmap(
      api, api.FPDFBitmap_CreateEx(w, h, pdfium::kBitmapBGRx, canvas.data(),
                                   static_cast<int>(stride)));
  if (!bmp) return {};
  api.FPDFBitmap_FillRect(bmp.get(), 0, 0, w, h, 0xFFFFFFFF);
  api.FPDF_RenderPageBitmap(bmp.get(), page, 0, 0, w, h, 0, 0);
  bmp.reset();
  try {
    return image::encode_jpeg_bgrx(canvas.data(), static_cast<std::uint32_t>(w),
                                   static_cast<std::uint32_t>(h), stride,
                                   std::clamp<int>(opt.image_quality, 1, 100));
  } catch (const std::exception&) {
    return {};
  }
}

// Where the picture of the page lands: the page as displayed, through its
// view-to-user mapping, rotated and offset boxes included. `W` x `H` is the
// page's displayed size in points.
std::array<double, 6> picture_matrix(const Api& api, FPDF_PAGE page, float W,
                                     float H) {
  const Matrix v = view_to_user_matrix(page_geometry_raw(api, page));
  return {v.a * W, v.b * W, v.c * H, v.d * H, v.e, v.f};
}

// Calls `each` with every page of `candidates` (ascending) that is a scan
// page, loaded. PDFium keeps the stored data of every stream it has read
// (the scans' images) with the document until it is closed: it is loaded
// anew every `per_load` scan pages, and what reading a page touched of a
// document held mapped is let go, so that a long scan passes through memory
// a few pages at a time.
void for_each_scan_page(
    const PdfEngine& engine, ByteView doc,
    const std::vector<std::size_t>& candidates, std::size_t per_load,
    const std::function<void(const Api&, FPDF_PAGE, std::size_t)>& each) {
  const Api& a = engine.api();
  for (std::size_t next = 0; next < candidates.size();) {
    RawDocument d(engine, doc, LoadedDocument::kOwnCopy);
    const auto count =
        static_cast<std::size_t>(std::max(a.FPDF_GetPageCount(d.handle()), 0));
    for (std::size_t scans = 0; next < candidates.size() && scans < per_load;
         ++next) {
      const std::size_t i = candidates[next];
      if (i >= count) return;
      pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(i)));
      if (!page || !is_scan_page(a, page.get())) continue;
      ++scans;
      each(a, page.get(), i);
      release_read_pages(doc);
    }
  }
}

// Replaces the page by one JPEG of it. The picture shows the page as
// displayed and is placed through the page's view-to-user mapping, so it
// lands where the page was, rotated and offset boxes included.
void rasterize(const Api& api, FPDF_DOCUMENT doc, int index,
               const CompressOptions& opt, std::vector<std::uint8_t>& canvas,
               Counters& c) {
  pdfium::Page page(api, api.FPDF_LoadPage(doc, index));
  if (!page) {
    ++c.failed;
    return;
  }
  int w = 0, h = 0;
  float W = 0, H = 0;
  const Bytes jpeg = render_jpeg(api, page.get(), opt, canvas, W, H, w, h);
  if (jpeg.empty()) {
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
  if (!api.FPDFImageObj_LoadJpegFileInline(pages, 1, img.get(), &access)) {
    diag("LoadJpegFileInline failed on new obj (page=" + std::to_string(index) +
         ", err=" + std::to_string(api.FPDF_GetLastError()) + ")");
    ++c.failed;
    return;
  }
  for (int i = api.FPDFPage_CountObjects(page.get()) - 1; i >= 0; --i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page.get(), i);
    if (obj && api.FPDFPage_RemoveObject(page.get(), obj))
      api.FPDFPageObj_Destroy(obj);
  }
  const std::array<double, 6> at = picture_matrix(api, page.get(), W, H);
  const FS_MATRIX m{static_cast<float>(at[0]), static_cast<float>(at[1]),
                    static_cast<float>(at[2]), static_cast<float>(at[3]),
                    static_cast<float>(at[4]), static_cast<float>(at[5])};
  api.FPDFPageObj_SetMatrix(img.get(), &m);
  api.FPDFPage_InsertObject(page.get(), img.release());
  page.generate_content();
  c.total_jpeg += jpeg.size();
  ++c.rasterized;
  diag("  page " + std::to_string(index) + " rasterized: " + std::to_string(w) +
       "x" + std::to_string(h) + " px \u2192 " + std::to_string(jpeg.size()) +
       " bytes JPEG");
}

}  // namespace

// Scan pages drawn at one resolution and quality, each as it takes the
// page's place (draw_as_picture).
struct DrawnScans {
  struct Page {
    std::size_t index = 0;
    Bytes jpeg;
    std::uint32_t width = 0, height = 0;
    std::array<double, 6> at{};
  };
  std::uint16_t dpi = 0;
  int quality = 0;
  std::vector<Page> pages;
};

namespace {

compact::Settings settings_of(const CompressOptions& opt) {
  compact::Settings s;
  s.compress_streams = opt.compress_streams;
  s.remove_unused = opt.remove_unused;
  s.deduplicate = opt.deduplicate;
  s.blank_info = opt.strip_metadata;
  s.linearize = opt.linearize;
  s.max_dpi = opt.compression_mode != 0 ? opt.max_dpi : 0;
  s.quality = std::clamp<int>(opt.image_quality, 1, 100);
  return s;
}

}  // namespace

CompressedDocument PdfEngine::compress_document_reporting(
    ByteView doc, const CompressOptions& opt) const {
  const compact::Settings settings = settings_of(opt);
  // qpdf reads the document once, for the classification and the rewrite,
  // unless PDFium renders pages first.
  Bytes rendered;
  std::optional<compact::Rewrite> rewrite;
  std::string unreadable;
  try {
    rewrite.emplace(doc);
  } catch (const std::exception& e) {
    unreadable = failure_text(e);  // the rewrite below says so
  }
  std::vector<std::size_t> candidates;
  if (settings.max_dpi != 0 && rewrite) {
    try {
      const auto kinds = rewrite->page_kinds();
      for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == compact::PageKind::MaybeScan) candidates.push_back(i);
    } catch (const std::exception&) {
      // A page tree qpdf cannot walk: the rewrite below says so.
    }
  }
  // Where qpdf numbers the pages as PDFium does, each scan page's picture
  // takes the page's place on qpdf's model, and the document is written
  // once from there: PDFium only draws. Elsewhere PDFium puts the pictures
  // in and writes the document whole, which qpdf then reads again.
  bool on_model = false;
  if (!candidates.empty()) {
    try {
      on_model = rewrite->lists_pages_as_counted();
    } catch (const std::exception&) {
      on_model = false;
    }
  }
  if (on_model) {
    Counters c;
    // The pages the estimate of this version drew at these settings are
    // not drawn again.
    std::shared_ptr<const DrawnScans> drawn;
    if (const auto view = view_of(doc)) {
      const auto guard = lock();
      drawn = view->drawn_scans;
    }
    if (drawn && (drawn->dpi != opt.max_dpi ||
                  drawn->quality != std::clamp<int>(opt.image_quality, 1, 100)))
      drawn.reset();
    if (drawn) {
      for (const DrawnScans::Page& p : drawn->pages) {
        const auto at =
            std::find(candidates.begin(), candidates.end(), p.index);
        if (at == candidates.end()) continue;
        candidates.erase(at);
        rewrite->draw_as_picture(p.index, p.jpeg, p.width, p.height, p.at);
        c.total_jpeg += p.jpeg.size();
        ++c.rasterized;
      }
    }
    std::vector<std::uint8_t> canvas;
    for_each_scan_page(
        *this, doc, candidates, kDrawnPagesPerLoad,
        [&](const Api& a, FPDF_PAGE page, std::size_t i) {
          int w = 0, h = 0;
          float W = 0, H = 0;
          const Bytes jpeg = render_jpeg(a, page, opt, canvas, W, H, w, h);
          if (jpeg.empty()) {
            ++c.failed;
            return;
          }
          rewrite->draw_as_picture(i, jpeg, static_cast<std::uint32_t>(w),
                                   static_cast<std::uint32_t>(h),
                                   picture_matrix(a, page, W, H));
          c.total_jpeg += jpeg.size();
          ++c.rasterized;
        });
    diag("FERTIG: rasterized=" + std::to_string(c.rasterized) +
         " failed=" + std::to_string(c.failed) +
         " total_jpeg=" + std::to_string(c.total_jpeg) + " bytes");
  } else if (!candidates.empty()) {
    RawDocument d(*this, doc);
    const Api& a = api();
    const int count = a.FPDF_GetPageCount(d.handle());
    diag("Start: pages=" + std::to_string(count) +
         " target_dpi=" + std::to_string(opt.max_dpi) +
         " quality=" + std::to_string(opt.image_quality));
    std::vector<int> scans;
    for (std::size_t i : candidates) {
      if (i >= static_cast<std::size_t>(std::max(count, 0))) break;
      pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(i)));
      if (page && is_scan_page(a, page.get()))
        scans.push_back(static_cast<int>(i));
    }
    diag("Scan-Seiten erkannt: " + std::to_string(scans.size()) + "/" +
         std::to_string(std::max(count, 0)));
    std::vector<std::uint8_t> canvas;
    Counters c;
    for (int i : scans) rasterize(a, d.handle(), i, opt, canvas, c);
    diag("FERTIG: rasterized=" + std::to_string(c.rasterized) + "/" +
         std::to_string(scans.size()) +
         " scan_pages failed=" + std::to_string(c.failed) +
         " total_jpeg=" + std::to_string(c.total_jpeg) + " bytes");
    if (c.rasterized > 0) {
      const bool ok =
          save_to_vec(a, d.handle(), pdfium::kSaveNoIncremental, rendered);
      d.close();
      if (!ok)
        throw FolvaneError::compression("Dokument speichern fehlgeschlagen");
    }
  } else {
    // A document PDFium cannot load fails here as before.
    RawDocument d(*this, doc);
  }
  try {
    if (!rendered.empty()) {
      // PDFium wrote every object anew: any page may read otherwise.
      rewrite.reset();
      compact::Rewritten r = compact::Rewrite(rendered).write(settings);
      return {std::move(r.bytes), std::nullopt};
    }
    if (!rewrite) throw std::runtime_error(unreadable);
    // Pages drawn as pictures held no text, and hold none now.
    compact::Rewritten r = rewrite->write(settings);
    return {std::move(r.bytes), std::move(r.changed_pages)};
  } catch (const FolvaneError&) {
    throw;  // a decode limit, named as it is
  } catch (const std::exception& e) {
    throw FolvaneError::compression(
        std::string("Dokument speichern fehlgeschlagen: ") + failure_text(e));
  }
}

Bytes PdfEngine::compress_document_with_options(
    ByteView doc, const CompressOptions& opt) const {
  return compress_document_reporting(doc, opt).bytes;
}

std::pair<std::uint64_t, std::uint32_t> PdfEngine::estimate_compressed_size(
    ByteView doc, const CompressOptions& opt) const {
  const compact::Settings settings = settings_of(opt);
  std::vector<std::size_t> candidates;
  if (settings.max_dpi != 0) {
    try {
      const auto kinds = compact::classify_pages(doc);
      for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == compact::PageKind::MaybeScan) candidates.push_back(i);
    } catch (const std::exception&) {
      // Unreadable for qpdf: the prediction below says so.
    }
  }
  // Pages the compression renders become JPEGs whose size depends on what
  // they show (paper, grain, photographs): a few of them, spread over the
  // document, are rendered and encoded as the compression would, and the
  // others are expected to take as many bytes per pixel. A document PDFium
  // cannot load fails here as it would in the compression.
  double rendered_bpp = 0;
  std::vector<int> scans;  // the pages the compression renders
  for_each_scan_page(*this, doc, candidates, kPagesPerLoad,
                     [&](const Api&, FPDF_PAGE, std::size_t i) {
                       scans.push_back(static_cast<int>(i));
                     });
  // The samples are drawn on copies of their own, as the compression draws
  // them: drawn on the copy kept open, their images would stay decoded with
  // it.
  std::vector<std::size_t> samples;
  const std::size_t n = std::min<std::size_t>(kRenderedSamples, scans.size());
  for (std::size_t k = 0; k < n; ++k)
    samples.push_back(static_cast<std::size_t>(
        scans[n == 1 ? 0 : k * (scans.size() - 1) / (n - 1)]));
  if (samples.empty()) {
    RawDocument d(*this, doc);
  } else {
    double bytes = 0, px = 0;
    std::vector<std::uint8_t> canvas;
    // Drawn as the compression draws them, and kept for it.
    auto drawn = std::make_shared<DrawnScans>();
    drawn->dpi = opt.max_dpi;
    drawn->quality = std::clamp<int>(opt.image_quality, 1, 100);
    for_each_scan_page(
        *this, doc, samples, kDrawnPagesPerLoad,
        [&](const Api& a, FPDF_PAGE page, std::size_t i) {
          int w = 0, h = 0;
          float W = 0, H = 0;
          Bytes jpeg = render_jpeg(a, page, opt, canvas, W, H, w, h);
          if (jpeg.empty()) return;
          bytes += static_cast<double>(jpeg.size());
          px += static_cast<double>(w) * h;
          drawn->pages.push_back(
              {i, std::move(jpeg), static_cast<std::uint32_t>(w),
               static_cast<std::uint32_t>(h), picture_matrix(a, page, W, H)});
        });
    if (px > 0) rendered_bpp = bytes / px;
    if (const auto view = view_of(doc)) {
      const auto guard = lock();
      view->drawn_scans = std::move(drawn);
    }
  }
  compact::Prediction p;
  try {
    p = compact::predict(doc, settings, scans, rendered_bpp);
  } catch (const std::exception& e) {
    throw FolvaneError::compression(std::string("Größe nicht abschätzbar: ") +
                                    failure_text(e));
  }
  // A result that is not smaller is never installed.
  const std::uint64_t size =
      doc.empty() ? 0 : std::clamp<std::uint64_t>(p.size, 1, doc.size());
  return {size, p.images};
}

}  // namespace folvane
