// PdfEngine: edits of single page objects (text, runs, font, colour,
// removal, image pixels), text replacement over the whole document, and new
// text and image objects.
//
// The in-place edits share one frame in the raw-handle style: load, open the
// page, find the object, change it, regenerate the whole page content, save;
// then, with the lock released, the text and geometry edits check that the
// page kept its text. Whatever PDFium refuses is an error: an edit is never
// reported as done when it was not.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/image_codec.h"
#include "engine/char_runs.h"
#include "engine/geometry.h"
#include "engine/page_objects.h"
#include "engine/page_text.h"
#include "engine/session.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "folvane/search/regex.h"
#include "objects/page_splice.h"
#include "objects/qpdf_tidy.h"

namespace folvane {

using namespace objects_detail;

namespace {

using Font = pdfium::UniqueHandle<FPDF_FONT>;
using PageObject = pdfium::UniqueHandle<FPDF_PAGEOBJECT>;

Font load_standard_font(const pdfium::Api& api, FPDF_DOCUMENT doc,
                        const std::string& name) {
  return Font(api, api.FPDFText_LoadStandardFont(doc, name.c_str()),
              [](const pdfium::Api& a, FPDF_FONT f) { a.FPDFFont_Close(f); });
}

// A page object not (or no longer) owned by a page.
PageObject own_object(const pdfium::Api& api, FPDF_PAGEOBJECT obj) {
  return PageObject(api, obj, [](const pdfium::Api& a, FPDF_PAGEOBJECT o) {
    a.FPDFPageObj_Destroy(o);
  });
}

// Removes the object from the page and destroys it; false when PDFium
// refuses the removal.
bool remove_object(const pdfium::Api& api, FPDF_PAGE page,
                   FPDF_PAGEOBJECT obj) {
  if (!api.FPDFPage_RemoveObject(page, obj)) return false;
  api.FPDFPageObj_Destroy(obj);
  return true;
}

FolvaneError not_removed(std::size_t index) {
  return FolvaneError::edit("Objekt " + std::to_string(index) +
                            " konnte nicht entfernt werden");
}

// Writes the page content anew and closes the page; a refused generation
// would silently drop the edit.
void finish_page(pdfium::Page& page) {
  if (!page.generate_content())
    throw FolvaneError::edit(
        "Seiteninhalt konnte nicht erzeugt werden (FPDFPage_GenerateContent)");
  page.close();
}

// The raw-handle frame around `change(page, object)` for the object at
// `object_index`; `tolerated` < 0 skips the text check.
template <typename Change>
Bytes edit_object(const PdfEngine& engine, ByteView doc, std::size_t page_index,
                  std::size_t object_index, long tolerated, Change&& change) {
  Bytes out;
  std::size_t images = 0;
  {
    RawDocument d(engine, doc);
    auto page = d.open_page(page_index);
    if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
    FPDF_PAGEOBJECT obj = object_at(engine.api(), page.get(), object_index);
    if (!obj) throw object_not_found(object_index);
    change(d, page, obj);
    images = live_image_count(engine.api(), page.get());
    finish_page(page);
    out = d.save_document_bytes();
  }
  ensure_images_kept(engine, out, page_index, images);
  if (tolerated >= 0)
    ensure_text_survives(engine, doc, out, page_index,
                         static_cast<std::size_t>(tolerated));
  return out;
}

image::Rgba decode_image(ByteView image) {
  try {
    return image::decode(image);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Bild laden fehlgeschlagen: ") +
                             e.what());
  }
}

// The code points of UTF-16 text, up to its terminating zero.
std::vector<std::uint32_t> code_points(const std::vector<unsigned short>& w) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < w.size() && w[i] != 0; ++i) {
    std::uint32_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
    out.push_back(c);
  }
  return out;
}

// Whether `font` draws every character of `wide`: a blank needs a width,
// every other character an outline. Subset fonts (nearly every embedded
// font) hold only what the document used, and typesetting systems set words
// apart by positioning, with no blank in the font; PDFium writes such
// characters anyway, and they show as nothing or run words together.
bool font_draws(const pdfium::Api& a, FPDF_FONT font,
                const std::vector<unsigned short>& wide) {
  if (!font) return false;
  for (std::uint32_t c : code_points(wide)) {
    if (c == 0x20 || c == 0xA0) {
      float width = 0;
      if (!a.FPDFFont_GetGlyphWidth(font, c, 12, &width) || !(width > 0))
        return false;
    } else if (c >= 0x20 && !a.FPDFFont_GetGlyphPath(font, c, 12)) {
      return false;
    }
  }
  return true;
}

// The standard font nearest to `font`: fixed pitch, serif or sans serif,
// bold and italic as its flags and name say.
std::string standard_font_like(const pdfium::Api& a, FPDF_FONT font) {
  const int flags = font ? a.FPDFFont_GetFlags(font) : 0;
  std::string name(256, '\0');
  name.resize(font ? std::min<std::size_t>(a.FPDFFont_GetBaseFontName(
                                               font, name.data(), name.size()),
                                           name.size())
                   : 0);
  const bool bold =
      (flags & (1 << 18)) || name.find("Bold") != std::string::npos;
  const bool italic = (flags & (1 << 6)) ||
                      name.find("Italic") != std::string::npos ||
                      name.find("Oblique") != std::string::npos;
  if (flags & 1)
    return std::string("Courier") + (bold ? (italic ? "-BoldOblique" : "-Bold")
                                          : (italic ? "-Oblique" : ""));
  // Typesetting systems mark their fonts symbolic without the serif flag:
  // the name tells a roman face (CMR10, LMRoman10, NimbusRoman, Times).
  const bool serif_name = [&] {
    for (const char* part : {"Roman", "Serif", "Times", "CMR", "Georgia",
                             "Garamond", "Palatino", "Minion", "Book"})
      if (name.find(part) != std::string::npos &&
          name.find("Sans") == std::string::npos)
        return true;
    return false;
  }();
  if ((flags & 2) || serif_name)
    return bold ? (italic ? "Times-BoldItalic" : "Times-Bold")
                : (italic ? "Times-Italic" : "Times-Roman");
  return std::string("Helvetica") + (bold ? (italic ? "-BoldOblique" : "-Bold")
                                          : (italic ? "-Oblique" : ""));
}

