// PdfEngine: page operations, splitting, bookmarks.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <unordered_set>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "engine/engine_pages_internal.h"
#include "engine/geometry.h"
#include "engine/page_objects.h"
#include "engine/parsed_copy.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/number_format.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/page_copy.h"
#include "objects/page_labels.h"

namespace folvane {

using namespace pages_detail;

namespace {

const CopyTexts kExtractTexts{
    &FolvaneError::merge_split,
    "Neues Dokument konnte nicht erstellt werden: ", "Seite ",
    " extrahieren fehlgeschlagen: ", "Dokument speichern fehlgeschlagen: "};

std::string error_of(const pdfium::Api& api) { return last_error(api); }

// Attributes of page-tree nodes that an edit in place would lose or pass
// on wrongly (see qpdf_rewrite::with_inherited_attributes_on_pages).
constexpr const char* kAllInheritable[] = {"/Resources", "/MediaBox",
                                           "/CropBox", "/Rotate"};
constexpr const char* kNotSetOnImport[] = {"/CropBox", "/Rotate"};
constexpr const char* kNotSetOnNewPage[] = {"/CropBox"};

// `doc` with inherited attributes written into the pages when one of `keys`
// is on a page-tree node, else nothing. Bytes qpdf cannot read are left to
// PDFium's load to report.
std::optional<Bytes> pages_own_inherited(ByteView doc,
                                         std::span<const char* const> keys,
                                         bool include_root) {
  try {
    return qpdf_rewrite::with_inherited_attributes_on_pages(doc, keys,
                                                            include_root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether qpdf reads the bytes at all (PDFium may read what it cannot).
bool object_model_reads(ByteView doc) {
  try {
    QPDF q;
    read_bytes(q, doc);
    q.getRoot();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The pages a page put in at `slot` goes beside: where the tree lists one
// of them more than once, only the occurrence at the slot takes the page.
std::vector<std::uint64_t> pages_around(std::size_t slot) {
  if (slot == 0) return {0};
  return {slot - 1, slot};
}

// `after`, made by a page edit of `before`, with the page labels following
// the pages (`origins`: where each page of `after` came from).
Bytes labels_following(ByteView before, Bytes after,
                       const page_labels::Origins& origins) {
  if (auto labelled = page_labels::follow_pages(before, after, origins))
    return std::move(*labelled);
  return after;
}

// The pages of a document of `count` pages after one was put in at `slot`
// (nullopt, or `copy_of` when it copies a page of the same document).
page_labels::Origins origins_with_insertion(
    std::size_t count, std::size_t slot,
    std::optional<std::size_t> copy_of = std::nullopt) {
  page_labels::Origins origins;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == slot) origins.push_back(copy_of);
    origins.push_back(i);
  }
  if (slot >= count) origins.push_back(copy_of);
  return origins;
}

// The page removed by PDFium, for bytes the object model cannot read.
Bytes delete_page_in_pdfium(const PdfEngine& engine, ByteView doc,
                            std::size_t page_index) {
  LoadedDocument d(engine, doc);
  const std::size_t n = d.page_count();
  // The page must be closed before it is removed from the document.
  if (!d.open_page(page_index))
    throw FolvaneError::edit("Seite löschen fehlgeschlagen: " +
                             error_of(engine.api()));
  engine.api().FPDFPage_Delete(d.handle(), static_cast<int>(page_index));
  if (d.page_count() != n - 1)
    throw FolvaneError::edit("Seite löschen fehlgeschlagen: " +
                             error_of(engine.api()));
  return d.save();
}

}  // namespace

Bytes PdfEngine::delete_page(ByteView doc, std::size_t page_index) const {
  std::size_t n = 0;
  {
    LoadedDocument d(*this, doc);
    n = d.page_count();
    if (n <= 1)
      throw FolvaneError::edit("Letzte Seite kann nicht gelöscht werden");
    d.check_page_index(page_index);
  }
  // Taken out on qpdf's object model, which writes only what the document
  // still refers to: PDFium would leave the page object (and with it its
  // text, its form fields and their values) in the file, and keep the
  // destinations, outline entries and links that lead to it. This also
  // removes pages PDFium cannot load, and pages behind a damaged kid of
  // the page tree.
  try {
    Bytes out = qpdf_rewrite::without_page(doc, page_index);
    page_labels::Origins origins;
    for (std::size_t i = 0; i < n; ++i)
      if (i != page_index) origins.push_back(i);
    return labels_following(doc, std::move(out), origins);
  } catch (const std::exception& e) {
    if (!object_model_reads(doc))
      return delete_page_in_pdfium(*this, doc, page_index);
    throw FolvaneError::edit(std::string("Seite löschen fehlgeschlagen: ") +
                             failure_text(e));
  }
}

Bytes PdfEngine::rotate_page(ByteView original, std::size_t page_index,
                             std::uint16_t degrees) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  LoadedDocument d(*this, doc);
  if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270)
    throw FolvaneError::edit(
        "Ungültiger Rotationswinkel: " + std::to_string(degrees) +
        "° (erlaubt: 0, 90, 180, 270)");
  auto page = d.open_page(page_index);
  if (!page)
    throw FolvaneError::edit("Seite drehen fehlgeschlagen: " + error_of(api()));
  int quarter = api().FPDFPage_GetRotation(page.get());
  if (quarter < 0 || quarter > 3) quarter = 0;
  int angle = quarter * 90 + degrees;
  if (angle >= 360) angle -= 360;
  api().FPDFPage_SetRotation(page.get(), angle / 90);
  page.close();
  return d.save();
}

Bytes PdfEngine::move_page(ByteView doc, std::size_t from,
                           std::size_t to) const {
  Bytes out;
  page_labels::Origins origins;
  {
    // PDFium moves the page dictionary as it is: a page that inherits its
    // resources, boxes or rotation from a /Pages node it leaves would lose
    // them, so such a document first gets them written into every page.
    // The root stays every page's ancestor and does not count.
    // Where the tree lists the page more than once, only this occurrence
    // moves.
    const EditedBytes edited(*this, doc, from);
    const std::optional<Bytes> pushed =
        pages_own_inherited(edited.view(), kAllInheritable, false);
    LoadedDocument d(*this, pushed ? ByteView(*pushed) : edited.view());
    const std::size_t n = d.page_count();
    if (from >= n) throw FolvaneError::page_index_out_of_range(from, n);
    if (to > n) throw FolvaneError::page_out_of_range(to, n);
    // Slot `to` counts in the order before the move; once the page is
    // taken out, the slots behind it shift down by one.
    const std::size_t dest = from < to ? to - 1 : to;
    if (dest == from) return d.save();
    // Moved in place, so the outline, form definitions, attachments and
    // document information stay with the document.
    const int index = static_cast<int>(from);
    if (!api().FPDF_MovePages(d.handle(), &index, 1, static_cast<int>(dest)))
      throw FolvaneError::edit("Seite verschieben fehlgeschlagen: " +
                               error_of(api()));
    out = d.save();
    for (std::size_t i = 0; i < n; ++i)
      if (i != from) origins.push_back(i);
    origins.insert(origins.begin() + static_cast<std::ptrdiff_t>(dest), from);
  }
  return labels_following(doc, std::move(out), origins);
}

Bytes PdfEngine::insert_blank_page(ByteView doc, std::size_t index,
                                   double width, double height) const {
  Bytes out;
  page_labels::Origins origins;
  {
    // The new page sets its media box, rotation and resources, but no crop
    // box: under a page-tree node with one it would be cut to that box.
    const EditedBytes edited(*this, doc, pages_around(index));
    const std::optional<Bytes> pushed =
        pages_own_inherited(edited.view(), kNotSetOnNewPage, true);
    LoadedDocument d(*this, pushed ? ByteView(*pushed) : edited.view());
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0)
      throw FolvaneError::edit(
          "Leere Seite einfügen fehlgeschlagen: ungültige Seitengröße");
    const std::size_t n = d.page_count();
    const std::size_t at = std::min(index, n);
    pdfium::Page page(
        api(), api().FPDFPage_New(d.handle(), static_cast<int>(at), w, h));
    if (!page)
      throw FolvaneError::edit("Leere Seite einfügen fehlgeschlagen: " +
                               error_of(api()));
    page.close();
    out = d.save();
    origins = origins_with_insertion(n, at);
  }
  return labels_following(doc, std::move(out), origins);
}

Bytes PdfEngine::insert_page_from_source(ByteView target, ByteView source,
                                         std::size_t source_page_index,
                                         std::size_t target_slot) const {
  // A page copied within its own document (duplicating) is copied on qpdf's
  // object model: PDFium's import of a page into the document it comes from
  // loses the copy's links, and fails on widgets of a field with kids.
  if (target.size() == source.size() &&
      (target.data() == source.data() ||
       std::equal(target.begin(), target.end(), source.begin()))) {
    const std::size_t n = page_count(target);
    if (source_page_index >= n)
      throw FolvaneError::page_index_out_of_range(source_page_index, n);
    if (target_slot > n)
      throw FolvaneError::page_index_out_of_range(target_slot, n);
    try {
      return labels_following(
          target,
          page_copy::duplicate_page(target, source_page_index, target_slot, n),
          origins_with_insertion(n, target_slot, source_page_index));
    } catch (const std::exception& e) {
      throw FolvaneError::edit("Quellseite " +
                               std::to_string(source_page_index) +
                               " einfügen fehlgeschlagen: " + failure_text(e));
    }
  }
  Bytes out;
  std::size_t count = 0;  // pages of the result
  {
    // The imported page holds all it inherits in its own tree, and a crop
    // box and turn even where nothing there sets them: otherwise it would
    // take on those of the target's page tree nodes.
    // Where the object model cannot read the source, the target's nodes
    // give theirs to their pages instead.
    const std::uint64_t wanted[] = {source_page_index};
    const EditedBytes edited(*this, target, pages_around(target_slot));
    std::optional<Bytes> held, pushed;
    try {
      held = inherited_attributes::held_on_pages(
          source, wanted, inherited_attributes::Unset::Default);
    } catch (const std::exception&) {
      pushed = pages_own_inherited(edited.view(), kNotSetOnImport, true);
    }
    LoadedDocument t(*this, pushed ? ByteView(*pushed) : edited.view());
    // Loaded under the lock the target already holds.
    HeldDocument s = load_held(api(), held ? ByteView(*held) : source);
    const std::size_t source_count = s.page_count();
    if (source_page_index >= source_count)
      throw FolvaneError::page_index_out_of_range(source_page_index,
                                                  source_count);
    const std::size_t target_count = t.page_count();
    if (target_slot > target_count)
      throw FolvaneError::page_index_out_of_range(target_slot, target_count);
    // Imported into the target itself, so that its outline, forms,
    // attachments and metadata survive.
    if (!import_page(api(), t.handle(), s.get(), source_page_index,
                     target_slot))
      throw FolvaneError::edit("Quellseite " +
                               std::to_string(source_page_index) +
                               " einfügen fehlgeschlagen: " + error_of(api()));
    s.reset();
    out = t.save();
    count = target_count + 1;
  }
  // The copy's links (to its own source's pages, which are not part of the
  // target: they are removed) and form fields, on qpdf's object model.
  std::vector<page_copy::PageOrigin> origins;
  for (std::size_t k = 0, own = 0; k < count; ++k)
    origins.push_back(k == target_slot
                          ? page_copy::PageOrigin{1, source_page_index}
                          : page_copy::PageOrigin{0, own++});
  page_copy::CopiedPages copies({target, source});
  if (auto repaired = copies.restore_annotations(out, origins, {target_slot}))
    out = std::move(*repaired);
  return labels_following(target, std::move(out),
                          origins_with_insertion(count - 1, target_slot));
}

namespace {

std::vector<std::uint64_t> as_numbers(const std::vector<std::size_t>& pages) {
  return {pages.begin(), pages.end()};
}

// The pages of a document built from `indices` of source 0.
std::vector<page_copy::PageOrigin> origins_of(
    const std::vector<std::size_t>& indices) {
  std::vector<page_copy::PageOrigin> origins;
  origins.reserve(indices.size());
  for (std::size_t i : indices) origins.push_back({0, i});
  return origins;
}

}  // namespace

Bytes PdfEngine::extract_pages(ByteView doc,
                               const std::vector<std::size_t>& pages) const {
  if (pages.empty())
    throw FolvaneError::merge_split("Keine Seiten zum Extrahieren ausgewählt");
  Bytes out;
  {
    const std::optional<Bytes> held = pages_holding_attributes(
        doc, as_numbers(pages), inherited_attributes::Unset::Leave);
    LoadedDocument d(*this, held ? ByteView(*held) : doc);
    HeldDocument copy = copy_pages(api(), d.handle(), pages, kExtractTexts);
    out = save_held(api(), copy, kExtractTexts);
  }
  page_copy::CopiedPages copies({doc});
  if (auto repaired = copies.restore_annotations(out, origins_of(pages)))
    out = std::move(*repaired);
  return out;
}

std::vector<Bytes> PdfEngine::split_by_groups(
    ByteView doc, const std::vector<PageGroup>& groups) const {
  std::vector<Bytes> outputs;
  split_by_groups_each(doc, groups,
                       [&](Bytes part) { outputs.push_back(std::move(part)); });
  return outputs;
}

void PdfEngine::split_by_groups_each(
    ByteView doc, const std::vector<PageGroup>& groups,
    const std::function<void(Bytes)>& take) const {
  if (std::all_of(groups.begin(), groups.end(),
                  [](const PageGroup& g) { return g.empty(); }))
    throw FolvaneError::merge_split("Keine Seiten zum Aufteilen ausgewählt");
  // Each output is what extract_pages would give, and like a call of it
  // takes the engine lock for itself, so other engine work can run between
  // two outputs. The input is parsed only once, though: loading a large
  // document anew for every output costs many times the copies themselves.
  //
  // Where qpdf counts the pages as PDFium does, the parts are copied on its
  // object model alone, as a merge of one source copies them (links and
  // form fields included): one parse of the input serves every part,
  // without a PDFium document beside it and without reading each part
  // back to repair what PDFium's import dropped. A part qpdf cannot build
  // goes through PDFium, on pages that hold what they inherit.
  // The model copied from is the view's where the document is the open
  // one: a split sent in batches reads it once for all of them.
  CopySource source(view_of(doc), doc);
  page_copy::CopiedPages& copies = source.get();
  bool on_objects = false;
  if (const auto counted = copies.page_count(0)) {
    try {
      on_objects = page_count(doc) == *counted;
    } catch (const std::exception&) {
      on_objects = false;  // PDFium's load below says why
    }
    // A page missing from a later group must not be found after earlier
    // outputs have gone out: PDFium's check names it.
    for (const auto& group : groups)
      for (std::size_t i : group) on_objects = on_objects && i < *counted;
  }
  std::optional<Bytes> held;
  std::optional<SharedSource> src;
  auto pdfium_source = [&]() -> FPDF_DOCUMENT {
    if (!src) {
      std::vector<std::uint64_t> copied;
      for (const auto& group : groups)
        copied.insert(copied.end(), group.begin(), group.end());
      held = pages_holding_attributes(doc, copied,
                                      inherited_attributes::Unset::Leave);
      src.emplace(*this, held ? ByteView(*held) : doc);
      auto guard = lock();
      for (const auto& group : groups)
        check_pages_exist(api(), src->get(), group, kExtractTexts);
    }
    return src->get();
  };
  if (!on_objects) pdfium_source();
  for (const auto& group : groups) {
    if (group.empty()) continue;
    if (on_objects) {
      if (std::optional<Bytes> part = copies.merge(origins_of(group), {}, {})) {
        take(std::move(*part));
        continue;
      }
    }
    FPDF_DOCUMENT source = pdfium_source();
    Bytes part;
    {
      auto guard = lock();
      HeldDocument out = copy_pages(api(), source, group, kExtractTexts);
      part = save_held(api(), out, kExtractTexts);
    }
    if (auto repaired = copies.restore_annotations(part, origins_of(group)))
      part = std::move(*repaired);
    take(std::move(part));
  }
}

std::vector<BookmarkPart> PdfEngine::bookmark_parts(ByteView doc) const {
  const std::vector<Bookmark> marks = get_bookmarks(doc);
  const std::size_t n = page_count(doc);
  std::vector<const Bookmark*> kept;
  for (const auto& b : marks)
    if (b.level == 0 && b.page_index) kept.push_back(&b);
  if (kept.empty())
    throw FolvaneError::merge_split(
        "Keine Top-Level-Lesezeichen zum Aufteilen vorhanden");
  std::vector<BookmarkPart> parts;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t start = *kept[i]->page_index;
    const std::size_t end = i + 1 < kept.size() ? *kept[i + 1]->page_index : n;
    if (end <= start) continue;
    PageGroup g(end - start);
    for (std::size_t p = 0; p < g.size(); ++p) g[p] = start + p;
    parts.push_back({kept[i]->title, std::move(g)});
  }
  if (parts.empty())
    throw FolvaneError::merge_split(
        "Keine Top-Level-Lesezeichen zum Aufteilen vorhanden");
  return parts;
}

