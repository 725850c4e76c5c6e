// PdfEngine: shapes, freehand strokes, text and image stamps as page content.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/image_codec.h"
#include "engine/geometry.h"
#include "engine/page_objects.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/utf.h"
#include "folvane/engine/annotations.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/qpdf_rewrite.h"

namespace folvane {

namespace {

// FPDF_FILLMODE_* of PDFium's path objects.
constexpr int kFillModeNone = 0;
constexpr int kFillModeWinding = 2;

std::uint8_t alpha_of(std::uint8_t opacity) {
  return static_cast<std::uint8_t>(std::min<unsigned>(opacity, 100) * 255 /
                                   100);
}

// One sub-path: a start point, then line or cubic segments.
struct Segment {
  bool bezier = false;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;  // line: x3, y3 only
};
struct PathSpec {
  float x0 = 0, y0 = 0;
  std::vector<Segment> segments;
  bool closed = false;
  bool fillable = false;  // takes the style's fill when it has one
  std::string failure;    // "Linie erstellen fehlgeschlagen" ...
};

Segment line_to(double x, double y) {
  Segment s;
  s.x3 = static_cast<float>(x);
  s.y3 = static_cast<float>(y);
  return s;
}

PathSpec segment_path(double x0, double y0, double x1, double y1,
                      std::string failure) {
  PathSpec p;
  p.x0 = static_cast<float>(x0);
  p.y0 = static_cast<float>(y0);
  p.segments.push_back(line_to(x1, y1));
  p.failure = std::move(failure);
  return p;
}

struct Box {
  double left, right, bottom, top;
};
Box normalised(double x, double y, double w, double h) {
  return {std::min(x, x + w), std::max(x, x + w), std::min(y, y + h),
          std::max(y, y + h)};
}

PathSpec rect_path(const Box& b, std::string failure) {
  PathSpec p;
  p.x0 = static_cast<float>(b.left);
  p.y0 = static_cast<float>(b.bottom);
  p.segments = {line_to(b.left, b.top), line_to(b.right, b.top),
                line_to(b.right, b.bottom)};
  p.closed = true;
  p.fillable = true;
  p.failure = std::move(failure);
  return p;
}

PathSpec ellipse_path(const Box& box, std::string failure) {
  constexpr float k = 0.5519149899482727f;
  const float cx = static_cast<float>((box.left + box.right) / 2);
  const float cy = static_cast<float>((box.bottom + box.top) / 2);
  const float rx = static_cast<float>((box.right - box.left) / 2);
  const float ry = static_cast<float>((box.top - box.bottom) / 2);
  auto bez = [](float x1, float y1, float x2, float y2, float x3, float y3) {
    return Segment{true, x1, y1, x2, y2, x3, y3};
  };
  PathSpec p;
  p.x0 = cx - rx;
  p.y0 = cy;
  p.segments = {
      bez(cx - rx, cy + k * ry, cx - k * rx, cy + ry, cx, cy + ry),
      bez(cx + k * rx, cy + ry, cx + rx, cy + k * ry, cx + rx, cy),
      bez(cx + rx, cy - k * ry, cx + k * rx, cy - ry, cx, cy - ry),
      bez(cx - k * rx, cy - ry, cx - rx, cy - k * ry, cx - rx, cy),
  };
  p.closed = true;
  p.fillable = true;
  p.failure = std::move(failure);
  return p;
}

// The shaft and the two head strokes of an arrow from (x0, y0) to its tip
// (x1, y1), computed in single precision.
std::vector<PathSpec> arrow_paths(double x, double y, double w, double h) {
  const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
  const float x1 = static_cast<float>(x + w), y1 = static_cast<float>(y + h);
  const float dx = x1 - x0, dy = y1 - y0;
  const float len = std::max(std::sqrt(dx * dx + dy * dy), 0.001f);
  const float head = std::min(0.3f * len, 8.0f);
  const float ux = dx / len, uy = dy / len;
  constexpr float c = 0.866f, s = 0.5f;
  std::vector<PathSpec> paths;
  paths.push_back(
      segment_path(x0, y0, x1, y1, "Pfeillinie erstellen fehlgeschlagen"));
  paths.push_back(segment_path(x1, y1, x1 - head * (c * ux + s * uy),
                               y1 - head * (c * uy - s * ux),
                               "Pfeilspitze 1 fehlgeschlagen"));
  paths.push_back(segment_path(x1, y1, x1 - head * (c * ux - s * uy),
                               y1 - head * (c * uy + s * ux),
                               "Pfeilspitze 2 fehlgeschlagen"));
  return paths;
}

struct Stroke {
  std::uint8_t r, g, b;
  std::uint8_t alpha;
  float width;
  std::optional<std::array<std::uint8_t, 3>> fill;
};

Stroke stroke_of(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 const ShapeStyle& style) {
  return {r,
          g,
          b,
          alpha_of(style.opacity),
          std::max(style.stroke_width, 0.1f),
          style.fill};
}

// Builds one path object in view coordinates, inserts it into the page and
// moves it into user space. The caller writes the page content once after
// all objects are in (a long freehand stroke would otherwise rewrite the
// page once per segment).
void add_path(const pdfium::Api& api, FPDF_PAGE page, const PageGeometry& geo,
              const PathSpec& spec, const Stroke& stroke) {
  FPDF_PAGEOBJECT obj = api.FPDFPageObj_CreateNewPath(spec.x0, spec.y0);
  if (!obj) throw FolvaneError::edit(spec.failure + ": " + last_error(api));
  bool ok = true;
  for (const auto& s : spec.segments)
    ok = ok && (s.bezier ? api.FPDFPath_BezierTo(obj, s.x1, s.y1, s.x2, s.y2,
                                                 s.x3, s.y3)
                         : api.FPDFPath_LineTo(obj, s.x3, s.y3));
  if (spec.closed) ok = ok && api.FPDFPath_Close(obj);
  ok = ok && api.FPDFPageObj_SetStrokeColor(obj, stroke.r, stroke.g, stroke.b,
                                            stroke.alpha);
  ok = ok && api.FPDFPageObj_SetStrokeWidth(obj, stroke.width);
  const bool filled = spec.fillable && stroke.fill.has_value();
  if (filled)
    ok = ok &&
         api.FPDFPageObj_SetFillColor(obj, (*stroke.fill)[0], (*stroke.fill)[1],
                                      (*stroke.fill)[2], stroke.alpha);
  ok = ok && api.FPDFPath_SetDrawMode(
                 obj, filled ? kFillModeWinding : kFillModeNone, 1);
  if (!ok) {
    api.FPDFPageObj_Destroy(obj);
    throw FolvaneError::edit(spec.failure + ": " + last_error(api));
  }
  api.FPDFPage_InsertObject(page, obj);
  view_to_pdf_coords(api, obj, geo);
}

// The common frame of the shapes and the text stamp: load, open the page,
// let `draw(d, page, geometry)` add the objects, write the content once,
// save.
template <typename Draw>
Bytes draw_on_page(const PdfEngine& engine, ByteView doc,
                   std::size_t page_index, Draw&& draw) {
  LoadedDocument d(engine, doc);
  auto page = d.open_page(page_index);
  if (!page)
    throw FolvaneError::page_index_out_of_range(page_index, d.page_count());
  const PageGeometry geo = page_geometry(d.api(), page.get());
  draw(d, page.get(), geo);
  if (!page.generate_content())
    throw FolvaneError::edit(
        "Koordinaten-Transformation fehlgeschlagen: Seiteninhalt konnte nicht "
        "erzeugt werden (FPDFPage_GenerateContent)");
  page.close();
  return qpdf_rewrite::with_lost_graphics_states_restored(doc, d.save(),
                                                          page_index);
}

Bytes draw_paths(const PdfEngine& engine, ByteView doc, std::size_t page_index,
                 const std::vector<PathSpec>& paths, const Stroke& stroke) {
  return draw_on_page(
      engine, doc, page_index,
      [&](const LoadedDocument& d, FPDF_PAGE page, const PageGeometry& geo) {
        for (const auto& p : paths) add_path(d.api(), page, geo, p, stroke);
      });
}

// The paths of `shape` over the rectangle x, y, w, h (view coordinates).
std::vector<PathSpec> shape_paths(ShapeKind shape, double x, double y, double w,
                                  double h) {
  switch (shape) {
    case ShapeKind::kLine:
      return {
          segment_path(x, y, x + w, y + h, "Linie erstellen fehlgeschlagen")};
    case ShapeKind::kRect:
      return {rect_path(normalised(x, y, w, h),
                        "Rechteck erstellen fehlgeschlagen")};
    case ShapeKind::kCircle:
      return {ellipse_path(normalised(x, y, w, h),
                           "Kreis erstellen fehlgeschlagen")};
    case ShapeKind::kEllipse:
      return {ellipse_path(normalised(x, y, w, h),
                           "Ellipse erstellen fehlgeschlagen")};
    case ShapeKind::kArrow:
      return arrow_paths(x, y, w, h);
    case ShapeKind::kCross:
      return {segment_path(x + 1, y + 1, x + w - 1, y + h - 1,
                           "Kreuzlinie 1 erstellen fehlgeschlagen"),
              segment_path(x + 1, y + h - 1, x + w - 1, y + 1,
                           "Kreuzlinie 2 erstellen fehlgeschlagen")};
  }
  return {};
}

}  // namespace

Bytes PdfEngine::add_shape_to_page_styled(
    ByteView original, std::size_t page_index, ShapeKind kind, std::uint8_t r,
    std::uint8_t g, std::uint8_t b, const ShapeStyle& style, double x, double y,
    double width, double height) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  return draw_paths(*this, doc, page_index,
                    shape_paths(kind, x, y, width, height),
                    stroke_of(r, g, b, style));
}