// Whether the text object, read back through its font's own map from codes
// to characters, says `text`. A subset font reaches only the glyphs the
// document used: a character it lacks is encoded as some code that draws
// .notdef or another glyph, which the font's map does not read as the
// character. Line breaks and blanks the text extraction adds or drops are
// not compared.
bool reads_back_as(const pdfium::Api& a, FPDF_PAGE page, FPDF_PAGEOBJECT obj,
                   const std::string& text) {
  TextPage tp = open_text_page(a, page);
  if (!tp) return false;
  const auto strip = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
    return out;
  };
  return strip(text_object_text(a, obj, tp.get())) == strip(text);
}

// The first character of `text` that `font` cannot draw, as UTF-8.
std::string first_undrawable(const pdfium::Api& a, FPDF_FONT font,
                             const std::string& text) {
  for (char32_t c : utf::utf8_to_code_points(text)) {
    std::string one;
    utf::append_utf8(one, c);
    if (!font_draws(a, font, utf::utf8_to_utf16(one))) return one;
  }
  return {};
}

// Puts `text` into the text object `obj` at top-level index `index` of the
// page. When the object's font cannot draw the text, the object is written
// anew in the nearest standard font at the same place, size, colours and
// render mode, and at the same index; when that font cannot draw it either,
// the edit fails instead of leaving characters invisible.
void set_object_text(const pdfium::Api& a, FPDF_DOCUMENT doc, FPDF_PAGE page,
                     std::size_t index, FPDF_PAGEOBJECT obj,
                     const std::string& text) {
  const auto wide = utf::utf8_to_utf16(text);
  if (a.FPDFPageObj_GetType(obj) != pdfium::kPageObjText || text.empty())
    throw FolvaneError::edit("Text setzen fehlgeschlagen");
  FPDF_FONT own_font = a.FPDFTextObj_GetFont(obj);
  if (font_draws(a, own_font, wide)) {
    if (!a.FPDFText_SetText(obj, wide.data()))
      throw FolvaneError::edit("Text setzen fehlgeschlagen");
    if (reads_back_as(a, page, obj, text)) return;
  }
  const std::string standard = standard_font_like(a, own_font);
  Font font = load_standard_font(a, doc, standard);
  float size = 0;
  if (!a.FPDFTextObj_GetFontSize(obj, &size) || !(size > 0)) size = 12;
  PageObject made =
      own_object(a, a.FPDFPageObj_CreateTextObj(doc, font.get(), size));
  if (!font || !made)
    throw FolvaneError::edit("Text setzen fehlgeschlagen: Schrift " + standard +
                             " nicht ladbar");
  if (const std::string missing =
          first_undrawable(a, a.FPDFTextObj_GetFont(made.get()), text);
      !missing.empty())
    throw FolvaneError::edit(
        "Text setzen fehlgeschlagen: Das Zeichen „" + missing +
        "“ ist mit den verfügbaren Schriften nicht darstellbar");
  if (!a.FPDFText_SetText(made.get(), wide.data()))
    throw FolvaneError::edit("Text setzen fehlgeschlagen");
  FS_MATRIX matrix{1, 0, 0, 1, 0, 0};
  if (a.FPDFPageObj_GetMatrix(obj, &matrix))
    a.FPDFPageObj_SetMatrix(made.get(), &matrix);
  unsigned int r = 0, g = 0, b = 0, al = 255;
  if (a.FPDFPageObj_GetFillColor(obj, &r, &g, &b, &al))
    a.FPDFPageObj_SetFillColor(made.get(), r, g, b, al);
  if (a.FPDFPageObj_GetStrokeColor(obj, &r, &g, &b, &al))
    a.FPDFPageObj_SetStrokeColor(made.get(), r, g, b, al);
  const int mode = a.FPDFTextObj_GetTextRenderMode(obj);
  if (mode >= 0) a.FPDFTextObj_SetTextRenderMode(made.get(), mode);
  if (!remove_object(a, page, obj)) throw not_removed(index);
  // The page takes the object over, also when it refuses the index.
  if (!a.FPDFPage_InsertObjectAtIndex(page, made.release(), index))
    throw FolvaneError::edit("Text setzen fehlgeschlagen");
}

}  // namespace

Bytes PdfEngine::set_text_object(ByteView original, std::size_t page_index,
                                 std::size_t object_index,
                                 const std::string& new_text) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const pdfium::Api& a = api();
  return edit_object(
      *this, doc, page_index, object_index, 1,
      [&](RawDocument& d, pdfium::Page& page, FPDF_PAGEOBJECT obj) {
        mark_page_objects_dirty(a, page.get());
        set_object_text(a, d.handle(), page.get(), object_index, obj, new_text);
      });
}

Bytes PdfEngine::set_text_object_color(ByteView original,
                                       std::size_t page_index,
                                       std::size_t object_index, std::uint8_t r,
                                       std::uint8_t g, std::uint8_t b) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const pdfium::Api& a = api();
  return edit_object(
      *this, doc, page_index, object_index, 1,
      [&](RawDocument&, pdfium::Page& page, FPDF_PAGEOBJECT obj) {
        if (!a.FPDFPageObj_SetFillColor(obj, r, g, b, 255))
          throw FolvaneError::edit("Farbe setzen fehlgeschlagen");
        mark_page_objects_dirty(a, page.get());
      });
}