std::vector<BookmarkSplit> PdfEngine::split_by_bookmarks(ByteView doc) const {
  std::vector<BookmarkPart> parts = bookmark_parts(doc);
  std::vector<PageGroup> groups;
  groups.reserve(parts.size());
  for (auto& p : parts) groups.push_back(std::move(p.pages));
  std::vector<BookmarkSplit> result;
  result.reserve(parts.size());
  std::size_t k = 0;
  split_by_groups_each(doc, groups, [&](Bytes part) {
    result.push_back({std::move(parts[k++].title), std::move(part)});
  });
  return result;
}

namespace {

constexpr double kA4Width = 595, kA4Height = 842;

// A one-page A4 document showing the JPEG centred and scaled, its DCT data
// embedded as it is (lossless, nothing decoded), with the colour space it
// declares; CMYK stored inverted (Adobe) gets a /Decode that turns it back.
Bytes jpeg_page(ByteView jpeg) {
  image::JpegInfo info;
  try {
    info = image::jpeg_info(jpeg);
  } catch (const std::exception& e) {
    throw FolvaneError::merge_split(
        std::string("Bild konnte nicht geladen werden: ") + failure_text(e));
  }
  if (info.width == 0 || info.height == 0)
    throw FolvaneError::merge_split("Bild hat ungültige Dimensionen (0×0)");
  try {
    QPDF q;
    q.emptyPDF();
    const double w = info.width, h = info.height;
    const double s = std::min(kA4Width / w, kA4Height / h);
    QPDFObjectHandle img = QPDFObjectHandle::newStream(
        &q,
        std::string(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    QPDFObjectHandle dict = img.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(info.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(info.height));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(
                                       info.components == 1   ? "/DeviceGray"
                                       : info.components == 4 ? "/DeviceCMYK"
                                                              : "/DeviceRGB"));
    if (info.inverted)
      dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
    img.replaceStreamData(
        std::string(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()),
        QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    const std::string content =
        "q " + format_fixed(s * w, 4) + " 0 0 " + format_fixed(s * h, 4) + " " +
        format_fixed((kA4Width - s * w) / 2, 4) + " " +
        format_fixed((kA4Height - s * h) / 2, 4) + " cm /Im0 Do Q\n";
    QPDFObjectHandle page =
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] >>");
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Im0", img);
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, content));
    QPDFPageDocumentHelper(q).addPage(
        QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
    QPDFWriter writer(q);
    return write_to_bytes(writer);
  } catch (const std::exception& e) {
    throw FolvaneError::merge_split(
        std::string("Dokument speichern fehlgeschlagen: ") + failure_text(e));
  }
}

}  // namespace

