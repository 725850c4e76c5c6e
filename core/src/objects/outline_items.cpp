#include "objects/outline_items.h"

#include <set>

namespace folvane::outline_items {

// Next is pushed before First so that the first child pops first and children come before the next
// sibling. Only indirect items are tracked in seen, which stops a loop.
std::vector<QPDFObjectHandle> in_order(QPDF& q) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle outlines = q.getRoot().getKey("/Outlines");
  if (!outlines.isDictionary()) return out;
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> todo{outlines.getKey("/First")};
  while (!todo.empty()) {
    QPDFObjectHandle item = todo.back();
    todo.pop_back();
    if (!item.isDictionary()) continue;
    if (item.isIndirect() && !seen.insert(item.getObjGen()).second) continue;
    out.push_back(item);
    todo.push_back(item.getKey("/Next"));
    todo.push_back(item.getKey("/First"));
  }
  return out;
}

}  // namespace folvane::outline_items