Bytes PdfEngine::delete_page_object(ByteView original, std::size_t page_index,
                                    std::size_t object_index) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const pdfium::Api& a = api();
  Bytes out;
  std::size_t images = 0;
  {
    RawDocument d(*this, doc);
    auto page = d.open_page(page_index);
    if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
    const int count = a.FPDFPage_CountObjects(page.get());
    if (count <= 0 || object_index >= static_cast<std::size_t>(count))
      throw not_removed(object_index);
    mark_page_objects_dirty(a, page.get());
    FPDF_PAGEOBJECT obj =
        a.FPDFPage_GetObject(page.get(), static_cast<int>(object_index));
    if (!obj || !remove_object(a, page.get(), obj))
      throw not_removed(object_index);
    images = live_image_count(a, page.get());
    finish_page(page);
    out = d.save_document_bytes();
  }
  ensure_images_kept(*this, out, page_index, images);
  ensure_text_survives(*this, doc, out, page_index, 1);
  return out;
}

Bytes PdfEngine::set_text_run_text(
    ByteView original, std::size_t page_index,
    const std::vector<std::size_t>& object_indices,
    const std::string& new_text) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  if (object_indices.empty())
    throw FolvaneError::edit("Keine Objekte angegeben");
  if (new_text.empty()) throw FolvaneError::edit("Text darf nicht leer sein");
  const pdfium::Api& a = api();
  std::vector<std::size_t> run = object_indices;
  std::sort(run.begin(), run.end());
  run.erase(std::unique(run.begin(), run.end()), run.end());
  Bytes out;
  std::size_t images = 0;
  {
    RawDocument d(*this, doc);
    auto page = d.open_page(page_index);
    if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
    const int count = a.FPDFPage_CountObjects(page.get());
    if (count <= 0 || run.back() >= static_cast<std::size_t>(count))
      throw FolvaneError::edit("Objektindex außerhalb der Seite");
    mark_page_objects_dirty(a, page.get());
    FPDF_PAGEOBJECT first = object_at(a, page.get(), run.front());
    if (!first) throw object_not_found(run.front());
    set_object_text(a, d.handle(), page.get(), run.front(), first, new_text);
    // From the top down, so the smaller indices stay valid while removing.
    for (std::size_t i = run.size(); i-- > 1;) {
      FPDF_PAGEOBJECT obj = object_at(a, page.get(), run[i]);
      if (!obj || !remove_object(a, page.get(), obj)) throw not_removed(run[i]);
    }
    images = live_image_count(a, page.get());
    finish_page(page);
    out = d.save_document_bytes();
  }
  ensure_images_kept(*this, out, page_index, images);
  ensure_text_survives(*this, doc, out, page_index, object_indices.size());
  return out;
}

Bytes PdfEngine::set_text_object_font(ByteView original, std::size_t page_index,
                                      std::size_t object_index,
                                      const std::string& font_name) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const pdfium::Api& a = api();
  return edit_object(
      *this, doc, page_index, object_index, 1,
      [&](RawDocument& d, pdfium::Page& page, FPDF_PAGEOBJECT old) {
        if (a.FPDFPageObj_GetType(old) != pdfium::kPageObjText)
          throw FolvaneError::edit("Objekt " + std::to_string(object_index) +
                                   " ist kein Textobjekt");
        std::string text;
        {
          TextPage tp = open_text_page(a, page.get());
          if (tp) text = text_object_text(a, old, tp.get());
        }
        if (text.empty()) throw FolvaneError::edit("Textobjekt ist leer");
        float size = 0;
        if (!a.FPDFTextObj_GetFontSize(old, &size) || !(size > 0)) size = 12;
        FS_MATRIX matrix{1, 0, 0, 1, 0, 0};
        if (!a.FPDFPageObj_GetMatrix(old, &matrix))
          matrix = FS_MATRIX{1, 0, 0, 1, 0, 0};
        unsigned int r = 0, g = 0, b = 0, al = 255;
        if (!a.FPDFPageObj_GetFillColor(old, &r, &g, &b, &al))
          r = g = b = 0, al = 255;
        const int render_mode = a.FPDFTextObj_GetTextRenderMode(old);

        Font font = load_standard_font(a, d.handle(), font_name);
        if (!font)
          throw FolvaneError::edit("Schriftart '" + font_name + "' unbekannt");
        PageObject made = own_object(
            a, a.FPDFPageObj_CreateTextObj(d.handle(), font.get(), size));
        if (!made)
          throw FolvaneError::edit("Textobjekt konnte nicht erzeugt werden");
        const auto wide = utf::utf8_to_utf16(text);
        if (!a.FPDFText_SetText(made.get(), wide.data()))
          throw FolvaneError::edit("Text konnte nicht gesetzt werden");
        a.FPDFPageObj_SetMatrix(made.get(), &matrix);
        a.FPDFPageObj_SetFillColor(made.get(), r, g, b, al);
        if (render_mode >= 0)
          a.FPDFTextObj_SetTextRenderMode(made.get(), render_mode);

        mark_page_objects_dirty(a, page.get());
        if (!remove_object(a, page.get(), old)) throw not_removed(object_index);
        // The page owns the new object from here on; it gets the last index.
        a.FPDFPage_InsertObject(page.get(), made.release());
      });
}

Bytes PdfEngine::set_image_object(ByteView original, std::size_t page_index,
                                  std::size_t object_index,
                                  ByteView image) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const image::Rgba pic = decode_image(image);
  const pdfium::Api& a = api();
  return edit_object(
      *this, doc, page_index, object_index, -1,
      [&](RawDocument&, pdfium::Page& page, FPDF_PAGEOBJECT obj) {
        if (a.FPDFPageObj_GetType(obj) != pdfium::kPageObjImage)
          throw FolvaneError::edit("Objekt " + std::to_string(object_index) +
                                   " ist kein Bildobjekt");
        auto bitmap = pdfium::make_bitmap(
            a, a.FPDFBitmap_Create(static_cast<int>(pic.width),
                                   static_cast<int>(pic.height), 1));
        if (!bitmap || !a.FPDFBitmap_GetBuffer(bitmap.get()))
          throw FolvaneError::edit(
              "Bild konnte nicht übernommen werden: Bitmap von " +
              std::to_string(pic.width) + " x " + std::to_string(pic.height) +
              " Pixeln nicht anlegbar");
        fill_bitmap(a, bitmap.get(), pic);
        FPDF_PAGE pages[1] = {page.get()};
        if (!a.FPDFImageObj_SetBitmap(pages, 1, obj, bitmap.get()))
          throw FolvaneError::edit(
              "Bild konnte nicht übernommen werden: PDFium lehnt die Bitmap "
              "ab");
        mark_page_objects_dirty(a, page.get());
      });
}