Bytes PdfEngine::image_to_pdf_page(ByteView image_bytes) const {
  if (image::detect(image_bytes) == image::Format::Jpeg)
    return jpeg_page(image_bytes);
  image::Rgba img;
  try {
    img = image::decode(image_bytes);
  } catch (const std::exception& e) {
    throw FolvaneError::merge_split(
        std::string("Bild konnte nicht geladen werden: ") + failure_text(e));
  }
  if (img.width == 0 || img.height == 0)
    throw FolvaneError::merge_split("Bild hat ungültige Dimensionen (0×0)");

  auto guard = lock();
  const auto& a = api();
  HeldDocument doc = create_held(a);
  if (!doc)
    throw FolvaneError::merge_split(
        "Neues Dokument konnte nicht erstellt werden");
  constexpr float kW = 595, kH = 842;
  pdfium::Page page(a, a.FPDFPage_New(doc.get(), 0, kW, kH));
  if (!page)
    throw FolvaneError::merge_split("Seite konnte nicht erstellt werden");
  auto bitmap = pdfium::make_bitmap(
      a, a.FPDFBitmap_Create(static_cast<int>(img.width),
                             static_cast<int>(img.height), 1));
  if (!bitmap)
    throw FolvaneError::merge_split("Bitmap konnte nicht erstellt werden");
  {
    const int stride = a.FPDFBitmap_GetStride(bitmap.get());
    if (!a.FPDFBitmap_GetBuffer(bitmap.get()) || stride < 0 ||
        static_cast<std::size_t>(stride) < std::size_t(img.width) * 4)
      throw FolvaneError::merge_split("Bitmap konnte nicht erstellt werden");
    fill_bitmap(a, bitmap.get(), img);
  }
  pdfium::UniqueHandle<FPDF_PAGEOBJECT> obj(
      a, a.FPDFPageObj_NewImageObj(doc.get()),
      [](const pdfium::Api& api, FPDF_PAGEOBJECT o) {
        api.FPDFPageObj_Destroy(o);
      });
  if (!obj)
    throw FolvaneError::merge_split("Bildobjekt konnte nicht erstellt werden");
  const float w = static_cast<float>(img.width),
              h = static_cast<float>(img.height);
  const float s = std::min(kW / w, kH / h);
  FPDF_PAGE pages[] = {page.get()};
  if (!a.FPDFImageObj_SetBitmap(pages, 1, obj.get(), bitmap.get()))
    throw FolvaneError::merge_split("Bildobjekt konnte nicht erstellt werden");
  bitmap.reset();
  const FS_MATRIX m{s * w, 0, 0, s * h, (kW - s * w) / 2, (kH - s * h) / 2};
  a.FPDFPageObj_SetMatrix(obj.get(), &m);
  a.FPDFPage_InsertObject(page.get(), obj.release());
  page.generate_content();
  page.close();
  Bytes out;
  const bool ok = save_to_vec(a, doc.get(), 0, out);
  doc.reset();
  if (!ok) throw FolvaneError::merge_split("Dokument speichern fehlgeschlagen");
  return out;
}

