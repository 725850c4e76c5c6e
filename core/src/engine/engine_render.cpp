// PdfEngine: rendering, the visual page comparison, image export and the
// incremental save.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/image_codec.h"
#include "base/large_memory.h"
#include "engine/geometry.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/log.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/incremental_save.h"

namespace folvane {

namespace {

constexpr const char* kLog = "folvane_core::renderer::engine";

// Copies a BGRA bitmap rendered with reverse byte order (so R, G, B, A in
// memory) into a tightly packed RGBA buffer.
std::vector<std::uint8_t> bitmap_rgba(const pdfium::Api& api, FPDF_BITMAP bmp,
                                      int w, int h) {
  const auto* src =
      static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bmp));
  const int stride = api.FPDFBitmap_GetStride(bmp);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(out.data() + static_cast<std::size_t>(y) * w * 4,
                src + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(w) * 4);
  return out;
}

// Converts a BGRA bitmap (PDFium's native order) to RGBA.
std::vector<std::uint8_t> bgra_to_rgba(const pdfium::Api& api, FPDF_BITMAP bmp,
                                       int w, int h) {
  auto out = bitmap_rgba(api, bmp, w, h);
  const int format = api.FPDFBitmap_GetFormat(bmp);
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
    std::swap(out[i], out[i + 2]);
    if (format != pdfium::kBitmapBGRA) out[i + 3] = 255;
  }
  return out;
}

}  // namespace

Bytes PdfEngine::render_page_to_png(ByteView doc, std::size_t page_index,
                                    std::uint32_t width) const {
  int bw = 0, bh = 0;
  LoadedDocument d(*this, doc);
  auto page = d.open_page(page_index);
  const auto fail = [&](const std::string& why) {
    return FolvaneError::render("Rendering fehlgeschlagen für Seite " +
                                std::to_string(page_index) + ": " + why);
  };
  if (!page) throw fail("Seite konnte nicht geladen werden");
  const float pw = api().FPDF_GetPageWidthF(page.get());
  const float ph = api().FPDF_GetPageHeightF(page.get());
  if (!(pw > 0) || !(ph > 0)) throw fail("Seite hat keine Fläche");
  const float s = static_cast<float>(width) / pw;
  const float fw = std::round(pw * s), fh = std::round(ph * s);
  // A tall page at a large width would otherwise ask for gigabytes.
  // A side alone can also be too large while the other rounds to 0 (a page
  // thin as a hair): checking each side keeps the conversion to int defined.
  if (static_cast<double>(fw) * static_cast<double>(fh) >
          static_cast<double>(kMaxRenderPixels) ||
      fw > static_cast<float>(kMaxRenderPixels) ||
      fh > static_cast<float>(kMaxRenderPixels))
    throw FolvaneError::render(
        "Bild zu groß für Seite " + std::to_string(page_index) + ": " +
        std::to_string(static_cast<long long>(fw)) + " x " +
        std::to_string(static_cast<long long>(fh)) +
        " Pixel (höchstens 100 Megapixel)");
  bw = static_cast<int>(fw);
  bh = static_cast<int>(fh);
  // Three bytes a pixel, as the image is sent: the page is opaque (drawn
  // on white), and an alpha channel would be a quarter more memory to
  // fault in, fill and encode. The pixels live in memory of their own
  // (large_memory.h), kept until the bitmap is gone.
  const std::size_t stride = (static_cast<std::size_t>(bw) * 3 + 3) / 4 * 4;
  std::optional<large_memory::Buffer> pixels;
  try {
    if (bw > 0 && bh > 0) pixels.emplace(stride * static_cast<std::size_t>(bh));
  } catch (const std::bad_alloc&) {
    // Reported below as a bitmap that could not be made.
  }
  auto bitmap = pdfium::make_bitmap(
      api(), pixels ? api().FPDFBitmap_CreateEx(bw, bh, pdfium::kBitmapBGR,
                                                pixels->data(),
                                                static_cast<int>(stride))
                    : nullptr);
  if (!bitmap)
    throw fail("Bitmap konnte nicht erstellt werden (" + std::to_string(bw) +
               " x " + std::to_string(bh) + ")");
  api().FPDFBitmap_FillRect(bitmap.get(), 0, 0, bw, bh, 0xFFFFFFFFul);
  const int flags = pdfium::kRenderAnnot;
  api().FPDF_RenderPageBitmap(bitmap.get(), page.get(), 0, 0, bw, bh, 0, flags);
  if (d.form())
    api().FPDF_FFLDraw(d.form(), bitmap.get(), page.get(), 0, 0, bw, bh, 0,
                       flags);
  // The document stays open while encoding straight from PDFium's buffer:
  // copying 5 MB per page first costs more than the lock is worth.
  try {
    return image::encode_png_bgr(
        static_cast<const std::uint8_t*>(
            api().FPDFBitmap_GetBuffer(bitmap.get())),
        bw, bh,
        static_cast<std::size_t>(api().FPDFBitmap_GetStride(bitmap.get())));
  } catch (const std::exception& e) {
    throw FolvaneError::render(std::string("PNG-Kodierung fehlgeschlagen: ") +
                               failure_text(e));
  }
}

