// PdfEngine: moving, scaling and removing page objects. Text and image
// objects are changed in the page content itself: only the operators that
// draw them are written again (a single image first through
// editor::transform_image_draw), every other operator, font reference and
// position stays as it was. Other objects (paths, shadings, forms) are
// transformed by PDFium, which writes the whole page content anew.
#include <charconv>
#include <cmath>
#include <map>
#include <qpdf/QPDFWriter.hh>

#include "base/qpdf_memory.h"
#include "engine/char_runs.h"
#include "engine/content_edit.h"
#include "engine/geometry.h"
#include "engine/page_objects.h"
#include "engine/session.h"
#include "folvane/base/log.h"
#include "folvane/engine/engine.h"
#include "objects/content_stream.h"
#include "objects/page_splice.h"

namespace folvane {

using namespace objects_detail;

namespace {

constexpr const char* kLog = "folvane_core::renderer::engine";

// The shortest decimal form of a factor for messages ("0", "-1.5", "inf",
// "NaN"), never an exponent.
std::string factor_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[1100];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

void check_factor(double factor) {
  if (!std::isfinite(factor) || !(factor > 0))
    throw FolvaneError::edit("Ungültiger Skalierungsfaktor: " +
                             factor_text(factor));
}

// The PDFium path: `apply(page, object, geometry)` for each index in order,
// then the whole page content is written anew.
template <typename Apply>
std::pair<Bytes, std::size_t> transform_objects(
    const PdfEngine& engine, ByteView doc, std::size_t page_index,
    const std::vector<std::size_t>& indices, Apply&& apply) {
  const pdfium::Api& a = engine.api();
  RawDocument d(engine, doc);
  auto page = d.open_page(page_index);
  if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
  const PageGeometry g = page_geometry_raw(a, page.get());
  for (std::size_t index : indices) {
    FPDF_PAGEOBJECT obj = object_at(a, page.get(), index);
    if (!obj) throw object_not_found(index);
    apply(obj, g);
  }
  mark_page_objects_dirty(a, page.get());
  const std::size_t images = live_image_count(a, page.get());
  if (!page.generate_content())
    throw FolvaneError::edit(
        "Seiteninhalt konnte nicht erzeugt werden (FPDFPage_GenerateContent)");
  page.close();
  return {d.save_document_bytes(), images};
}

// transform_objects, then the check that the written page kept its images.
template <typename Apply>
Bytes transform_and_check(const PdfEngine& engine, ByteView doc,
                          std::size_t page_index,
                          const std::vector<std::size_t>& indices,
                          Apply&& apply) {
  auto [out, images] = transform_objects(engine, doc, page_index, indices,
                                         std::forward<Apply>(apply));
  ensure_images_kept(engine, out, page_index, images);
  return std::move(out);
}

using editor::ContentMatrix;

// The content path: `change(object, geometry)` gives what becomes of each
// listed object (a matrix of user space; nothing: it is taken out), an
// index listed twice changed twice. Nothing when a listed object is
// neither text nor image: those are left to PDFium.
template <typename Change>
std::optional<Bytes> change_in_content(const PdfEngine& engine, ByteView doc,
                                       std::size_t page_index,
                                       const std::vector<std::size_t>& indices,
                                       Change&& change) {
  using content_edit::ObjectChange;
  std::vector<content_edit::Char> chars;
  std::map<std::size_t, ObjectChange> changes;
  {
    const pdfium::Api& a = engine.api();
    RawDocument d(engine, doc);
    auto page = d.open_page(page_index);
    if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
    const PageGeometry g = page_geometry_raw(a, page.get());
    std::map<FPDF_PAGEOBJECT, std::size_t> text_objects;
    for (std::size_t index : indices) {
      FPDF_PAGEOBJECT obj = object_at(a, page.get(), index);
      if (!obj) throw object_not_found(index);
      const int type = a.FPDFPageObj_GetType(obj);
      if (type != pdfium::kPageObjText && type != pdfium::kPageObjImage)
        return std::nullopt;
      const std::optional<ContentMatrix> m = change(obj, g);
      auto [it, fresh] = changes.try_emplace(index);
      ObjectChange& c = it->second;
      if (!fresh) {
        if (c.matrix && m) c.matrix = editor::multiply_matrices(*c.matrix, *m);
        continue;
      }
      c.index = index;
      c.matrix = m;
      if (type == pdfium::kPageObjText) {
        text_objects[obj] = index;
        continue;
      }
      c.kind = ObjectChange::Kind::Image;
      for (std::size_t i = 0; i < index; ++i)
        if (FPDF_PAGEOBJECT before = object_at(a, page.get(), i);
            before && a.FPDFPageObj_GetType(before) == pdfium::kPageObjImage)
          ++c.image_ordinal;
      float l = 0, b = 0, r = 0, t = 0;
      a.FPDFPageObj_GetBounds(obj, &l, &b, &r, &t);
      c.centre_x = (l + r) * 0.5, c.centre_y = (b + t) * 0.5;
    }
    if (!text_objects.empty()) {
      // The characters the page reads, each tied to its text object: the
      // content glyphs that drew a text object's characters tell its show
      // operator.
      TextPage tp = open_text_page(a, page.get());
      if (!tp) throw FolvaneError::edit(unreadable_page_text(page_index));
      const int n = a.FPDFText_CountChars(tp.get());
      for (int i = 0; i < n; ++i) {
        const char_runs::PlacedChar pc = char_runs::read_char(a, tp.get(), i);
        if (auto it = text_objects.find(pc.object); it != text_objects.end())
          changes[it->second].chars.push_back(chars.size());
        chars.push_back(content_edit::char_of(pc));
      }
    }
  }
  std::vector<ObjectChange> list;
  for (auto& [index, c] : changes) list.push_back(std::move(c));
  // The page is edited in a document of its own and put back, as text
  // replacement does: the rest of a long document is never read.
  std::optional<Bytes> apart;
  try {
    apart = page_splice::extract(doc, std::vector<std::uint64_t>{page_index});
  } catch (const std::exception&) {
  }
  Bytes out;
  try {
    auto q = read_bytes(apart ? ByteView(*apart) : doc);
    const std::vector<QPDFObjectHandle> pages = q->getAllPages();
    const std::size_t at = apart ? 0 : page_index;
    if (at >= pages.size())
      throw FolvaneError::edit(unreadable_page_text(page_index));
    content_edit::EditablePage page;
    content_edit::open_page(page, *q, pages[at]);
    content_edit::change_objects(*q, page, chars, list);
    QPDFWriter w(*q);
    w.setDecodeLevel(qpdf_dl_none);
    out = write_to_bytes(w);
    if (apart)
      out = page_splice::put_back(doc, std::vector<std::uint64_t>{page_index},
                                  out);
  } catch (const FolvaneError& e) {
    throw FolvaneError::edit(e.text() + " (Seite " +
                             std::to_string(page_index + 1) + ")");
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Seiteninhalt nicht schreibbar: ") +
                             e.what() + " (Seite " +
                             std::to_string(page_index + 1) + ")");
  }
  return out;
}

ContentMatrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

// The lossless attempt for an image; nothing when it is not possible (the
// reason goes to the log).
std::optional<Bytes> try_lossless(ByteView doc, std::size_t page_index,
                                  const ObjectLocation& loc,
                                  const editor::ContentMatrix& m,
                                  const char* what) {
  try {
    return editor::transform_image_draw(
        doc, page_index, loc.image_ordinal, m,
        std::array<double, 2>{loc.center_x, loc.center_y});
  } catch (const FolvaneError& e) {
    log::warn(kLog, std::string("Verlustfreies ") + what + " nicht möglich (" +
                        e.display() + ") \u2014 weiche auf PDFium aus");
    return std::nullopt;
  }
}

}  // namespace

