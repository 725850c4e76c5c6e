// Pages of a document found by their number on qpdf's object model without
// listing every page: through the /Count of the page-tree nodes, as PDFium
// numbers them, reading only the nodes on the way and each node's kids only
// up to the one that holds the page. Listing all pages (getAllPages) reads
// every page object, which on a manual of a thousand pages costs more than
// the edit of one page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <utility>
#include <vector>

namespace folvane {

class PageFinder {
 public:
  explicit PageFinder(QPDF& q) : q_(q) {}
  // Page `index` (0-based), or a null handle when the tree holds no such
  // page (or a node on the way has no usable /Count). What was read is kept
  // for the next lookup in the same document.
  QPDFObjectHandle at(std::uint64_t index);
  // The same, reading at most `reads` kids not read before; nullopt when
  // the page lies further than that (the kids read so far are kept).
  std::optional<QPDFObjectHandle> at_within(std::uint64_t index,
                                            std::size_t reads);

 private:
  // A node's kids read so far: the kids that hold pages with the number of
  // pages up to the end of each.
  struct Kids {
    std::size_t read = 0;
    std::vector<std::pair<QPDFObjectHandle, long long>> ends;
    bool broken = false;  // a node without a readable /Count: none past it
  };
  QPDFObjectHandle find(std::uint64_t index, std::size_t* reads);

  QPDF& q_;
  std::map<QPDFObjGen, Kids> kids_;
};

}  // namespace folvane