namespace {

using char_runs::PlacedChar;

// One match of a page: the characters it covers that a top-level text
// object draws (PDFium indices, in text order), and what replaces them.
struct PageMatch {
  std::vector<int> chars;
  std::string text;
};

// The matches of `regex` in the page's text, as search reads it. A match
// whose characters lie (partly) inside a form XObject cannot be edited in
// place: `in_forms` is set and the match left out. A match of generated
// characters only (a blank between two text objects) has nothing to edit.
struct PageMatches {
  std::vector<PlacedChar> chars;  // every character of the text page
  std::vector<PageMatch> matches;
  bool in_forms = false;
};

PageMatches find_page_matches(const pdfium::Api& a, FPDF_DOCUMENT doc,
                              FPDF_PAGE page, std::size_t index,
                              const search::Regex& regex,
                              const std::string& replacement, bool literal) {
  PageMatches out;
  TextPage tp = load_text_page(a, doc, page, index);
  if (!tp) throw FolvaneError::edit(unreadable_page_text(index));
  const PageText pt = build_page_text(a, page, tp.get(), true);
  if (pt.text.empty()) return out;
  std::set<FPDF_PAGEOBJECT> top;
  for (int i = 0, n = a.FPDFPage_CountObjects(page); i < n; ++i)
    top.insert(a.FPDFPage_GetObject(page, i));
  const int n = a.FPDFText_CountChars(tp.get());
  out.chars.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i)
    out.chars.push_back(char_runs::read_char(a, tp.get(), i));
  regex.for_each_replacement(
      pt.text, replacement, literal,
      [&](const search::MatchRange& m, std::string&& text) {
        PageMatch match;
        match.text = std::move(text);
        bool nested = false;
        auto it = std::lower_bound(pt.map.begin(), pt.map.end(), m.start,
                                   [](const PageText::Entry& e,
                                      std::size_t at) { return e.byte < at; });
        for (; it != pt.map.end() && it->byte < m.end; ++it)
          for (int k = it->index; k < it->index + it->count && k < n; ++k) {
            FPDF_PAGEOBJECT obj = out.chars[static_cast<std::size_t>(k)].object;
            if (!obj) continue;
            if (!top.count(obj)) nested = true;
            match.chars.push_back(k);
          }
        if (nested) {
          out.in_forms = true;
          return;
        }
        if (!match.chars.empty()) out.matches.push_back(std::move(match));
      });
  return out;
}

// The position of `obj` among the page's top-level objects; -1 when absent.
int index_on_page(const pdfium::Api& a, FPDF_PAGE page, FPDF_PAGEOBJECT obj) {
  for (int i = 0, n = a.FPDFPage_CountObjects(page); i < n; ++i)
    if (a.FPDFPage_GetObject(page, i) == obj) return i;
  return -1;
}

// The width of `cp` in `font` at `size`, in the text space of the object
// (0 when the font has none).
float advance_of(const pdfium::Api& a, FPDF_FONT font, std::uint32_t cp,
                 float size) {
  float w = 0;
  if (!font || !a.FPDFFont_GetGlyphWidth(font, cp, size, &w) || !(w > 0))
    return 0;
  return w;
}

// Which characters a page's fonts really draw. A subset font reaches only
// the glyphs the document used: PDFium encodes a character it lacks as some
// code that draws another glyph or .notdef, which the font's own map does
// not read back as the character. Each character is probed once per font,
// all of a page's at once: written into a text object on the page, read
// back through the page's text, and taken off again.
class GlyphCheck {
 public:
  GlyphCheck(const pdfium::Api& a, FPDF_DOCUMENT doc, FPDF_PAGE page)
      : a_(a), doc_(doc), page_(page) {}

  void prepare(FPDF_FONT font, const std::u32string& chars) {
    std::vector<std::pair<char32_t, FPDF_PAGEOBJECT>> probes;
    for (char32_t c : chars) {
      const auto key = std::make_pair(font, c);
      if (known_.count(key)) continue;
      known_[key] = font_draws(a_, font, wide(c));
      if (!known_[key] || c == U' ' || c == 0xA0 || c < 0x20) continue;
      FPDF_PAGEOBJECT probe = a_.FPDFPageObj_CreateTextObj(doc_, font, 12);
      if (!probe) {
        known_[key] = false;
        continue;
      }
      const auto text = wide(c);
      if (!a_.FPDFText_SetText(probe, text.data())) {
        a_.FPDFPageObj_Destroy(probe);
        known_[key] = false;
        continue;
      }
      a_.FPDFPage_InsertObject(page_, probe);
      probes.emplace_back(c, probe);
    }
    if (probes.empty()) return;
    {
      TextPage tp = open_text_page(a_, page_);
      for (auto& [c, probe] : probes) {
        std::string one;
        utf::append_utf8(one, c);
        const bool same = tp && text_object_text(a_, probe, tp.get()) == one;
        known_[std::make_pair(font, c)] = same;
      }
    }
    for (auto& [c, probe] : probes)
      if (a_.FPDFPage_RemoveObject(page_, probe)) a_.FPDFPageObj_Destroy(probe);
  }

  // Whether `font` draws `c`; characters not prepared are checked by the
  // font's own tables only (enough for the standard fonts, which are
  // complete).
  bool draws(FPDF_FONT font, char32_t c) {
    auto it = known_.find(std::make_pair(font, c));
    if (it != known_.end()) return it->second;
    return known_[std::make_pair(font, c)] = font_draws(a_, font, wide(c));
  }

 private:
  static std::vector<unsigned short> wide(char32_t c) {
    std::string one;
    utf::append_utf8(one, c);
    return utf::utf8_to_utf16(one);
  }

