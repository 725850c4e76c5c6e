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
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "engine/char_runs.h"
#include "engine/content_edit.h"
#include "engine/geometry.h"
#include "engine/page_objects.h"
#include "engine/page_text.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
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
                             failure_text(e));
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

Bytes objects_detail::delete_object_through_pdfium(const PdfEngine& engine,
                                                   ByteView doc,
                                                   std::size_t page_index,
                                                   std::size_t object_index) {
  const pdfium::Api& a = engine.api();
  Bytes out;
  std::size_t images = 0;
  {
    RawDocument d(engine, doc);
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
  ensure_images_kept(engine, out, page_index, images);
  ensure_text_survives(engine, doc, out, page_index, 1);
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

// Refuses a replacement of more than `most` characters, naming its length
// (never the text, which may be a whole pasted document).
void check_replacement_length(const std::string& text, std::size_t most) {
  std::size_t characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters > most)
    throw FolvaneError::edit(
        "Ersetzungstext zu lang: " + std::to_string(characters) +
        " Zeichen (höchstens " + std::to_string(most) + ")");
}

PageMatches find_page_matches(const pdfium::Api& a, FPDF_DOCUMENT doc,
                              FPDF_PAGE page, std::size_t index,
                              const search::Regex& regex,
                              const std::string& replacement, bool literal) {
  PageMatches out;
  TextPage tp = load_text_page(a, doc, page, index);
  if (!tp) throw FolvaneError::edit(unreadable_page_text(index));
  if (static_cast<std::size_t>(std::max(a.FPDFText_CountChars(tp.get()), 0)) >
      content_text::kMaxEditedGlyphs)
    throw FolvaneError::edit(content_text::too_many_glyphs().text() +
                             " (Seite " + std::to_string(index + 1) + ")");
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
        check_replacement_length(text, kMaxFilledReplacementCharacters);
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

// What a page's replacement needs of the viewer's reading, kept after the
// page is closed: its characters and, per match, the characters matched,
// what replaces them and the standard font that stands in for letters the
// match's own font lacks.
struct ReplacePlan {
  std::vector<content_edit::Char> chars;
  struct Match {
    std::vector<int> chars;
    std::string text;
    std::string standard;
  };
  std::vector<Match> matches;
};

ReplacePlan plan_of(const pdfium::Api& a, const PageMatches& found) {
  ReplacePlan plan;
  plan.chars.reserve(found.chars.size());
  for (const PlacedChar& c : found.chars)
    plan.chars.push_back(content_edit::char_of(c));
  for (const PageMatch& m : found.matches) {
    const PlacedChar& first =
        found.chars[static_cast<std::size_t>(m.chars.front())];
    plan.matches.push_back(
        {m.chars, m.text,
         standard_font_like(a, a.FPDFTextObj_GetFont(first.object))});
  }
  return plan;
}

bool is_blank_char(char32_t c) { return c == U' ' || c == 0xA0; }

// Replaces the plan's matches in the page's content: the operators that
// draw the matched glyphs are written again without them, and the
// replacement is drawn in their place in the font of the match's first
// glyph -- letters that font's program lacks in the nearest standard font,
// counted in `fallback`. The replacement is drawn narrower or wider to fill
// the room of the glyphs it replaces; every other glyph and operator of
// the page stays as it was. Returns the number of matches replaced.
std::size_t replace_in_content(QPDF& pdf, QPDFObjectHandle page_object,
                               const ReplacePlan& plan, std::size_t& fallback) {
  content_edit::EditablePage page;
  content_edit::open_page(page, pdf, page_object);
  const auto& glyphs = page.content.glyphs;
  const auto glyph_of = content_edit::glyphs_of(plan.chars, page.content);
  content_text::Edit edit;
  for (const ReplacePlan::Match& m : plan.matches) {
    // The glyphs of the match, in the order the content draws them.
    std::vector<std::size_t> mine;
    std::set<int> matched(m.chars.begin(), m.chars.end());
    for (int k : m.chars) {
      const auto& g = glyph_of[static_cast<std::size_t>(k)];
      if (!g) {
        if (plan.chars[static_cast<std::size_t>(k)].drawn)
          throw FolvaneError::edit(
              "Text setzen fehlgeschlagen: Zeichen „" +
              plan.chars[static_cast<std::size_t>(k)].unicode +
              "“ im Seiteninhalt nicht gefunden");
        continue;
      }
      if (std::find(mine.begin(), mine.end(), *g) == mine.end())
        mine.push_back(*g);
    }
    if (mine.empty()) continue;
    // A replacement text (/ActualText) speaks for every glyph of its span:
    // a match read through it replaces them all, and what of its text the
    // match leaves is drawn again with the replacement.
    content_edit::add_span_glyphs(page.content, mine);
    const std::size_t first_glyph =
        glyph_of[static_cast<std::size_t>(*std::find_if(
                     m.chars.begin(), m.chars.end(),
                     [&](int k) {
                       return glyph_of[static_cast<std::size_t>(k)].has_value();
                     }))]
            .value();
    // Letters of a ligature the match only partly covers are drawn again
    // with the replacement.
    std::string before, after;
    for (std::size_t k = 0; k < plan.chars.size(); ++k) {
      if (matched.count(static_cast<int>(k)) || !glyph_of[k]) continue;
      if (*glyph_of[k] == first_glyph && static_cast<int>(k) < m.chars.front())
        before += plan.chars[k].unicode;
      else if (std::find(mine.begin(), mine.end(), *glyph_of[k]) !=
                   mine.end() &&
               static_cast<int>(k) > m.chars.back())
        after += plan.chars[k].unicode;
    }
    const std::string text = before + m.text + after;
    const content_text::Glyph& g0 = glyphs[first_glyph];
    const content_text::Show& st = page.content.shows.at(g0.op);
    for (std::size_t g : mine) {
      const content_fonts::Font* f = glyphs[g].font;
      if (!f || !f->editable())
        throw FolvaneError::edit(
            "Text setzen fehlgeschlagen: Schrift nicht bearbeitbar (" +
            (f ? f->why_not() : std::string("keine Schrift")) + ")");
      edit.removed_glyphs.insert(g);
    }
    // The runs of the new text, each in the font that draws it.
    content_text::Insertion ins;
    ins.before = first_glyph;
    std::string substitute_name;
    const content_fonts::Font* substitute = nullptr;
    const auto substitute_font = [&]() -> const content_fonts::Font& {
      if (!substitute) {
        substitute_name = content_edit::standard_font(pdf, page, m.standard);
        substitute = page.fonts.find(page.resources, substitute_name);
        if (!substitute || !substitute->editable())
          throw FolvaneError::edit("Text setzen fehlgeschlagen: Schrift " +
                                   m.standard + " nicht ladbar");
      }
      return *substitute;
    };
    double natural = 0;
    for (char32_t c : utf::utf8_to_code_points(text)) {
      std::optional<std::string> bytes = st.font->encode(c);
      std::string name = st.font_name;
      const content_fonts::Font* font = st.font;
      if (!bytes) {
        bytes = substitute_font().encode(c);
        if (!bytes) {
          std::string one;
          utf::append_utf8(one, c);
          throw FolvaneError::edit("Text setzen fehlgeschlagen: Das Zeichen „" +
                                   one +
                                   "“ ist mit den verfügbaren Schriften nicht "
                                   "darstellbar");
        }
        name = substitute_name;
        font = substitute;
        if (!is_blank_char(c)) ++fallback;
      }
      const double adv =
          content_text::advance_of(*font, st.size, *bytes, st, st.scale);
      natural += adv;
      if (!ins.runs.empty() && ins.runs.back().font_name == name) {
        ins.runs.back().bytes += *bytes;
        ins.runs.back().advance += adv;
      } else {
        // Letters of a substitute font stand as the text's own glyphs
        // stand (upright where a Type 3 font turns its glyph space).
        ins.runs.push_back(
            {name, *bytes, adv, font == st.font ? 1.0 : st.font->y_scale()});
      }
    }
    // The room of the match along its first glyph's line, in that glyph's
    // text space.
    const double ux = g0.trm[0], uy = g0.trm[1];
    const double unit = std::hypot(ux, uy);
    const double per_text =
        st.size * st.scale != 0 ? unit / std::abs(st.size * st.scale) : 0;
    double room = 0;
    if (unit > 0 && per_text > 0) {
      const double dx = ux / unit, dy = uy / unit;
      for (std::size_t g : mine) {
        const content_text::Glyph& gl = glyphs[g];
        const double across = (gl.y - g0.y) * dx - (gl.x - g0.x) * dy;
        if (std::abs(across) > 0.3 * std::max(unit, 1e-9)) continue;
        const double along = (gl.x - g0.x) * dx + (gl.y - g0.y) * dy;
        const double gunit = std::hypot(gl.trm[0], gl.trm[1]);
        const content_text::Show& gs = page.content.shows.at(gl.op);
        const double gper =
            gs.size * gs.scale != 0 ? gunit / std::abs(gs.size * gs.scale) : 0;
        room = std::max(room, along + gl.advance * gper);
      }
      room /= per_text;
    }
    // The replacement takes the room of what it replaces: drawn narrower
    // or wider to fill it, so that it never runs into what follows, leaves
    // no gap that readers would take for the end of a word or a column,
    // and every other glyph stays where it stood.
    ins.scale = st.scale;
    if (room > 0 && natural > 0 && std::abs(natural - room) > 1e-9) {
      const double factor = room / natural;
      ins.scale = st.scale * factor;
      for (auto& r : ins.runs) r.advance *= factor;
    }
    if (!ins.runs.empty()) edit.insertions.push_back(std::move(ins));
  }
  if (edit.removed_glyphs.empty() && edit.insertions.empty()) return 0;
  content_edit::write_page(pdf, page, edit);
  return plan.matches.size();
}

}  // namespace

TextReplacement PdfEngine::replace_text_in_document(
    ByteView doc, const std::string& search, const std::string& replacement,
    bool case_sensitive, bool use_regex) const {
  if (search.empty())
    throw FolvaneError::edit("Suchbegriff darf nicht leer sein");
  check_replacement_length(replacement, kMaxReplacementCharacters);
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
  // A page whose forms nest deeper than the viewer draws them holds text
  // the pass above could not read.
  if (const auto deep = qpdf_tidy::first_page_with_deep_forms(doc))
    throw FolvaneError::edit(deep_forms_page_text(*deep));
  if (hit_pages.empty()) return {Bytes(doc.begin(), doc.end()), 0, 0};

  std::optional<Bytes> extracted;
  try {
    extracted = page_splice::extract(doc, hit_pages);
    // What forms draw becomes the page's own content, where it can be
    // edited like the rest.
    if (!form_pages.empty())
      extracted = qpdf_tidy::inline_form_xobjects(*extracted, form_pages);
  } catch (const qpdf_tidy::FormsTooDeep& e) {
    throw FolvaneError::edit(
        deep_forms_page_text(hit_pages.at(form_pages.at(e.position))));
  } catch (const std::exception&) {
    extracted.reset();
  }
  TextReplacement result;
  const ByteView source = extracted ? ByteView(*extracted) : doc;
  // What the viewer reads on each page (the matches, where each character
  // stands), read first; then the pages' content operators that draw the
  // matched characters are written again, and nothing else.
  std::vector<ReplacePlan> plans;
  {
    RawDocument d(*this, source);
    for (std::size_t k = 0; k < hit_pages.size(); ++k) {
      const std::size_t at = extracted ? k : hit_pages[k];
      pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(at)));
      if (!page) throw FolvaneError::edit(unreadable_page_text(hit_pages[k]));
      PageMatches found = find_page_matches(a, d.handle(), page.get(), at,
                                            *regex, replacement, !use_regex);
      // Matches the forms still hold (nested too deep to unfold, or the
      // pages could not be taken apart) would be passed over in silence.
      if (found.in_forms)
        throw FolvaneError::edit(
            "Text in Formularobjekten auf Seite " +
            std::to_string(hit_pages[k] + 1) +
            " kann nicht ersetzt werden; es wurde nichts geändert");
      plans.push_back(plan_of(a, found));
    }
  }
  Bytes out;
  try {
    auto q = read_bytes(source);
    std::vector<QPDFObjectHandle> pages = q->getAllPages();
    for (std::size_t k = 0; k < hit_pages.size(); ++k) {
      const std::size_t at = extracted ? k : hit_pages[k];
      if (plans[k].matches.empty() || at >= pages.size()) continue;
      try {
        result.count += replace_in_content(*q, pages[at], plans[k],
                                           result.fallback_characters);
      } catch (const FolvaneError& e) {
        throw FolvaneError::edit(e.text() + " (Seite " +
                                 std::to_string(hit_pages[k] + 1) + ")");
      }
    }
    QPDFWriter w(*q);
    w.setDecodeLevel(qpdf_dl_none);
    out = write_to_bytes(w);
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Seiteninhalt nicht schreibbar: ") +
                             failure_text(e));
  }
  if (extracted) {
    try {
      out = page_splice::put_back(doc, hit_pages, out);
    } catch (const std::exception& e) {
      throw FolvaneError::edit(
          std::string("Geänderte Seiten nicht übernehmbar: ") +
          failure_text(e));
    }
  }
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
