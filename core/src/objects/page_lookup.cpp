#include "objects/page_lookup.h"

namespace folvane {

namespace {

// Kids read in one document before the walk gives up: a tree that names
// the same nodes again and again can hold far more leaves than its bytes.
constexpr std::uint64_t kMaxReads = std::uint64_t{1} << 23;

}  // namespace

QPDFObjectHandle PageFinder::at(std::uint64_t index) {
  return leaf(index).value_or(QPDFObjectHandle());
}

std::optional<QPDFObjectHandle> PageFinder::leaf(std::uint64_t index) {
  start();
  while (leaves_.size() <= index) {
    if (ended_) {
      if (unsure_) throw PageTreeUnsure();
      return std::nullopt;
    }
    step();
  }
  return leaves_[index];
}

std::optional<QPDFObjectHandle> PageFinder::at_within(std::uint64_t index,
                                                      std::size_t reads) {
  start();
  while (leaves_.size() <= index) {
    if (ended_) {
      if (unsure_) throw PageTreeUnsure();
      return QPDFObjectHandle();
    }
    if (reads-- == 0) return std::nullopt;
    step();
  }
  return leaves_[index];
}

void PageFinder::start() {
  if (started_) return;
  started_ = true;
  QPDFObjectHandle root = q_.getRoot().getKey("/Pages");
  if (!root.isDictionary()) {
    ended_ = true;
    return;
  }
  QPDFObjectHandle kids = root.getKey("/Kids");
  if (!kids.isArray()) {
    // A root without kids is the only page.
    leaves_.push_back(root);
    leaf_listings_.push_back({root});
    ended_ = true;
    return;
  }
  if (root.isIndirect()) on_path_.insert(root.getObjGen());
  nodes_.push_back({root});
  path_.push_back({root, kids, 0, kids.getArrayNItems(), 0});
}

void PageFinder::unsure() {
  unsure_ = true;
  ended_ = true;
  path_.clear();
  on_path_.clear();
}

// Reads the next kid of the walk (or leaves a node whose kids are read).
void PageFinder::step() {
  if (path_.empty()) {
    ended_ = true;
    return;
  }
  Level& top = path_.back();
  if (top.next >= top.size) {
    if (top.node.isIndirect())
      on_path_.erase(on_path_.find(top.node.getObjGen()));
    path_.pop_back();
    return;
  }
  if (++reads_ > kMaxReads) return unsure();
  const int position = top.next;
  QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
  const Listing here{kid, top.occurrence, position};
  // PDFium may read a stream's dictionary as a page or a node.
  if (kid.isStream()) return unsure();
  // PDFium takes a kid with /Kids for a node whatever /Kids holds, null or
  // a missing object too, which qpdf's hasKey does not show.
  const bool node =
      kid.isDictionary() &&
      (kid.hasKey("/Kids") || kid.getDictAsMap().contains("/Kids"));
  if (!node && leaves_.size() >= kMaxPageLeaves) return unsure();
  if (!kid.isDictionary()) {
    leaves_.emplace_back();
    leaf_listings_.push_back(here);
  } else if (kid.isIndirect() && top.node.isIndirect() &&
             kid.getObjGen() == top.node.getObjGen()) {
    return;  // its own parent: passed over
  } else if (!node) {
    leaves_.push_back(kid);
    leaf_listings_.push_back(here);
  } else {
    QPDFObjectHandle grand = kid.getKey("/Kids");
    if (!grand.isArray() || path_.size() >= kMaxPageTreeDepth ||
        (kid.isIndirect() && on_path_.contains(kid.getObjGen())))
      return unsure();
    if (kid.isIndirect()) on_path_.insert(kid.getObjGen());
    nodes_.push_back(here);
    path_.push_back({kid, grand, 0, grand.getArrayNItems(), nodes_.size() - 1});
  }
}

}  // namespace folvane