  const pdfium::Api& a_;
  FPDF_DOCUMENT doc_;
  FPDF_PAGE page_;
  std::map<std::pair<FPDF_FONT, char32_t>, bool> known_;
};

// Draws the replacement of one match where its first character stood, in
// that character's font, size, colours and render mode. Characters the
// font lacks are drawn in the nearest standard font, each stretch of them
// on its own, and counted in `fallback`; the pen moves on by the widths of
// what was drawn. Blanks neither font has only move the pen. Everything is
// drawn `squeeze` times its width (horizontal scaling). Returns how far the
// pen moved at full width, in the object's text space.
double draw_replacement(const pdfium::Api& a, FPDF_DOCUMENT doc,
                        GlyphCheck& glyphs, const PlacedChar& anchor,
                        const std::string& text, double squeeze,
                        std::vector<char_runs::PageObject>& out,
                        std::size_t& fallback) {
  if (text.empty()) return 0;
  FPDF_FONT own_font = a.FPDFTextObj_GetFont(anchor.object);
  float size = static_cast<float>(anchor.font_size);
  if (!(size > 0)) {
    if (!a.FPDFTextObj_GetFontSize(anchor.object, &size) || !(size > 0))
      size = 12;
  }
  const std::string standard = standard_font_like(a, own_font);
  Font substitute;
  const auto substitute_font = [&]() -> FPDF_FONT {
    if (!substitute) {
      substitute = load_standard_font(a, doc, standard);
      if (!substitute)
        throw FolvaneError::edit("Text setzen fehlgeschlagen: Schrift " +
                                 standard + " nicht ladbar");
    }
    return substitute.get();
  };
  const auto draws = [&](FPDF_FONT font, char32_t c) {
    return glyphs.draws(font, c);
  };
  const FS_MATRIX& m = anchor.matrix;
  double pen = 0;  // along the baseline, in text space
  const std::u32string cps = utf::utf8_to_code_points(text);
  std::size_t i = 0;
  while (i < cps.size()) {
    const char32_t c = cps[i];
    const bool blank = c == U' ' || c == 0xA0;
    const bool own = draws(own_font, c);
    if (!own && blank) {
      // A blank the font lacks (typesetters set words apart by position).
      pen += advance_of(a, substitute_font(), U' ', size);
      ++i;
      continue;
    }
    FPDF_FONT font = own ? own_font : substitute_font();
    if (!own && !draws(font, c)) {
      std::string one;
      utf::append_utf8(one, c);
      throw FolvaneError::edit("Text setzen fehlgeschlagen: Das Zeichen „" +
                               one +
                               "“ ist mit den verfügbaren Schriften nicht "
                               "darstellbar");
    }
    // The stretch drawn in the same font.
    std::size_t j = i;
    std::u32string piece;
    double width = 0;
    while (j < cps.size()) {
      const char32_t d = cps[j];
      const bool d_own = draws(own_font, d);
      const bool d_blank = d == U' ' || d == 0xA0;
      if (own ? !d_own : (d_own || d_blank || !draws(font, d))) break;
      piece += d;
      width += advance_of(a, font, d, size);
      ++j;
    }
    std::string utf8;
    for (char32_t d : piece) utf::append_utf8(utf8, d);
    const auto wide = utf::utf8_to_utf16(utf8);
    char_runs::PageObject obj =
        char_runs::own(a, a.FPDFPageObj_CreateTextObj(doc, font, size));
    if (!obj || !a.FPDFText_SetText(obj.get(), wide.data()))
      throw FolvaneError::edit("Text setzen fehlgeschlagen");
    const int mode = a.FPDFTextObj_GetTextRenderMode(anchor.object);
    if (mode >= 0) a.FPDFTextObj_SetTextRenderMode(obj.get(), mode);
    unsigned int r, g, b, al;
    if (a.FPDFPageObj_GetFillColor(anchor.object, &r, &g, &b, &al))
      a.FPDFPageObj_SetFillColor(obj.get(), r, g, b, al);
    if (a.FPDFPageObj_GetStrokeColor(anchor.object, &r, &g, &b, &al))
      a.FPDFPageObj_SetStrokeColor(obj.get(), r, g, b, al);
    const FS_MATRIX placed{
        static_cast<float>(m.a * squeeze),
        static_cast<float>(m.b * squeeze),
        m.c,
        m.d,
        static_cast<float>(anchor.origin_x + pen * squeeze * m.a),
        static_cast<float>(anchor.origin_y + pen * squeeze * m.b)};
    if (!a.FPDFPageObj_SetMatrix(obj.get(), &placed))
      throw FolvaneError::edit("Text setzen fehlgeschlagen");
    out.push_back(std::move(obj));
    if (!own)
      for (char32_t d : piece)
        if (d != U' ' && d != 0xA0) ++fallback;
    pen += width;
    i = j;
  }
  return pen;
}

// `c` moved by (dx, dy) in user space.
PlacedChar moved(const PlacedChar& c, double dx, double dy) {
  PlacedChar out = c;
  out.origin_x += dx, out.origin_y += dy;
  out.box_l += dx, out.box_r += dx, out.box_b += dy, out.box_t += dy;
  return out;
}

// How far along its baseline the stretch from `first`'s origin to the end
// of `last` reaches, in user space.
double stretch_length(const pdfium::Api& a, const PlacedChar& first,
                      const PlacedChar& last) {
  const FS_MATRIX& m = first.matrix;
  const double scale = std::hypot(m.a, m.b);
  if (!(scale > 0)) return 0;
  const double ux = m.a / scale, uy = m.b / scale;
  double end = (last.origin_x - first.origin_x) * ux +
               (last.origin_y - first.origin_y) * uy;
  const double adv =
      advance_of(a, a.FPDFTextObj_GetFont(last.object), last.unicode,
                 static_cast<float>(last.font_size));
  if (adv > 0) {
    end += adv * std::hypot(last.matrix.a, last.matrix.b);
  } else {
    double hi = 0;
    for (double x : {last.box_l, last.box_r})
      for (double y : {last.box_b, last.box_t})
        hi =
            std::max(hi, (x - first.origin_x) * ux + (y - first.origin_y) * uy);
    end = std::max(end, hi);
  }
  return end;
}