Bytes PdfEngine::add_freehand_to_page_styled(ByteView original,
                                             std::size_t page_index,
                                             const StrokePoints& points,
                                             std::uint8_t r, std::uint8_t g,
                                             std::uint8_t b,
                                             const ShapeStyle& style) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  if (points.size() < 2)
    throw FolvaneError::edit("Mindestens 2 Punkte erforderlich");
  std::vector<PathSpec> paths;
  paths.reserve(points.size() - 1);
  for (std::size_t i = 0; i + 1 < points.size(); ++i)
    paths.push_back(segment_path(
        points[i].first, points[i].second, points[i + 1].first,
        points[i + 1].second,
        "Freihand-Segment " + std::to_string(i) + " fehlgeschlagen"));
  ShapeStyle unfilled = style;
  unfilled.fill.reset();
  return draw_paths(*this, doc, page_index, paths,
                    stroke_of(r, g, b, unfilled));
}

Bytes PdfEngine::add_stamp_to_page(ByteView original, std::size_t page_index,
                                   const std::string& text, std::uint8_t r,
                                   std::uint8_t g, std::uint8_t b, double x,
                                   double y, double width,
                                   double height) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  return draw_on_page(
      *this, doc, page_index,
      [&](const LoadedDocument& d, FPDF_PAGE page, const PageGeometry& geo) {
        const auto& a = d.api();
        // The frame: a fixed alpha and width, whatever style the shapes use.
        PathSpec frame = rect_path(normalised(x, y, width, height),
                                   "Stempel-Rahmen fehlgeschlagen");
        frame.fillable = false;
        add_path(a, page, geo, frame, Stroke{r, g, b, 220, 2.0f, std::nullopt});

        // The text as the page previews it: bold, in the stamp's colour,
        // centred in the frame. Its size follows the frame's height (0.4 of
        // it, 6 to 36 points) and shrinks until the text fits 90 % of the
        // frame's width.
        const Box box = normalised(x, y, width, height);
        double size = std::clamp(0.4 * (box.top - box.bottom), 6.0, 36.0);
        auto fail = [&] {
          return FolvaneError::edit("Stempeltext fehlgeschlagen: " +
                                    last_error(a));
        };
        pdfium::UniqueHandle<FPDF_FONT> font(
            a, a.FPDFText_LoadStandardFont(d.handle(), "Helvetica-Bold"),
            [](const pdfium::Api& api, FPDF_FONT f) { api.FPDFFont_Close(f); });
        if (!font) throw fail();
        // The text's extent at a size, from the object itself (at the origin).
        auto make = [&](double at) {
          FPDF_PAGEOBJECT obj = a.FPDFPageObj_CreateTextObj(
              d.handle(), font.get(), static_cast<float>(at));
          if (!obj) throw fail();
          const auto utf16 = utf::utf8_to_utf16(text);
          // PDFium refuses to set an empty text; an empty text object is
          // what the caller asked for then.
          if (!text.empty() && !a.FPDFText_SetText(obj, utf16.data())) {
            a.FPDFPageObj_Destroy(obj);
            throw fail();
          }
          return obj;
        };
        FPDF_PAGEOBJECT obj = make(size);
        float left = 0, bottom = 0, right = 0, top = 0;
        const bool measured =
            !text.empty() &&
            a.FPDFPageObj_GetBounds(obj, &left, &bottom, &right, &top) &&
            right > left;
        const double room = 0.9 * (box.right - box.left);
        if (measured && right - left > room && room > 0) {
          const double fitted = size * room / (right - left);
          a.FPDFPageObj_Destroy(obj);
          size = fitted;
          obj = make(size);
          if (!a.FPDFPageObj_GetBounds(obj, &left, &bottom, &right, &top)) {
            left = right = 0;
          }
        }
        if (!a.FPDFPageObj_SetFillColor(obj, r, g, b, 255)) {
          a.FPDFPageObj_Destroy(obj);
          throw fail();
        }
        // Centred horizontally on its drawn extent, vertically on the
        // capitals' height (0.718 of the size in Helvetica-Bold).
        const double cx = (box.left + box.right) / 2;
        const double cy = (box.bottom + box.top) / 2;
        const double tx = measured ? cx - (left + right) / 2.0 : cx;
        const double ty = cy - 0.359 * size;
        a.FPDFPageObj_Transform(obj, 1, 0, 0, 1, static_cast<float>(tx),
                                static_cast<float>(ty));
        a.FPDFPage_InsertObject(page, obj);
        view_to_pdf_coords(a, obj, geo);
      });
}

