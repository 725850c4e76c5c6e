#include "objects/page_reach.h"

#include <optional>
#include <set>
#include <string>

#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/stored_pages.h"
#include "objects/stream_walk.h"

namespace folvane::page_reach {

namespace {

// Walks values by their text as the page's walk walks objects: every
// dictionary, array and referenced object, entries under keys that lead
// away from the page left alone, dictionaries of another page or of the
// document around it not entered.
class Reach {
 public:
  explicit Reach(StoredObjects& objects) : objects_(objects) {}

  // Lists object `ref` and walks its value (the page itself: `start`, its
  // own /Type does not stop the walk); objects `known` names are passed by.
  void object(QPDFObjGen ref, bool start = false,
              const std::function<bool(QPDFObjGen)>* known = nullptr) {
    known_ = known;
    walk({}, ref, start);
    known_ = nullptr;
  }

  // Walks a value's text.
  void value(std::string_view text) { walk(text, std::nullopt, false); }

  // Lists object `ref` without walking what it holds.
  void alone(QPDFObjGen ref) {
    if (seen_.contains(ref.getObj())) return;
    if (resolve(ref)) seen_.insert(ref.getObj());
  }

  // The stored text of a listed object's value (empty when none).
  std::string_view text_of(QPDFObjGen ref) {
    std::vector<QPDFObjGen> refs;
    bool missing = false;
    const auto f = objects_.find_number(ref.getObj(), refs, missing);
    if (missing) throw StoredUnreadable();
    return f ? objects_.value(*f) : std::string_view();
  }

  std::vector<QPDFObjGen> take() { return std::move(out_); }

 private:
  struct Item {
    std::string_view text;
    bool start = false;
  };

  // The value of object `ref`, listed; nullopt when nothing is listed
  // under its number.
  std::optional<std::string_view> resolve(QPDFObjGen ref) {
    std::vector<QPDFObjGen> refs;
    bool missing = false;
    const auto f = objects_.find_number(ref.getObj(), refs, missing);
    if (missing) throw StoredUnreadable();
    if (!f) return std::nullopt;
    if (*objects_.listed(ref.getObj()) != ref) throw StoredUnreadable();
    out_.push_back(ref);
    return objects_.value(*f);
  }

  // An explicit stack: a hostile file may nest, or chain references,
  // deeper than the call stack allows.
  void walk(std::string_view text, std::optional<QPDFObjGen> ref, bool start) {
    std::vector<Item> stack;
    auto push = [&](std::string_view t, bool first) {
      if (const auto r = object_syntax::reference(t)) {
        if (known_ && *known_ && (*known_)(*r)) return;
        if (!seen_.insert(r->getObj()).second) return;
        if (const auto v = resolve(*r)) stack.push_back({*v, first});
      } else if (object_syntax::is_array(t) ||
                 object_syntax::is_dictionary(t)) {
        stack.push_back({t, first});
      }
    };
    if (ref) {
      if (seen_.insert(ref->getObj()).second)
        if (const auto v = resolve(*ref)) stack.push_back({*v, start});
    } else {
      push(text, start);
    }
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      if (object_syntax::is_array(item.text)) {
        const auto items = object_syntax::array_items(item.text);
        if (!items) throw StoredUnreadable();
        for (auto it = items->rbegin(); it != items->rend(); ++it)
          push(*it, false);
        continue;
      }
      if (!object_syntax::is_dictionary(item.text)) continue;
      const auto entries = object_syntax::dictionary_entries(item.text);
      if (!entries) throw StoredUnreadable();
      if (!item.start && outside(*entries)) continue;
      for (const auto& [key, v] : *entries)
        if (!limits::leads_away_from_page(key)) push(v, false);
    }
  }

  // Whether the dictionary is one the page's walk does not enter.
  static bool outside(
      const std::vector<std::pair<std::string, std::string_view>>& entries) {
    for (const auto& [key, v] : entries)
      if (key == "/Type") {
        const auto type = object_syntax::name(v);
        return type && limits::outside_page("/" + *type);
      }
    return false;
  }

  StoredObjects& objects_;
  const std::function<bool(QPDFObjGen)>* known_ = nullptr;
  std::set<int> seen_;
  std::vector<QPDFObjGen> out_;
};

std::optional<std::string_view> entry(std::string_view dict,
                                      std::string_view key) {
  return object_syntax::dictionary_entry(dict, key);
}

}  // namespace

QPDFObjGen catalog(StoredObjects& objects, std::string_view trailer) {
  const auto root = entry(trailer, "Root");
  const auto og = root ? object_syntax::reference(*root) : std::nullopt;
  if (!og || objects.listed(og->getObj()) != og) throw StoredUnreadable();
  return *og;
}

std::vector<QPDFObjGen> objects_of(
    StoredObjects& objects, std::string_view trailer, QPDFObjGen page,
    const std::function<bool(QPDFObjGen)>& known) {
  Reach reach(objects);
  const QPDFObjGen root = catalog(objects, trailer);
  // The content streams first, whatever is known of them.
  if (const auto contents = entry(reach.text_of(page), "Contents"))
    reach.value(*contents);
  reach.object(page, true, &known);
  // The ancestors, for what the page inherits: each node as stored (its
  // kids read as null), and its resources.
  // A node's entries are read in one pass: the root of a flat tree holds
  // tens of thousands of kids.
  auto parent = entry(reach.text_of(page), "Parent");
  for (std::size_t depth = 0; depth < kMaxPageTreeDepth; ++depth) {
    const auto og = parent ? object_syntax::reference(*parent) : std::nullopt;
    if (!og) break;
    reach.alone(*og);
    const auto entries = object_syntax::dictionary_entries(reach.text_of(*og));
    if (!entries) break;
    parent.reset();
    std::optional<std::string_view> resources;
    for (const auto& [key, v] : *entries) {
      if (key == "/Parent" && !parent)
        parent = v;
      else if (key == "/Resources" && !resources)
        resources = v;
    }
    if (resources) reach.value(*resources);
  }
  // Of the catalog: the form's resources (widgets without a look are drawn
  // from them) and the optional content (what layers hide).
  reach.alone(root);
  const std::string_view cat = reach.text_of(root);
  if (auto form = entry(cat, "AcroForm")) {
    std::string_view f = *form;
    if (const auto og = object_syntax::reference(f)) {
      reach.alone(*og);
      f = reach.text_of(*og);
    }
    if (object_syntax::is_dictionary(f))
      if (const auto dr = entry(f, "DR")) reach.value(*dr);
  }
  if (const auto oc = entry(cat, "OCProperties")) reach.value(*oc);
  return reach.take();
}

}  // namespace folvane::page_reach