Bytes PdfEngine::render_page_diff(ByteView a, ByteView b,
                                  std::size_t page_index,
                                  std::uint32_t width) const {
  // A side whose page cannot be rendered is absent and counts as white. When
  // neither side renders, the answer is that the page exists in neither
  // document, unless a side failed for another reason (the width, a document
  // that does not load): then that reason is reported, not a page count of 0.
  std::optional<FolvaneError> other_failure;
  auto side = [&](ByteView doc) -> std::optional<image::Rgba> {
    try {
      return image::decode(render_page_to_png(doc, page_index, width));
    } catch (const FolvaneError& e) {
      if (e.kind() != FolvaneError::Kind::PageOutOfRange && !other_failure)
        other_failure = e;
      return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto A = side(a);
  const auto B = side(b);
  if (!A && !B) {
    if (other_failure) throw *other_failure;
    throw FolvaneError::page_index_out_of_range(page_index, 0);
  }
  const std::uint32_t W =
      std::max<std::uint32_t>({A ? A->width : 0u, B ? B->width : 0u, 1u});
  const std::uint32_t H =
      std::max<std::uint32_t>({A ? A->height : 0u, B ? B->height : 0u, 1u});
  std::vector<std::uint8_t> out(static_cast<std::size_t>(W) * H * 3);
  auto pixel = [](const std::optional<image::Rgba>& img, std::uint32_t x,
                  std::uint32_t y, std::uint8_t rgb[3]) {
    if (img && x < img->width && y < img->height) {
      const auto* p = img->pixels.data() +
                      (static_cast<std::size_t>(y) * img->width + x) * 4;
      rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
    } else {
      rgb[0] = rgb[1] = rgb[2] = 255;
    }
  };
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t pa[3], pb[3];
      pixel(A, x, y, pa);
      pixel(B, x, y, pb);
      bool differs = false;
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(pa[c]) - int(pb[c])) >= 25) differs = true;
      auto* o = out.data() + (static_cast<std::size_t>(y) * W + x) * 3;
      if (differs) {
        o[0] = 227, o[1] = 97, o[2] = 80;
      } else {
        const int grey = (30 * pa[0] + 59 * pa[1] + 11 * pa[2]) / 200 + 128;
        o[0] = o[1] = o[2] = static_cast<std::uint8_t>(grey);
      }
    }
  try {
    return image::encode_png(out.data(), W, H, 3);
  } catch (const std::exception& e) {
    throw FolvaneError::render(
        std::string("Diff-Bild konnte nicht kodiert werden: ") +
        failure_text(e));
  }
}

