// Merging files into a new open document, with page selections and one
// bookmark per file, and the merge preview.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "base64.h"
#include "command_error.h"
#include "command_table.h"
#include "folvane/base/error.h"
#include "folvane/base/utf.h"
#include "json_reply.h"
#include "page_selection.h"
#include "path_label.h"
#include "size_text.h"
#include "state.h"
#include "task_cancel.h"

namespace folvane::app {

namespace {
// One file of a merge as the page sends it. Local to this file, so no other
// area's record of the same name can clash with it.
struct MergeFileInput {
  std::string path;
  std::optional<std::string> pages;  // page selection; blank = every page
  std::optional<std::string> name;   // bookmark title
};
}  // namespace

// A JSON object {path, pages, name}, or an array of exactly those three
// values in that order.
template <>
struct ArgTraits<MergeFileInput> {
  static MergeFileInput read(const Json& v) {
    if (v.is_array()) {
      if (v.size() != 3)
        throw ArgValueError{"invalid length " + std::to_string(v.size()) +
                            ", expected struct MergeFileInput with 3 elements"};
      return {ArgTraits<std::string>::read(v[0]),
              ArgTraits<std::optional<std::string>>::read(v[1]),
              ArgTraits<std::optional<std::string>>::read(v[2])};
    }
    RecordReader r(v, "MergeFileInput");
    return {r.field<std::string>("path"),
            r.field<std::optional<std::string>>("pages"),
            r.field<std::optional<std::string>>("name")};
  }
};

namespace {

// A merge the user stopped: the open document and every file stay as they
// were.
[[noreturn]] void merge_cancelled() {
  throw CommandError("Zusammenführen abgebrochen");
}

// A file read for merging, its selection and its bookmark title.
struct LoadedInput {
  Bytes bytes;
  std::vector<std::size_t> pages;  // empty: every page
  std::string title;
  std::size_t taken = 0;  // pages this input adds to the merge
};

// Reads every file, counts its pages and parses its selection; the first
// failure ends the command before anything is merged.
std::vector<LoadedInput> load_inputs(
    const PdfEngine& engine, const std::vector<MergeFileInput>& files,
    const CancelRegistry::Ticket* ticket = nullptr) {
  std::vector<LoadedInput> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    if (ticket && ticket->cancelled()) merge_cancelled();
    PdfDocument doc = load_pdf_file(file.path);
    const std::size_t count = engine.page_count(doc.bytes);
    LoadedInput in;
    if (file.pages && !utf::trim_unicode_space(*file.pages).empty())
      in.pages = parse_page_selection(*file.pages, count);
    in.taken = in.pages.empty() ? count : in.pages.size();
    in.title = file.name ? *file.name : path_label(file.path);
    in.bytes = std::move(doc.bytes);
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<MergeInput> merge_inputs(const std::vector<LoadedInput>& loaded) {
  std::vector<MergeInput> inputs;
  inputs.reserve(loaded.size());
  for (const auto& in : loaded) inputs.push_back({in.bytes, in.pages});
  return inputs;
}

std::size_t taken_pages(const std::vector<LoadedInput>& loaded) {
  std::size_t n = 0;
  for (const auto& in : loaded) n += in.taken;
  return n;
}

// Makes the merged bytes the open document (no path, no history) and
// builds the reply. `count` is the merge's page count, known from its
// inputs: counting the merged file would parse it once more.
DocumentInfo install_merged(CommandContext& ctx, Bytes merged,
                            std::size_t count) {
  DocumentInfo info{std::nullopt, count, compact_size_text(merged.size()),
                    std::nullopt, std::nullopt};
  install_document(ctx.state(), std::move(merged), std::nullopt, count);
  return info;
}

// A merge of large files takes a while: the page hears which file is being
// copied ({file, files, name}; file counted from 1, and file == files + 1
// once the result is being written) and shows it as "Datei k von n"; while
// the result is written it hears how far ({file: files + 1, files, name:
// null, written}, written a share from 0 to 1).
constexpr const char* kMergeProgressEvent = "merge-progress";

MergeProgress merge_progress(const CommandContext& ctx,
                             std::vector<std::string> names) {
  return [&ctx, names = std::move(names)](std::size_t k, std::size_t n) {
    Json j = Json::object();
    j["file"] = k + 1;
    j["files"] = n;
    j["name"] = k < names.size() ? Json(lossy_utf8(names[k])) : Json(nullptr);
    ctx.emit_json_event(kMergeProgressEvent, j);
  };
}

// The writing's progress and the page's "Abbrechen" (cancel_task with the
// merge's task id).
MergeControl merge_control(const CommandContext& ctx, std::size_t files,
                           const CancelRegistry::Ticket& ticket) {
  MergeControl c;
  c.writing = [&ctx, files](double share) {
    Json j = Json::object();
    j["file"] = files + 1;
    j["files"] = files;
    j["name"] = nullptr;
    j["written"] = share;
    ctx.emit_json_event(kMergeProgressEvent, j);
  };
  c.stop = [&ticket] { return ticket.cancelled(); };
  return c;
}

std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

}  // namespace

void register_merge_commands(CommandTable& table) {
  table.add_document(
      "merge_documents", {"paths", "taskId"},
      [](CommandContext& ctx, std::vector<std::string> paths,
         std::optional<std::string> task_id) {
        const CancelRegistry::Ticket ticket =
            ctx.state().cancels().enrol(task_id);
        std::vector<Bytes> files;
        files.reserve(paths.size());
        for (const auto& path : paths) {
          if (ticket.cancelled()) merge_cancelled();
          files.push_back(load_pdf_file(path).bytes);
        }
        std::vector<MergeInput> inputs;
        inputs.reserve(files.size());
        for (const auto& f : files) inputs.push_back({f, {}});
        std::vector<std::string> names;
        names.reserve(paths.size());
        for (const auto& path : paths) names.push_back(path_label(path));
        MergeResult merged;
        try {
          merged = ctx.engine().merge_pdf_buffers(
              inputs, merge_progress(ctx, std::move(names)),
              merge_control(ctx, inputs.size(), ticket));
        } catch (const MergeStopped&) {
          merge_cancelled();
        }
        if (ticket.cancelled()) merge_cancelled();
        files.clear();
        std::size_t count = 0;
        for (std::size_t n : merged.page_counts) count += n;
        return Json(install_merged(ctx, std::move(merged.bytes), count));
      });

  table.add_document(
      "merge_documents_with_pages", {"files", "preserveBookmarks", "taskId"},
      [](CommandContext& ctx, std::vector<MergeFileInput> files,
         std::optional<bool> preserve_bookmarks,
         std::optional<std::string> task_id) {
        const CancelRegistry::Ticket ticket =
            ctx.state().cancels().enrol(task_id);
        const PdfEngine& engine = ctx.engine();
        std::vector<LoadedInput> loaded = load_inputs(engine, files, &ticket);
        std::vector<std::string> names;
        names.reserve(loaded.size());
        for (const auto& in : loaded) names.push_back(in.title);
        const MergeProgress progress = merge_progress(ctx, std::move(names));
        const MergeControl control = merge_control(ctx, loaded.size(), ticket);
        Bytes merged;
        try {
          if (preserve_bookmarks.value_or(false)) {
            std::vector<TitledMergeInput> inputs;
            inputs.reserve(loaded.size());
            for (const auto& in : loaded)
              inputs.push_back({in.bytes, in.pages, in.title});
            merged = engine.merge_documents_with_bookmarks(inputs, progress,
                                                           control);
          } else {
            merged =
                engine.merge_documents(merge_inputs(loaded), progress, control);
          }
        } catch (const MergeStopped&) {
          merge_cancelled();
        }
        // The last moment to stop: after it the merge is the open document.
        if (ticket.cancelled()) merge_cancelled();
        const std::size_t count = taken_pages(loaded);
        loaded.clear();
        return Json(install_merged(ctx, std::move(merged), count));
      });

  table.add("preview_merge", {"files"},
            [](CommandContext& ctx, std::vector<MergeFileInput> files) {
              const PdfEngine& engine = ctx.engine();
              const std::vector<LoadedInput> loaded =
                  load_inputs(engine, files);
              const Bytes merged =
                  engine.merge_pdf_buffers(merge_inputs(loaded)).bytes;
              const std::size_t count = engine.page_count(merged);
              const Bytes png = engine.render_page_to_png(merged, 0, 300);
              std::uint32_t width = 300, height = 0;
              if (png.size() >= 24) {
                width = be32(png, 16);
                height = be32(png, 20);
              }
              Json reply = Json::object();
              reply["page_count"] = count;
              reply["file_size"] = compact_size_text(merged.size());
              reply["thumbnail_base64"] = base64_encode(png);
              reply["thumb_width"] = width;
              reply["thumb_height"] = height;
              return reply;
            });
}

}  // namespace folvane::app
