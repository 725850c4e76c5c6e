// Splitting the open document into files in a folder: by page groups named
// from a pattern, or one file per top-level bookmark.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "error.h"
#include "folder_output.h"
#include "json_reply.h"
#include "page_selection.h"
#include "split_file_names.h"
#include "state.h"

namespace folvane::app {

namespace {
// [start, end]: 1-based page numbers, both included.
struct SplitRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
}  // namespace

template <>
struct ArgTraits<SplitRange> {
  static SplitRange read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a tuple of size 2");
    if (v.size() != 2)
      throw ArgValueError{"invalid length " + std::to_string(v.size()) +
                          ", expected a tuple of size 2"};
    return {ArgTraits<std::size_t>::read(v[0]),
            ArgTraits<std::size_t>::read(v[1])};
  }
};

namespace {

namespace fs = std::filesystem;

std::vector<PageGroup> each_page(std::size_t n) {
  std::vector<PageGroup> groups(n);
  for (std::size_t i = 0; i < n; ++i) groups[i] = {i};
  return groups;
}

std::vector<PageGroup> every_n(std::size_t total, std::size_t n) {
  std::vector<PageGroup> groups;
  for (std::size_t first = 0; first < total;) {
    const std::size_t size = std::min(n, total - first);
    PageGroup g(size);
    for (std::size_t i = 0; i < size; ++i) g[i] = first + i;
    groups.push_back(std::move(g));
    first += size;
  }
  return groups;
}

std::vector<PageGroup> range_groups(const std::vector<SplitRange>& ranges,
                                    std::size_t total) {
  const std::size_t limit = selection_limit(total);
  std::size_t entries = 0;
  std::vector<PageGroup> groups;
  groups.reserve(ranges.size());
  for (const auto& r : ranges) {
    const std::size_t first = std::max<std::size_t>(r.start, 1) - 1;
    std::size_t last = r.end;  // one past the last index
    // Pages beyond the document are refused by the split, naming the first
    // missing index; listing up to that one gives the same answer without
    // building a list as long as the range.
    last = std::min(last, std::max(total, first) + 1);
    PageGroup g;
    if (last > first) {
      if (last - first > limit - entries)
        throw CommandError(
            "Seitenbereiche umfassen zu viele Seiten (höchstens " +
            std::to_string(limit) + ")");
      entries += last - first;
      g.reserve(last - first);
      for (std::size_t i = first; i < last; ++i) g.push_back(i);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

void create_output_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) throw CommandError(os_error_text(ec));
}

// Writes one output under a temporary name in the folder and renames it
// into place, so a failure leaves no half-written file; earlier outputs stay.
std::string write_output(const std::string& dir, const std::string& name,
                         const Bytes& data) {
  std::string path;
  if (auto ec = write_file_in_folder(dir, name, data, path))
    throw CommandError(os_error_text(ec));
  return path;
}

}  // namespace

void register_split_commands(CommandTable& table) {
  table.add(
      "split_document",
      {"strategy", "n", "ranges", "outputDir", "namePattern", "firstNumber"},
      [](CommandContext& ctx, std::string strategy,
         std::optional<std::size_t> n,
         std::optional<std::vector<SplitRange>> ranges, std::string output_dir,
         std::string name_pattern, std::optional<std::size_t> first_number) {
        check_name_pattern(name_pattern);
        // The number of the first part: a long split sent in batches names
        // its files as one call would.
        const std::size_t first = first_number.value_or(1);
        if (first == 0) throw CommandError("firstNumber muss > 0 sein");
        return read_document_copy(ctx.state(), [&](const Bytes& doc) {
          const PdfEngine& engine = ctx.engine();
          const std::size_t total = engine.page_count(doc);
          std::vector<PageGroup> groups;
          if (strategy == "each") {
            groups = each_page(total);
          } else if (strategy == "ranges") {
            if (!ranges)
              throw CommandError(
                  "Parameter 'ranges' fehlt für Strategie 'ranges'");
            groups = range_groups(*ranges, total);
          } else if (strategy == "every_n") {
            if (!n)
              throw CommandError("Parameter 'n' fehlt für Strategie 'every_n'");
            if (*n == 0) throw CommandError("n muss > 0 sein");
            groups = every_n(total, *n);
          } else {
            throw CommandError("Unbekannte Split-Strategie: " + strategy);
          }
          // Groups that select no page at all (no ranges, only empty
          // ones) are refused by the engine, so that nothing is reported as
          // done when nothing was written.
          std::vector<Bytes> parts = engine.split_by_groups(doc, groups);
          groups.clear();
          // Every name is made before anything is written.
          std::vector<std::string> names;
          names.reserve(parts.size());
          for (std::size_t k = 0; k < parts.size(); ++k)
            names.push_back(pattern_file_name(name_pattern, first + k));
          create_output_dir(output_dir);
          Json written = Json::array();
          for (std::size_t i = 0; i < parts.size(); ++i)
            written.push_back(
                lossy_utf8(write_output(output_dir, names[i], parts[i])));
          return written;
        });
      });

  table.add(
      "split_by_bookmarks", {"outputDir"},
      [](CommandContext& ctx, std::string output_dir) {
        return read_document_copy(ctx.state(), [&](const Bytes& doc) {
          const std::vector<BookmarkSplit> parts =
              ctx.engine().split_by_bookmarks(doc);
          create_output_dir(output_dir);
          Json written = Json::array();
          for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string name = bookmark_file_name(i + 1, parts[i].title);
            written.push_back(
                lossy_utf8(write_output(output_dir, name, parts[i].bytes)));
          }
          return written;
        });
      });
}

}  // namespace folvane::app
