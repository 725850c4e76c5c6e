// PdfEngine: the visible signature stamp, a text object over a highlight.
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <qpdf/QUtil.hh>

#include "engine/geometry.h"
#include "engine/pdfium/handles.h"
#include "engine/session.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"

namespace folvane {

namespace {

constexpr int kHighlightSubtype = 9;
constexpr int kColorTypeColor = 0;  // FPDFANNOT_COLORTYPE_Color
constexpr float kStampFontSize = 12.0f;
constexpr int kFontTypeTrueType = 2;  // FPDF_FONT_TRUETYPE

// Sans-serif system fonts for text the standard font cannot hold, in order
// of preference (Liberation Sans has Helvetica's metrics).
constexpr std::array<const char*, 4> kWideFontFiles = {
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
};

// The first of those fonts that can be read; read once per process.
const std::optional<Bytes>& wide_font() {
  static const std::optional<Bytes> font = []() -> std::optional<Bytes> {
    for (const char* path : kWideFontFiles) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      Bytes data((std::istreambuf_iterator<char>(in)),
                 std::istreambuf_iterator<char>());
      if (!data.empty()) return data;
    }
    return std::nullopt;
  }();
  return font;
}

// Helvetica writes WinAnsi codes: any other character would come out as a
// different one. Such text gets an embedded TrueType font instead.
pdfium::UniqueHandle<FPDF_FONT> stamp_font(const pdfium::Api& a,
                                           FPDF_DOCUMENT doc,
                                           const std::string& text) {
  std::string ignored;
  FPDF_FONT font = nullptr;
  if (QUtil::utf8_to_win_ansi(text, ignored, '?')) {
    font = a.FPDFText_LoadStandardFont(doc, "Helvetica");
    if (!font)
      throw FolvaneError::edit(
          "Text einfügen fehlgeschlagen: Schrift Helvetica nicht ladbar");
  } else {
    const std::optional<Bytes>& file = wide_font();
    if (!file)
      throw FolvaneError::edit(
          "Text einfügen fehlgeschlagen: Keine Schrift für Zeichen außerhalb "
          "von Windows-1252 gefunden");
    font = a.FPDFText_LoadFont(doc, file->data(),
                               static_cast<unsigned int>(file->size()),
                               kFontTypeTrueType, 1);
    if (!font)
      throw FolvaneError::edit(
          "Text einfügen fehlgeschlagen: Schrift nicht ladbar");
  }
  return pdfium::UniqueHandle<FPDF_FONT>(
      a, font,
      [](const pdfium::Api& api, FPDF_FONT f) { api.FPDFFont_Close(f); });
}

// Coordinates are taken in single precision; a double beyond float's range
// would not convert, and nothing that far off a page can be seen anyway.
float to_float(double v) {
  constexpr double kLimit = 1e9;
  return static_cast<float>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

Bytes PdfEngine::add_signature_stamp(ByteView original, std::size_t page_index,
                                     const std::string& text, double x,
                                     double y, double width,
                                     double height) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  LoadedDocument d(*this, doc);
  const auto& a = api();
  pdfium::Page page = d.open_page(page_index);
  if (!page)
    throw FolvaneError::page_index_out_of_range(page_index, d.page_count());
  const PageGeometry g = page_geometry(a, page.get());

  // The text first, so it is written into the page content before the
  // annotation is added to the page's annotation list.
  {
    const auto text_failed = [&](const std::string& why) {
      return FolvaneError::edit("Text einfügen fehlgeschlagen: " + why);
    };
    pdfium::UniqueHandle<FPDF_FONT> font = stamp_font(a, d.handle(), text);
    pdfium::UniqueHandle<FPDF_PAGEOBJECT> obj(
        a, a.FPDFPageObj_CreateTextObj(d.handle(), font.get(), kStampFontSize),
        [](const pdfium::Api& api, FPDF_PAGEOBJECT o) {
          api.FPDFPageObj_Destroy(o);
        });
    if (!obj) throw text_failed("Textobjekt nicht erstellt");
    const std::vector<unsigned short> utf16 = utf::utf8_to_utf16(text);
    if (!a.FPDFText_SetText(obj.get(), utf16.data()))
      throw text_failed("Text nicht gesetzt");
    const double tx = x + 4, ty = y + height * 0.5 - 6;
    a.FPDFPageObj_Transform(obj.get(), 1, 0, 0, 1, to_float(tx), to_float(ty));
    FPDF_PAGEOBJECT placed = obj.release();
    a.FPDFPage_InsertObject(page.get(), placed);
    view_to_pdf_coords(a, placed, g, page.get());
    if (!page.generate_content())
      throw text_failed("Seiteninhalt nicht erzeugt");
  }

  // The highlight: both corners mapped into user space, normalised and
  // clipped to the page box.
  {
    pdfium::UniqueHandle<FPDF_ANNOTATION> annot(
        a, a.FPDFPage_CreateAnnot(page.get(), kHighlightSubtype),
        [](const pdfium::Api& api, FPDF_ANNOTATION h) {
          api.FPDFPage_CloseAnnot(h);
        });
    if (!annot) throw FolvaneError::edit("Annotation erstellen fehlgeschlagen");
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    view_to_user(g, to_float(x), to_float(y), x0, y0);
    view_to_user(g, to_float(x + width), to_float(y + height), x1, y1);
    const float left = std::max<float>(std::min(x0, x1), g.x);
    const float right = std::min<float>(std::max(x0, x1), g.x + g.width);
    const float bottom = std::max<float>(std::min(y0, y1), g.y);
    const float top = std::min<float>(std::max(y0, y1), g.y + g.height);
    // A field wholly outside the page box would leave an inverted rectangle
    // and a stamp nobody sees.
    if (!(left < right) || !(bottom < top))
      throw FolvaneError::edit("Signaturfeld liegt außerhalb der Seite " +
                               std::to_string(page_index + 1));
    const FS_RECTF rect{left, top, right, bottom};
    const FS_QUADPOINTSF quad{left, top,    right, top,
                              left, bottom, right, bottom};
    if (!a.FPDFAnnot_SetRect(annot.get(), &rect) ||
        !a.FPDFAnnot_AppendAttachmentPoints(annot.get(), &quad) ||
        !a.FPDFAnnot_SetColor(annot.get(), kColorTypeColor, 255, 200, 200, 90))
      throw FolvaneError::edit("Annotation erstellen fehlgeschlagen");
  }
  page.close();
  return d.save();
}

}  // namespace folvane
