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
#include "folder_output.h"
#include "folvane/base/error.h"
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

// Writes the parts of a split as the engine makes them: each into the
// folder under a temporary name at once, all put in place with one flush at
// the end. An engine failure leaves nothing behind; a failed write puts the
// parts written before it in place and replies the write's error.
class SplitWriter {
 public:
  explicit SplitWriter(std::string dir) : dir_(dir), batch_(std::move(dir)) {}

  // Called with each part. The folder is made with the first part, so a
  // split the engine refuses leaves no folder behind. A failed write ends
  // the split.
  void add(const std::string& name, ByteView data) {
    if (!made_dir_) {
      create_output_dir(dir_);
      made_dir_ = true;
    }
    failed_ = batch_.add(name, data);
    if (failed_) throw WriteStopped{};
  }

  // Runs the split (which calls add), then puts the parts in place.
  template <typename F>
  Json run(F&& split) {
    try {
      split();
    } catch (const WriteStopped&) {
    }
    std::vector<std::string> paths;
    const std::error_code committed = batch_.commit(paths);
    if (failed_) throw CommandError(os_error_text(failed_));
    if (committed) throw CommandError(os_error_text(committed));
    Json written = Json::array();
    for (const auto& p : paths) written.push_back(lossy_utf8(p));
    return written;
  }

 private:
  struct WriteStopped {};
  std::string dir_;
  bool made_dir_ = false;
  FolderBatch batch_;
  std::error_code failed_;
};

// A split reads the whole document on qpdf's object model and copies every
// page from there; the view of the document's version keeps that model for
// the next batch of a split sent in batches. The parses kept for showing
// the document (PDFium's, the page checks' readings) would only add to its
// peak: they go once the pages are counted, and the next page shown parses
// the document again (the page index and the count stay with the view).
void drop_shown_parse(CommandContext& ctx, ByteView doc) {
  ctx.engine().page_count(doc);
  ctx.engine().drop_shown_parse();
}

}  // namespace

void register_split_commands(CommandTable& table) {
  table.add_document(
      "split_document",
      {"strategy", "n", "ranges", "outputDir", "namePattern", "firstNumber"},
      [](CommandContext& ctx, std::string strategy,
         std::optional<std::size_t> n,
         std::optional<std::vector<SplitRange>> ranges, OutputPath output_dir,
         std::string name_pattern, std::optional<std::size_t> first_number) {
        check_name_pattern(name_pattern);
        // The number of the first part: a long split sent in batches names
        // its files as one call would.
        const std::size_t first = first_number.value_or(1);
        if (first == 0) throw CommandError("firstNumber muss > 0 sein");
        return read_document(ctx.state(), [&](ByteView doc) {
          drop_shown_parse(ctx, doc);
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
          // done when nothing was written. Every name is made before
          // anything is written.
          std::vector<std::string> names;
          for (std::size_t k = 0, g = 0; g < groups.size(); ++g)
            if (!groups[g].empty())
              names.push_back(pattern_file_name(name_pattern, first + k++));
          SplitWriter writer(output_dir.path);
          std::size_t k = 0;
          return writer.run([&] {
            engine.split_by_groups_each(doc, groups, [&](Bytes part) {
              writer.add(names.at(k++), part);
            });
          });
        });
      });

  table.add_document(
      "split_by_bookmarks", {"outputDir"},
      [](CommandContext& ctx, OutputPath output_dir) {
        return read_document(ctx.state(), [&](ByteView doc) {
          const PdfEngine& engine = ctx.engine();
          std::vector<BookmarkPart> parts = engine.bookmark_parts(doc);
          drop_shown_parse(ctx, doc);
          std::vector<PageGroup> groups;
          std::vector<std::string> names;
          for (std::size_t i = 0; i < parts.size(); ++i) {
            names.push_back(bookmark_file_name(i + 1, parts[i].title));
            groups.push_back(std::move(parts[i].pages));
          }
          SplitWriter writer(output_dir.path);
          std::size_t k = 0;
          return writer.run([&] {
            engine.split_by_groups_each(doc, groups, [&](Bytes part) {
              writer.add(names.at(k++), part);
            });
          });
        });
      });
}

}  // namespace folvane::app
