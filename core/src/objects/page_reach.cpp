#include "objects/page_reach.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/stored_pages.h"
#include "objects/stream_walk.h"

namespace folvane::page_reach {

namespace {

std::atomic<std::uint64_t> g_ancestor_reads = 0;

// The node a page-tree node or page names as its parent: its first
// /Parent, where that is a reference.
std::optional<QPDFObjGen> parent_of(
    const std::vector<std::pair<std::string, std::string_view>>& entries) {
  for (const auto& [key, v] : entries)
    if (key == "/Parent") return object_syntax::reference(v);
  return std::nullopt;
}

// Walks values by their text as the page's walk walks objects: every
// dictionary, array and referenced object, entries under keys that lead
// away from the page left alone, dictionaries of another page or of the
// document around it not entered.
class Reach {
 public:
  Reach(StoredObjects& objects, bool every) : objects_(objects), every_(every) {
    // Every definition is found once, before any text is held.
    if (every_) (void)objects_.every_definition(0);
  }

  // Lists object `ref` and walks the values of its definitions (the page
  // itself: `start`, its own /Type does not stop the walk); objects `known`
  // names are passed by.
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
    out_[ref.getObj()];
    named(ref);
    (void)texts_of(ref);
  }

  // Ancestor `ref` of a page, listed as stored: what its definitions give
  // the page (kept in `cache`, where given, for the next page's walk).
  AncestorNode ancestor(QPDFObjGen ref, Ancestors* cache) {
    if (cache)
      if (const auto it = cache->find(ref.getObj()); it != cache->end()) {
        named(ref);
        if (!texts_.contains(ref.getObj())) {
          Object& o = out_[ref.getObj()];
          o.places = it->second.places;
          o.written = it->second.written;
        }
        return it->second;
      }
    AncestorNode node;
    g_ancestor_reads.fetch_add(1, std::memory_order_relaxed);
    alone(ref);
    for (const std::string_view text : texts_of(ref)) {
      const auto entries = object_syntax::dictionary_entries(text);
      if (!entries) continue;
      for (const auto& [key, v] : *entries)
        if (key == "/Resources") {
          node.resources.emplace_back(v);
          break;
        }
      if (const auto p = parent_of(*entries)) node.parents.push_back(*p);
    }
    if (const auto it = out_.find(ref.getObj()); it != out_.end()) {
      node.places = it->second.places;
      node.written = it->second.written;
    }
    if (cache) cache->emplace(ref.getObj(), node);
    return node;
  }

  // Lists object `ref` where the data names it, without reading it (every
  // definition read where every definition counts).
  void listed(QPDFObjGen ref) {
    if (every_) {
      alone(ref);
      return;
    }
    named(ref);
    if (texts_.contains(ref.getObj())) return;
    Object& o = out_[ref.getObj()];
    if (o.places.empty())
      if (const auto own = objects_.place_of_number(ref.getObj()))
        o.places.push_back(*own);
  }

  // The stored texts of the values of object `ref`'s definitions (none
  // when nothing defines it), listing it.
  const std::vector<std::string_view>& texts_of(QPDFObjGen ref) {
    const int n = ref.getObj();
    if (const auto it = texts_.find(n); it != texts_.end()) return it->second;
    std::vector<std::string_view>& texts = texts_[n];
    std::vector<StoredObjects::Place> places;
    if (every_) {
      places = objects_.every_definition(n);
    } else if (const auto own = objects_.place_of_number(n)) {
      places.push_back(*own);
    }
    const auto own = objects_.place_of_number(n);
    // Read, the object is listed by what was read (listed() may have named
    // its place before).
    out_[n].places.clear();
    for (const StoredObjects::Place& place : places) {
      std::vector<QPDFObjGen> refs;
      const auto f = objects_.read_at(place, refs);
      // The definition the data names must be readable; another that
      // cannot be read, or that stands for another number (an entry
      // pointing elsewhere), is no object of this number to any reader.
      if (!f && own && place == *own) throw StoredUnreadable();
      if (!f || f->id.getObj() != n) continue;
      if (own && place == *own) out_[n].written = f->id.getGen();
      texts.push_back(objects_.value(*f));
      out_[n].places.push_back(place);
    }
    if (texts.empty()) out_.erase(n);
    return texts;
  }

  Reached take() {
    std::erase_if(out_, [](const auto& e) { return e.second.places.empty(); });
    return std::move(out_);
  }

