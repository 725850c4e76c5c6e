// PdfEngine: page-by-page text comparison and invisible text layers.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include "base/bidi.h"
#include "base/qpdf_memory.h"
#include "engine/geometry.h"
#include "engine/pdfium/handles.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/hex.h"
#include "folvane/base/number_format.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/decode_limits.h"
#include "objects/inherited_attributes.h"

namespace folvane {

namespace {

// Lines split at line feeds (a carriage return before one belongs to the
// line end, a final line feed opens no empty line), trailing white space
// removed, leading white space and empty lines kept.
std::vector<std::string_view> comparable_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Trailing white space in the Unicode sense, character by character.
  for (auto& line : lines) {
    int32_t end = static_cast<int32_t>(line.size());
    while (end > 0) {
      int32_t i = end;
      UChar32 c;
      U8_PREV(reinterpret_cast<const uint8_t*>(line.data()), 0, i, c);
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      end = i;
    }
    line = line.substr(0, static_cast<std::size_t>(end));
  }
  return lines;
}

// Runs of white space and control characters (line breaks and tabs of
// recognised text among them) become one blank: the layer is one line of
// text, and a font maps these characters to no blank at all, which would
// glue the words at each line end together.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  bool blank = false;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR)) {
      if (!blank) out += ' ';
      blank = true;
      continue;
    }
    blank = false;
    if (c < 0)
      out += "\xEF\xBF\xBD";  // U+FFFD for an ill-formed sequence
    else
      out.append(s.substr(static_cast<std::size_t>(start),
                          static_cast<std::size_t>(i - start)));
  }
  return out;
}

// UTF-8 (well-formed, see one_line) to NUL-terminated UTF-16 for PDFium.
std::vector<unsigned short> to_utf16z(std::string_view s) {
  std::vector<unsigned short> out;
  out.reserve(s.size() + 1);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      out.push_back(static_cast<unsigned short>(U16_LEAD(c)));
      out.push_back(static_cast<unsigned short>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<unsigned short>(c));
    }
  }
  out.push_back(0);
  return out;
}

// Text that the standard font (WinAnsi encoding) can hold; PDFium writes
// any other character as a wrong code.
bool fits_win_ansi(const std::string& text) {
  std::string ignored;
  return QUtil::utf8_to_win_ansi(text, ignored, '?');
}

// Where a layer line starts (user space) and how much it is narrowed to
// stay inside the page's visible box.
struct Placement {
  double x = 1, y = 1;
  double scale = 1;  // horizontal, at most 1
};

// A text layer entry that the standard font cannot hold: its logical text
// and the direction of its paragraph.
struct WideEntry {
  std::size_t page_index;
  std::u32string text;
  bidi::Direction direction;
  Placement at;
};

// The size of the layer's Type 3 fonts and the advance of one of their
// glyphs at size 1. MuPDF leaves out invisible Type 3 text of one point.
constexpr double kWideSize = 2;
constexpr double kWideAdvance = 0.5;

// The line starts one point inside the lower-left corner of the visible box
// (crop box within media box, inherited ones included) and is narrowed to
// end one point before its right edge: extraction keeps only characters
// inside that box. A right-to-left line is set flush right instead, as its
// readers expect of a paragraph in that direction.
Placement place_in(const pdfium::Api& api, FPDF_PAGE page, double width,
                   bool flush_right = false) {
  FS_RECTF r{};
  double left = 0, bottom = 0, right = 0, top = 0;
  if (api.FPDF_GetPageBoundingBox(page, &r)) {
    left = std::min(r.left, r.right);
    right = std::max(r.left, r.right);
    bottom = std::min(r.bottom, r.top);
    top = std::max(r.bottom, r.top);
  } else {
    const PageGeometry g = page_geometry(api, page);
    left = g.x;
    bottom = g.y;
    right = g.x + g.width;
    top = g.y + g.height;
  }
  const double margin = std::min({1.0, (right - left) / 4, (top - bottom) / 4});
  Placement p;
  p.x = left + margin;
  p.y = bottom + margin;
  const double room = right - left - 2 * margin;
  if (width > room && width > 0 && room > 0) p.scale = room / width;
  if (flush_right && width > 0 && room > 0)
    p.x = right - margin - width * p.scale;
  return p;
}