Bytes PdfEngine::move_page_object(ByteView original, std::size_t page_index,
                                  std::size_t object_index, double dx,
                                  double dy) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  const ObjectLocation loc =
      locate_page_object(*this, doc, page_index, object_index, dx, dy);
  std::optional<Bytes> out;
  if (loc.is_image)
    out = try_lossless(doc, page_index, loc,
                       {1, 0, 0, 1, loc.dx_user, loc.dy_user}, "Verschieben");
  if (!out)
    out = change_in_content(
        *this, doc, page_index, {object_index},
        [&](FPDF_PAGEOBJECT,
            const PageGeometry&) -> std::optional<ContentMatrix> {
          return translation(loc.dx_user, loc.dy_user);
        });
  if (out) return std::move(*out);
  out = transform_and_check(*this, doc, page_index, {object_index},
                            [&](FPDF_PAGEOBJECT obj, const PageGeometry& g) {
                              double ux, uy;
                              view_offset_to_user(g.rotation, dx, dy, ux, uy);
                              api().FPDFPageObj_Transform(obj, 1, 0, 0, 1, ux,
                                                          uy);
                            });
  ensure_text_survives(*this, doc, *out, page_index, 0);
  return std::move(*out);
}

Bytes PdfEngine::move_page_objects(
    ByteView original, std::size_t page_index,
    const std::vector<std::size_t>& object_indices, double dx,
    double dy) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  if (object_indices.empty())
    throw FolvaneError::edit("Keine Objekte angegeben");
  const auto offset = [&](FPDF_PAGEOBJECT obj, const PageGeometry& g) {
    double ux, uy;
    view_offset_to_user(g.rotation, dx, dy, ux, uy);
    float l = 0, b = 0, r = 0, t = 0;
    api().FPDFPageObj_GetBounds(obj, &l, &b, &r, &t);
    check_move_target(g, l, b, r, t, ux, uy);
    return translation(ux, uy);
  };
  if (auto out = change_in_content(
          *this, doc, page_index, object_indices,
          [&](FPDF_PAGEOBJECT obj, const PageGeometry& g)
              -> std::optional<ContentMatrix> { return offset(obj, g); }))
    return std::move(*out);
  Bytes out = transform_and_check(
      *this, doc, page_index, object_indices,
      [&](FPDF_PAGEOBJECT obj, const PageGeometry& g) {
        const ContentMatrix m = offset(obj, g);
        api().FPDFPageObj_Transform(obj, 1, 0, 0, 1, m[4], m[5]);
      });
  ensure_text_survives(*this, doc, out, page_index, object_indices.size());
  return out;
}

