// Editing the objects of a page (text, runs, colour, font, moving, scaling,
// removing, image pixels) and replacing text throughout the document. Each
// is an editing command: one undo entry, the document replaced only when
// every engine call has succeeded, reply null (the replacement replies its
// count).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base64.h"
#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "search_pattern.h"
#include "state.h"

namespace folvane::app {

void register_object_commands(CommandTable& table) {
  table.add_document("set_text_object", {"pageIndex", "objIndex", "newText"},
                     [](CommandContext& ctx, std::size_t page,
                        std::size_t object, std::string text) {
                       return edit_document(ctx.state(), [&](ByteView doc) {
                         return ctx.engine().set_text_object(doc, page, object,
                                                             text);
                       });
                     });

  table.add_document(
      "set_text_run_text", {"pageIndex", "objIndices", "newText"},
      [](CommandContext& ctx, std::size_t page,
         std::vector<std::size_t> objects, std::string text) {
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().set_text_run_text(doc, page, objects, text);
        });
      });

  table.add_document(
      "set_text_object_color", {"pageIndex", "objIndex", "r", "g", "b"},
      [](CommandContext& ctx, std::size_t page, std::size_t object,
         std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().set_text_object_color(doc, page, object, r, g, b);
        });
      });

  // One engine call per object, each on the result of the one before; the
  // first failure leaves the document as it was.
  table.add_document("set_text_objects_color",
                     {"pageIndex", "objIndices", "r", "g", "b"},
                     [](CommandContext& ctx, std::size_t page,
                        std::vector<std::size_t> objects, std::uint8_t r,
                        std::uint8_t g, std::uint8_t b) {
                       return edit_document(ctx.state(), [&](ByteView doc) {
                         Bytes bytes(doc.begin(), doc.end());
                         for (std::size_t object : objects)
                           bytes = ctx.engine().set_text_object_color(
                               bytes, page, object, r, g, b);
                         return bytes;
                       });
                     });

  // A font change rebuilds its object at the end of the page's list, which
  // shifts only the indices above it: working from the highest index down
  // keeps every index still to come pointing at the object it named.
  table.add_document(
      "set_text_objects_font", {"pageIndex", "objIndices", "fontName"},
      [](CommandContext& ctx, std::size_t page,
         std::vector<std::size_t> objects, std::string font) {
        std::sort(objects.begin(), objects.end());
        return edit_document(ctx.state(), [&](ByteView doc) {
          Bytes bytes(doc.begin(), doc.end());
          for (auto it = objects.rbegin(); it != objects.rend(); ++it)
            bytes = ctx.engine().set_text_object_font(bytes, page, *it, font);
          return bytes;
        });
      });

  table.add_document("move_page_object", {"pageIndex", "objIndex", "dx", "dy"},
                     [](CommandContext& ctx, std::size_t page,
                        std::size_t object, double dx, double dy) {
                       return edit_document(ctx.state(), [&](ByteView doc) {
                         return ctx.engine().move_page_object(doc, page, object,
                                                              dx, dy);
                       });
                     });

  table.add_document(
      "move_page_objects", {"pageIndex", "objIndices", "dx", "dy"},
      [](CommandContext& ctx, std::size_t page,
         std::vector<std::size_t> objects, double dx, double dy) {
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().move_page_objects(doc, page, objects, dx, dy);
        });
      });

  table.add_document("scale_page_object", {"pageIndex", "objIndex", "sx", "sy"},
                     [](CommandContext& ctx, std::size_t page,
                        std::size_t object, double sx, double sy) {
                       return edit_document(ctx.state(), [&](ByteView doc) {
                         return ctx.engine().scale_page_object(doc, page,
                                                               object, sx, sy);
                       });
                     });

  table.add_document(
      "scale_page_objects",
      {"pageIndex", "objIndices", "factor", "anchorX", "anchorY"},
      [](CommandContext& ctx, std::size_t page,
         std::vector<std::size_t> objects, double factor, double anchor_x,
         double anchor_y) {
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().scale_page_objects(doc, page, objects, factor,
                                                 anchor_x, anchor_y);
        });
      });

  table.add_document(
      "delete_page_object", {"pageIndex", "objIndex"},
      [](CommandContext& ctx, std::size_t page, std::size_t object) {
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().delete_page_object(doc, page, object);
        });
      });

  table.add_document(
      "set_image_object", {"pageIndex", "objIndex", "imageBase64"},
      [](CommandContext& ctx, std::size_t page, std::size_t object,
         std::string image_base64) {
        // Decoded before the document is locked; the decoder's text is
        // the whole reply.
        Bytes image;
        try {
          image = base64_decode(image_base64);
        } catch (const Base64Error& e) {
          throw CommandError(e.what());
        }
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().set_image_object(doc, page, object, image);
        });
      });

  table.add_document(
      "replace_text_in_document",
      {"search", "replace", "caseSensitive", "useRegex"},
      [](CommandContext& ctx, std::string search, std::string replacement,
         bool case_sensitive, bool use_regex) {
        // The number of replacements, and of the characters that
        // had to be drawn in a substitute font. The query has the limit
        // of every search; the engine limits the replacement.
        check_query_length(search);
        return edit_document(ctx.state(), [&](ByteView doc) {
          TextReplacement r = ctx.engine().replace_text_in_document(
              doc, search, replacement, case_sensitive, use_regex);
          Json reply = Json::object();
          reply["count"] = r.count;
          reply["fallback_characters"] = r.fallback_characters;
          return Edited<Json>{std::move(r.bytes), std::move(reply)};
        });
      });
}

}  // namespace folvane::app
