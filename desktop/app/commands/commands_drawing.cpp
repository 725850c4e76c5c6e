// Drawing and markup: shapes, stamps, notes and text-markup annotations
// (add_annotation), freehand strokes, a line of text and image stamps. All
// are page-changing commands: undo snapshot, new bytes and page count
// stored, the page count replied.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/engine/annotations.h"
#include "state.h"

namespace folvane::app {

namespace {

// The argument of add_annotation, fields in declaration order.
struct AnnotationParams {
  // Compared against the shape names, "stamp" and "freetext"; any other value draws a text-markup
  // annotation.
  std::string annotation_type;
  std::size_t page = 0;
  // The box of the mark; freetext uses only x and y.
  double x = 0, y = 0, width = 0, height = 0;
  // Text for stamp and freetext; when it is absent, each of those uses its own default text.
  std::optional<std::string> text;
  // Stroke colour; each missing component falls back separately to the type's default.
  std::optional<std::uint8_t> r, g, b;
  std::optional<double> stroke_width;
  // A fill is drawn only when all three are present, and only for the shapes.
  std::optional<std::uint8_t> fill_r, fill_g, fill_b;
  // style_of clamps this to at most 100.
  std::optional<std::uint8_t> opacity;
};

// The argument of add_freehand.
struct FreehandParams {
  std::size_t page = 0;
  // The points in the order given, converted from the [x, y] pairs of the argument.
  StrokePoints points;
  std::optional<std::uint8_t> r, g, b;
  std::optional<double> stroke_width;
  std::optional<std::uint8_t> opacity;
};

// One point: a JSON array of exactly two numbers.
struct PointArg {
  double x = 0, y = 0;
};

// Builds the message from the count and the expected form: n = 3 with "a tuple of size 2" gives
// "invalid length 3, expected a tuple of size 2".
[[noreturn]] void wrong_length(std::size_t n, const std::string& expected) {
  throw ArgValueError{"invalid length " + std::to_string(n) + ", expected " +
                      expected};
}

}  // namespace

template <>
struct ArgTraits<PointArg> {
  static PointArg read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a tuple of size 2");
    if (v.size() < 2) wrong_length(v.size(), "a tuple of size 2");
    // A longer array gets a different wording: [1, 2, 3] reports "invalid length 3, expected fewer
    // elements in array".
    if (v.size() > 2) wrong_length(v.size(), "fewer elements in array");
    return {ArgTraits<double>::read(v[0]), ArgTraits<double>::read(v[1])};
  }
};

// A JSON object with the snake_case keys, or an array of all 15 values in
// declaration order.
template <>
struct ArgTraits<AnnotationParams> {
  static AnnotationParams read(const Json& v) {
    using Byte = std::optional<std::uint8_t>;
    if (v.is_array()) {
      // The array form must have exactly 15 entries, even when optionals are absent. Its positions
      // follow the struct's field order because the result is brace-initialised from them.
      if (v.size() != 15)
        wrong_length(v.size(), "struct AnnotationParams with 15 elements");
      return {ArgTraits<std::string>::read(v[0]),
              ArgTraits<std::size_t>::read(v[1]),
              ArgTraits<double>::read(v[2]),
              ArgTraits<double>::read(v[3]),
              ArgTraits<double>::read(v[4]),
              ArgTraits<double>::read(v[5]),
              ArgTraits<std::optional<std::string>>::read(v[6]),
              ArgTraits<Byte>::read(v[7]),
              ArgTraits<Byte>::read(v[8]),
              ArgTraits<Byte>::read(v[9]),
              ArgTraits<std::optional<double>>::read(v[10]),
              ArgTraits<Byte>::read(v[11]),
              ArgTraits<Byte>::read(v[12]),
              ArgTraits<Byte>::read(v[13]),
              ArgTraits<Byte>::read(v[14])};
    }
    // The object form reads each field by its snake_case key; the braced list must stay in
    // declaration order to match the struct.
    RecordReader r(v, "AnnotationParams");
    return {r.field<std::string>("annotation_type"),
            r.field<std::size_t>("page"),
            r.field<double>("x"),
            r.field<double>("y"),
            r.field<double>("width"),
            r.field<double>("height"),
            r.field<std::optional<std::string>>("text"),
            r.field<Byte>("r"),
            r.field<Byte>("g"),
            r.field<Byte>("b"),
            r.field<std::optional<double>>("stroke_width"),
            r.field<Byte>("fill_r"),
            r.field<Byte>("fill_g"),
            r.field<Byte>("fill_b"),
            r.field<Byte>("opacity")};
  }
};