// Writes the entries as invisible text in self-contained Type 3 fonts whose
// empty glyphs carry the characters through ToUnicode maps, so extraction
// and search find every character while nothing is drawn and no viewer has
// to look for a font. A Type 3 font has single-byte codes; each font takes
// up to 255 distinct characters, and as many fonts are made as needed.
Bytes add_wide_entries(const Bytes& pdf,
                       const std::vector<WideEntry>& entries) {
  QPDF q;
  read_bytes(q, pdf, nullptr, "layer");
  // Numbered as PDFium numbers them.
  const auto pages = qpdf_rewrite::pages_as_counted(q);

  // Code of each character: font number and byte.
  std::map<char32_t, std::pair<std::size_t, unsigned>> codes;
  for (const auto& e : entries)
    for (char32_t c : e.text)
      codes.emplace(c, std::pair<std::size_t, unsigned>{0, 0});
  std::size_t k = 0;
  for (auto& [c, code] : codes) {
    code = {k / 255, static_cast<unsigned>(k % 255) + 1};
    ++k;
  }
  const std::size_t font_count = (codes.size() + 254) / 255;

  // The glyphs draw nothing but have a box, so that the characters have
  // real boxes for selection and match rectangles.
  auto glyph = QPDFObjectHandle::newStream(&q, "500 0 0 -200 500 800 d1\n");
  std::vector<QPDFObjectHandle> fonts;
  for (std::size_t f = 0; f < font_count; ++f) {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 "
        ">> def\n/CMapName /FolvaneOcr-UCS def /CMapType 2 def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n";
    std::vector<std::string> lines;
    for (const auto& [c, code] : codes) {
      if (code.first != f) continue;
      const std::uint8_t byte[] = {static_cast<std::uint8_t>(code.second)};
      lines.push_back("<" + hex::of(byte, hex::Digits::Upper) + "> <" +
                      hex::utf16({&c, 1}) + ">\n");
    }
    for (std::size_t i = 0; i < lines.size(); i += 100) {
      const std::size_t m = std::min<std::size_t>(100, lines.size() - i);
      cmap += std::to_string(m) + " beginbfchar\n";
      for (std::size_t j = 0; j < m; ++j) cmap += lines[i + j];
      cmap += "endbfchar\n";
    }
    cmap +=
        "endcmap CMapName currentdict /CMapResource defineresource pop end "
        "end\n";
    const unsigned last = static_cast<unsigned>(lines.size());
    std::string widths = "[";
    std::string differences = "[1";
    for (unsigned i = 0; i < last; ++i) {
      widths += " 500";
      differences += " /g";
    }
    auto font = QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 -200 500 800] "
        "/FontMatrix [0.001 0 0 0.001 0 0] /FirstChar 1 /LastChar " +
        std::to_string(last) + " /Widths " + widths +
        "] /Encoding << /Type /Encoding /Differences " + differences +
        "] >> /Resources << >> >>");
    auto procs = QPDFObjectHandle::newDictionary();
    procs.replaceKey("/g", glyph);
    font.replaceKey("/CharProcs", procs);
    font.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(&q, cmap));
    fonts.push_back(q.makeIndirectObject(font));
  }

  for (const auto& e : entries) {
    QPDFObjectHandle page = pages.at(e.page_index);
    // The layer's fonts go into the page's own resources: a page that
    // inherits its resources holds them first.
    inherited_attributes::hold(page);
    QPDFObjectHandle resources = page.getKey("/Resources");
    if (!resources.isDictionary()) {
      resources = QPDFObjectHandle::newDictionary();
      page.replaceKey("/Resources", resources);
    }
    QPDFObjectHandle font_dict = resources.getKey("/Font");
    if (!font_dict.isDictionary()) {
      font_dict = QPDFObjectHandle::newDictionary();
      resources.replaceKey("/Font", font_dict);
    }
    // A resource name per font that is free on this page (or already ours).
    std::vector<std::string> names;
    for (std::size_t f = 0; f < font_count; ++f) {
      for (int n = 0;; ++n) {
        const std::string name = "/FolvaneOcr" + std::to_string(f) +
                                 (n ? "_" + std::to_string(n) : "");
        if (!font_dict.hasKey(name)) {
          font_dict.replaceKey(name, fonts[f]);
          names.push_back(name);
          break;
        }
        if (font_dict.getKey(name).getObjGen() == fonts[f].getObjGen()) {
          names.push_back(name);
          break;
        }
      }
    }
    // Each character stands where the bidirectional algorithm lays it out,
    // so that readers which apply it (poppler) read the logical text back
    // from the positions; the characters come in logical order, so that
    // readers which keep the order of the content (MuPDF) read it too. A
    // bracket of right-to-left text names itself as its text: a reader
    // that mirrors what it reverses then leaves it as it is.
    const bidi::Layout layout = bidi::lay_out_line(e.text, e.direction);
    std::vector<std::size_t> column(e.text.size());
    for (std::size_t k = 0; k < layout.order.size(); ++k)
      column[layout.order[k]] = k;
    const double advance = kWideAdvance * kWideSize * e.at.scale;
    std::string content = "Q\nBT 3 Tr";
    std::size_t current = font_count;  // none selected yet
    bool open = false;
    std::size_t next_column = e.text.size() + 1;  // where the pen stands
    const auto close = [&] {
      if (open) content += "> Tj";
      open = false;
    };
    for (std::size_t i = 0; i < e.text.size(); ++i) {
      const char32_t c = e.text[i];
      const auto [f, code] = codes.at(c);
      // Codes run from 1 to 255 (codes.emplace above).
      const std::uint8_t byte[] = {static_cast<std::uint8_t>(code)};
      const bool named = layout.mirrored[i];
      if (f != current) {
        close();
        content += " " + names[f] + " " + pdf_number(kWideSize, 6) + " Tf";
        current = f;
      }
      if (column[i] != next_column || named) {
        close();
        content +=
            " " + pdf_number(e.at.scale, 6) + " 0 0 1 " +
            pdf_number(e.at.x + advance * static_cast<double>(column[i]), 6) +
            " " + pdf_number(e.at.y, 6) + " Tm";
      }
      if (named) {
        content += " /Span <</ActualText <FEFF" + hex::utf16({&c, 1}) +
                   ">>> BDC <" + hex::of(byte, hex::Digits::Upper) + "> Tj EMC";
        next_column = e.text.size() + 1;
        continue;
      }
      if (!open) content += " <";
      open = true;
      hex::append(content, byte, hex::Digits::Upper);
      next_column = column[i] + 1;
    }
    close();
    content += " ET\n";
    // The page's own content runs inside q ... Q, so whatever state it
    // leaves does not move the layer.
    QPDFPageObjectHelper helper(page);
    helper.addPageContents(QPDFObjectHandle::newStream(&q, "q\n"), true);
    helper.addPageContents(QPDFObjectHandle::newStream(&q, content), false);
  }

  limits::keep_oversized_streams_stored(q, false);
  QPDFWriter w(q);
  return write_to_bytes(w);
}

