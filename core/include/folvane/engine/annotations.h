// Free engine functions around PDF annotations that are not methods of
// PdfEngine: text-markup annotations (used by the markup commands and the
// visible signature's background) and the XML escaping of the XFDF export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "folvane/engine/engine.h"

namespace folvane {

// PDFium's annotation subtypes (FPDF_ANNOT_*) that the engine creates or
// names.
namespace annot_subtype {
inline constexpr int kText = 1;
inline constexpr int kLink = 2;
inline constexpr int kFreeText = 3;
inline constexpr int kLine = 4;
inline constexpr int kSquare = 5;
inline constexpr int kCircle = 6;
inline constexpr int kPolygon = 7;
inline constexpr int kHighlight = 9;
inline constexpr int kUnderline = 10;
inline constexpr int kSquiggly = 11;
inline constexpr int kStrikeOut = 12;
inline constexpr int kStamp = 13;
inline constexpr int kInk = 15;
inline constexpr int kWidget = 20;
inline constexpr int kRedact = 28;
}  // namespace annot_subtype

// Adds an annotation of `subtype` (9 highlight, 10 underline, 12 strike-out,
// or any other FPDF_ANNOT_ number) over the view rectangle x, y, width,
// height, clipped to the page box, with one quadrilateral of attachment
// points and the colour r, g, b (alpha 90 for a highlight, else 255). No
// appearance stream, contents or author. Raw-handle style, but a failed save
// is Edit "Dokument speichern fehlgeschlagen".
Bytes create_styled_annotation(const PdfEngine& engine, ByteView doc,
                               std::size_t page_index, std::uint8_t r,
                               std::uint8_t g, std::uint8_t b, double x,
                               double y, double width, double height,
                               std::uint32_t subtype);

}  // namespace folvane
