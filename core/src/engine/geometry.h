// Page geometry: the facts that translate between the page as displayed
// (view coordinates: origin at the lower-left of the displayed, rotated page,
// in points) and PDF user space.
#pragma once

#include <optional>

#include "engine/pdfium/binding.h"

namespace folvane {

struct PageGeometry {
  int rotation = 0;  // 0, 90, 180 or 270, clockwise
  float x = 0, y = 0;
  float width = 0, height = 0;  // box size before rotation
};

// Raw-handle form: an empty or inverted box falls back to the page size.
PageGeometry page_geometry_raw(const pdfium::Api& api, FPDF_PAGE page);
// Document-object form: rotation from the page (unknown = 0), boxes are
// normalised instead of refused.
PageGeometry page_geometry(const pdfium::Api& api, FPDF_PAGE page);

// The matrix (a, b, c, d, e, f) that maps view coordinates to user space.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  void apply(double x, double y, double& ox, double& oy) const {
    ox = a * x + c * y + e;
    oy = b * x + d * y + f;
  }
  Matrix inverse() const;
};
Matrix view_to_user_matrix(const PageGeometry& g);
inline Matrix user_to_view_matrix(const PageGeometry& g) {
  return view_to_user_matrix(g).inverse();
}
// The matrix that maps view coordinates of a page to user space; none for an
// unrotated page whose box starts at the origin (nothing to transform).
std::optional<Matrix> rotated_rect_transform(const PageGeometry& g);

// Point conversions.
void view_to_user(const PageGeometry& g, double vx, double vy, double& ux,
                  double& uy);
void user_to_view(const PageGeometry& g, double ux, double uy, double& vx,
                  double& vy);

// Moves an object built in view coordinates into user space. When `page` is
// given (the object already belongs to it) the page content is regenerated;
// a failure throws Edit "Koordinaten-Transformation fehlgeschlagen: {}".
void view_to_pdf_coords(const pdfium::Api& api, FPDF_PAGEOBJECT obj,
                        const PageGeometry& g, FPDF_PAGE page = nullptr);

// FPDFPage_Flatten for the screen (FLAT_NORMALDISPLAY) with the page's boxes
// as they were: PDFium makes the crop box the media box. Returns PDFium's
// FLAT_* result. PDFium reads the boxes of the page's own dictionary only
// (US Letter where it has none), so a page that inherits them must hold
// them first (inherited_attributes::hold on the object model).
int flatten_for_screen(const pdfium::Api& api, FPDF_PAGE page);

}  // namespace folvane