constexpr int kRenderModeInvisible = 3;  // FPDF_TEXTRENDERMODE_INVISIBLE

}  // namespace

std::vector<PageComparison> PdfEngine::compare_documents_text(
    ByteView a, ByteView b) const {
  const std::vector<std::string> ta = extract_all_text(a);
  const std::vector<std::string> tb = extract_all_text(b);
  const std::size_t n = std::max(ta.size(), tb.size());
  std::vector<PageComparison> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PageComparison row;
    row.page = i;
    if (i >= tb.size()) {
      row.status = "nur-a";
    } else if (i >= ta.size()) {
      row.status = "nur-b";
    } else if (ta[i] == tb[i]) {
      row.status = "identisch";
    } else {
      row.status = "geändert";
      std::map<std::string_view, long long> balance;
      for (auto line : comparable_lines(ta[i])) ++balance[line];
      for (auto line : comparable_lines(tb[i])) --balance[line];
      for (const auto& [line, count] : balance) {
        if (count > 0) row.lines_removed += static_cast<std::size_t>(count);
        if (count < 0) row.lines_added += static_cast<std::size_t>(-count);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Bytes PdfEngine::add_invisible_text_layer(
    ByteView original, std::span<const OcrLayerPage> pages) const {
  // Where the page tree lists a page more than once, the layer goes on the
  // occurrence it is made for.
  std::vector<std::uint64_t> indices;
  for (const OcrLayerPage& entry : pages) indices.push_back(entry.page_index);
  const EditedBytes edited(*this, original, indices);
  const ByteView doc = edited.view();
  Bytes out;
  std::vector<WideEntry> wide;
  {
    LoadedDocument d(*this, doc);
    const auto& a = api();
    pdfium::UniqueHandle<FPDF_FONT> font;
    for (const OcrLayerPage& entry : pages) {
      d.check_page_index(entry.page_index);
      const std::string text = one_line(utf::trim_unicode_space(entry.text));
      if (text.empty()) continue;
      const std::string page_no = std::to_string(entry.page_index + 1);
      const auto insert_failed = [&](const std::string& why) {
        return FolvaneError::edit("OCR-Textlayer auf Seite " + page_no +
                                  " einfügen fehlgeschlagen: " + why);
      };
      auto page = d.open_page(entry.page_index);
      if (!page) throw insert_failed("Seite nicht ladbar");
      if (!fits_win_ansi(text)) {
        // Written after the PDFium pass (see add_wide_entries).
        WideEntry w{entry.page_index, {}, bidi::Direction::LeftToRight, {}};
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        const int32_t n = static_cast<int32_t>(text.size());
        for (int32_t i = 0; i < n;) {
          UChar32 c;
          U8_NEXT(p, i, n, c);
          w.text.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
        }
        w.direction = bidi::paragraph_direction(w.text);
        w.at = place_in(
            a, page.get(),
            kWideAdvance * kWideSize * static_cast<double>(w.text.size()),
            w.direction == bidi::Direction::RightToLeft);
        wide.push_back(std::move(w));
        continue;
      }

      if (!font) {
        font = pdfium::UniqueHandle<FPDF_FONT>(
            a, a.FPDFText_LoadStandardFont(d.handle(), "Helvetica"),
            [](const pdfium::Api& api, FPDF_FONT f) { api.FPDFFont_Close(f); });
        if (!font) throw insert_failed("Schrift Helvetica nicht ladbar");
      }

      // Owned here until the page takes it.
      pdfium::UniqueHandle<FPDF_PAGEOBJECT> obj(
          a, a.FPDFPageObj_CreateTextObj(d.handle(), font.get(), 1.0f),
          [](const pdfium::Api& api, FPDF_PAGEOBJECT o) {
            api.FPDFPageObj_Destroy(o);
          });
      if (!obj) throw insert_failed("Textobjekt nicht erstellt");
      const auto utf16 = to_utf16z(text);
      if (!a.FPDFText_SetText(obj.get(), utf16.data()))
        throw insert_failed("Text nicht gesetzt");
      // The mode is set before the object joins the page, so a failure
      // leaves no visible text behind.
      if (!a.FPDFTextObj_SetTextRenderMode(obj.get(), kRenderModeInvisible))
        throw FolvaneError::edit(
            "Render-Modus für OCR-Layer auf Seite " + page_no +
            " setzen fehlgeschlagen: " + "PDFium lehnt den Modus ab");
      float l = 0, b = 0, r = 0, t = 0;
      const double width =
          a.FPDFPageObj_GetBounds(obj.get(), &l, &b, &r, &t) ? r - l : 0;
      const Placement at = place_in(a, page.get(), width);
      a.FPDFPageObj_Transform(obj.get(), at.scale, 0, 0, 1, at.x, at.y);
      a.FPDFPage_InsertObject(page.get(), obj.release());
      if (!page.generate_content())
        throw insert_failed("Seiteninhalt nicht erzeugt");
    }
    font.reset();
    if (!save_whole(a, d.handle(), d.source(), out))
      throw FolvaneError::edit(
          "Dokument nach OCR-Textlayer-Einbettung speichern fehlgeschlagen: " +
          pdfium::last_error(a));
  }
  if (wide.empty()) return out;
  try {
    return add_wide_entries(out, wide);
  } catch (const std::exception& e) {
    throw FolvaneError::edit("OCR-Textlayer auf Seite " +
                             std::to_string(wide.front().page_index + 1) +
                             " einfügen fehlgeschlagen: " + failure_text(e));
  }
}

}  // namespace folvane
