#include "objects/stored_pages.h"

#include <algorithm>

#include "objects/object_syntax.h"
#include "objects/page_lookup.h"

namespace folvane {

namespace {

constexpr std::size_t kKeptStreams = 8;

}  // namespace

StoredPageTree::StoredPageTree(StoredObjects& objects, std::string_view trailer)
    : objects_(objects), trailer_(trailer) {}

std::optional<StoredPageTree::Value> StoredPageTree::value_of(int number) {
  std::vector<QPDFObjGen> refs;
  bool missing = false;
  const auto f = objects_.find_number(number, refs, missing);
  if (missing) throw StoredUnreadable();
  if (!f) return std::nullopt;
  return Value{objects_.value(*f), f->is_stream, *objects_.listed(number)};
}

std::optional<std::vector<QPDFObjGen>> StoredPageTree::kids_of(
    std::string_view dict) {
  auto kids = object_syntax::dictionary_entry(dict, "Kids");
  if (!kids) return std::nullopt;
  if (const auto ref = object_syntax::reference(*kids)) {
    const auto v = value_of(ref->getObj());
    if (!v || v->stream) return std::nullopt;
    kids = v->text;
  }
  if (auto refs = object_syntax::reference_array(*kids)) return refs;
  // An array holding anything but references (a kid written in place,
  // null) is numbered by PDFium its own way.
  std::string_view t = *kids;
  while (!t.empty() &&
         object_syntax::is_white(static_cast<unsigned char>(t[0])))
    t.remove_prefix(1);
  if (!t.empty() && t[0] == '[') throw StoredUnreadable();
  return std::nullopt;
}

void StoredPageTree::start() {
  if (started_) return;
  started_ = true;
  const auto root_ref = object_syntax::dictionary_entry(trailer_, "Root");
  const auto root_og =
      root_ref ? object_syntax::reference(*root_ref) : std::nullopt;
  if (!root_og) throw StoredUnreadable();
  const auto catalog = value_of(root_og->getObj());
  if (!catalog || catalog->stream ||
      !object_syntax::is_dictionary(catalog->text))
    throw StoredUnreadable();
  const auto pages = object_syntax::dictionary_entry(catalog->text, "Pages");
  if (!pages) {
    ended_ = true;
    return;
  }
  const auto pages_og = object_syntax::reference(*pages);
  if (!pages_og) {
    // A tree written into the catalog itself: qpdf's way.
    if (object_syntax::is_dictionary(*pages)) throw StoredUnreadable();
    ended_ = true;
    return;
  }
  const auto root = value_of(pages_og->getObj());
  if (!root || root->stream || !object_syntax::is_dictionary(root->text)) {
    ended_ = true;
    return;
  }
  auto kids = kids_of(root->text);
  if (!kids) {
    // A root without kids is the only page.
    leaves_.push_back(root->id);
    ended_ = true;
    return;
  }
  on_path_.push_back(pages_og->getObj());
  path_.push_back({pages_og->getObj(), std::move(*kids), 0});
}

void StoredPageTree::unsure() {
  unsure_ = true;
  ended_ = true;
  path_.clear();
  on_path_.clear();
}

void StoredPageTree::step() {
  // The kids of a node mostly lie in a few object streams one after
  // another: the last few decoded are kept, not all the walk met.
  objects_.forget_streams(kKeptStreams);
  if (path_.empty()) {
    ended_ = true;
    return;
  }
  Level& top = path_.back();
  if (top.next >= top.kids.size()) {
    on_path_.pop_back();
    path_.pop_back();
    return;
  }
  if (++reads_ > kMaxPageTreeReads) return unsure();
  const int kid = top.kids[top.next++].getObj();
  const int parent = top.node;
  const auto look = value_of(kid);
  // PDFium may read a stream's dictionary as a page or a node.
  if (look && look->stream) return unsure();
  const bool dict = look && object_syntax::is_dictionary(look->text);
  const bool node =
      dict && object_syntax::dictionary_entry(look->text, "Kids").has_value();
  if (!node && leaves_.size() >= kMaxPageLeaves) return unsure();
  if (!dict) {
    leaves_.emplace_back();
  } else if (kid == parent) {
    return;  // its own parent: passed over
  } else if (!node) {
    leaves_.push_back(look->id);
  } else {
    auto grand = kids_of(look->text);
    if (!grand || path_.size() >= kMaxPageTreeDepth ||
        std::find(on_path_.begin(), on_path_.end(), kid) != on_path_.end())
      return unsure();
    on_path_.push_back(kid);
    path_.push_back({kid, std::move(*grand), 0});
  }
}

std::optional<QPDFObjGen> StoredPageTree::leaf(std::uint64_t index) {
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

const std::vector<QPDFObjGen>& StoredPageTree::all() {
  start();
  while (!ended_) step();
  if (unsure_) throw PageTreeUnsure();
  return leaves_;
}

}  // namespace folvane
