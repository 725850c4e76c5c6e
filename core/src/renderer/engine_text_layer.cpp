// PdfEngine: page-by-page text comparison and invisible text layers.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>

#include "renderer/engine.h"
#include "renderer/handles.h"
#include "renderer/session.h"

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

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin),
                  static_cast<std::size_t>(end - begin));
}

// UTF-8 to NUL-terminated UTF-16 for PDFium. An ill-formed sequence becomes
// U+FFFD; a NUL inside the text becomes a blank, so it cannot cut the rest
// off.
std::vector<unsigned short> to_utf16z(std::string_view s) {
  std::vector<unsigned short> out;
  out.reserve(s.size() + 1);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c == 0) c = 0x20;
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
    ByteView doc, std::span<const OcrLayerPage> pages) const {
  LoadedDocument d(*this, doc);
  const auto& a = api();
  pdfium::UniqueHandle<FPDF_FONT> font;
  for (const OcrLayerPage& entry : pages) {
    d.check_page_index(entry.page_index);
    const std::string_view text = trim(entry.text);
    if (text.empty()) continue;
    const std::string page_no = std::to_string(entry.page_index + 1);
    const auto insert_failed = [&](const std::string& why) {
      return FolvaneError::edit("OCR-Textlayer auf Seite " + page_no +
                                " einfügen fehlgeschlagen: " + why);
    };

    if (!font) {
      font = pdfium::UniqueHandle<FPDF_FONT>(
          a, a.FPDFText_LoadStandardFont(d.handle(), "Helvetica"),
          [](const pdfium::Api& api, FPDF_FONT f) { api.FPDFFont_Close(f); });
      if (!font) throw insert_failed("Schrift Helvetica nicht ladbar");
    }
    auto page = d.open_page(entry.page_index);
    if (!page) throw insert_failed("Seite nicht ladbar");

    // Owned here until the page takes it.
    pdfium::UniqueHandle<FPDF_PAGEOBJECT> obj(
        a, a.FPDFPageObj_CreateTextObj(d.handle(), font.get(), 1.0f),
        [](const pdfium::Api& api, FPDF_PAGEOBJECT o) {
          api.FPDFPageObj_Destroy(o);
        });
    if (!obj) throw insert_failed("Textobjekt nicht erstellt");
    const auto wide = to_utf16z(text);
    if (!a.FPDFText_SetText(obj.get(), wide.data()))
      throw insert_failed("Text nicht gesetzt");
    // The mode is set before the object joins the page, so a failure leaves
    // no visible text behind.
    if (!a.FPDFTextObj_SetTextRenderMode(obj.get(), kRenderModeInvisible))
      throw FolvaneError::edit(
          "Render-Modus für OCR-Layer auf Seite " + page_no +
          " setzen fehlgeschlagen: " + "PDFium lehnt den Modus ab");
    a.FPDFPageObj_Transform(obj.get(), 1, 0, 0, 1, 1, 1);
    a.FPDFPage_InsertObject(page.get(), obj.release());
    if (!page.generate_content())
      throw insert_failed("Seiteninhalt nicht erzeugt");
  }
  font.reset();
  Bytes out;
  if (!save_to_vec(a, d.handle(), 0, out))
    throw FolvaneError::edit(
        "Dokument nach OCR-Textlayer-Einbettung speichern fehlgeschlagen: " +
        pdfium::error_description(a.FPDF_GetLastError()));
  return out;
}

}  // namespace folvane
