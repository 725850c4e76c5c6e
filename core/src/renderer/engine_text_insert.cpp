// PdfEngine: one line of text inserted into a page.
#include <string>

#include "renderer/engine.h"
#include "renderer/session.h"
#include "utf.h"

namespace folvane {

Bytes PdfEngine::add_text_to_page(ByteView doc, std::size_t page_index,
                                  const std::string& text, double x, double y,
                                  double font_size) const {
  // Loads the document and holds the engine lock for the whole edit.
  LoadedDocument d(*this, doc);
  const auto& a = d.api();
  auto page = d.open_page(page_index);
  // Catches a page that is in range but could not be loaded; an out-of-range index already throws
  // inside open_page.
  if (!page)
    throw FolvaneError::page_index_out_of_range(page_index, d.page_count());
  const PageGeometry geo = page_geometry(a, page.get());
  auto fail = [&] {
    return FolvaneError::edit("Text einfügen fehlgeschlagen: " +
                              pdfium::error_description(a.FPDF_GetLastError()));
  };
  // The font is closed through its handle when the method leaves.
  pdfium::UniqueHandle<FPDF_FONT> font(
      a, a.FPDFText_LoadStandardFont(d.handle(), "Helvetica"),
      [](const pdfium::Api& api, FPDF_FONT f) { api.FPDFFont_Close(f); });
  if (!font) throw fail();
  // No handle owns the text object, so it is destroyed by hand on failure; once inserted, the page
  // owns it.
  FPDF_PAGEOBJECT obj = a.FPDFPageObj_CreateTextObj(
      d.handle(), font.get(), static_cast<float>(font_size));
  if (!obj) throw fail();
  const auto utf16 = utf::utf8_to_utf16(text);
  // PDFium refuses to set an empty text; an empty text object is what
  // the caller asked for then.
  if (!text.empty() && !a.FPDFText_SetText(obj, utf16.data())) {
    a.FPDFPageObj_Destroy(obj);
    throw fail();
  }
  // Moves the text to x, y in the page's coordinate space.
  a.FPDFPageObj_Transform(obj, 1, 0, 0, 1, static_cast<float>(x),
                          static_cast<float>(y));
  a.FPDFPage_InsertObject(page.get(), obj);
  view_to_pdf_coords(a, obj, geo);
  // Without regenerating the content, the inserted object would not appear in the saved page.
  if (!page.generate_content()) throw fail();
  page.close();
  return d.save();
}

}  // namespace folvane