std::optional<Matrix> rotated_rect_transform(const PageGeometry& g) {
  constexpr float eps = 1.1920929e-7f;
  if (g.rotation == 0 && std::fabs(g.x) < eps && std::fabs(g.y) < eps)
    return std::nullopt;
  return view_to_user_matrix(g);
}

Bytes PdfEngine::add_image_stamp_to_page(ByteView original,
                                         std::size_t page_index, ByteView image,
                                         double x, double y, double width,
                                         double height) const {
  // Where the page tree lists this page more than once, the edit
  // changes only this occurrence.
  const EditedBytes edited(*this, original, page_index);
  const ByteView doc = edited.view();
  image::Rgba img;
  try {
    img = image::decode(image);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(
        std::string("Stempel-Bild konnte nicht geladen werden: ") +
        failure_text(e));
  }
  if (img.width == 0 || img.height == 0)
    throw FolvaneError::edit("Stempel-Bild hat ungültige Dimensionen");
  RawDocument d(*this, doc);
  const auto& a = d.api();
  d.check_page_index(page_index);
  auto page = d.open_page(page_index);
  if (!page) throw FolvaneError::edit("Seite konnte nicht geladen werden");

  auto bitmap = pdfium::make_bitmap(
      a, a.FPDFBitmap_Create(static_cast<int>(img.width),
                             static_cast<int>(img.height), 1));
  if (!bitmap) throw FolvaneError::edit("Bitmap konnte nicht erstellt werden");
  fill_bitmap(a, bitmap.get(), img);

  FPDF_PAGEOBJECT obj = a.FPDFPageObj_NewImageObj(d.handle());
  if (!obj) throw FolvaneError::edit("Bildobjekt konnte nicht erstellt werden");
  FPDF_PAGE pages[] = {page.get()};
  if (!a.FPDFImageObj_SetBitmap(pages, 1, obj, bitmap.get())) {
    a.FPDFPageObj_Destroy(obj);
    throw FolvaneError::edit("Bildobjekt konnte nicht erstellt werden");
  }
  bitmap.reset();

  // The picture keeps its proportions: it is fitted into the box and
  // centred in it (a negative width or height still mirrors it).
  const double scale =
      std::min(std::fabs(width) / static_cast<double>(img.width),
               std::fabs(height) / static_cast<double>(img.height));
  const double fitted_w = std::copysign(img.width * scale, width);
  const double fitted_h = std::copysign(img.height * scale, height);
  const float w = static_cast<float>(fitted_w),
              h = static_cast<float>(fitted_h);
  const float fx = static_cast<float>(x + (width - fitted_w) / 2);
  const float fy = static_cast<float>(y + (height - fitted_h) / 2);
  FS_MATRIX m{w, 0, 0, h, fx, fy};
  if (auto t = rotated_rect_transform(page_geometry_raw(a, page.get()))) {
    const float ta = static_cast<float>(t->a), tb = static_cast<float>(t->b);
    const float tc = static_cast<float>(t->c), td = static_cast<float>(t->d);
    const float te = static_cast<float>(t->e), tf = static_cast<float>(t->f);
    m = FS_MATRIX{ta * w,
                  tb * w,
                  tc * h,
                  td * h,
                  ta * fx + tc * fy + te,
                  tb * fx + td * fy + tf};
  }
  a.FPDFPageObj_SetMatrix(obj, &m);
  a.FPDFPage_InsertObject(page.get(), obj);
  page.generate_content();
  page.close();
  return qpdf_rewrite::with_lost_graphics_states_restored(
      doc, d.save_document_bytes(), page_index);
}

}  // namespace folvane
