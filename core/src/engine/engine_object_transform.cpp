// PdfEngine: moving and scaling page objects. A single image is first moved
// or scaled in the page content itself (editor::transform_image_draw), which
// leaves the rest of the content as it was; when that is not possible, and
// for every other object, PDFium transforms the object and writes the page
// content anew.
#include <charconv>
#include <cmath>

#include "engine/geometry.h"
#include "engine/page_objects.h"
#include "engine/session.h"
#include "folvane/base/log.h"
#include "folvane/engine/engine.h"
#include "objects/content_stream.h"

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
  Bytes out = transform_and_check(
      *this, doc, page_index, object_indices,
      [&](FPDF_PAGEOBJECT obj, const PageGeometry& g) {
        double ux, uy;
        view_offset_to_user(g.rotation, dx, dy, ux, uy);
        float l = 0, b = 0, r = 0, t = 0;
        api().FPDFPageObj_GetBounds(obj, &l, &b, &r, &t);
        check_move_target(g, l, b, r, t, ux, uy);
        api().FPDFPageObj_Transform(obj, 1, 0, 0, 1, ux, uy);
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
  if (!out)
    out = transform_and_check(
        *this, doc, page_index, {object_index},
        [&](FPDF_PAGEOBJECT obj, const PageGeometry&) {
          float l = 0, b = 0, r = 0, t = 0;
          api().FPDFPageObj_GetBounds(obj, &l, &b, &r, &t);
          const float cx = (l + r) * 0.5f, cy = (b + t) * 0.5f;
          api().FPDFPageObj_Transform(obj, sx, 0, 0, sy, (1 - sx) * cx,
                                      (1 - sy) * cy);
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
  Bytes out = transform_and_check(
      *this, doc, page_index, object_indices,
      [&](FPDF_PAGEOBJECT obj, const PageGeometry& g) {
        // The anchor as a point of user space, in single precision.
        double px, py;
        view_to_user(g, static_cast<float>(anchor_x),
                     static_cast<float>(anchor_y), px, py);
        px = static_cast<float>(px), py = static_cast<float>(py);
        api().FPDFPageObj_Transform(obj, factor, 0, 0, factor,
                                    (1 - factor) * px, (1 - factor) * py);
      });
  ensure_text_survives(*this, doc, out, page_index, object_indices.size());
  return out;
}

}  // namespace folvane
