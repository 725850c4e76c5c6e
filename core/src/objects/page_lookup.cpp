#include "objects/page_lookup.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <set>

namespace folvane {

namespace {

// Page-tree levels deeper than this are not followed; PDFium stops earlier.
constexpr int kMaxDepth = 64;

}  // namespace

QPDFObjectHandle PageFinder::at(std::uint64_t index) {
  return find(index, nullptr);
}

std::optional<QPDFObjectHandle> PageFinder::at_within(std::uint64_t index,
                                                      std::size_t reads) {
  QPDFObjectHandle page = find(index, &reads);
  if (page.isInitialized() || reads > 0) return page;
  return std::nullopt;
}

// `reads`, when given, is how many kids may still be read; a search that
// uses them up ends with a null handle and `*reads` at 0.
QPDFObjectHandle PageFinder::find(std::uint64_t wanted, std::size_t* reads) {
  if (wanted > static_cast<std::uint64_t>(LLONG_MAX)) return {};
  auto index = static_cast<long long>(wanted);
  QPDFObjectHandle node = q_.getRoot().getKey("/Pages");
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (!node.isDictionary()) break;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return index == 0 ? node : QPDFObjectHandle();
    // A direct node (no number to keep it under) is read afresh.
    Kids scratch;
    Kids& at = node.isIndirect() ? kids_[node.getObjGen()] : scratch;
    const auto n_kids = static_cast<std::size_t>(kids.getArrayNItems());
    while (!at.broken && at.read < n_kids &&
           (at.ends.empty() || at.ends.back().second <= index)) {
      if (reads && (*reads)-- == 0) {
        *reads = 0;
        return {};
      }
      QPDFObjectHandle kid = kids.getArrayItem(static_cast<int>(at.read++));
      if (!kid.isDictionary()) continue;
      long long n = 1;
      if (kid.getKey("/Kids").isArray()) {
        QPDFObjectHandle count = kid.getKey("/Count");
        if (!count.isInteger()) {
          at.broken = true;
          break;
        }
        n = count.getIntValue();
        if (n <= 0) continue;
      }
      const long long before = at.ends.empty() ? 0 : at.ends.back().second;
      // A /Count that cannot be right saturates instead of overflowing.
      at.ends.emplace_back(kid,
                           n > LLONG_MAX - before ? LLONG_MAX : before + n);
    }
    auto it = std::upper_bound(
        at.ends.begin(), at.ends.end(), index,
        [](long long i, const auto& e) { return i < e.second; });
    if (it == at.ends.end()) break;
    if (it != at.ends.begin()) index -= std::prev(it)->second;
    node = it->first;
  }
  return {};
}

}  // namespace folvane