// How far a replacement may be drawn narrower than its letters are, to fit
// the width of the text it replaces; 80 % still reads like the font.
constexpr double kMinSqueeze = 0.8;

// Where the characters of a page stand along the line of one character.
struct Line {
  double ox = 0, oy = 0;  // a point on the baseline
  double ux = 1, uy = 0;  // along the baseline, unit length
  double em = 0;          // the font size in user space
  explicit Line(const PlacedChar& c) {
    const FS_MATRIX& m = c.matrix;
    const double along = std::hypot(m.a, m.b);
    if (along > 0) ux = m.a / along, uy = m.b / along;
    ox = c.origin_x, oy = c.origin_y;
    em = c.font_size * std::hypot(m.c, m.d);
  }
  double along(double x, double y) const {
    return (x - ox) * ux + (y - oy) * uy;
  }
  double across(double x, double y) const {
    return (y - oy) * ux - (x - ox) * uy;
  }
  bool holds(const PlacedChar& c) const {
    return std::abs(across(c.origin_x, c.origin_y)) <= 0.3 * em;
  }
};

// The characters (positions in `chars`) that follow `last` on its line, up
// to the line's end: a line break of the text page, a character off the
// baseline or behind, or a gap wider than three ems (the next column, a tab
// stop). Stops as well before a character of a form XObject, which cannot
// be moved with the rest.
std::vector<std::size_t> rest_of_line(
    const std::vector<PlacedChar>& chars, std::size_t last,
    const std::set<FPDF_PAGEOBJECT>& top_level) {
  std::vector<std::size_t> out;
  const Line line(chars[last]);
  if (!(line.em > 0)) return out;
  double reach = std::max(line.along(chars[last].box_r, chars[last].box_t),
                          line.along(chars[last].box_r, chars[last].box_b));
  for (std::size_t k = last + 1; k < chars.size(); ++k) {
    const PlacedChar& c = chars[k];
    if (!c.object) {
      if (c.unicode == '\r' || c.unicode == '\n') break;
      continue;  // a blank the text page put between words
    }
    if (!top_level.count(c.object) || !line.holds(c)) break;
    const double at = line.along(c.origin_x, c.origin_y);
    if (at < line.along(chars[last].origin_x, chars[last].origin_y) ||
        at - reach > 3 * line.em)
      break;
    reach = std::max({reach, line.along(c.box_r, c.box_b),
                      line.along(c.box_r, c.box_t), at});
    out.push_back(k);
  }
  return out;
}

// Replaces the matches on the page: every text object holding a matched
// character, or one that must move, is written anew at its place in the
// page's order. The replacement is drawn where the match began, in the
// font of its first character; where it is wider than the match it is
// drawn narrower, down to kMinSqueeze of its width, to fit. What it is
// still wider, or narrower, than the match moves the rest of its line
// (whatever objects draw it) along by the difference, so that nothing is
// drawn over other text and no gap is left. Returns the number of matches
// replaced.
std::size_t replace_on_page(const pdfium::Api& a, FPDF_DOCUMENT doc,
                            FPDF_PAGE page, PageMatches& found,
                            std::size_t& fallback) {
  if (found.matches.empty()) return 0;
  const auto& chars = found.chars;
  std::set<FPDF_PAGEOBJECT> top_level;
  for (int i = 0, n = a.FPDFPage_CountObjects(page); i < n; ++i)
    top_level.insert(a.FPDFPage_GetObject(page, i));
  std::set<int> replaced;
  std::map<int, std::size_t> starts;  // first character -> match
  std::set<FPDF_PAGEOBJECT> affected;
  for (std::size_t i = 0; i < found.matches.size(); ++i) {
    const PageMatch& m = found.matches[i];
    starts.emplace(m.chars.front(), i);
    for (int k : m.chars) {
      replaced.insert(k);
      affected.insert(chars[static_cast<std::size_t>(k)].object);
    }
  }
  GlyphCheck glyphs(a, doc, page);
  for (const PageMatch& m : found.matches)
    glyphs.prepare(a.FPDFTextObj_GetFont(
                       chars[static_cast<std::size_t>(m.chars.front())].object),
                   utf::utf8_to_code_points(m.text));

  // First, match by match in text order: how narrow each replacement is
  // drawn, and how far each character moves along its line.
  std::vector<double> squeeze(found.matches.size(), 1.0);
  std::vector<std::pair<double, double>> offset(chars.size(), {0.0, 0.0});
  for (std::size_t i = 0; i < found.matches.size(); ++i) {
    const PageMatch& m = found.matches[i];
    const PlacedChar& first = chars[static_cast<std::size_t>(m.chars.front())];
    const std::size_t last_at = static_cast<std::size_t>(m.chars.back());
    const PlacedChar& last = chars[last_at];
    const Line line(first);
    const double scale = std::hypot(first.matrix.a, first.matrix.b);
    // A match across lines is drawn as it comes, with nothing moved.
    if (!(scale > 0) || !line.holds(last)) continue;
    std::vector<char_runs::PageObject> trial;
    std::size_t unused = 0;
    const double natural =
        draw_replacement(a, doc, glyphs, first, m.text, 1.0, trial, unused) *
        scale;
    trial.clear();
    const double width = stretch_length(a, first, last);
    double drawn = natural;
    if (natural > width && natural > 0) {
      squeeze[i] = std::max(width / natural, kMinSqueeze);
      drawn = natural * squeeze[i];
    }
    const double delta = drawn - width;
    if (std::abs(delta) < 0.01) continue;
    for (std::size_t k : rest_of_line(chars, last_at, top_level)) {
      offset[k].first += delta * line.ux;
      offset[k].second += delta * line.uy;
      affected.insert(chars[k].object);
    }
  }

  // An object without a match whose characters all move alike is moved as
  // it is, with its fonts, spacing and ligatures.
  std::map<FPDF_PAGEOBJECT, std::pair<double, double>> moving;
  {
    std::set<FPDF_PAGEOBJECT> uneven;
    for (int k : replaced)
      uneven.insert(chars[static_cast<std::size_t>(k)].object);
    for (std::size_t k = 0; k < chars.size(); ++k) {
      FPDF_PAGEOBJECT obj = chars[k].object;
      if (!obj || !affected.count(obj) || uneven.count(obj)) continue;
      auto [it, fresh] = moving.emplace(obj, offset[k]);
      if (!fresh && (std::abs(it->second.first - offset[k].first) > 1e-6 ||
                     std::abs(it->second.second - offset[k].second) > 1e-6))
        uneven.insert(obj);
    }
    std::erase_if(moving, [&](const auto& m) { return uneven.count(m.first); });
  }

  // Then every other affected object is written anew: its characters where
  // they now stand, the replacements in place of the matches.
  std::vector<PlacedChar> placed;
  placed.reserve(chars.size());
  // The new objects of each affected object, in text order.
  std::map<FPDF_PAGEOBJECT, std::vector<char_runs::PageObject>> pieces;
  std::vector<std::size_t> run;  // positions in `placed`
  const auto flush = [&] {
    if (!run.empty()) {
      std::vector<const PlacedChar*> ptrs;
      for (std::size_t i : run) ptrs.push_back(&placed[i]);
      char_runs::rebuild(a, doc, ptrs, 0, ptrs.size(),
                         pieces[placed[run.front()].object]);
    }
    run.clear();
  };
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const PlacedChar& c = chars[k];
    if (!c.object || !affected.count(c.object) || moving.count(c.object))
      continue;
    const auto [dx, dy] = offset[k];
    const bool gone = replaced.count(static_cast<int>(k)) > 0;
    if (gone || (!run.empty() && placed[run.back()].object != c.object))
      flush();
    if (!gone) {
      placed.push_back(moved(c, dx, dy));
      run.push_back(placed.size() - 1);
      continue;
    }
    auto start = starts.find(static_cast<int>(k));
    if (start == starts.end()) continue;
    const std::size_t i = start->second;
    draw_replacement(a, doc, glyphs, moved(c, dx, dy), found.matches[i].text,
                     squeeze[i], pieces[c.object], fallback);
  }
  flush();
  for (const auto& [obj, by] : moving)
    a.FPDFPageObj_Transform(obj, 1, 0, 0, 1, by.first, by.second);
  for (FPDF_PAGEOBJECT obj : affected) {
    if (moving.count(obj)) continue;
    const int at = index_on_page(a, page, obj);
    if (at < 0 || !remove_object(a, page, obj))
      throw FolvaneError::edit("Text setzen fehlgeschlagen");
    int next = at;
    for (auto& piece : pieces[obj]) {
      // The page takes the object over, also when it refuses the index.
      if (!a.FPDFPage_InsertObjectAtIndex(page, piece.release(),
                                          static_cast<std::size_t>(next++)))
        throw FolvaneError::edit("Text setzen fehlgeschlagen");
    }
  }
  return found.matches.size();
}

}  // namespace

