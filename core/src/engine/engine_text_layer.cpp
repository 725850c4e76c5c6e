// PdfEngine: page-by-page text comparison and invisible text layers.
#include <unicode/ubidi.h>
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

#include "base/qpdf_memory.h"
#include "engine/geometry.h"
#include "engine/pdfium/handles.h"
#include "engine/session.h"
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

std::string hex4(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) out[i] = digits[v & 15];
  return out;
}

// How PDFium's text page tells the direction of a character when it puts a
// line back into reading order: strong left, weak left (numbers and the
// separators, signs and marks around them), strong right, or neutral.
enum class Flow { Left, LeftWeak, Right, Neutral };
Flow flow_of(char32_t c) {
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_LEFT_TO_RIGHT:
      return Flow::Left;
    case U_EUROPEAN_NUMBER:
    case U_ARABIC_NUMBER:
    case U_DIR_NON_SPACING_MARK:
    case U_COMMON_NUMBER_SEPARATOR:
    case U_EUROPEAN_NUMBER_SEPARATOR:
    case U_EUROPEAN_NUMBER_TERMINATOR:
    case U_BOUNDARY_NEUTRAL:
      return Flow::LeftWeak;
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return Flow::Right;
    default:
      return Flow::Neutral;
  }
}

// The order in which a line's characters are drawn, left to right, so that
// a reader turning the drawn line back into reading order gets the logical
// text. The line is cut into runs of one flow; a reader reverses right-to-
// left runs (and neutral runs that follow one), and when right-to-left runs
// are at least as many as left-to-right ones it takes the runs from the
// right, mirroring brackets in what it reverses. The drawn order is the
// inverse of that, so the text read back is the text recognised, brackets,
// numbers and the blanks where the direction changes included.
std::u32string visual_order(const std::u32string& logical) {
  struct Run {
    std::size_t start, count;
    Flow flow;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    const Flow f = flow_of(logical[i]);
    if (runs.empty() || runs.back().flow != f) runs.push_back({i, 0, f});
    ++runs.back().count;
  }
  const auto count = [&](Flow f) {
    return std::count_if(runs.begin(), runs.end(),
                         [f](const Run& r) { return r.flow == f; });
  };
  const auto right_runs = count(Flow::Right);
  const bool from_right = right_runs > 0 && right_runs >= count(Flow::Left);
  if (right_runs == 0) return logical;
  std::vector<std::u32string> drawn;
  bool right = from_right;
  for (const Run& r : runs) {
    std::u32string piece = logical.substr(r.start, r.count);
    if (r.flow == Flow::Right || (r.flow == Flow::Neutral && right)) {
      right = true;
      // The reader mirrors what it reverses (")" read leftwards is "("), so
      // the drawn piece holds the mirror images.
      std::reverse(piece.begin(), piece.end());
      for (char32_t& c : piece)
        c = static_cast<char32_t>(u_charMirror(static_cast<UChar32>(c)));
    } else if (r.flow != Flow::LeftWeak) {
      right = false;
    }
    drawn.push_back(std::move(piece));
  }
  if (from_right) std::reverse(drawn.begin(), drawn.end());
  std::u32string out;
  out.reserve(logical.size());
  for (const auto& piece : drawn) out += piece;
  return out;
}

// Where a layer line starts (user space) and how much it is narrowed to
// stay inside the page's visible box.
struct Placement {
  double x = 1, y = 1;
  double scale = 1;  // horizontal, at most 1
};

// A text layer entry that the standard font cannot hold.
struct WideEntry {
  std::size_t page_index;
  std::u32string text;
  Placement at;
};

// Advance of one glyph of the layer's Type 3 fonts at size 1, in points.
constexpr double kWideAdvance = 0.5;

// The line starts one point inside the lower-left corner of the visible box
// (crop box within media box, inherited ones included) and is narrowed to
// end one point before its right edge: extraction keeps only characters
// inside that box.
Placement place_in(const pdfium::Api& api, FPDF_PAGE page, double width) {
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
      std::string uni;
      if (c > 0xFFFF)
        uni = hex4(U16_LEAD(c)) + hex4(U16_TRAIL(c));
      else
        uni = hex4(c);
      lines.push_back("<" + hex4(code.second).substr(2) + "> <" + uni + ">\n");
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
    std::string content = "Q\nBT 3 Tr " + pdf_number(e.at.scale, 6) +
                          " 0 0 1 " + pdf_number(e.at.x, 6) + " " +
                          pdf_number(e.at.y, 6) + " Tm";
    std::size_t current = font_count;  // none selected yet
    bool open = false;
    for (char32_t c : e.text) {
      const auto [f, byte] = codes.at(c);
      if (f != current) {
        if (open) content += "> Tj";
        content += " " + names[f] + " 1 Tf <";
        current = f;
        open = true;
      }
      content += hex4(byte).substr(2);
    }
    if (open) content += "> Tj";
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
        WideEntry w{entry.page_index, {}, {}};
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        const int32_t n = static_cast<int32_t>(text.size());
        for (int32_t i = 0; i < n;) {
          UChar32 c;
          U8_NEXT(p, i, n, c);
          w.text.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
        }
        w.text = visual_order(w.text);
        w.at = place_in(a, page.get(), kWideAdvance * w.text.size());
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
                             " einfügen fehlgeschlagen: " + e.what());
  }
}

}  // namespace folvane
