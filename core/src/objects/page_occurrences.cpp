#include "objects/page_occurrences.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "base/qpdf_memory.h"
#include "objects/incremental_update.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/stored_objects.h"

namespace folvane::page_occurrences {

namespace {

// Walks the whole tree: afterwards the finder knows every listing.
std::uint64_t walk_all(PageFinder& find) {
  std::uint64_t n = 0;
  while (find.leaf(n)) ++n;
  return n;
}

// Numbers for new objects past every number the file uses, given out
// without qpdf's own numbering (which first reads every object).
class NewNumbers {
 public:
  explicit NewNumbers(QPDF& q) : q_(q) {
    long long next = 1;
    if (QPDFObjectHandle size = q.getTrailer().getKey("/Size");
        size.isInteger())
      next = std::max(next, size.getIntValue());
    for (const auto& [og, entry] : q.getXRefTable())
      next = std::max<long long>(next, og.getObj() + 1);
    next_ = next;
  }

  QPDFObjectHandle make(QPDFObjectHandle value) {
    if (next_ > std::numeric_limits<int>::max())
      throw std::runtime_error("Objektnummern erschöpft");
    const QPDFObjGen og(static_cast<int>(next_++), 0);
    q_.replaceObject(og, value);
    return q_.getObject(og);
  }