// A JSON object with the snake_case keys, or an array of all 7 values.
template <>
struct ArgTraits<FreehandParams> {
  static FreehandParams read(const Json& v) {
    using Byte = std::optional<std::uint8_t>;
    // Converts the checked pairs to StrokePoints, reserving once and keeping their order.
    auto points = [](const std::vector<PointArg>& pts) {
      StrokePoints out;
      out.reserve(pts.size());
      for (const auto& p : pts) out.emplace_back(p.x, p.y);
      return out;
    };
    if (v.is_array()) {
      // Exactly 7 entries: page, points, r, g, b, stroke_width, opacity.
      if (v.size() != 7)
        wrong_length(v.size(), "struct FreehandParams with 7 elements");
      return {ArgTraits<std::size_t>::read(v[0]),
              points(ArgTraits<std::vector<PointArg>>::read(v[1])),
              ArgTraits<Byte>::read(v[2]),
              ArgTraits<Byte>::read(v[3]),
              ArgTraits<Byte>::read(v[4]),
              ArgTraits<std::optional<double>>::read(v[5]),
              ArgTraits<Byte>::read(v[6])};
    }
    RecordReader r(v, "FreehandParams");
    return {r.field<std::size_t>("page"),
            points(r.field<std::vector<PointArg>>("points")),
            r.field<Byte>("r"),
            r.field<Byte>("g"),
            r.field<Byte>("b"),
            r.field<std::optional<double>>("stroke_width"),
            r.field<Byte>("opacity")};
  }
};

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Each missing component takes the default's on its own.
Rgb colour_or(const std::optional<std::uint8_t>& r,
              const std::optional<std::uint8_t>& g,
              const std::optional<std::uint8_t>& b, Rgb fallback) {
  // With r = 10, g and b absent and kShapeBlue as fallback, the result is {10, 64, 147}.
  return {r.value_or(fallback[0]), g.value_or(fallback[1]),
          b.value_or(fallback[2])};
}

// Width 2 and full opacity unless given; opacity above 100 counts as 100.
ShapeStyle style_of(const std::optional<double>& stroke_width,
                    const std::optional<std::uint8_t>& opacity) {
  ShapeStyle s;
  // The double is narrowed to float for the style.
  s.stroke_width = static_cast<float>(stroke_width.value_or(2.0));
  // Both sides are uint8_t, so 150 gives 100, and an absent opacity gives 100 as well.
  s.opacity = std::min<std::uint8_t>(opacity.value_or(100), 100);
  return s;
}

// The default stroke colour of every shape except the cross, and of freehand strokes.
constexpr Rgb kShapeBlue{25, 64, 147};

struct ShapeType {
  const char* name;
  ShapeKind kind;
  Rgb colour;
};

// Found by a linear scan of the names; a type must match one exactly to be drawn as a shape.
constexpr std::array<ShapeType, 6> kShapes{{
    {"line", ShapeKind::kLine, kShapeBlue},
    {"rect", ShapeKind::kRect, kShapeBlue},
    {"circle", ShapeKind::kCircle, kShapeBlue},
    {"ellipse", ShapeKind::kEllipse, kShapeBlue},
    {"arrow", ShapeKind::kArrow, kShapeBlue},
    {"cross", ShapeKind::kCross, Rgb{227, 97, 80}},
}};

