// Engine records: pages, splitting, bookmarks and merging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane {

// One outline item; the list of get_bookmarks is flat and depth-first, so a
// list read top to bottom and indented by `level` shows the outline tree.
struct Bookmark {
  std::string title;                      // empty when the item has none
  std::optional<std::size_t> page_index;  // absent: no destination page
  std::size_t level = 0;                  // 0 for a child of the root
};

// Page groups of split_by_groups: 0-based indices in output order.
using PageGroup = std::vector<std::size_t>;

// One part of a split by bookmarks: the top-level bookmark's title and its
// pages.
struct BookmarkPart {
  std::string title;
  PageGroup pages;
};

// One output of split_by_bookmarks: the top-level bookmark's title and the
// document of its pages.
struct BookmarkSplit {
  std::string title;
  Bytes bytes;
};

// One input of a merge. The bytes are borrowed and must stay valid for the
// call. An empty selection means all pages in page order.
struct MergeInput {
  std::span<const std::uint8_t> bytes;
  std::vector<std::size_t> pages;
};

// A merge input with the title of its outline entry.
struct TitledMergeInput {
  std::span<const std::uint8_t> bytes;
  std::vector<std::size_t> pages;
  std::string title;
};

// Told before input `file` (counted from 0) of `files` is copied, and once
// more with file == files when every input is in and the result is written.
// A long merge reports its step through it; it must not throw.
using MergeProgress = std::function<void(std::size_t file, std::size_t files)>;

// How a caller follows and stops a long merge. `writing` hears how far the
// result is written once every input is in (a share from 0 to 1, rising);
// `stop` is asked between steps (an input copied, a block written) and a
// true answer ends the merge with MergeStopped, leaving nothing behind.
// Neither may throw.
struct MergeControl {
  std::function<void(double share)> writing;
  std::function<bool()> stop;
};

// A merge ended because its caller asked it to stop.
class MergeStopped : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Zusammenführen abgebrochen";
  }
};

// The merged document and, per input in input order, how many pages were
// taken from it.
struct MergeResult {
  Bytes bytes;
  std::vector<std::size_t> page_counts;
};

}  // namespace folvane