 private:
  QPDF& q_;
  long long next_ = 1;
};

// The copy of a page or node for one occurrence: a dictionary of its own
// with /Kids and /Annots lists of its own, everything else shared.
QPDFObjectHandle own_copy(NewNumbers& numbers, QPDFObjectHandle object,
                          QPDFObjectHandle parent) {
  QPDFObjectHandle copy = object.shallowCopy();
  for (const char* list : {"/Kids", "/Annots"}) {
    QPDFObjectHandle v = copy.getKey(list);
    if (v.isArray() && v.isIndirect()) copy.replaceKey(list, v.shallowCopy());
  }
  copy.replaceKey("/Parent", parent);
  return numbers.make(copy);
}

}  // namespace

std::vector<QPDFObjGen> give_own_objects(QPDF& q,
                                         std::span<const std::uint64_t> pages) {
  PageFinder find(q);
  const std::uint64_t count = walk_all(find);
  // The paths from the root through each object.
  std::map<QPDFObjGen, int> paths;
  bool shared = false;
  auto note = [&](const QPDFObjectHandle& o) {
    if (o.isIndirect()) shared |= ++paths[o.getObjGen()] > 1;
  };
  for (std::size_t i = 1; i < find.nodes().size(); ++i)
    note(find.nodes()[i].object);
  for (std::uint64_t i = 0; i < count; ++i) note(find.listing(i).object);
  if (!shared) return {};

  NewNumbers numbers(q);
  std::set<QPDFObjGen> changed;
  for (std::uint64_t p : pages) {
    if (p >= count) continue;
    // A root without kids is the only page: nothing above it to share.
    if (find.listing(p).parent == PageFinder::kNoParent) continue;
    // The path from the root down to the page, as positions in /Kids.
    std::vector<int> positions{find.listing(p).position};
    for (std::size_t occ = find.listing(p).parent; occ != 0;
         occ = find.nodes()[occ].parent)
      positions.push_back(find.nodes()[occ].position);
    std::reverse(positions.begin(), positions.end());
    // Down the path as it stands now (an earlier page may have been given
    // copies on it), copying what the tree still reaches more than once.
    QPDFObjectHandle parent = find.nodes()[0].object;
    for (int position : positions) {
      QPDFObjectHandle kids = parent.getKey("/Kids");
      QPDFObjectHandle kid = kids.getArrayItem(position);
      if (kid.isIndirect() && kid.isDictionary() &&
          paths[kid.getObjGen()] > 1) {
        --paths[kid.getObjGen()];
        QPDFObjectHandle copy = own_copy(numbers, kid, parent);
        kids.setArrayItem(position, copy);
        changed.insert(copy.getObjGen());
        changed.insert(kids.isIndirect() ? kids.getObjGen()
                                         : parent.getObjGen());
        kid = copy;
      }
      parent = kid;
    }
  }
  return {changed.begin(), changed.end()};
}

bool listed_once_for_certain(QPDF& q, std::span<const std::uint8_t> pdf) {
  try {
    StoredObjects objects(q, pdf);
    std::vector<QPDFObjGen> refs;
    const auto text = [&](QPDFObjGen og) -> std::optional<std::string_view> {
      refs.clear();
      bool missing = false;
      const auto f = objects.find(og, refs, missing);
      if (!f || f->is_stream) return std::nullopt;
      return objects.value(*f);
    };
    QPDFObjectHandle root = q.getTrailer().getKey("/Root");
    if (!root.isIndirect()) return false;
    const auto catalog = text(root.getObjGen());
    if (!catalog) return false;
    const auto pages_entry = object_syntax::dictionary_entry(*catalog, "Pages");
    if (!pages_entry) return false;
    const auto top = object_syntax::reference(*pages_entry);
    if (!top) return false;
    // Every object the tree lists, counted once; a second listing of
    // anything (a cycle included) ends the look.
    const auto key = [](QPDFObjGen og) {
      return (static_cast<std::uint64_t>(
                  static_cast<std::uint32_t>(og.getObj()))
              << 16) |
             static_cast<std::uint16_t>(og.getGen());
    };
    std::unordered_set<std::uint64_t> listed{key(*top)};
    std::vector<QPDFObjGen> todo{*top};
    while (!todo.empty()) {
      const QPDFObjGen og = todo.back();
      todo.pop_back();
      const auto node = text(og);
      if (!node || !object_syntax::is_dictionary(*node)) return false;
      auto kids = object_syntax::dictionary_entry(*node, "Kids");
      if (!kids) continue;  // a page
      if (const auto r = object_syntax::reference(*kids)) {
        kids = text(*r);
        if (!kids) return false;
      }
      const auto list = object_syntax::reference_array(*kids);
      if (!list) return false;
      for (const QPDFObjGen& kid : *list) {
        if (!listed.insert(key(kid)).second) return false;
        todo.push_back(kid);
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// listed_once_for_certain on `q`, the model of `pdf`, judged once for a
// kept version.
bool listed_once_remembered(QPDF& q, std::span<const std::uint8_t> pdf) {
  if (const auto once = kept_versions::listed_once(pdf)) return *once;
  const bool once = listed_once_for_certain(q, pdf);
  kept_versions::remember_listed_once(pdf, once);
  return once;
}

}  // namespace

void judge_listing(std::span<const std::uint8_t> pdf) {
  if (kept_versions::listed_once(pdf)) return;
  kept_versions::Model kept(pdf);
  listed_once_remembered(*kept, pdf);
}

std::optional<Bytes> with_own_objects(std::span<const std::uint8_t> pdf,
                                      std::span<const std::uint64_t> pages) {
  // Judged already for a kept version (judge_listing): the model is not
  // even borrowed, which another step may be reading.
  if (kept_versions::listed_once(pdf) == std::optional<bool>(true))
    return std::nullopt;
  // The model the version's steps read, where one is kept; let go once
  // this has changed it.
  kept_versions::Model kept(pdf);
  QPDF& q = *kept;
  if (listed_once_remembered(q, pdf)) return std::nullopt;
  struct Changing {
    std::span<const std::uint8_t> pdf;
    ~Changing() { kept_versions::drop_model(pdf); }
  } changing{pdf};
  const std::vector<QPDFObjGen> changed = give_own_objects(q, pages);
  if (changed.empty()) return std::nullopt;
  return append_incremental_update(pdf, q, changed, {}, true).bytes;
}

void write_true_counts(QPDF& q) {
  PageFinder find(q);
  const std::uint64_t count = walk_all(find);
  std::vector<long long> under(find.nodes().size(), 0);
  for (std::uint64_t i = 0; i < count; ++i)
    for (std::size_t occ = find.listing(i).parent; occ != PageFinder::kNoParent;
         occ = find.nodes()[occ].parent)
      ++under[occ];
  for (std::size_t occ = 0; occ < under.size(); ++occ) {
    QPDFObjectHandle node = find.nodes()[occ].object;
    QPDFObjectHandle now = node.getKey("/Count");
    if (!now.isInteger() || now.getIntValue() != under[occ])
      node.replaceKey("/Count", QPDFObjectHandle::newInteger(under[occ]));
  }
}

void make_listable(QPDF& q) {
  try {
    q.getAllPages();
    return;
  } catch (const std::exception&) {
  }
  try {
    PageFinder find(q);
    std::vector<std::uint64_t> all(walk_all(find));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    give_own_objects(q, all);
  } catch (const std::exception&) {
  }
  q.updateAllPagesCache();
}

}  // namespace folvane::page_occurrences
