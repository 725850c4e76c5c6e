// The dispatcher's own view commands: rendering, page sizes, bookmarks,
// links, text, attachments, comparison with a file, clipboard image, version.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "base64.h"
#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "json_reply.h"
#include "state.h"

#ifndef FOLVANE_APP_VERSION
// The version string get_version replies with when the build does not define FOLVANE_APP_VERSION
// itself.
#define FOLVANE_APP_VERSION "0.4.5"
#endif

namespace folvane::app {

namespace {

// Assembles four bytes starting at `at` most significant first, so 00 00 03 20 gives 800; the
// caller must ensure at + 3 lies inside `b`.
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Pixels for a size in points at a resolution: the product first, then the
// division, rounded up; NaN or negative gives 0, beyond u32 saturates.
std::uint32_t points_to_pixels(double points, double dpi) {
  // Divides by 72 points per inch after multiplying: 612 pt at 96 dpi gives 612 * 96 / 72 = 816,
  // and 595.3 pt at 96 dpi gives 793.73, rounded up to 794.
  const double px = std::ceil(points * dpi / 72.0);
  // Written as a negated comparison because every comparison with NaN is false, so NaN lands here
  // together with negative sizes.
  if (!(px >= 0.0)) return 0;
  // Clamps before the cast, since converting a double beyond the u32 range is undefined behaviour.
  if (px >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(px);
}

// The reply carries both the size in points (first is the width, second the height) and its pixel
// size at the requested dpi.
Json page_dimensions_json(const PageSize& size, double dpi) {
  Json j = Json::object();
  j["width_pt"] = size.first;
  j["height_pt"] = size.second;
  j["width_px"] = points_to_pixels(size.first, dpi);
  j["height_px"] = points_to_pixels(size.second, dpi);
  return j;
}

// The keys written by these converters are the reply format the page reads, so renaming one
// changes what every caller receives.
Json to_json(const Bookmark& b) {
  Json j = Json::object();
  j["title"] = b.title;
  j["page_index"] = optional_json(b.page_index);
  j["level"] = b.level;
  return j;
}

// The rectangle is copied in whatever units the engine reports, with no pixel conversion; the
// page, URI and file targets each go through optional_json.
Json to_json(const PageLink& l) {
  Json j = Json::object();
  j["x"] = l.x;
  j["y"] = l.y;
  j["width"] = l.width;
  j["height"] = l.height;
  j["page_dest"] = optional_json(l.page_dest);
  j["uri"] = optional_json(l.uri);
  j["file"] = optional_json(l.file);
  return j;
}

Json to_json(const AttachmentInfo& a) {
  Json j = Json::object();
  j["index"] = a.index;
  j["name"] = a.name;
  j["size"] = a.size;
  return j;
}

// Status and line counts are copied per page exactly as the engine's comparison reports them.
Json to_json(const PageComparison& r) {
  Json j = Json::object();
  j["page"] = r.page;
  j["status"] = r.status;
  j["lines_added"] = r.lines_added;
  j["lines_removed"] = r.lines_removed;
  return j;
}

// The file an argument names, read before the document lock is taken.
Bytes read_named_file(const std::string& path) {
  // A non-zero error code from read_file becomes a CommandError carrying the operating system's
  // text, so the reply explains the failure.
  Bytes data;
  if (auto ec = read_file(path, data))
    throw CommandError("Datei nicht lesbar: " + os_error_text(ec));
  return data;
}

// The last component of a path as an attachment name; "anhang" when the
// path ends in ".." or is a root.
std::string attachment_name(const std::string& path) {
  // Works on a copy because trailing slashes are stripped first.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // For "/docs/scan.pdf/" the slashes are stripped to "/docs/scan.pdf", the last slash is at index
  // 5 and the name is "scan.pdf"; a path without a slash is used whole.
  const auto slash = p.find_last_of('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // "/" survives the stripping loop at size 1 and leaves an empty last part; an empty path, ".",
  // or ".." also fall back to the fixed name.
  if (last.empty() || last == ".." || last == "." || last == "/")
    return "anhang";
  // The name handed to the engine goes through lossy_utf8 rather than being passed as raw path
  // bytes.
  return lossy_utf8(last);
}

// Gives the attachment count for the reply after an edit; a reply of 0 can therefore also mean the
// listing failed.
std::size_t count_attachments(const PdfEngine& engine, ByteView doc) {
  try {
    return engine.list_attachments(doc).size();
  } catch (...) {
    return 0;  // the change stands; a failed listing is not reported
  }
}

}  // namespace

// Width and height of a PNG from its header: bytes 16-19 and 20-23; data
// shorter than 24 bytes gives the requested width and height 0.
std::pair<std::uint32_t, std::uint32_t> png_header_size(ByteView png,
                                                        std::uint32_t width) {
  // Offsets 16 and 20 are the width and height fields of the IHDR chunk, which follows the 8-byte
  // PNG signature and the chunk's length and type; shorter data falls back to the requested width.
  if (png.size() < 24) return {width, 0};
  return {be32(png, 16), be32(png, 20)};
}

void register_view_commands(CommandTable& table) {
  table.add("get_version",
            [](CommandContext&) { return std::string(FOLVANE_APP_VERSION); });

  table.add(
      "render_page", {"pageIndex", "width"},
      [](CommandContext& ctx, std::uint64_t page_index, std::uint32_t width) {
        return read_document(ctx.state(), [&](ByteView doc) {
          const Bytes png =
              ctx.engine().render_page_to_png(doc, page_index, width);
          // The reply reports the size of the image actually produced, not the request, so the
          // page learns the height as well.
          const auto [w, h] = png_header_size(png, width);
          // The most frequent command: its reply (mostly base64, which needs
          // no escaping) is written directly rather than through a second
          // pass over a JSON value.
          std::string text = "{\"png_base64\":\"";
          // Base64 takes 4 characters per started 3 bytes: 1000 bytes give (1002 / 3) * 4 = 1336;
          // the 96 extra cover the closing keys and three decimal numbers, so the appends below do
          // not reallocate.
          text.reserve(text.size() + (png.size() + 2) / 3 * 4 + 96);
          base64_append(text, png);
          text += "\",\"width\":" + std::to_string(w) +
                  ",\"height\":" + std::to_string(h) +
                  ",\"page_index\":" + std::to_string(page_index) + "}";
          return JsonText{std::move(text)};
        });
      });

  table.add("get_page_dimensions", {"pageIndex", "dpi"},
            [](CommandContext& ctx, std::uint64_t page_index, double dpi) {
              // The pixel conversion is done after read_document returns, outside its callback.
              const PageSize size =
                  read_document(ctx.state(), [&](ByteView doc) {
                    return ctx.engine().page_dimensions(doc, page_index);
                  });
              return page_dimensions_json(size, dpi);
            });

  table.add("get_all_page_dimensions", {"dpi"},
            [](CommandContext& ctx, double dpi) {
              const auto sizes = read_document(ctx.state(), [&](ByteView doc) {
                return ctx.engine().all_page_dimensions(doc);
              });
              Json list = Json::array();
              // Every page is converted at the same dpi, and the list keeps the engine's page
              // order.
              for (const auto& s : sizes)
                list.push_back(page_dimensions_json(s, dpi));
              return list;
            });

  table.add("get_bookmarks", [](CommandContext& ctx) {
    const auto marks = read_document(ctx.state(), [&](ByteView doc) {
      return ctx.engine().get_bookmarks(doc);
    });
    return json_list(marks, to_json);
  });

  table.add("get_page_links", {"pageIndex"},
            [](CommandContext& ctx, std::uint64_t page_index) {
              const auto links = read_document(ctx.state(), [&](ByteView doc) {
                return ctx.engine().extract_page_links(doc, page_index);
              });
              return json_list(links, to_json);
            });

  table.add("extract_text", {"pageIndex"},
            [](CommandContext& ctx, std::uint64_t page_index) {
              return read_document(ctx.state(), [&](ByteView doc) {
                return ctx.engine().extract_page_text(doc, page_index);
              });
            });

  table.add("extract_document_text", [](CommandContext& ctx) {
    // Reads the cached page texts instead of calling the engine; pages "a", "b", "c" are joined as
    // "a\nb\nc", with no newline after the last, and an empty cache gives "".
    const auto cache = cached_page_texts(ctx.state());
    std::string out;
    for (std::size_t i = 0; i < cache->page_texts.size(); ++i) {
      if (i) out += '\n';
      out += cache->page_texts[i];
    }
    return out;
  });

  table.add("list_attachments", [](CommandContext& ctx) {
    const auto list = read_document(ctx.state(), [&](ByteView doc) {
      return ctx.engine().list_attachments(doc);
    });
    return json_list(list, to_json);
  });

  // Writes a file made from the document: document work, so it never
  // reaches a document that an open is replacing.
  table.add_document(
      "save_attachment", {"index", "outputPath"},
      [](CommandContext& ctx, std::uint64_t index, OutputPath output) {
        read_document(ctx.state(), [&](ByteView doc) {
          // Written as it is decoded: a large file is never whole in
          // memory. A failed write stops the decoding; an engine error
          // leaves no file behind.
          const auto ec = write_file_atomic(
              output.path,
              [&](const std::function<std::error_code(ByteView)>& write) {
                std::error_code failed;
                ctx.engine().read_attachment_data(doc, index,
                                                  [&](ByteView piece) {
                                                    failed = write(piece);
                                                    return !failed;
                                                  });
                // Only a write error comes back through here; the engine's own failures leave
                // read_attachment_data as exceptions.
                return failed;
              });
          // A write error becomes a CommandError with the operating system's text.
          if (ec)
            throw CommandError("Speichern fehlgeschlagen: " +
                               os_error_text(ec));
        });
      });

  table.add_document(
      "add_attachment", {"filePath"},
      [](CommandContext& ctx, std::string file_path) {
        // The file is read and named before edit_document, so a failed read stops the command
        // before the document is touched.
        Bytes data = read_named_file(file_path);
        const std::string name = attachment_name(file_path);
        return edit_document(ctx.state(), [&](ByteView doc) {
          // Handed over: the engine drops it once it is embedded.
          Bytes next = ctx.engine().add_attachment(doc, name, std::move(data));
          // The reply is the number of attachments in the new bytes.
          const std::size_t n = count_attachments(ctx.engine(), next);
          // Edited pairs the replacement document bytes with the value returned as the reply.
          return Edited<std::size_t>{std::move(next), n};
        });
      });

  table.add_document(
      "remove_attachment", {"index"},
      [](CommandContext& ctx, std::uint64_t index) {
        return edit_document(ctx.state(), [&](ByteView doc) {
          Bytes next = ctx.engine().remove_attachment(doc, index);
          const std::size_t n = count_attachments(ctx.engine(), next);
          return Edited<std::size_t>{std::move(next), n};
        });
      });

  table.add("compare_with_file", {"path"},
            [](CommandContext& ctx, std::string path) {
              // The other file is read anew on every call, before read_document; nothing of it is
              // cached.
              const Bytes other = read_named_file(path);
              const auto rows = read_document(ctx.state(), [&](ByteView doc) {
                return ctx.engine().compare_documents_text(doc, other);
              });
              return json_list(rows, to_json);
            });

  table.add("render_compare_page", {"path", "pageIndex", "width"},
            [](CommandContext& ctx, std::string path, std::uint64_t page_index,
               std::uint32_t width) {
              const Bytes other = read_named_file(path);
              return read_document(ctx.state(), [&](ByteView doc) {
                // The diff image is returned base64-encoded as a JSON string value, not through
                // the hand-written reply used by render_page.
                return base64_encode(ctx.engine().render_page_diff(
                    doc, other, page_index, width));
              });
            });

  table.add(
      "save_clipboard_image", {"base64Data"},
      [](CommandContext&, std::string base64_data) {
        Bytes data;
        try {
          // Malformed input raises Base64Error, which is rethrown as a CommandError with its
          // detail appended.
          data = base64_decode(base64_data);
        } catch (const Base64Error& e) {
          throw CommandError(std::string("Bilddaten ungültig: ") + e.what());
        }
        // Input that decodes to nothing is refused, so no empty image file is written.
        if (data.empty())
          throw CommandError("Zwischenablage enthielt keine Bilddaten");
        const auto since_epoch =
            std::chrono::system_clock::now().time_since_epoch();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch)
                .count();
        // The millisecond count keeps names apart between pastes; a clock before the epoch is
        // clamped to 0, so the name never holds a minus sign.
        const std::string name =
            "folvane_paste_" + std::to_string(ms < 0 ? 0 : ms) + ".png";
        std::string full;
        // write_private_temp_file fills `full` with the path it wrote, which is the reply.
        if (auto ec = write_private_temp_file(name, data, full))
          throw CommandError("Temp-Datei fehlgeschlagen: " + os_error_text(ec));
        return lossy_utf8(full);
      });
}

}  // namespace folvane::app