TextReplacement PdfEngine::replace_text_in_document(
    ByteView doc, const std::string& search, const std::string& replacement,
    bool case_sensitive, bool use_regex) const {
  if (search.empty())
    throw FolvaneError::edit("Suchbegriff darf nicht leer sein");
  std::string pattern = use_regex ? search : search::escape_literal(search);
  if (!case_sensitive) pattern = "(?i)" + pattern;
  std::optional<search::Regex> regex;
  try {
    regex.emplace(search::Regex::compile(pattern));
  } catch (const FolvaneError& e) {
    throw FolvaneError::edit("Ungültiger Ausdruck: " + e.message());
  }

  const pdfium::Api& a = api();
  // First the pages with a match, and those of them whose matches lie in
  // form XObjects; then only those are edited, in a document of their own
  // that is put back: PDFium's content writer walks the whole document for
  // every page it writes.
  std::vector<std::uint64_t> hit_pages;
  std::vector<std::uint64_t> form_pages;  // positions in hit_pages
  {
    RawDocument d(*this, doc);
    const int pages = a.FPDF_GetPageCount(d.handle());
    for (int p = 0; p < pages; ++p) {
      pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), p));
      // A page passed over would keep what the user asked to replace.
      if (!page)
        throw FolvaneError::edit(
            unreadable_page_text(static_cast<std::size_t>(p)));
      const PageMatches found = find_page_matches(
          a, d.handle(), page.get(), static_cast<std::size_t>(p), *regex,
          replacement, !use_regex);
      if (found.matches.empty() && !found.in_forms) continue;
      if (found.in_forms) form_pages.push_back(hit_pages.size());
      hit_pages.push_back(static_cast<std::uint64_t>(p));
    }
  }
  if (hit_pages.empty()) return {Bytes(doc.begin(), doc.end()), 0, 0};

  std::optional<Bytes> extracted;
  try {
    extracted = page_splice::extract(doc, hit_pages);
    // What forms draw becomes the page's own content, where it can be
    // edited like the rest.
    if (!form_pages.empty())
      extracted = qpdf_tidy::inline_form_xobjects(*extracted, form_pages);
  } catch (const std::exception&) {
    extracted.reset();
  }
  TextReplacement result;
  // Pages whose content was written anew, with their image count.
  std::vector<std::pair<int, std::size_t>> kept;
  Bytes out;
  {
    RawDocument d(*this, extracted ? ByteView(*extracted) : doc);
    for (std::size_t k = 0; k < hit_pages.size(); ++k) {
      const int p = static_cast<int>(hit_pages[k]);
      pdfium::Page page(
          a, a.FPDF_LoadPage(d.handle(), extracted ? static_cast<int>(k) : p));
      if (!page) continue;
      PageMatches found = find_page_matches(a, d.handle(), page.get(),
                                            extracted ? k : hit_pages[k],
                                            *regex, replacement, !use_regex);
      mark_page_objects_dirty(a, page.get());
      std::size_t n = 0;
      try {
        n = replace_on_page(a, d.handle(), page.get(), found,
                            result.fallback_characters);
      } catch (const FolvaneError& e) {
        throw FolvaneError::edit(e.text() + " (Seite " + std::to_string(p + 1) +
                                 ")");
      }
      if (n == 0) continue;
      result.count += n;
      kept.emplace_back(p, live_image_count(a, page.get()));
      finish_page(page);
    }
    out = d.save_document_bytes();
  }
  if (extracted) {
    try {
      out = page_splice::put_back(doc, hit_pages, out);
    } catch (const std::exception& e) {
      throw FolvaneError::edit(
          std::string("Geänderte Seiten nicht übernehmbar: ") + e.what());
    }
  }
  for (const auto& [p, images] : kept)
    ensure_images_kept(*this, out, static_cast<std::size_t>(p), images);
  result.bytes = std::move(out);
  return result;
}

