// PdfEngine: text-markup annotations, the annotation report and the XFDF
// export.
#include <algorithm>
#include <array>
#include <charconv>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "base/xml_escape.h"
#include "engine/annot_handle.h"
#include "engine/geometry.h"
#include "engine/session.h"
#include "folvane/engine/annotations.h"
#include "folvane/engine/engine.h"
#include "objects/decode_limits.h"
#include "objects/markup_appearance.h"
#include "objects/page_occurrences.h"

namespace folvane {

namespace {

constexpr int kColorTypeColor = 0;  // FPDFANNOT_COLORTYPE_Color

// One row of the subtype table: PDFium's subtype number, the label the report shows and the XFDF
// element name. walk_annotations skips any subtype that has no row here, and the XFDF export also
// skips rows whose element is null.
struct SubtypeName {
  int subtype;
  const char* label;    // report
  const char* element;  // XFDF; null: not exported
};

constexpr std::array<SubtypeName, 12> kSubtypes{{
    {annot_subtype::kText, "Notiz", "text"},
    {annot_subtype::kFreeText, "Freitext", "freetext"},
    {annot_subtype::kLine, "Linie", nullptr},
    {annot_subtype::kSquare, "Rechteck", "square"},
    {annot_subtype::kCircle, "Kreis", "circle"},
    {annot_subtype::kHighlight, "Hervorhebung", "highlight"},
    {annot_subtype::kUnderline, "Unterstreichung", "underline"},
    {annot_subtype::kSquiggly, "Wellenunterstreichung", "squiggly"},
    {annot_subtype::kStrikeOut, "Durchstreichung", "strikeout"},
    {annot_subtype::kStamp, "Stempel", "stamp"},
    {annot_subtype::kInk, "Freihand", "ink"},
    {annot_subtype::kRedact, "Schwärzung", "redact"},
}};

// Linear search over the twelve rows, returning the first match. It returns nullptr for an
// unlisted subtype, which makes the walk pass that annotation over.
const SubtypeName* find_subtype(int subtype) {
  for (const auto& s : kSubtypes)
    if (s.subtype == subtype) return &s;
  return nullptr;
}

// Calls `visit(page_index, annotation, subtype)` for every annotation of a
// listed subtype; pages and annotations that do not open are passed over.
template <typename Visit>
void walk_annotations(const PdfEngine& engine, ByteView doc, Visit&& visit) {
  // The document is loaded once for the whole walk. Page and annotation handles live inside each
  // iteration, so one page's handles are gone before the next page loads.
  RawDocument d(engine, doc);
  const auto& a = d.api();
  const std::size_t pages = d.page_count();
  for (std::size_t p = 0; p < pages; ++p) {
    // A page that fails to load is skipped rather than treated as an error, so the page indexes
    // passed on stay those of the document.
    pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)));
    if (!page) continue;
    const int count = a.FPDFPage_GetAnnotCount(page.get());
    for (int i = 0; i < count; ++i) {
      auto annot = pdfium::take_annot(a, a.FPDFPage_GetAnnot(page.get(), i));
      if (!annot) continue;
      const SubtypeName* kind =
          find_subtype(a.FPDFAnnot_GetSubtype(annot.get()));
      if (!kind) continue;
      // The page index is zero-based and reaches both the report and the XFDF page attribute
      // unchanged.
      visit(p, annot.get(), *kind);
    }
  }
}

// When PDFium cannot read /Rect, the annotation is still reported, at 0,0 with zero size, rather
// than dropped from the report or the export.
FS_RECTF rect_or_zero(const pdfium::Api& a, FPDF_ANNOTATION annot) {
  FS_RECTF r{};
  if (!a.FPDFAnnot_GetRect(annot, &r)) r = FS_RECTF{0, 0, 0, 0};
  return r;
}

// The shortest plain decimal that reads back as the same float.
std::string float_text(float v) {
  std::array<char, 64> buf{};
  // Fixed notation never uses exponent form, so 0.001f prints as "0.001". Sixty-four characters
  // hold any float this way: the largest has 39 integer digits, and the smallest subnormal needs
  // 45 decimals after "0.".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                           std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

// The page's newest annotation (PDFium appends) with an appearance of its
// own and the Print flag, as other annotation types get them.
Bytes with_markup_appearance(const Bytes& pdf, std::size_t page_index) {
  // A qpdf exception while reading, finding the annotation or writing becomes an edit error naming
  // its cause. Each early return hands back PDFium's output unchanged.
  try {
    QPDF q;
    read_bytes(q, pdf, nullptr, "annotated");
    page_occurrences::make_listable(q);
    auto pages = QPDFPageDocumentHelper(q).getAllPages();
    if (page_index >= pages.size()) return pdf;
    QPDFObjectHandle annots =
        pages[page_index].getObjectHandle().getKey("/Annots");
    if (!annots.isArray() || annots.getArrayNItems() == 0) return pdf;
    QPDFObjectHandle annot = annots.getArrayItem(annots.getArrayNItems() - 1);
    // False means nothing was changed, so the bytes are returned without a rewrite.
    if (!markup_appearance::give_appearance(q, annot)) return pdf;
    limits::keep_oversized_streams_stored(q, false);
    QPDFWriter w(q);
    // Object streams are kept as the input had them, neither generated nor dropped.
    w.setObjectStreamMode(qpdf_o_preserve);
    return write_to_bytes(w);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(
        std::string("Darstellung der Markierung nicht erzeugbar: ") + e.what());
  }
}

}  // namespace