 private:
  struct Item {
    std::string_view text;
    bool start = false;
  };

  void named(QPDFObjGen ref) {
    if (const auto it = out_.find(ref.getObj()); it != out_.end())
      it->second.generations.insert(ref.getGen());
    else
      out_[ref.getObj()].generations.insert(ref.getGen());
  }

  // An explicit stack: a hostile file may nest, or chain references,
  // deeper than the call stack allows.
  void walk(std::string_view text, std::optional<QPDFObjGen> ref, bool start) {
    std::vector<Item> stack;
    auto enter = [&](QPDFObjGen r, bool first) {
      named(r);
      if (!seen_.insert(r.getObj()).second) return;
      const auto& texts = texts_of(r);
      for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        stack.push_back({*it, first});
    };
    auto push = [&](std::string_view t, bool first) {
      if (const auto r = object_syntax::reference(t)) {
        // An object judged before is not walked again, but it is listed:
        // the check reads values through it (what a stream is, how large
        // an image is), and a reading without it reads it as null.
        if (known_ && *known_ && (*known_)(*r)) {
          listed(*r);
          return;
        }
        enter(*r, first);
      } else if (object_syntax::is_array(t) ||
                 object_syntax::is_dictionary(t)) {
        stack.push_back({t, first});
      }
    };
    if (ref)
      enter(*ref, start);
    else
      push(text, start);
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
  const bool every_;
  const std::function<bool(QPDFObjGen)>* known_ = nullptr;
  std::set<int> seen_;
  std::map<int, std::vector<std::string_view>> texts_;
  Reached out_;
};

std::optional<std::string_view> entry(std::string_view dict,
                                      std::string_view key) {
  return object_syntax::dictionary_entry(dict, key);
}

}  // namespace

std::uint64_t ancestor_reads() { return g_ancestor_reads; }

QPDFObjGen catalog(StoredObjects& objects, std::string_view trailer) {
  const auto root = entry(trailer, "Root");
  const auto og = root ? object_syntax::reference(*root) : std::nullopt;
  if (!og || !objects.listed(og->getObj())) throw StoredUnreadable();
  return *og;
}

Reached objects_of(StoredObjects& objects, std::span<const QPDFObjGen> pages,
                   QPDFObjGen root,
                   const std::function<bool(QPDFObjGen)>& known,
                   bool every_definition, Ancestors* ancestors) {
  Reach reach(objects, every_definition);
  for (const QPDFObjGen& page : pages) {
    // The content streams first, whatever is known of them.
    for (const std::string_view text : reach.texts_of(page))
      if (const auto contents = entry(text, "Contents")) reach.value(*contents);
    reach.object(page, true, &known);
    // The ancestors, for what the page inherits: each node as stored (its
    // kids read as null), and its resources; every definition of each
    // where every definition is read.
    std::vector<QPDFObjGen> parents;
    for (const std::string_view text : reach.texts_of(page))
      if (const auto entries = object_syntax::dictionary_entries(text))
        if (const auto p = parent_of(*entries)) parents.push_back(*p);
    std::set<int> visited{page.getObj()};
    for (std::size_t depth = 0; depth < kMaxPageTreeDepth && !parents.empty();
         ++depth) {
      std::vector<QPDFObjGen> next;
      for (const QPDFObjGen& og : parents) {
        if (!visited.insert(og.getObj()).second) continue;
        const AncestorNode node =
            reach.ancestor(og, every_definition ? nullptr : ancestors);
        for (const std::string& resources : node.resources)
          reach.value(resources);
        next.insert(next.end(), node.parents.begin(), node.parents.end());
      }
      parents = std::move(next);
    }
  }
  // Of the catalog: the form's resources (widgets without a look are drawn
  // from them) and the optional content (what layers hide).
  reach.alone(root);
  for (const std::string_view cat : reach.texts_of(root)) {
    if (auto form = entry(cat, "AcroForm")) {
      std::vector<std::string_view> forms{*form};
      if (const auto og = object_syntax::reference(*form)) {
        reach.alone(*og);
        forms = reach.texts_of(*og);
      }
      for (const std::string_view f : forms)
        if (object_syntax::is_dictionary(f))
          if (const auto dr = entry(f, "DR")) reach.value(*dr);
    }
    if (const auto oc = entry(cat, "OCProperties")) reach.value(*oc);
  }
  return reach.take();
}

}  // namespace folvane::page_reach