// The engine work of add_annotation, chosen by the exact (case-sensitive)
// type; every other type, the empty one included, is a highlight.
Bytes draw_annotation(const PdfEngine& engine, ByteView doc,
                      const AnnotationParams& p) {
  const std::string& type = p.annotation_type;
  for (const auto& shape : kShapes) {
    if (type != shape.name) continue;
    const Rgb c = colour_or(p.r, p.g, p.b, shape.colour);
    ShapeStyle style = style_of(p.stroke_width, p.opacity);
    // style.fill is set only when all three fill components are given. With fill_b missing, it
    // keeps its default whatever fill_r and fill_g say.
    if (p.fill_r && p.fill_g && p.fill_b)
      style.fill = Rgb{*p.fill_r, *p.fill_g, *p.fill_b};
    return engine.add_shape_to_page_styled(doc, p.page, shape.kind, c[0], c[1],
                                           c[2], style, p.x, p.y, p.width,
                                           p.height);
  }
  if (type == "stamp") {
    // A stamp defaults to {200, 0, 0} and the text "STEMPEL"; unlike freetext, its width and
    // height are passed on.
    const Rgb c = colour_or(p.r, p.g, p.b, {200, 0, 0});
    return engine.add_stamp_to_page(doc, p.page, p.text.value_or("STEMPEL"),
                                    c[0], c[1], c[2], p.x, p.y, p.width,
                                    p.height);
  }
  // Free text is placed at x, y with a fixed size of 12; colour, box size, stroke and opacity are
  // ignored.
  if (type == "freetext")
    return engine.add_text_to_page(doc, p.page, p.text.value_or("Notiz"), p.x,
                                   p.y, 12);
  // Highlight is the fallback subtype, in yellow; underline defaults to blue and strikeout to red,
  // and each component can be overridden on its own.
  std::uint32_t subtype = annot_subtype::kHighlight;
  Rgb fallback{255, 255, 0};
  if (type == "underline") {
    subtype = annot_subtype::kUnderline;
    fallback = {0, 0, 255};
  } else if (type == "strikeout") {
    subtype = annot_subtype::kStrikeOut;
    fallback = {255, 0, 0};
  }
  const Rgb c = colour_or(p.r, p.g, p.b, fallback);
  // Markup annotations take only r, g and b; stroke width, fill and opacity are not passed on.
  return create_styled_annotation(engine, doc, p.page, c[0], c[1], c[2], p.x,
                                  p.y, p.width, p.height, subtype);
}

}  // namespace

// Each command is registered with add_document and returns what change_pages returns, the new page
// count.
void register_drawing_commands(CommandTable& table) {
  table.add_document("add_annotation", {"params"},
                     [](CommandContext& ctx, AnnotationParams params) {
                       // The kind is chosen after the snapshot: every outcome,
                       // an unusual type included, leaves one undo entry.
                       return change_pages(ctx.state(), [&](ByteView doc) {
                         return draw_annotation(ctx.engine(), doc, params);
                       });
                     });

  table.add_document(
      "add_freehand", {"params"},
      [](CommandContext& ctx, FreehandParams params) {
        // Computed before change_pages with the same defaults as the shapes: kShapeBlue, width 2
        // and opacity 100.
        const Rgb c = colour_or(params.r, params.g, params.b, kShapeBlue);
        const ShapeStyle style = style_of(params.stroke_width, params.opacity);
        // Fewer than two points reach the engine, which refuses them
        // after the undo entry was taken.
        return change_pages(ctx.state(), [&](ByteView doc) {
          return ctx.engine().add_freehand_to_page_styled(
              doc, params.page, params.points, c[0], c[1], c[2], style);
        });
      });

  table.add_document("add_text_to_page",
                     {"pageIndex", "x", "y", "text", "fontSize"},
                     [](CommandContext& ctx, std::size_t page, double x,
                        double y, std::string text, double font_size) {
                       return change_pages(ctx.state(), [&](ByteView doc) {
                         // The font size is passed as given, unlike the fixed 12 of the freetext
                         // annotation.
                         return ctx.engine().add_text_to_page(doc, page, text,
                                                              x, y, font_size);
                       });
                     });

  table.add_document(
      "add_image_stamp", {"imagePath", "page", "x", "y", "width", "height"},
      [](CommandContext& ctx, std::string image_path, std::size_t page,
         double x, double y, double width, double height) {
        // The file is read under the lock, after the undo snapshot: with
        // no document open it is not touched.
        return change_pages(ctx.state(), [&](ByteView doc) {
          Bytes image;
          // A failed read ends the command with a CommandError carrying the system's message text.
          if (auto ec = read_file(image_path, image))
            throw CommandError("Bild lesen fehlgeschlagen: " +
                               os_error_text(ec));
          return ctx.engine().add_image_stamp_to_page(doc, page, image, x, y,
                                                      width, height);
        });
      });
}

}  // namespace folvane::app