// Builds one entry per listed annotation, in page order and PDFium's order within a page. A rect
// from 10,20 to 110,70 gives x 10, y 20, width 100 and height 50, with the differences taken in
// double.
std::vector<AnnotationReportEntry> PdfEngine::get_annotations_report(
    ByteView doc) const {
  std::vector<AnnotationReportEntry> out;
  walk_annotations(
      *this, doc,
      [&](std::size_t page, FPDF_ANNOTATION annot, const SubtypeName& kind) {
        const auto& a = api();
        const FS_RECTF r = rect_or_zero(a, annot);
        out.push_back({page, kind.label, r.left, r.bottom,
                       double(r.right) - double(r.left),
                       double(r.top) - double(r.bottom),
                       pdfium::annot_string(a, annot, "Contents")});
      });
  return out;
}

std::string PdfEngine::export_annotations_xfdf(
    ByteView doc, const std::string& file_name) const {
  std::string body;
  walk_annotations(
      *this, doc,
      [&](std::size_t page, FPDF_ANNOTATION annot, const SubtypeName& kind) {
        // Subtypes with a null element, Line here, are left out of the export but still appear in
        // the report.
        if (!kind.element) return;
        const auto& a = api();
        const FS_RECTF r = rect_or_zero(a, annot);
        const std::string contents = xml::escape(
            pdfium::annot_string(a, annot, "Contents"), xml::Place::Attribute);
        const std::string author = xml::escape(
            pdfium::annot_string(a, annot, "T"), xml::Place::Attribute);
        // The rect attribute is left,bottom,right,top: the rect above gives rect="10,20,110,70" on
        // a zero-based page.
        const std::string open =
            std::string("    <") + kind.element + " page=\"" +
            std::to_string(page) + "\" rect=\"" + float_text(r.left) + "," +
            float_text(r.bottom) + "," + float_text(r.right) + "," +
            float_text(r.top) + "\"";
        // The element closes itself when there is neither author nor contents, so no empty child
        // elements are written.
        if (contents.empty() && author.empty()) {
          body += open + "/>\n";
          return;
        }
        body += open + ">\n";
        if (!author.empty()) body += "      <author>" + author + "</author>\n";
        if (!contents.empty())
          body += "      <contents>" + contents + "</contents>\n";
        body += std::string("    </") + kind.element + ">\n";
      });
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xfdf xmlns=\"http://ns.adobe.com/xfdf/\" xml:space=\"preserve\">\n"
         "  <annots>\n" +
         body +
         "  </annots>\n"
         "  <f href=\"" +
         xml::escape(file_name, xml::Place::Attribute) +
         "\"/>\n"
         "</xfdf>\n";
}

Bytes create_styled_annotation(const PdfEngine& engine, ByteView original,
                               std::size_t page_index, std::uint8_t r,
                               std::uint8_t g, std::uint8_t b, double x,
                               double y, double width, double height,
                               std::uint32_t subtype) {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(engine, original, page_index);
  const ByteView doc = edited.view();
  RawDocument d(engine, doc);
  const auto& a = d.api();
  // An index past the end throws here, before any page is opened.
  d.check_page_index(page_index);
  auto page = d.open_page(page_index);
  if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
  auto annot = pdfium::take_annot(
      a, a.FPDFPage_CreateAnnot(page.get(), static_cast<int>(subtype)));
  if (!annot) throw FolvaneError::edit("Annotation erstellen fehlgeschlagen");

  const PageGeometry geo = page_geometry_raw(a, page.get());
  // Unrotated pages always take the box origin, however close to zero.
  const Matrix m = geo.rotation == 0
                       ? Matrix{1, 0, 0, 1, geo.x, geo.y}
                       : rotated_rect_transform(geo).value_or(Matrix{});
  const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
  const float x1 = x0 + static_cast<float>(width);
  const float y1 = y0 + static_cast<float>(height);
  double ax, ay, bx, by;
  m.apply(x0, y0, ax, ay);
  m.apply(x1, y1, bx, by);
  // The mapped corners are ordered and clipped to the page box. On a box 600 wide starting at 0, x
  // 550 with width 100 gives left 550 and right 600.
  const float left = std::max(static_cast<float>(std::min(ax, bx)), geo.x);
  const float right =
      std::min(static_cast<float>(std::max(ax, bx)), geo.x + geo.width);
  const float bottom = std::max(static_cast<float>(std::min(ay, by)), geo.y);
  const float top =
      std::min(static_cast<float>(std::max(ay, by)), geo.y + geo.height);
  const FS_RECTF rect{left, top, right, bottom};
  a.FPDFAnnot_SetRect(annot.get(), &rect);
  // One quad covers the whole rectangle, corners in upper-left, upper-right, lower-left,
  // lower-right order.
  const FS_QUADPOINTSF quad{left, top, right, top, left, bottom, right, bottom};
  a.FPDFAnnot_AppendAttachmentPoints(annot.get(), &quad);
  // The last argument is alpha: a highlight gets 90 of 255 so the text beneath stays visible, and
  // every other subtype is opaque.
  a.FPDFAnnot_SetColor(annot.get(), kColorTypeColor, r, g, b,
                       subtype == annot_subtype::kHighlight ? 90 : 255);
  // The annotation is released before its page, and both before the document is saved and closed.
  annot.reset();
  page.close();
  Bytes out;
  const bool ok = save_whole(a, d.handle(), d.source(), out);
  d.close();
  // The save result is checked only after close, so the document is closed on both paths.
  if (!ok) throw FolvaneError::edit("Dokument speichern fehlgeschlagen");
  // PDFium's output has no appearance stream for the new annotation. The qpdf pass gives one to
  // the newest annotation on that page.
  return with_markup_appearance(out, page_index);
}

}  // namespace folvane
