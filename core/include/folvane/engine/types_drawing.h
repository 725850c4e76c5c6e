// Engine records: drawing shapes onto pages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace folvane {

// The shapes of add_shape_to_page_styled, over the rectangle x, y, width,
// height: a line from (x, y) to (x + width, y + height); the rectangle; the
// ellipse inscribed in it (kCircle and kEllipse draw the same, a circle only
// for a square); an arrow, a shaft with two head strokes at its end, at most
// 8 points long; a cross, the two diagonals of the rectangle inset by one
// point.
enum class ShapeKind { kLine, kRect, kCircle, kEllipse, kArrow, kCross };

// The style of the shape operations.
struct ShapeStyle {
  // Fill colour (r, g, b); absent: the shape is not filled.
  std::optional<std::array<std::uint8_t, 3>> fill;
  // Line width in points; values below 0.1 are drawn at 0.1.
  float stroke_width = 2.0f;
  // Percent, 0 to 100; values above 100 count as 100.
  std::uint8_t opacity = 100;
};

// A freehand stroke: (x, y) in view coordinates, in drawing order.
using StrokePoints = std::vector<std::pair<double, double>>;

}  // namespace folvane