namespace {
constexpr unsigned long kActionGoTo = 1;  // PDFACTION_GOTO
}  // namespace

std::vector<Bookmark> PdfEngine::get_bookmarks(ByteView doc) const {
  LoadedDocument d(*this, doc);
  const auto& a = api();
  std::vector<Bookmark> list;
  // Depth-first without recursion, so a deep outline cannot exhaust the
  // stack; an item met before ends its sibling chain, so circular /Next or
  // /First links end the walk instead of looping.
  std::unordered_set<FPDF_BOOKMARK> seen;
  std::vector<std::pair<FPDF_BOOKMARK, std::size_t>> todo;
  todo.emplace_back(a.FPDFBookmark_GetFirstChild(d.handle(), nullptr), 0);
  while (!todo.empty()) {
    auto [item, level] = todo.back();
    todo.pop_back();
    if (!item || !seen.insert(item).second) continue;
    Bookmark b;
    const unsigned long len = a.FPDFBookmark_GetTitle(item, nullptr, 0);
    if (len > 0) {
      std::vector<unsigned char> buf(len);
      a.FPDFBookmark_GetTitle(item, buf.data(), len);
      b.title = utf16le_to_utf8(buf);
    }
    // PDFium also reads the destination of a go-to into another file, and
    // resolves it in this one (page 1, mostly): only a bookmark without an
    // action or with a go-to action names a page of this document.
    const FPDF_ACTION action = a.FPDFBookmark_GetAction(item);
    const bool elsewhere =
        action && a.FPDFAction_GetType(action) != kActionGoTo;
    if (FPDF_DEST dest =
            elsewhere ? nullptr : a.FPDFBookmark_GetDest(d.handle(), item)) {
      const int p = a.FPDFDest_GetDestPageIndex(d.handle(), dest);
      if (p >= 0) b.page_index = static_cast<std::size_t>(p);
    }
    b.level = level;
    list.push_back(std::move(b));
    todo.emplace_back(a.FPDFBookmark_GetNextSibling(d.handle(), item), level);
    todo.emplace_back(a.FPDFBookmark_GetFirstChild(d.handle(), item),
                      level + 1);
  }
  return list;
}

}  // namespace folvane
