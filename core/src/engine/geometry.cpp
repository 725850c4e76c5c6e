/*
 * Finds a page's visible box and rotation through PDFium and maps points between view space (the
 * rotated page as shown) and user space through one matrix per rotation. Both geometry readers
 * first try the bounding box, then the crop box, then the media box, and finally the bare page
 * size. view_to_pdf_coords moves an object that was built in view coordinates into user space.
 * flatten_for_screen keeps the page's boxes across flattening.
 */
#include "engine/geometry.h"

#include <algorithm>
#include <cmath>

#include "folvane/base/error.h"

namespace folvane {

namespace {

// Quarter turns become degrees in 0 to 359: -1 gives -90, which becomes 270, and 5 gives 450,
// which becomes 90.
int normalise_rotation(int quarter_turns) {
  int deg = (quarter_turns * 90) % 360;
  return deg < 0 ? deg + 360 : deg;
}

PageGeometry size_fallback(const pdfium::Api& api, FPDF_PAGE page, int rot) {
  PageGeometry g;
  g.rotation = rot;
  float w = api.FPDF_GetPageWidthF(page), h = api.FPDF_GetPageHeightF(page);
  // At 90 and 270 degrees the width and height are swapped, so they describe the page as it is
  // shown.
  if (rot == 90 || rot == 270) std::swap(w, h);
  g.width = w;
  g.height = h;
  return g;
}

// The visible box: crop box within media box, inherited from the page tree
// where the page has none of its own (PDFium's box calls for the single
// boxes read the page dictionary only).
bool visible_box(const pdfium::Api& api, FPDF_PAGE page, float& l, float& b,
                 float& r, float& t) {
  FS_RECTF box{};
  if (!api.FPDF_GetPageBoundingBox(page, &box)) return false;
  l = std::min(box.left, box.right);
  r = std::max(box.left, box.right);
  b = std::min(box.bottom, box.top);
  t = std::max(box.bottom, box.top);
  // A box with zero width or height counts as a failure, so the caller falls back.
  return r > l && t > b;
}

}  // namespace

// Any rotation value is wrapped here (5 acts as 90), and the crop or media box must already have r
// above l and t above b.
PageGeometry page_geometry_raw(const pdfium::Api& api, FPDF_PAGE page) {
  const int rot = normalise_rotation(api.FPDFPage_GetRotation(page));
  float l = 0, b = 0, r = 0, t = 0;
  if (visible_box(api, page, l, b, r, t))
    return PageGeometry{rot, l, b, r - l, t - b};
  bool ok = api.FPDFPage_GetCropBox(page, &l, &b, &r, &t) != 0;
  if (!ok) ok = api.FPDFPage_GetMediaBox(page, &l, &b, &r, &t) != 0;
  if (ok && r > l && t > b) return PageGeometry{rot, l, b, r - l, t - b};
  return size_fallback(api, page, rot);
}

PageGeometry page_geometry(const pdfium::Api& api, FPDF_PAGE page) {
  const int q = api.FPDFPage_GetRotation(page);
  // Unlike the raw variant, a rotation outside 0 to 3 counts as none, and the box corners are
  // sorted before they are checked.
  const int rot = (q >= 0 && q <= 3) ? q * 90 : 0;
  float l = 0, b = 0, r = 0, t = 0;
  if (visible_box(api, page, l, b, r, t))
    return PageGeometry{rot, l, b, r - l, t - b};
  bool ok = api.FPDFPage_GetCropBox(page, &l, &b, &r, &t) != 0;
  if (!ok) ok = api.FPDFPage_GetMediaBox(page, &l, &b, &r, &t) != 0;
  if (ok) {
    const float x0 = std::min(l, r), x1 = std::max(l, r);
    const float y0 = std::min(b, t), y1 = std::max(b, t);
    if (x1 > x0 && y1 > y0) return PageGeometry{rot, x0, y0, x1 - x0, y1 - y0};
  }
  return size_fallback(api, page, rot);
}

// The translation part is where the view origin lands in user space: at 90 degrees it lands at (x
// + w, y), the lower-right corner of the box.
Matrix view_to_user_matrix(const PageGeometry& g) {
  const double x = g.x, y = g.y, w = g.width, h = g.height;
  switch (g.rotation) {
    case 90:
      return {0, 1, -1, 0, x + w, y};
    case 180:
      return {-1, 0, 0, -1, x + w, y + h};
    case 270:
      return {0, -1, 1, 0, x, y + h};
    default:
      return {1, 0, 0, 1, x, y};
  }
}

Matrix Matrix::inverse() const {
  const double det = a * d - b * c;
  // A singular matrix has no inverse, and a default-constructed Matrix is returned.
  if (det == 0) return {};
  Matrix m;
  m.a = d / det;
  m.b = -b / det;
  m.c = -c / det;
  m.d = a / det;
  // The translation is the negated original translation run through the inverted linear part: a
  // pure shift by (10, 20) inverts to (-10, -20).
  m.e = -(m.a * e + m.c * f);
  m.f = -(m.b * e + m.d * f);
  return m;
}

void view_to_user(const PageGeometry& g, double vx, double vy, double& ux,
                  double& uy) {
  view_to_user_matrix(g).apply(vx, vy, ux, uy);
}

void user_to_view(const PageGeometry& g, double ux, double uy, double& vx,
                  double& vy) {
  user_to_view_matrix(g).apply(ux, uy, vx, vy);
}

void view_to_pdf_coords(const pdfium::Api& api, FPDF_PAGEOBJECT obj,
                        const PageGeometry& g, FPDF_PAGE page) {
  constexpr float eps = 1.1920929e-7f;
  // An unrotated page with its origin at zero needs no transform, so both the transform and the
  // content regeneration are skipped.
  if (g.rotation == 0 && std::fabs(g.x) < eps && std::fabs(g.y) < eps) return;
  const Matrix m = view_to_user_matrix(g);
  api.FPDFPageObj_Transform(obj, m.a, m.b, m.c, m.d, m.e, m.f);
  // With a null page the object is only transformed, and generating the content is left to the
  // caller.
  if (page && !api.FPDFPage_GenerateContent(page))
    throw FolvaneError::edit(
        "Koordinaten-Transformation fehlgeschlagen: Seiteninhalt konnte nicht "
        "erzeugt werden (FPDFPage_GenerateContent)");
}

int flatten_for_screen(const pdfium::Api& api, FPDF_PAGE page) {
  float ml = 0, mb = 0, mr = 0, mt = 0, cl = 0, cb = 0, cr = 0, ct = 0;
  const bool media = api.FPDFPage_GetMediaBox(page, &ml, &mb, &mr, &mt) != 0;
  const bool crop = api.FPDFPage_GetCropBox(page, &cl, &cb, &cr, &ct) != 0;
  // The boxes are read before flattening and written back only when it succeeds. PDFium's result
  // code is returned either way.
  const int result = api.FPDFPage_Flatten(page, pdfium::kFlatNormalDisplay);
  if (result == pdfium::kFlattenSuccess) {
    if (media) api.FPDFPage_SetMediaBox(page, ml, mb, mr, mt);
    if (crop) api.FPDFPage_SetCropBox(page, cl, cb, cr, ct);
  }
  return result;
}

}  // namespace folvane