namespace {

// The frame of a new object: load, open the page, let `build(d, fail)` make
// the object in view coordinates, insert it, write the page and move the
// object into user space; returns the bytes and the page's image count at
// that moment. Every error reads "{what} fehlgeschlagen: ...".
template <typename Build>
std::pair<Bytes, std::size_t> add_new_object(const PdfEngine& engine,
                                             ByteView doc,
                                             std::size_t page_index,
                                             const std::string& what,
                                             Build build) {
  const pdfium::Api& a = engine.api();
  LoadedDocument d(engine, doc);
  auto page = d.open_page(page_index);
  if (!page)
    throw FolvaneError::page_index_out_of_range(page_index, d.page_count());
  const PageGeometry g = page_geometry(a, page.get());
  const auto fail = [&](const std::string& why) {
    return FolvaneError::edit(what + " fehlgeschlagen: " + why);
  };
  PageObject obj = build(d, page.get(), fail);
  FPDF_PAGEOBJECT placed = obj.release();
  a.FPDFPage_InsertObject(page.get(), placed);
  const std::size_t images = live_image_count(a, page.get());
  if (!page.generate_content())
    throw fail("Seiteninhalt nicht erzeugbar (FPDFPage_GenerateContent)");
  view_to_pdf_coords(a, placed, g, page.get());
  page.close();
  Bytes out = qpdf_rewrite::with_lost_graphics_states_restored(doc, d.save(),
                                                               page_index);
  return {std::move(out), images};
}

std::pair<Bytes, std::size_t> add_text(const PdfEngine& engine, ByteView doc,
                                       std::size_t page_index,
                                       const std::string& text, double x,
                                       double y, double font_size) {
  const pdfium::Api& a = engine.api();
  return add_new_object(
      engine, doc, page_index, "Text einfügen",
      [&](const LoadedDocument& d, FPDF_PAGE, const auto& fail) {
        Font font = load_standard_font(a, d.handle(), "Helvetica");
        if (!font)
          throw fail("Schrift Helvetica nicht ladbar (" + last_error(a) + ")");
        PageObject obj = own_object(
            a, a.FPDFPageObj_CreateTextObj(d.handle(), font.get(),
                                           static_cast<float>(font_size)));
        if (!obj)
          throw fail("Textobjekt nicht erzeugbar (" + last_error(a) + ")");
        const auto wide = utf::utf8_to_utf16(text);
        if (!a.FPDFText_SetText(obj.get(), wide.data()))
          throw fail("Text nicht setzbar (" + last_error(a) + ")");
        a.FPDFPageObj_Transform(obj.get(), 1, 0, 0, 1, static_cast<float>(x),
                                static_cast<float>(y));
        return obj;
      });
}

std::pair<Bytes, std::size_t> place_image(const PdfEngine& engine, ByteView doc,
                                          std::size_t page_index, double x,
                                          double y, double width, double height,
                                          const image::Rgba& pic) {
  const pdfium::Api& a = engine.api();
  return add_new_object(
      engine, doc, page_index, "Bild einfügen",
      [&](const LoadedDocument& d, FPDF_PAGE page, const auto& fail) {
        PageObject obj = own_object(a, a.FPDFPageObj_NewImageObj(d.handle()));
        if (!obj)
          throw fail("Bildobjekt nicht erzeugbar (" + last_error(a) + ")");
        auto bitmap = pdfium::make_bitmap(
            a, a.FPDFBitmap_CreateEx(static_cast<int>(pic.width),
                                     static_cast<int>(pic.height),
                                     pdfium::kBitmapBGRA, nullptr, 0));
        if (!bitmap || !a.FPDFBitmap_GetBuffer(bitmap.get()))
          throw fail("Bitmap von " + std::to_string(pic.width) + " x " +
                     std::to_string(pic.height) + " Pixeln nicht anlegbar");
        fill_bitmap(a, bitmap.get(), pic);
        FPDF_PAGE pages[1] = {page};
        if (!a.FPDFImageObj_SetBitmap(pages, 1, obj.get(), bitmap.get()))
          throw fail("Bitmap nicht übernommen (" + last_error(a) + ")");
        a.FPDFPageObj_Transform(obj.get(), static_cast<float>(width), 0, 0,
                                static_cast<float>(height), 0, 0);
        a.FPDFPageObj_Transform(obj.get(), 1, 0, 0, 1, static_cast<float>(x),
                                static_cast<float>(y));
        return obj;
      });
}

}  // namespace

Bytes PdfEngine::add_text_to_page(ByteView original, std::size_t page_index,
                                  const std::string& text, double x, double y,
                                  double font_size) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  auto [out, images] = add_text(*this, doc, page_index, text, x, y, font_size);
  ensure_images_kept(*this, out, page_index, images);
  return std::move(out);
}

Bytes PdfEngine::place_image_on_page(ByteView original, std::size_t page_index,
                                     double x, double y, double width,
                                     double height, ByteView image) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const image::Rgba pic = decode_image(image);
  auto [out, images] =
      place_image(*this, doc, page_index, x, y, width, height, pic);
  ensure_images_kept(*this, out, page_index, images);
  return std::move(out);
}

}  // namespace folvane