Bytes PdfEngine::scale_page_object(ByteView original, std::size_t page_index,
                                   std::size_t object_index, double sx,
                                   double sy) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  check_factor(sx);
  check_factor(sy);
  const ObjectLocation loc =
      locate_page_object(*this, doc, page_index, object_index, 0, 0);
  std::optional<Bytes> out;
  if (loc.is_image)
    out = try_lossless(
        doc, page_index, loc,
        {sx, 0, 0, sy, (1 - sx) * loc.center_x, (1 - sy) * loc.center_y},
        "Skalieren");
  // About the centre of the object's box.
  const auto about_centre = [&](FPDF_PAGEOBJECT obj) {
    float l = 0, b = 0, r = 0, t = 0;
    api().FPDFPageObj_GetBounds(obj, &l, &b, &r, &t);
    const float cx = (l + r) * 0.5f, cy = (b + t) * 0.5f;
    return ContentMatrix{sx, 0, 0, sy, (1 - sx) * cx, (1 - sy) * cy};
  };
  if (!out)
    out = change_in_content(
        *this, doc, page_index, {object_index},
        [&](FPDF_PAGEOBJECT obj, const PageGeometry&)
            -> std::optional<ContentMatrix> { return about_centre(obj); });
  if (out) return std::move(*out);
  out = transform_and_check(*this, doc, page_index, {object_index},
                            [&](FPDF_PAGEOBJECT obj, const PageGeometry&) {
                              const ContentMatrix m = about_centre(obj);
                              api().FPDFPageObj_Transform(obj, m[0], 0, 0, m[3],
                                                          m[4], m[5]);
                            });
  ensure_text_survives(*this, doc, *out, page_index, 0);
  return std::move(*out);
}

Bytes PdfEngine::scale_page_objects(
    ByteView original, std::size_t page_index,
    const std::vector<std::size_t>& object_indices, double factor,
    double anchor_x, double anchor_y) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  check_factor(factor);
  if (object_indices.empty())
    throw FolvaneError::edit("Keine Objekte angegeben");
  const auto about_anchor = [&](const PageGeometry& g) {
    // The anchor as a point of user space, in single precision.
    double px, py;
    view_to_user(g, static_cast<float>(anchor_x), static_cast<float>(anchor_y),
                 px, py);
    px = static_cast<float>(px), py = static_cast<float>(py);
    return ContentMatrix{factor,           0, 0, factor, (1 - factor) * px,
                         (1 - factor) * py};
  };
  if (auto out = change_in_content(
          *this, doc, page_index, object_indices,
          [&](FPDF_PAGEOBJECT, const PageGeometry& g)
              -> std::optional<ContentMatrix> { return about_anchor(g); }))
    return std::move(*out);
  Bytes out = transform_and_check(
      *this, doc, page_index, object_indices,
      [&](FPDF_PAGEOBJECT obj, const PageGeometry& g) {
        const ContentMatrix m = about_anchor(g);
        api().FPDFPageObj_Transform(obj, m[0], 0, 0, m[3], m[4], m[5]);
      });
  ensure_text_survives(*this, doc, out, page_index, object_indices.size());
  return out;
}

Bytes PdfEngine::delete_page_object(ByteView original, std::size_t page_index,
                                    std::size_t object_index) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  std::size_t count = 0;
  {
    RawDocument d(*this, doc);
    auto page = d.open_page(page_index);
    if (!page) throw FolvaneError::edit("Seite laden fehlgeschlagen");
    count = static_cast<std::size_t>(
        std::max(api().FPDFPage_CountObjects(page.get()), 0));
  }
  if (object_index >= count) throw not_removed(object_index);
  if (auto out = change_in_content(
          *this, doc, page_index, {object_index},
          [](FPDF_PAGEOBJECT, const PageGeometry&)
              -> std::optional<ContentMatrix> { return std::nullopt; }))
    return std::move(*out);
  return delete_object_through_pdfium(*this, doc, page_index, object_index);
}

}  // namespace folvane
