// What a page is made of: its text objects, the paragraphs and headings
// grouped from them, its image objects, its characters with their boxes, and
// the pixels of one image object. Reading commands; the object, block and
// image lists and the image export work on a copy of the document.
#include <cstddef>
#include <vector>

#include "base64.h"
#include "command_frame.h"
#include "command_table.h"
#include "json_reply.h"
#include "state.h"

namespace folvane::app {

namespace {

// Writes the four components in index order as a JSON array, so {255, 0, 0, 255} gives [255, 0, 0,
// 255].
Json colour_json(const Rgba8& c) {
  return Json::array({c[0], c[1], c[2], c[3]});
}

// One text object becomes a JSON object keyed by the field names. The three texts (text, font name
// and font family) go through lossy_utf8, the numbers and flags go as stored, and the fill colour
// goes as a four-number array.
Json to_json(const TextObject& o) {
  Json j = Json::object();
  j["index"] = o.index;
  j["text"] = lossy_utf8(o.text);
  j["x"] = o.x;
  j["y"] = o.y;
  j["width"] = o.width;
  j["height"] = o.height;
  j["font_size"] = o.font_size;
  j["page_width"] = o.page_width;
  j["page_height"] = o.page_height;
  j["font_name"] = lossy_utf8(o.font_name);
  j["font_family"] = lossy_utf8(o.font_family);
  j["is_italic"] = o.is_italic;
  j["is_bold"] = o.is_bold;
  j["is_embedded"] = o.is_embedded;
  j["fill_color"] = colour_json(o.fill_color);
  return j;
}

// object_indices is copied whole as a JSON array of numbers, so a line made of objects 3 and 4
// carries [3, 4].
Json to_json(const TextBlockLine& l) {
  Json j = Json::object();
  j["index"] = l.index;
  j["object_indices"] = Json(l.object_indices);
  j["text"] = lossy_utf8(l.text);
  j["x"] = l.x;
  j["y"] = l.y;
  j["width"] = l.width;
  j["height"] = l.height;
  j["font_size"] = l.font_size;
  return j;
}

// A block carries its lines nested under "lines", each written by the TextBlockLine overload,
// beside its own text, box and style. kind and uniform_style are copied as stored, not derived
// here.
Json to_json(const TextBlock& b) {
  Json j = Json::object();
  j["index"] = b.index;
  j["kind"] = b.kind;
  j["object_indices"] = Json(b.object_indices);
  j["text"] = lossy_utf8(b.text);
  j["x"] = b.x;
  j["y"] = b.y;
  j["width"] = b.width;
  j["height"] = b.height;
  j["lines"] = json_list(b.lines, to_json);
  j["font_name"] = lossy_utf8(b.font_name);
  j["font_family"] = lossy_utf8(b.font_family);
  j["font_size"] = b.font_size;
  j["is_bold"] = b.is_bold;
  j["is_italic"] = b.is_italic;
  j["is_embedded"] = b.is_embedded;
  j["fill_color"] = colour_json(b.fill_color);
  j["uniform_style"] = b.uniform_style;
  j["page_width"] = b.page_width;
  j["page_height"] = b.page_height;
  return j;
}

// An image object carries only its index, box and page size; its pixels are fetched separately by
// extract_page_image.
Json to_json(const ImageObject& o) {
  Json j = Json::object();
  j["index"] = o.index;
  j["x"] = o.x;
  j["y"] = o.y;
  j["width"] = o.width;
  j["height"] = o.height;
  j["page_width"] = o.page_width;
  j["page_height"] = o.page_height;
  return j;
}

// Unlike the array form written for CharRect, this object keeps the line each character belongs
// to.
Json to_json(const TextChar& c) {
  Json j = Json::object();
  j["index"] = c.index;
  j["ch"] = lossy_utf8(c.ch);
  j["x"] = c.x;
  j["y"] = c.y;
  j["width"] = c.width;
  j["height"] = c.height;
  j["line"] = c.line;
  return j;
}

// line_count and has_text are taken from the layout as given; they are not counted from chars
// here.
Json to_json(const TextLayout& layout) {
  Json j = Json::object();
  j["chars"] = json_list(layout.chars, to_json);
  j["line_count"] = layout.line_count;
  j["has_text"] = layout.has_text;
  return j;
}

// A character's box: the array [index, ch, x, y, width, height].
Json to_json(const CharRect& c) {
  return Json::array({c.index, lossy_utf8(c.ch), c.x, c.y, c.width, c.height});
}

}  // namespace

// Each command lists its argument names, which pair in order with the lambda's parameters after
// the context, so "pageIndex" arrives as page.
void register_content_commands(CommandTable& table) {
  table.add("get_page_text_objects", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page) {
              return read_document_copy(ctx.state(), [&](ByteView doc) {
                return json_list(ctx.engine().get_page_text_objects(doc, page),
                                 to_json);
              });
            });

  table.add("get_page_text_blocks", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page) {
              return read_document_copy(ctx.state(), [&](ByteView doc) {
                return json_list(ctx.engine().get_page_text_blocks(doc, page),
                                 to_json);
              });
            });

  table.add("get_page_image_objects", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page) {
              return read_document_copy(ctx.state(), [&](ByteView doc) {
                return json_list(ctx.engine().get_page_image_objects(doc, page),
                                 to_json);
              });
            });

  table.add("get_page_text_layout", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page) {
              // Unlike the three list commands above, the layout and the character boxes are read
              // through read_document rather than read_document_copy.
              return read_document(ctx.state(), [&](ByteView doc) {
                return to_json(ctx.engine().get_page_text_layout(doc, page));
              });
            });

  table.add("get_page_char_rects", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page) {
              // The conversion runs under the lock too.
              return read_document(ctx.state(), [&](ByteView doc) {
                return json_list(ctx.engine().get_page_char_rects(doc, page),
                                 to_json);
              });
            });

  table.add("extract_page_image", {"pageIndex", "objIndex"},
            [](CommandContext& ctx, std::size_t page, std::size_t object) {
              return read_document_copy(ctx.state(), [&](ByteView doc) {
                // Page and object indices go to the engine in that order, and the reply is one
                // base64 string of the bytes it returns.
                return base64_encode(
                    ctx.engine().extract_page_image(doc, page, object));
              });
            });
}

}  // namespace folvane::app
