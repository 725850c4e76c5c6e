// PdfEngine: the page-object model and its reads (text and image objects),
// the check that an edit kept the page's text, and locating an object.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <qpdf/QPDF.hh>

#include "base/bidi.h"
#include "base/qpdf_memory.h"
#include "engine/geometry.h"
#include "engine/hidden_content.h"
#include "engine/page_objects.h"
#include "engine/session.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"
#include "objects/content_stream.h"
#include "objects/decode_limits.h"
#include "objects/page_lookup.h"

namespace folvane {

namespace objects_detail {

std::string text_object_text(const pdfium::Api& api, FPDF_PAGEOBJECT obj,
                             FPDF_TEXTPAGE text_page) {
  const unsigned long bytes =
      api.FPDFTextObj_GetText(obj, text_page, nullptr, 0);
  if (bytes == 0) return {};
  std::vector<unsigned char> buf(bytes + 2, 0);
  const unsigned long got = api.FPDFTextObj_GetText(
      obj, text_page, reinterpret_cast<FPDF_WCHAR*>(buf.data()), bytes);
  if (got == 0 || got > bytes) return {};
  buf.resize(got);
  return utf::utf16le_to_utf8(buf);
}

FPDF_PAGEOBJECT object_at(const pdfium::Api& api, FPDF_PAGE page,
                          std::size_t index) {
  const int count = api.FPDFPage_CountObjects(page);
  if (count <= 0 || index >= static_cast<std::size_t>(count)) return nullptr;
  return api.FPDFPage_GetObject(page, static_cast<int>(index));
}

FolvaneError object_not_found(std::size_t index) {
  return FolvaneError::edit("Objekt " + std::to_string(index) +
                            " nicht gefunden");
}

FolvaneError not_removed(std::size_t index) {
  return FolvaneError::edit("Objekt " + std::to_string(index) +
                            " konnte nicht entfernt werden");
}

}  // namespace objects_detail

using namespace objects_detail;

namespace {

// The axis-parallel box around the object's four transformed corners, in
// user space; false when PDFium cannot give them.
bool rotated_box(const pdfium::Api& api, FPDF_PAGEOBJECT obj, float& left,
                 float& bottom, float& right, float& top) {
  FS_QUADPOINTSF q{};
  if (!api.FPDFPageObj_GetRotatedBounds(obj, &q)) return false;
  left = std::min({q.x1, q.x2, q.x3, q.x4});
  right = std::max({q.x1, q.x2, q.x3, q.x4});
  bottom = std::min({q.y1, q.y2, q.y3, q.y4});
  top = std::max({q.y1, q.y2, q.y3, q.y4});
  return true;
}

struct ViewBox {
  double x, y, width, height;
};

// A user-space box as a box of the displayed page (single precision, the
// inverse of view_to_pdf_coords).
ViewBox to_view(const PageGeometry& g, float left, float bottom, float right,
                float top) {
  const auto map = [&](float X, float Y, float& vx, float& vy) {
    const float px = X - g.x, py = Y - g.y;
    switch (g.rotation) {
      case 90:
        vx = py, vy = g.width - px;
        break;
      case 180:
        vx = g.width - px, vy = g.height - py;
        break;
      case 270:
        vx = g.height - py, vy = px;
        break;
      default:
        vx = px, vy = py;
        break;
    }
  };
  float x1, y1, x2, y2;
  map(left, bottom, x1, y1);
  map(right, top, x2, y2);
  return {std::min(x1, x2), std::min(y1, y2), std::fabs(x2 - x1),
          std::fabs(y2 - y1)};
}

std::string font_text(const pdfium::Api& api, FPDF_FONT font,
                      size_t (*const pdfium::Api::*fn)(FPDF_FONT, char*,
                                                       size_t)) {
  if (!font) return {};
  const size_t n = (api.*fn)(font, nullptr, 0);
  if (n == 0) return {};
  std::string buf(n, '\0');
  if ((api.*fn)(font, buf.data(), n) != n) return {};
  buf.resize(std::strlen(buf.c_str()));
  return utf::replace_invalid_utf8(buf);
}

// Reads the page's objects of one type in the document-object style; `fill`
// turns each object with a readable box into a record. With `shown_only`
// the objects of hidden layers are left out.
template <typename Record, typename Fill>
std::vector<Record> read_objects(const PdfEngine& engine, ByteView doc,
                                 std::size_t page_index, int type,
                                 bool shown_only, Fill&& fill) {
  const pdfium::Api& api = engine.api();
  LoadedDocument d(engine, doc);
  auto page = d.open_page(page_index);
  if (!page)
    throw FolvaneError::edit("Seite laden fehlgeschlagen: " +
                             pdfium::last_error(api));
  const double pw = api.FPDF_GetPageWidthF(page.get());
  const double ph = api.FPDF_GetPageHeightF(page.get());
  const PageGeometry g = page_geometry(api, page.get());
  std::vector<Record> out;
  // Hidden objects are left out before the text page is made: a glyph of
  // theirs would otherwise take the place of a shown one drawn where it is.
  std::optional<HiddenContent> hidden;
  if (shown_only)
    hidden.emplace(api, d.handle(), page.get(), page_index, TextLayers::Shown);
  TextPage text_page;
  if (type == pdfium::kPageObjText) text_page = open_text_page(api, page.get());
  const int count = api.FPDFPage_CountObjects(page.get());
  for (int i = 0; i < count; ++i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page.get(), i);
    if (!obj) break;
    if (api.FPDFPageObj_GetType(obj) != type) continue;
    if (hidden && hidden->leaves_out(obj)) continue;
    float l, b, r, t;
    if (!rotated_box(api, obj, l, b, r, t)) continue;
    const ViewBox box = to_view(g, l, b, r, t);
    Record rec;
    rec.index = static_cast<std::uint64_t>(i);
    rec.x = box.x, rec.y = box.y, rec.width = box.width,
    rec.height = box.height;
    rec.page_width = pw, rec.page_height = ph;
    fill(rec, obj, text_page.get());
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

namespace {

// The page's text objects; with `shown_only` those hidden layers draw are
// left out.
std::vector<TextObject> text_objects(const PdfEngine& engine, ByteView doc,
                                     std::size_t page_index, bool shown_only) {
  const pdfium::Api& a = engine.api();
  return read_objects<TextObject>(
      engine, doc, page_index, pdfium::kPageObjText, shown_only,
      [&](TextObject& rec, FPDF_PAGEOBJECT obj, FPDF_TEXTPAGE tp) {
        rec.text = tp ? utf::without_control_chars(text_object_text(a, obj, tp))
                      : std::string();
        FPDF_FONT font = a.FPDFTextObj_GetFont(obj);
        rec.font_name =
            font_text(a, font, &pdfium::Api::FPDFFont_GetBaseFontName);
        rec.font_family =
            font_text(a, font, &pdfium::Api::FPDFFont_GetFamilyName);
        // A failed read (-1) sets no flag rather than every flag.
        const int flags = font ? a.FPDFFont_GetFlags(font) : -1;
        if (flags >= 0) {
          rec.is_italic = (flags & 64) != 0;
          rec.is_bold = (flags & 262144) != 0;
        }
        rec.is_embedded = font && a.FPDFFont_GetIsEmbedded(font) == 1;
        float size = 0;
        if (!a.FPDFTextObj_GetFontSize(obj, &size)) size = 0;
        FS_MATRIX m{};
        float scale = 0;
        // The length of the image of the vertical unit vector: the size as
        // drawn, also for rotated or mirrored text.
        if (a.FPDFPageObj_GetMatrix(obj, &m)) scale = std::hypot(m.c, m.d);
        rec.font_size = static_cast<double>(size * scale);
        unsigned int r = 0, g = 0, b = 0, al = 0;
        if (a.FPDFPageObj_GetFillColor(obj, &r, &g, &b, &al) && r <= 255 &&
            g <= 255 && b <= 255 && al <= 255)
          rec.fill_color = {
              static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
              static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(al)};
        else
          rec.fill_color = {0, 0, 0, 255};
      });
}

}  // namespace

std::vector<TextObject> PdfEngine::get_page_text_objects(
    ByteView doc, std::size_t page_index) const {
  return text_objects(*this, doc, page_index, false);
}

std::vector<ImageObject> PdfEngine::get_page_image_objects(
    ByteView doc, std::size_t page_index) const {
  return read_objects<ImageObject>(
      *this, doc, page_index, pdfium::kPageObjImage, false,
      [](ImageObject&, FPDF_PAGEOBJECT, FPDF_TEXTPAGE) {});
}

std::vector<TextBlock> PdfEngine::get_page_text_blocks(
    ByteView doc, std::size_t page_index) const {
  // The blocks are what the page shows.
  std::vector<TextBlock> blocks = group_text_objects_into_blocks(
      text_objects(*this, doc, page_index, true));
  if (blocks.empty()) return blocks;
  // A line reads as the page's characters in its box read, in the reading
  // order of the page text, wherever those are its own characters: the
  // objects' texts know nothing of word gaps made by spacing or of blank
  // glyphs that leave no gap. A line holding right-to-left text is drawn
  // glyph by glyph, or in runs whose text PDFium has half turned around:
  // joined by position its objects read backwards, so it always reads so.
  TextLayout layout;
  try {
    layout = get_page_text_layout(doc, page_index);
  } catch (const FolvaneError&) {
    return blocks;  // the objects' texts as they are
  }
  // The letters of a text, without blanks and accents: the page's reading
  // puts blanks at word gaps and joins accents drawn as glyphs of their own
  // with their letters ("F¨ur" reads "Für").
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  const auto letters_of = [&](const std::string& text) {
    std::u32string out;
    const auto keep = [&](UChar32 c) {
      const auto mask = U_GET_GC_MASK(c);
      if (!u_isUWhiteSpace(c) &&
          (mask & (U_GC_MN_MASK | U_GC_SK_MASK | U_GC_LM_MASK)) == 0)
        out.push_back(static_cast<char32_t>(c));
    };
    for (char32_t c : utf::utf8_to_code_points(text)) {
      UChar parts[8];
      UErrorCode e = U_ZERO_ERROR;
      const int32_t n = U_SUCCESS(err)
                            ? unorm2_getDecomposition(
                                  nfd, static_cast<UChar32>(c), parts, 8, &e)
                            : -1;
      if (n < 0 || U_FAILURE(e)) {
        keep(static_cast<UChar32>(c));
        continue;
      }
      for (int32_t i = 0; i < n;) {
        UChar32 part = 0;
        U16_NEXT(parts, i, n, part);
        keep(part);
      }
    }
    return out;
  };
  for (TextBlock& block : blocks) {
    bool changed = false;
    for (TextBlockLine& line : block.lines) {
      std::string text;
      for (const TextChar& c : layout.chars) {
        const double cx = c.x + c.width / 2, cy = c.y + c.height / 2;
        if (cx >= line.x && cx <= line.x + line.width && cy >= line.y &&
            cy <= line.y + line.height && !(text.empty() && c.ch == " "))
          text += c.ch;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (text.empty() || text == line.text) continue;
      const bool right_to_left =
          bidi::has_right_to_left(utf::utf8_to_code_points(line.text));
      if (!right_to_left && letters_of(text) != letters_of(line.text)) continue;
      line.text = std::move(text);
      changed = true;
    }
    if (!changed) continue;
    block.text.clear();
    for (std::size_t i = 0; i < block.lines.size(); ++i)
      block.text += (i ? "\n" : "") + block.lines[i].text;
  }
  return blocks;
}

namespace {

// Whether the page's content streams (an array of /Contents) split a text
// object between them: one ends inside BT ... ET, or cannot be read on its
// own (a token cut in two).
bool text_object_split(ByteView doc, std::size_t page_index) {
  try {
    QPDF q;
    read_bytes(q, doc);
    PageFinder find(q, doc);
    QPDFObjectHandle page = find.at(page_index);
    QPDFObjectHandle contents =
        page.isDictionary() ? page.getKey("/Contents") : QPDFObjectHandle();
    if (!contents.isArray()) return false;
    for (int i = 0; i + 1 < contents.getArrayNItems(); ++i) {
      std::string data;
      if (!limits::decode_stream(contents.getArrayItem(i), data)) continue;
      int open = 0;
      try {
        for (const editor::ContentOperation& op : editor::parse_content(data))
          open += op.op == "BT" ? 1 : op.op == "ET" ? -1 : 0;
      } catch (const FolvaneError&) {
        return true;
      }
      if (open > 0) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

void ensure_text_survives(const PdfEngine& engine, ByteView before,
                          ByteView after, std::size_t page_index,
                          std::size_t tolerated) {
  std::size_t n = 0;
  try {
    n = engine.get_page_text_objects(before, page_index).size();
  } catch (const FolvaneError&) {
    return;
  }
  if (n <= tolerated) return;
  bool lost = true;
  try {
    lost = engine.get_page_text_objects(after, page_index).empty();
  } catch (const FolvaneError&) {
    lost = true;
  }
  if (lost)
    throw FolvaneError::edit(
        "Bearbeitung abgebrochen: Die Seite verlöre dabei ihren gesamten Text "
        "(" +
        std::to_string(n) + " Textobjekte). " +
        (text_object_split(before, page_index)
             ? "Ursache ist ein Textobjekt, das über mehrere Inhaltsströme "
               "der Seite verteilt ist: PDFium schreibt jeden Strom für sich "
               "neu."
             : "Ursache sind Schriften, die PDFium beim Neuschreiben des "
               "Seiteninhalts nicht erhalten kann (etwa Type3-Schriften)."));
}

void fill_bitmap(const pdfium::Api& api, FPDF_BITMAP bmp,
                 const image::Rgba& pic) {
  auto* dst = static_cast<std::uint8_t*>(api.FPDFBitmap_GetBuffer(bmp));
  const int stride = api.FPDFBitmap_GetStride(bmp);
  if (!dst || stride <= 0) return;
  for (std::uint32_t y = 0; y < pic.height; ++y) {
    const std::uint8_t* src =
        pic.pixels.data() + static_cast<std::size_t>(y) * pic.width * 4;
    std::uint8_t* row = dst + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < pic.width; ++x) {
      row[x * 4 + 0] = src[x * 4 + 2];
      row[x * 4 + 1] = src[x * 4 + 1];
      row[x * 4 + 2] = src[x * 4 + 0];
      row[x * 4 + 3] = src[x * 4 + 3];
    }
  }
}

std::size_t live_image_count(const pdfium::Api& api, FPDF_PAGE page) {
  std::size_t n = 0;
  const int count = api.FPDFPage_CountObjects(page);
  for (int i = 0; i < count; ++i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page, i);
    if (obj && api.FPDFPageObj_GetType(obj) == pdfium::kPageObjImage) ++n;
  }
  return n;
}

void ensure_images_kept(const PdfEngine& engine, ByteView after,
                        std::size_t page_index, std::size_t expected) {
  if (expected == 0) return;
  std::size_t found = 0;
  {
    LoadedDocument d(engine, after);
    auto page = d.open_page(page_index);
    if (page) found = live_image_count(engine.api(), page.get());
  }
  if (found < expected)
    throw FolvaneError::edit(
        "Bearbeitung abgebrochen: Die Seite verlöre dabei " +
        std::to_string(expected - found) + " von " + std::to_string(expected) +
        " Bildern. Ursache sind im Seiteninhalt eingebettete Bilder "
        "(Inline-Bilder), die PDFium beim Neuschreiben des Seiteninhalts nicht "
        "erhalten kann.");
}

void mark_page_objects_dirty(const pdfium::Api& api, FPDF_PAGE page) {
  const int count = api.FPDFPage_CountObjects(page);
  for (int i = 0; i < count; ++i)
    if (FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page, i))
      api.FPDFPageObj_Transform(obj, 1, 0, 0, 1, 0, 0);
}

void view_offset_to_user(int rotation, double dx, double dy, double& ux,
                         double& uy) {
  switch (rotation) {
    case 90:
      ux = -dy, uy = dx;
      break;
    case 180:
      ux = -dx, uy = -dy;
      break;
    case 270:
      ux = dy, uy = -dx;
      break;
    default:
      ux = dx, uy = dy;
      break;
  }
}

void check_move_target(const PageGeometry& page, double l, double b, double r,
                       double t, double ux, double uy) {
  // PDFium keeps positions in single precision: what overflows there is
  // as lost as what is not finite.
  constexpr double kFloatMax = 3.4e38;
  const auto usable = [&](double v) {
    return std::isfinite(v) && std::abs(v) < kFloatMax;
  };
  if (!usable(ux) || !usable(uy) || !usable(l + ux) || !usable(r + ux) ||
      !usable(b + uy) || !usable(t + uy))
    throw FolvaneError::edit(
        "Verschieben abgelehnt: Die Verschiebung ist keine endliche Zahl");
  const double w = std::max<double>(page.width, 1),
               h = std::max<double>(page.height, 1);
  const double left = page.x - w, right = page.x + 2 * w;
  const double bottom = page.y - h, top = page.y + 2 * h;
  if (r + ux < left || l + ux > right || t + uy < bottom || b + uy > top)
    throw FolvaneError::edit(
        "Verschieben abgelehnt: Das Objekt läge weit außerhalb der Seite");
}

ObjectLocation locate_page_object(const PdfEngine& engine, ByteView doc,
                                  std::size_t page_index,
                                  std::size_t object_index, double dx,
                                  double dy) {
  const pdfium::Api& api = engine.api();
  LoadedDocument d(engine, doc);
  auto page = d.open_page(page_index);
  if (!page)
    throw FolvaneError::page_index_out_of_range(page_index, d.page_count());
  const PageGeometry g = page_geometry(api, page.get());
  ObjectLocation loc;
  view_offset_to_user(g.rotation, dx, dy, loc.dx_user, loc.dy_user);
  const int count = api.FPDFPage_CountObjects(page.get());
  for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(count, 0));
       ++i) {
    FPDF_PAGEOBJECT obj =
        api.FPDFPage_GetObject(page.get(), static_cast<int>(i));
    if (!obj) break;
    const int type = api.FPDFPageObj_GetType(obj);
    if (i < object_index) {
      if (type == pdfium::kPageObjImage) ++loc.image_ordinal;
      continue;
    }
    loc.is_image = type == pdfium::kPageObjImage;
    float l = 0, b = 0, r = 0, t = 0;
    bool ok;
    if (type == pdfium::kPageObjText || type == pdfium::kPageObjImage)
      ok = rotated_box(api, obj, l, b, r, t);
    else
      ok = api.FPDFPageObj_GetBounds(obj, &l, &b, &r, &t) != 0;
    if (ok) {
      loc.center_x = (l + r) * 0.5f;
      loc.center_y = (b + t) * 0.5f;
    }
    if (dx != 0 || dy != 0) {
      if (!ok) l = b = r = t = 0;
      check_move_target(g, l, b, r, t, loc.dx_user, loc.dy_user);
    }
    break;
  }
  return loc;
}

}  // namespace folvane