Bytes PdfEngine::extract_page_image(ByteView doc, std::size_t page_index,
                                    std::size_t object_index) const {
  std::vector<std::uint8_t> rgba;
  int w = 0, h = 0;
  {
    // The image object is scaled and the content regenerated, then put
    // back: that must never touch the open document's kept copy.
    LoadedDocument d(*this, doc, LoadedDocument::kOwnCopy);
    auto page = d.open_page(page_index);
    if (!page)
      throw FolvaneError::edit("Seite laden fehlgeschlagen: " +
                               pdfium::last_error(api()));
    const int count = api().FPDFPage_CountObjects(page.get());
    FPDF_PAGEOBJECT obj =
        object_index < static_cast<std::size_t>(std::max(count, 0))
            ? api().FPDFPage_GetObject(page.get(),
                                       static_cast<int>(object_index))
            : nullptr;
    if (!obj)
      throw FolvaneError::edit("Objekt " + std::to_string(object_index) +
                               " nicht gefunden");
    if (api().FPDFPageObj_GetType(obj) != pdfium::kPageObjImage)
      throw FolvaneError::edit("Objekt " + std::to_string(object_index) +
                               " ist kein Bildobjekt");
    const auto fail = [](const std::string& why) {
      return FolvaneError::edit("Bild extrahieren fehlgeschlagen: " + why);
    };
    FPDF_IMAGEOBJ_METADATA meta{};
    if (!api().FPDFImageObj_GetImageMetadata(obj, page.get(), &meta))
      throw fail("Bildmetadaten nicht lesbar");
    if (static_cast<int>(meta.width) <= 0 || static_cast<int>(meta.height) <= 0)
      throw fail("ungültige Bildgröße");
    // The size comes from the image's dictionary, which a small file can
    // state as anything: the same budget as for rendering a page applies.
    if (static_cast<std::uint64_t>(meta.width) * meta.height > kMaxRenderPixels)
      throw fail("Bild zu groß (" + std::to_string(meta.width) + " x " +
                 std::to_string(meta.height) +
                 " Pixel, höchstens 100 Megapixel)");
    FS_MATRIX original{};
    if (!api().FPDFPageObj_GetMatrix(obj, &original))
      throw fail("Bildmatrix nicht lesbar");
    // Scale the object to its pixel size in points so that the rendering
    // comes out at the image's own resolution, then restore it.
    const FS_MATRIX pixel_size{static_cast<float>(meta.width),  0, 0,
                               static_cast<float>(meta.height), 0, 0};
    api().FPDFPageObj_SetMatrix(obj, &pixel_size);
    api().FPDFPage_GenerateContent(page.get());
    auto bitmap = pdfium::make_bitmap(
        api(),
        api().FPDFImageObj_GetRenderedBitmap(d.handle(), page.get(), obj));
    api().FPDFPageObj_SetMatrix(obj, &original);
    api().FPDFPage_GenerateContent(page.get());
    if (!bitmap) throw fail("Bild konnte nicht gerendert werden");
    w = api().FPDFBitmap_GetWidth(bitmap.get());
    h = api().FPDFBitmap_GetHeight(bitmap.get());
    if (w <= 0 || h <= 0) throw fail("leeres Bild");
    const int format = api().FPDFBitmap_GetFormat(bitmap.get());
    if (format == pdfium::kBitmapBGRA || format == pdfium::kBitmapBGRx) {
      rgba = bgra_to_rgba(api(), bitmap.get(), w, h);
    } else {
      // Grey or BGR: expand to RGBA row by row.
      const auto* src = static_cast<const std::uint8_t*>(
          api().FPDFBitmap_GetBuffer(bitmap.get()));
      const int stride = api().FPDFBitmap_GetStride(bitmap.get());
      const int bpp = format == pdfium::kBitmapGray ? 1 : 3;
      rgba.resize(static_cast<std::size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const auto* p = src + static_cast<std::size_t>(y) * stride + x * bpp;
          auto* o = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
          if (bpp == 1)
            o[0] = o[1] = o[2] = p[0];
          else
            o[0] = p[2], o[1] = p[1], o[2] = p[0];
          o[3] = 255;
        }
    }
  }
  try {
    return image::encode_png(rgba.data(), w, h, 4);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("PNG-Kodierung fehlgeschlagen: ") +
                             failure_text(e));
  }
}

Bytes PdfEngine::save_bytes_incremental(ByteView doc) const {
  {
    // PDFium decides whether the bytes are a document at all, as for every
    // other operation; the update itself is written on qpdf's object model.
    RawDocument d(
        *this, doc,
        FolvaneError::edit(
            "Dokument für inkrementelles Speichern laden fehlgeschlagen"));
    d.close();
  }
  try {
    // Nothing in the bytes has changed: the update carries the catalog
    // again, which gives the file a new section without altering it.
    return append_unchanged_update(doc, "");
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Inkrementelles Speichern: ") + e.what());
    // The writer's reason (an encrypted file cannot be appended to as it
    // is, a damaged cross-reference section) is what the user needs.
    throw FolvaneError::compression(
        std::string("Dokument speichern fehlgeschlagen: ") + failure_text(e));
  }
}

}  // namespace folvane
