// The handwritten signature picture placed on a page.
#include <cstring>
#include <exception>
#include <string>

#include "image_codec.h"
#include "renderer/engine.h"
#include "renderer/geometry.h"
#include "renderer/handles.h"
#include "renderer/session.h"

namespace folvane {

Bytes PdfEngine::place_image_on_page(ByteView doc, std::size_t page_index,
                                     ByteView image_bytes, double x, double y,
                                     double width, double height) const {
  // Decoded before the engine lock is taken.
  image::Rgba img;
  try {
    // Decoding errors are rethrown as edit errors carrying the decoder's message.
    img = image::decode(image_bytes);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Bild laden fehlgeschlagen: ") +
                             e.what());
  }
  // A zero-sized image cannot become a bitmap.
  if (img.width == 0 || img.height == 0)
    throw FolvaneError::edit("Bild laden fehlgeschlagen: leeres Bild");
  // PDFium keeps B, G, R, A.
  for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4)
    std::swap(img.pixels[i], img.pixels[i + 2]);
  auto insert_failed = [](const char* what) {
    return FolvaneError::edit(std::string("Bild einfügen fehlgeschlagen: ") +
                              what);
  };

  // The engine lock is taken here, after decoding, and is held until the saved bytes are returned.
  LoadedDocument d(*this, doc);
  const auto& a = d.api();
  const std::size_t count = d.page_count();
  if (page_index >= count)
    throw FolvaneError::page_index_out_of_range(page_index, count);
  pdfium::Page page = d.open_page(page_index);
  // Guards against a page index that passed the count check but still could not be loaded.
  if (!page) throw FolvaneError::page_index_out_of_range(page_index, count);
  const PageGeometry g = page_geometry(a, page.get());

  // A BGRA bitmap whose buffer PDFium allocates itself (null buffer, stride 0).
  auto bitmap = pdfium::make_bitmap(
      a, a.FPDFBitmap_CreateEx(static_cast<int>(img.width),
                               static_cast<int>(img.height),
                               pdfium::kBitmapBGRA, nullptr, 0));
  if (!bitmap) throw insert_failed("Bitmap konnte nicht erstellt werden");
  {
    auto* dst =
        static_cast<std::uint8_t*>(a.FPDFBitmap_GetBuffer(bitmap.get()));
    const int stride = a.FPDFBitmap_GetStride(bitmap.get());
    const std::size_t row = std::size_t(img.width) * 4;
    // Rows are copied one by one because PDFium's stride may be wider than width * 4.
    if (!dst || stride < 0 || static_cast<std::size_t>(stride) < row)
      throw insert_failed("Bitmap konnte nicht erstellt werden");
    for (std::uint32_t r = 0; r < img.height; ++r)
      std::memcpy(dst + std::size_t(r) * static_cast<std::size_t>(stride),
                  img.pixels.data() + std::size_t(r) * row, row);
  }
  pdfium::UniqueHandle<FPDF_PAGEOBJECT> obj(
      a, a.FPDFPageObj_NewImageObj(d.handle()),
      [](const pdfium::Api& api, FPDF_PAGEOBJECT o) {
        api.FPDFPageObj_Destroy(o);
      });
  if (!obj) throw insert_failed("Bildobjekt konnte nicht erstellt werden");
  FPDF_PAGE pages[] = {page.get()};
  if (!a.FPDFImageObj_SetBitmap(pages, 1, obj.get(), bitmap.get()))
    throw insert_failed("Bild konnte nicht gesetzt werden");
  bitmap.reset();
  // The image object starts as a unit square: it is scaled to width × height first and then moved
  // to x, y. In the other order, the offset would be scaled as well.
  a.FPDFPageObj_Transform(obj.get(), static_cast<float>(width), 0, 0,
                          static_cast<float>(height), 0, 0);
  a.FPDFPageObj_Transform(obj.get(), 1, 0, 0, 1, static_cast<float>(x),
                          static_cast<float>(y));
  // After insertion the page owns the object, so the handle must stop owning it.
  FPDF_PAGEOBJECT placed = obj.release();
  a.FPDFPage_InsertObject(page.get(), placed);
  if (!page.generate_content())
    throw insert_failed("Seiteninhalt konnte nicht erzeugt werden");
  view_to_pdf_coords(a, placed, g, page.get());
  // The page is closed before the document is saved.
  page.close();
  return d.save();
}

}  // namespace folvane
