#include "objects/page_copy.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/qpdf_memory.h"
#include "folvane/base/log.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/inherited_attributes.h"
#include "objects/page_occurrences.h"

namespace folvane::page_copy {

namespace {

constexpr const char* kLog = "folvane_core::page_copy";

// Named destinations are followed through at most this many names or
// dictionaries, so a name pointing at itself ends.
constexpr int kMaxIndirections = 8;

// What a link annotation or outline item points at inside its document.
struct Target {
  bool internal = false;            // it has a destination (/Dest or /A /GoTo)
  bool via_action = false;          // through a /GoTo action
  std::optional<std::size_t> page;  // the target page, when it was found
  QPDFObjectHandle view;            // the explicit destination array
  // The name the destination was looked up by (empty for an explicit
  // one): links naming the same destination lead to the same view.
  std::string name;
};

// Passes qpdf's percentages to a watch, and stops the write when asked.
class WatchReporter : public QPDFWriter::ProgressReporter {
 public:
  explicit WatchReporter(const WriteWatch& watch) : watch_(watch) {}
  void reportProgress(int percent) override {
    if (watch_.stop && watch_.stop()) throw Stopped();
    if (watch_.report) watch_.report(std::clamp(percent, 0, 100) / 100.0);
  }

 private:
  const WriteWatch& watch_;
};

Bytes write_all(QPDF& q, const WriteWatch& watch = {}) {
  limits::keep_oversized_streams_stored(q, false);
  QPDFWriter w(q);
  if (watch.report || watch.stop)
    w.registerProgressReporter(std::make_shared<WatchReporter>(watch));
  Bytes out = write_to_bytes(w);
  if (watch.report) watch.report(1.0);
  return out;
}

// A direct copy of a value that holds no references (numbers, names,
// null), usable in another document.
QPDFObjectHandle plain_copy(QPDFObjectHandle v) {
  if (v.isInteger()) return QPDFObjectHandle::newInteger(v.getIntValue());
  if (v.isReal()) return QPDFObjectHandle::newReal(v.getRealValue());
  if (v.isName()) return QPDFObjectHandle::newName(v.getName());
  if (v.isBool()) return QPDFObjectHandle::newBool(v.getBoolValue());
  if (v.isString()) return QPDFObjectHandle::newString(v.getStringValue());
  return QPDFObjectHandle::newNull();
}

// `v` of another document made usable in `out`: indirect objects are
// copied with what they reference, direct containers entry by entry.
QPDFObjectHandle foreign_copy(QPDF& out, QPDFObjectHandle v, int depth = 0) {
  if (v.isIndirect()) return out.copyForeignObject(v);
  if (depth > 32) return QPDFObjectHandle::newNull();
  if (v.isArray()) {
    QPDFObjectHandle a = QPDFObjectHandle::newArray();
    for (auto& e : v.aitems()) a.appendItem(foreign_copy(out, e, depth + 1));
    return a;
  }
  if (v.isDictionary()) {
    QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
    for (auto& [key, e] : v.ditems())
      d.replaceKey(key, foreign_copy(out, e, depth + 1));
    return d;
  }
  return plain_copy(v);
}

}  // namespace

struct CopiedPages::Source {
  std::unique_ptr<QPDF> q;
  // The pages, read by source() (parsed() leaves them out: reading them
  // reads much of a large document).
  bool paged = false;
  std::vector<QPDFObjectHandle> pages;
  std::map<QPDFObjGen, std::size_t> page_index;
  // The source's form, read on first use: reading it walks every page's
  // annotations.
  std::unique_ptr<QPDFAcroFormDocumentHelper> form_helper;
  QPDFAcroFormDocumentHelper& form() {
    if (!form_helper)
      form_helper = std::make_unique<QPDFAcroFormDocumentHelper>(*q);
    return *form_helper;
  }
  QPDFObjectHandle dests_dict;  // the catalog's /Dests (older named form)
  std::unique_ptr<QPDFNameTreeObjectHelper> dests_tree;  // /Names /Dests
  std::map<std::string, QPDFObjectHandle> named;  // names looked up so far
  // Every name of /Names /Dests (by its UTF-8 text), read at the first
  // look-up: one walk over the tree costs less than a search in it for
  // each of the thousands of names a manual's links use. A tree the walk
  // cannot read is searched name by name.
  std::optional<std::unordered_map<std::string, QPDFObjectHandle>> tree_names;
  bool tree_walked = false;
  // Whether qpdf's own page list was compared with `pages`, and whether it
  // names the same pages (page_count).
  bool compared = false;
  bool same_pages = false;

  bool find_in_tree(const std::string& name, QPDFObjectHandle& found) {
    if (!dests_tree) return false;
    if (!tree_walked) {
      tree_walked = true;
      try {
        std::unordered_map<std::string, QPDFObjectHandle> all;
        for (const auto& [key, value] : *dests_tree) all.emplace(key, value);
        tree_names = std::move(all);
      } catch (const std::exception&) {
        tree_names.reset();
      }
    }
    if (!tree_names) return dests_tree->findObject(name, found);
    const auto it = tree_names->find(name);
    if (it == tree_names->end()) return false;
    found = it->second;
    return true;
  }

  // Follows names and /D dictionaries to an explicit destination array;
  // `name` receives the first name followed (kind and text).
  QPDFObjectHandle explicit_dest(QPDFObjectHandle d,
                                 std::string* name = nullptr) {
    for (int i = 0; i < kMaxIndirections; ++i) {
      if (d.isArray()) return d;
      if (d.isDictionary()) {
        d = d.getKey("/D");
      } else if (d.isName() || d.isString()) {
        // A name is first looked up where its kind belongs (a name in the
        // catalog's /Dests, a string in the name tree), then in the other
        // place, as readers do: pdfTeX documents write /GoTo actions with
        // names that only the tree holds. Many links of a manual name the
        // same few destinations, and a look-up in a large name tree is
        // dear: each name is looked up once.
        const bool is_name = d.isName();
        const std::string raw =
            is_name ? d.getName().substr(1) : d.getStringValue();
        std::string key = std::string(is_name ? "/" : "(") + raw;
        if (name && name->empty()) *name = key;
        auto known = named.find(key);
        if (known == named.end()) {
          QPDFObjectHandle found = QPDFObjectHandle::newNull();
          const auto in_dests = [&] {
            if (dests_dict.isDictionary() && dests_dict.hasKey("/" + raw))
              found = dests_dict.getKey("/" + raw);
            return !found.isNull();
          };
          if (is_name) {
            if (!in_dests()) find_in_tree(raw, found);
          } else if (!find_in_tree(d.getUTF8Value(), found)) {
            in_dests();
          }
          known = named.emplace(std::move(key), found).first;
        }
        d = known->second;
      } else {
        break;
      }
    }
    return QPDFObjectHandle::newNull();
  }

  Target target_of(QPDFObjectHandle item) {
    Target t;
    QPDFObjectHandle d = item.getKey("/Dest");
    if (d.isNull()) {
      QPDFObjectHandle a = item.getKey("/A");
      if (!a.isDictionary() || !a.getKey("/S").isNameAndEquals("/GoTo"))
        return t;
      t.via_action = true;
      d = a.getKey("/D");
    }
    t.internal = true;
    t.view = explicit_dest(d, &t.name);
    if (!t.view.isArray() || t.view.getArrayNItems() == 0) return t;
    QPDFObjectHandle page = t.view.getArrayItem(0);
    if (page.isIndirect()) {
      const auto it = page_index.find(page.getObjGen());
      if (it != page_index.end()) t.page = it->second;
    } else if (page.isInteger() && page.getIntValue() >= 0 &&
               static_cast<std::size_t>(page.getIntValue()) < pages.size()) {
      // Some producers write the page number instead of a reference.
      t.page = static_cast<std::size_t>(page.getIntValue());
    }
    return t;
  }
};

CopiedPages::CopiedPages(std::vector<ByteView> sources)
    : bytes_(std::move(sources)), parsed_(bytes_.size()) {}

CopiedPages::~CopiedPages() = default;

void CopiedPages::check_stop() const {
  if (watch_.stop && watch_.stop()) throw Stopped();
}

CopiedPages::Source& CopiedPages::parsed(std::size_t index) {
  auto& s = parsed_.at(index);
  if (s) return *s;
  // A file given twice (merging a document with itself) is read once: the
  // pages of each later place are copied again from the same reading,
  // sharing their contents and resources as a page taken twice does, with
  // links and fields of their own.
  const ByteView mine = bytes_.at(index);
  for (std::size_t k = 0; k < index; ++k) {
    const ByteView other = bytes_[k];
    if (other.size() == mine.size() &&
        (other.data() == mine.data() ||
         std::equal(other.begin(), other.end(), mine.begin()))) {
      parsed(k);
      s = parsed_[k];
      return *s;
    }
  }
  auto made = std::make_shared<Source>();
  made->q = read_bytes(bytes_[index], nullptr, "source");
  QPDFObjectHandle root = made->q->getRoot();
  made->dests_dict = root.getKey("/Dests");
  QPDFObjectHandle tree = root.getKey("/Names").getKey("/Dests");
  if (tree.isDictionary())
    made->dests_tree =
        std::make_unique<QPDFNameTreeObjectHelper>(tree, *made->q, false);
  s = std::move(made);
  return *s;
}

CopiedPages::Source& CopiedPages::source(std::size_t index) {
  Source& s = parsed(index);
  if (!s.paged) {
    // Counted as PDFium counts them, so that page indices name the same
    // pages in a source whose page tree is damaged.
    s.pages = qpdf_rewrite::pages_as_counted(*s.q);
    for (std::size_t i = 0; i < s.pages.size(); ++i)
      s.page_index.emplace(s.pages[i].getObjGen(), i);
    s.paged = true;
  }
  return s;
}

namespace {

// The first page of the built document with each origin; pages that were
// not copied win over copies of the same page.
std::map<std::pair<std::size_t, std::size_t>, std::size_t> link_targets(
    const std::vector<PageOrigin>& origins, const std::vector<bool>& copied) {
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> out;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < origins.size(); ++i)
      if (copied[i] == (pass == 1))
        out.emplace(std::make_pair(origins[i].source, origins[i].page), i);
  return out;
}

// [page view...] of `view` pointing at `page` of another document.
QPDFObjectHandle moved_dest(QPDFObjectHandle view, QPDFObjectHandle page) {
  QPDFObjectHandle d = QPDFObjectHandle::newArray();
  d.appendItem(page);
  const int n = view.getArrayNItems();
  for (int i = 1; i < n; ++i) d.appendItem(plain_copy(view.getArrayItem(i)));
  return d;
}

// The destination (or /GoTo action) a link of `t` gets, leading to `page`.
QPDFObjectHandle new_target(const Target& t, QPDFObjectHandle page) {
  QPDFObjectHandle dest = moved_dest(t.view, page);
  if (!t.via_action) return dest;
  QPDFObjectHandle action = QPDFObjectHandle::newDictionary();
  action.replaceKey("/S", QPDFObjectHandle::newName("/GoTo"));
  action.replaceKey("/D", dest);
  return action;
}

// Makes the copied link `annot` lead to `page` with the view of `t`, the
// way its original did (a destination, or a /GoTo action).
void point_at(QPDFObjectHandle annot, const Target& t, QPDFObjectHandle page) {
  QPDFObjectHandle target = new_target(t, page);
  annot.replaceKey(t.via_action ? "/A" : "/Dest", target);
  annot.removeKey(t.via_action ? "/Dest" : "/A");
}

// Links that name one destination and lead to one page share the value
// that leads there: a manual's thousands of links name a few hundred
// destinations, and a value of its own for each took much of a merge's
// memory. Nothing changes such a value once it is made; it is written out
// with each link.
class SharedTargets {
 public:
  void point(QPDFObjectHandle annot, const Target& t, std::size_t source,
             QPDFObjectHandle page, std::size_t page_index) {
    if (t.name.empty()) {
      point_at(annot, t, page);
      return;
    }
    auto [it, fresh] = made_.try_emplace(
        std::make_tuple(source, t.name, page_index, t.via_action));
    if (fresh) it->second = new_target(t, page);
    annot.replaceKey(t.via_action ? "/A" : "/Dest", it->second);
    annot.removeKey(t.via_action ? "/Dest" : "/A");
  }

 private:
  std::map<std::tuple<std::size_t, std::string, std::size_t, bool>,
           QPDFObjectHandle>
      made_;
};

// The objects of a source paired with their copies in a built document.
// PDFium's import copies what a page reaches once for each page it imports,
// and annotations copied again bring copies of their own: `copy_of` maps an
// original to the copy met first, `same_as` each further copy of an
// optional-content group to that one, so that every part of the document
// can name the one group its layers list.
struct Pairing {
  std::map<QPDFObjGen, QPDFObjectHandle> copy_of;
  std::map<QPDFObjGen, QPDFObjectHandle> same_as;
  std::set<QPDFObjGen> walked;  // copies already walked
};

bool is_group(QPDFObjectHandle o) {
  return o.isDictionary() && o.getKey("/Type").isNameAndEquals("/OCG");
}

// Pairs the objects PDFium's import copied with their originals. The
// import copies a page with every entry but /Parent, and what its entries
// reach (but other pages and what /Parent, /Prev and /First name), so a
// walk of a source page and its copy along the same keys meets each object
// together with its copy.
void pair_copies(QPDFObjectHandle from, QPDFObjectHandle to, Pairing& p,
                 int depth) {
  if (depth > 64) return;
  if (from.isIndirect()) {
    if (!to.isIndirect() || !p.walked.insert(to.getObjGen()).second) return;
    const auto [first, fresh] = p.copy_of.emplace(from.getObjGen(), to);
    if (!fresh && is_group(to) && is_group(first->second))
      p.same_as.emplace(to.getObjGen(), first->second);
  }
  if (from.isStream() != to.isStream()) return;
  if (from.isStream()) {
    from = from.getDict();
    to = to.getDict();
  }
  if (from.isDictionary() && to.isDictionary()) {
    for (auto& [key, value] : from.ditems())
      if (key != "/Parent" && key != "/Prev" && key != "/First" &&
          to.hasKey(key))
        pair_copies(value, to.getKey(key), p, depth + 1);
  } else if (from.isArray() && to.isArray() &&
             from.getArrayNItems() == to.getArrayNItems()) {
    const int n = from.getArrayNItems();
    for (int i = 0; i < n; ++i)
      pair_copies(from.getArrayItem(i), to.getArrayItem(i), p, depth + 1);
  }
}

// Every reference that `pages` reach (their resources, forms, annotations
// and appearances, membership dictionaries) to a further copy of a group
// made one to the copy the layers list.
void name_listed_groups(const std::vector<QPDFObjectHandle>& pages,
                        const std::map<QPDFObjGen, QPDFObjectHandle>& same_as) {
  if (same_as.empty()) return;
  std::set<QPDFObjGen> seen;
  std::vector<std::pair<QPDFObjectHandle, int>> todo;
  for (QPDFObjectHandle page : pages) todo.emplace_back(page, 0);
  const auto listed =
      [&](QPDFObjectHandle v) -> std::optional<QPDFObjectHandle> {
    if (!v.isIndirect()) return std::nullopt;
    const auto it = same_as.find(v.getObjGen());
    if (it == same_as.end()) return std::nullopt;
    return it->second;
  };
  while (!todo.empty()) {
    auto [o, depth] = todo.back();
    todo.pop_back();
    if (depth > 64 || (o.isIndirect() && !seen.insert(o.getObjGen()).second))
      continue;
    if (o.isStream()) o = o.getDict();
    if (o.isDictionary()) {
      for (const std::string& key : o.getKeys()) {
        if (key == "/Parent") continue;
        QPDFObjectHandle v = o.getKey(key);
        if (auto group = listed(v))
          o.replaceKey(key, *group);
        else
          todo.emplace_back(v, depth + 1);
      }
    } else if (o.isArray()) {
      const int n = o.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle v = o.getArrayItem(i);
        if (auto group = listed(v))
          o.setArrayItem(i, *group);
        else
          todo.emplace_back(v, depth + 1);
      }
    }
  }
}

// `v` of a source made usable in `out`: an object the import copied is its
// copy, anything else is copied (each indirect object once, recorded in
// `copy_of`).
QPDFObjectHandle carried(QPDF& out, QPDFObjectHandle v,
                         std::map<QPDFObjGen, QPDFObjectHandle>& copy_of,
                         int depth = 0) {
  if (depth > 32) return QPDFObjectHandle::newNull();
  if (v.isIndirect()) {
    const auto known = copy_of.find(v.getObjGen());
    if (known != copy_of.end()) return known->second;
    if (v.isStream()) {
      QPDFObjectHandle copy = out.copyForeignObject(v);
      copy_of.emplace(v.getObjGen(), copy);
      return copy;
    }
    // Recorded before its entries are copied, so that a cycle ends here.
    QPDFObjectHandle made = out.makeIndirectObject(QPDFObjectHandle::newNull());
    copy_of.emplace(v.getObjGen(), made);
    out.replaceObject(made.getObjGen(),
                      carried(out, v.shallowCopy(), copy_of, depth + 1));
    return out.getObjectByObjGen(made.getObjGen());
  }
  if (v.isArray()) {
    QPDFObjectHandle a = QPDFObjectHandle::newArray();
    for (auto& e : v.aitems())
      a.appendItem(carried(out, e, copy_of, depth + 1));
    return a;
  }
  if (v.isDictionary()) {
    QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
    for (auto& [key, e] : v.ditems())
      d.replaceKey(key, carried(out, e, copy_of, depth + 1));
    return d;
  }
  return plain_copy(v);
}

// Pairs a copied page with its source page: the entries the copy took
// along, and what a copy holds that the source page inherits. A page copied
// twice is walked for each copy.
void pair_page(QPDFObjectHandle from, QPDFObjectHandle to, Pairing& p) {
  if (!p.walked.insert(to.getObjGen()).second) return;
  p.copy_of.emplace(from.getObjGen(), to);
  for (auto& [key, value] : from.ditems())
    if (key != "/Parent" && to.hasKey(key))
      pair_copies(value, to.getKey(key), p, 1);
  for (const char* key : inherited_attributes::kAll)
    if (!from.hasKey(key) && to.hasKey(key))
      pair_copies(inherited_attributes::value_of(from, key), to.getKey(key), p,
                  1);
}

void append_items(QPDFObjectHandle to, QPDFObjectHandle from) {
  if (from.isArray())
    for (auto& item : from.aitems()) to.appendItem(item);
}

std::set<QPDFObjGen> groups_in(QPDFObjectHandle list) {
  std::set<QPDFObjGen> out;
  if (list.isArray())
    for (auto& g : list.aitems())
      if (g.isIndirect()) out.insert(g.getObjGen());
  return out;
}

// The layers of several documents as one: their groups side by side, each
// off where its own default configuration turned it off (listed /OFF, or
// not listed /ON under /BaseState /OFF). Alternative configurations do not
// carry over, as they name the groups of one document only.
QPDFObjectHandle joined_layers(const std::vector<QPDFObjectHandle>& all) {
  QPDFObjectHandle groups = QPDFObjectHandle::newArray();
  QPDFObjectHandle off = QPDFObjectHandle::newArray();
  QPDFObjectHandle order = QPDFObjectHandle::newArray();
  QPDFObjectHandle radio = QPDFObjectHandle::newArray();
  QPDFObjectHandle locked = QPDFObjectHandle::newArray();
  QPDFObjectHandle automatic = QPDFObjectHandle::newArray();
  bool ordered = false;
  for (QPDFObjectHandle layers : all)
    ordered = ordered || layers.getKey("/D").getKey("/Order").isArray();
  std::set<QPDFObjGen> listed, turned_off;
  auto turn_off = [&](QPDFObjectHandle g) {
    if (turned_off.insert(g.getObjGen()).second) off.appendItem(g);
  };
  for (QPDFObjectHandle layers : all) {
    QPDFObjectHandle config = layers.getKey("/D");
    const std::set<QPDFObjGen> on = groups_in(config.getKey("/ON"));
    const bool base_off = config.getKey("/BaseState").isNameAndEquals("/OFF");
    QPDFObjectHandle own = layers.getKey("/OCGs");
    if (own.isArray())
      for (auto& g : own.aitems()) {
        if (!g.isIndirect() || !listed.insert(g.getObjGen()).second) continue;
        groups.appendItem(g);
        if (base_off && !on.count(g.getObjGen())) turn_off(g);
      }
    if (config.getKey("/OFF").isArray())
      for (auto& g : config.getKey("/OFF").aitems())
        if (g.isIndirect()) turn_off(g);
    if (config.getKey("/Order").isArray())
      append_items(order, config.getKey("/Order"));
    else if (ordered)
      append_items(order, own);  // so that a viewer lists them too
    append_items(radio, config.getKey("/RBGroups"));
    append_items(locked, config.getKey("/Locked"));
    append_items(automatic, config.getKey("/AS"));
  }
  QPDFObjectHandle config = QPDFObjectHandle::newDictionary();
  config.replaceKey("/BaseState", QPDFObjectHandle::newName("/ON"));
  config.replaceKey("/OFF", off);
  if (ordered) config.replaceKey("/Order", order);
  if (radio.getArrayNItems() > 0) config.replaceKey("/RBGroups", radio);
  if (locked.getArrayNItems() > 0) config.replaceKey("/Locked", locked);
  if (automatic.getArrayNItems() > 0) config.replaceKey("/AS", automatic);
  QPDFObjectHandle joined = QPDFObjectHandle::newDictionary();
  joined.replaceKey("/OCGs", groups);
  joined.replaceKey("/D", config);
  return joined;
}

}  // namespace

namespace {

// The root of a field's tree (cycle-safe).
QPDFObjectHandle field_root(QPDFObjectHandle f) {
  std::set<QPDFObjGen> seen;
  while (f.getKey("/Parent").isDictionary()) {
    if (f.isIndirect() && !seen.insert(f.getObjGen()).second) break;
    f = f.getKey("/Parent");
  }
  return f;
}

// Keeps in a copied field tree only what leads to a widget on a page:
// copying a page's widgets copies their whole fields, siblings on pages
// that were not copied included. Returns whether anything of `field` stays.
bool prune_field(QPDFObjectHandle field, const std::set<QPDFObjGen>& on_pages,
                 int depth = 0) {
  if (field.isIndirect() && on_pages.count(field.getObjGen())) return true;
  QPDFObjectHandle kids = field.getKey("/Kids");
  if (!kids.isArray() || depth > 32) return false;
  QPDFObjectHandle kept = QPDFObjectHandle::newArray();
  for (QPDFObjectHandle kid : kids.aitems())
    if (kid.isDictionary() && prune_field(kid, on_pages, depth + 1))
      kept.appendItem(kid);
  field.replaceKey("/Kids", kept);
  return kept.getArrayNItems() > 0;
}

// The annotations of every page of `pages` in one array, with how many
// each page holds.
QPDFObjectHandle joined_annots(const std::vector<QPDFObjectHandle>& pages,
                               std::vector<std::size_t>& counts) {
  QPDFObjectHandle all = QPDFObjectHandle::newArray();
  for (QPDFObjectHandle page : pages) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    std::size_t n = 0;
    if (annots.isArray())
      for (QPDFObjectHandle a : annots.aitems())
        if (a.isDictionary()) {
          all.appendItem(a);
          ++n;
        }
    counts.push_back(n);
  }
  return all;
}

// Whether any of `annots` is a widget (or a field merged with its widget):
// those need the form helper, which gives copies fields of their own.
bool holds_widgets(QPDFObjectHandle annots) {
  for (QPDFObjectHandle a : annots.aitems())
    if (a.getKey("/Subtype").isNameAndEquals("/Widget") || a.hasKey("/FT") ||
        a.hasKey("/Parent"))
      return true;
  return false;
}

// What copied_annotations made so far: the copies qpdf made, and the
// links copied without their destination, by original.
struct AnnotCopies {
  std::set<QPDFObjGen> placed;
  std::map<QPDFObjGen, QPDFObjectHandle> relinked;
};

// A link of another document that is given a destination of its own in
// `out` (point_at), copied without its old one and without /P, which is
// replaced as well: a manual's links name their destinations, and copying
// each name or action only to drop it is much of a merge's copying. Only a
// link that holds nothing else by reference (as links are written) goes
// this way; nullopt for any other.
std::optional<QPDFObjectHandle> relinked_copy(QPDF& out, QPDFObjectHandle a) {
  QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
  for (auto& [key, v] : a.ditems()) {
    if (key == "/A" || key == "/Dest" || key == "/P") continue;
    if (v.isIndirect()) return std::nullopt;
    d.replaceKey(key, foreign_copy(out, v));
  }
  return out.makeIndirectObject(d);
}

// Copies of `annots` of another document in `out`, as the form helper
// makes them for annotations that are no widgets, without its work on
// fields and geometry; those `left` marks are not copied (a null handle
// stands in their place), those `relink` marks are links that get a
// destination of their own. qpdf copies an object once per document: only
// the first copy of a page may take this way, and an annotation that a
// file lists twice (or a page merged twice) gets a second object of its
// own. That object shares its values with the first: what follows only
// replaces an annotation's own keys (/P, /A, /Dest), and copying every
// value again doubled the cost and the memory of a document merged with
// itself.
std::vector<QPDFObjectHandle> copied_annotations(
    QPDF& out, QPDFObjectHandle annots, AnnotCopies& copies,
    const std::vector<bool>& left, const std::vector<bool>& relink) {
  std::vector<QPDFObjectHandle> made;
  for (QPDFObjectHandle a : annots.aitems()) {
    const std::size_t k = made.size();
    if (left[k]) {
      made.push_back(QPDFObjectHandle::newNull());
      continue;
    }
    if (relink[k] && a.isIndirect()) {
      const auto known = copies.relinked.find(a.getObjGen());
      if (known != copies.relinked.end()) {
        made.push_back(
            out.makeIndirectObject(known->second.unsafeShallowCopy()));
        continue;
      }
      if (auto copy = relinked_copy(out, a)) {
        copies.relinked.emplace(a.getObjGen(), *copy);
        made.push_back(*copy);
        continue;
      }
    }
    QPDFObjectHandle copy =
        a.isIndirect() ? out.copyForeignObject(a) : foreign_copy(out, a);
    if (copy.isIndirect() && !copies.placed.insert(copy.getObjGen()).second)
      copy = out.makeIndirectObject(copy.unsafeShallowCopy());
    made.push_back(copy);
  }
  return made;
}

// Adds the fields made for copied widgets to the form of `q`, after
// pruning them to what is on its pages; names that collide with fields
// already there are made unique.
void add_copied_fields(QPDF& q, QPDFAcroFormDocumentHelper& form,
                       const std::vector<QPDFObjectHandle>& made) {
  std::set<QPDFObjGen> on_pages;
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (QPDFObjectHandle a : annots.aitems())
      if (a.isIndirect()) on_pages.insert(a.getObjGen());
  }
  std::vector<QPDFObjectHandle> roots;
  std::set<QPDFObjGen> seen;
  for (QPDFObjectHandle f : made) {
    QPDFObjectHandle root = field_root(f);
    if (!root.isIndirect() || !seen.insert(root.getObjGen()).second) continue;
    if (prune_field(root, on_pages)) roots.push_back(root);
  }
  if (!roots.empty()) form.addAndRenameFormFields(roots);
}

}  // namespace

void CopiedPages::restore_into(
    QPDF& doc, const std::vector<QPDFObjectHandle>& pages,
    const std::vector<PageOrigin>& origins, const std::vector<bool>& is_copied,
    const std::function<void(std::size_t source)>& on_source) {
  QPDFAcroFormDocumentHelper form(doc);
  const auto targets = link_targets(origins, is_copied);
  // A copied page's beads belong to article threads of its source, which
  // the copy is not part of (PDFium's import keeps them, without their
  // page).
  for (std::size_t i = 0; i < origins.size(); ++i)
    if (is_copied[i]) QPDFObjectHandle(pages[i]).removeKey("/B");

  // The copied pages of one source go through the form helper together,
  // so that a field with widgets on several of them is copied once; the
  // second copy of a page goes into a batch of its own, as its widgets
  // must be fields of their own.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>>
      batches;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> seen;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (!is_copied[i] ||
        origins[i].page >= source(origins[i].source).pages.size())
      continue;
    const std::size_t occurrence = seen[{origins[i].source, origins[i].page}]++;
    batches[{origins[i].source, occurrence}].push_back(i);
  }

  // New fields per batch: names are made unique against what the document
  // already holds, while the fields of one batch keep their names. The
  // second copy of a page is a batch of its own, added after the first:
  // its fields then meet the first copy's names and are renamed, as a
  // duplicated page's are.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<QPDFObjectHandle>>
      fields_of;
  AnnotCopies copied;
  SharedTargets shared;
  std::size_t dropped = 0;
  std::optional<std::size_t> current;
  for (const auto& [key, batch] : batches) {
    // Batches come source by source.
    if (key.first != current) {
      check_stop();
      current = key.first;
      if (on_source) on_source(key.first);
    }
    Source& s = source(key.first);
    std::vector<QPDFObjectHandle> from;
    for (std::size_t i : batch) from.push_back(s.pages[origins[i].page]);
    std::vector<std::size_t> counts;
    QPDFObjectHandle olds = joined_annots(from, counts);
    // Where each internal link leads: a link to a page left out is
    // removed, and so not copied at all (most of a page's links, for a
    // part of one page).
    const std::size_t n = static_cast<std::size_t>(olds.getArrayNItems());
    std::vector<Target> leads(n);
    std::vector<std::optional<std::size_t>> to(n);
    std::vector<bool> left(n, false), relink(n, false);
    for (std::size_t k = 0; k < n; ++k) {
      QPDFObjectHandle old = olds.getArrayItem(static_cast<int>(k));
      if (!old.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      leads[k] = s.target_of(old);
      if (!leads[k].internal) continue;
      if (leads[k].page) {
        const auto it = targets.find({key.first, *leads[k].page});
        if (it != targets.end()) to[k] = it->second;
      }
      left[k] = !to[k];
      relink[k] = to[k].has_value();
    }
    std::vector<QPDFObjectHandle> made, new_fields;
    std::set<QPDFObjGen> old_fields;
    if (n > 0) {
      if (key.second == 0 && !holds_widgets(olds))
        made = copied_annotations(doc, olds, copied, left, relink);
      else
        form.transformAnnotations(olds, made, new_fields, old_fields,
                                  QPDFMatrix(), s.q.get(), &s.form());
    }
    if (made.size() != n)
      throw std::runtime_error("Anmerkungen nicht vollständig kopiert");
    std::size_t k = 0;
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const std::size_t i = batch[b];
      QPDFObjectHandle kept = QPDFObjectHandle::newArray();
      for (std::size_t end = k + counts[b]; k < end; ++k) {
        if (left[k]) {
          ++dropped;
          continue;
        }
        QPDFObjectHandle annot = made[k];
        if (to[k])
          shared.point(annot, leads[k], key.first, pages[*to[k]], *to[k]);
        annot.replaceKey("/P", pages[i]);
        kept.appendItem(annot);
      }
      QPDFObjectHandle(pages[i]).replaceKey("/Annots", kept);
    }
    auto& list = fields_of[key];
    list.insert(list.end(), new_fields.begin(), new_fields.end());
  }

  // Every source's first copies before any second copy, so that a name
  // that collides is a later copy's.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (const auto& [key, fields] : fields_of) order.push_back(key);
  std::stable_sort(order.begin(), order.end(),
                   [](auto x, auto y) { return x.second < y.second; });
  for (const auto& key : order) {
    const auto& fields = fields_of[key];
    const std::size_t index = key.first;
    if (fields.empty()) continue;
    add_copied_fields(doc, form, fields);
    // The form's defaults (font resources, default appearance) come with
    // the first source that has any.
    QPDFObjectHandle theirs = source(index).q->getRoot().getKey("/AcroForm");
    QPDFObjectHandle mine = doc.getRoot().getKey("/AcroForm");
    if (theirs.isDictionary() && mine.isDictionary())
      for (const char* key : {"/DR", "/DA", "/NeedAppearances", "/Q"})
        if (!mine.hasKey(key) && theirs.hasKey(key))
          mine.replaceKey(key, foreign_copy(doc, theirs.getKey(key)));
  }
  if (dropped > 0)
    log::debug(kLog, std::to_string(dropped) +
                         " Verweise auf nicht übernommene Seiten entfernt");
  layers_into(doc, pages, origins, is_copied);
}

bool CopiedPages::has_layers(std::size_t index) {
  return parsed(index).q->getRoot().getKey("/OCProperties").isDictionary();
}

void CopiedPages::layers_into(QPDF& doc,
                              const std::vector<QPDFObjectHandle>& pages,
                              const std::vector<PageOrigin>& origins,
                              const std::vector<bool>& is_copied) {
  // Per source with layers, its objects paired with their copies.
  // Sources read once (a file given twice) are one: their pages draw with
  // the same copies of its groups.
  std::map<std::size_t, Pairing> copies;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (!is_copied[i] || !has_layers(origins[i].source)) continue;
    Source& s = source(origins[i].source);
    std::size_t first = 0;
    while (parsed_[first].get() != &s) ++first;
    if (origins[i].page < s.pages.size())
      pair_page(s.pages[origins[i].page], pages[i], copies[first]);
  }
  if (copies.empty()) return;
  // The document's own layers (the pages it had before a page was put in)
  // stay, beside those of the copied pages.
  std::vector<QPDFObjectHandle> all;
  QPDFObjectHandle own = doc.getRoot().getKey("/OCProperties");
  if (own.isDictionary()) all.push_back(own);
  std::map<QPDFObjGen, QPDFObjectHandle> same_as;
  for (auto& [index, pairing] : copies) {
    QPDFObjectHandle layers =
        parsed(index).q->getRoot().getKey("/OCProperties");
    all.push_back(carried(doc, layers, pairing.copy_of));
    same_as.insert(pairing.same_as.begin(), pairing.same_as.end());
  }
  // MuPDF takes groups whose dictionaries read alike for one and shows what
  // the second hides: groups of different documents that read alike (a
  // document merged with itself, two documents with a layer of one name)
  // and start alike become the first of them.
  std::map<std::string, std::pair<std::size_t, QPDFObjectHandle>> alike;
  for (std::size_t k = 0; k < all.size(); ++k) {
    QPDFObjectHandle config = all[k].getKey("/D");
    const std::set<QPDFObjGen> on = groups_in(config.getKey("/ON"));
    const std::set<QPDFObjGen> off = groups_in(config.getKey("/OFF"));
    const bool base_off = config.getKey("/BaseState").isNameAndEquals("/OFF");
    QPDFObjectHandle groups = all[k].getKey("/OCGs");
    if (!groups.isArray()) continue;
    for (QPDFObjectHandle g : groups.aitems()) {
      if (!g.isIndirect() || !is_group(g) || same_as.count(g.getObjGen()))
        continue;
      const bool shown = base_off ? on.count(g.getObjGen()) > 0
                                  : off.count(g.getObjGen()) == 0;
      const auto [first, fresh] = alike.emplace(
          g.unparseResolved() + (shown ? "+" : "-"), std::make_pair(k, g));
      if (!fresh && first->second.first != k &&
          first->second.second.getObjGen() != g.getObjGen())
        same_as.emplace(g.getObjGen(), first->second.second);
    }
  }
  std::vector<QPDFObjectHandle> reach = pages;
  reach.insert(reach.end(), all.begin(), all.end());
  name_listed_groups(reach, same_as);
  doc.getRoot().replaceKey("/OCProperties",
                           all.size() == 1 ? all.front() : joined_layers(all));
}

std::optional<Bytes> CopiedPages::restore_annotations(
    ByteView built, const std::vector<PageOrigin>& origins,
    const std::vector<std::size_t>& copied) {
  std::vector<bool> is_copied(origins.size(), copied.empty());
  for (std::size_t i : copied)
    if (i < is_copied.size()) is_copied[i] = true;
  try {
    // Only pages whose source page holds annotations, beads or layers need
    // anything.
    bool any = false;
    for (std::size_t i = 0; i < origins.size() && !any; ++i) {
      if (!is_copied[i]) continue;
      // Layers the import leaves behind.
      any = has_layers(origins[i].source);
      if (any) break;
      Source& s = source(origins[i].source);
      if (origins[i].page < s.pages.size()) {
        QPDFObjectHandle from = s.pages[origins[i].page];
        any = (from.getKey("/Annots").isArray() &&
               from.getKey("/Annots").getArrayNItems() > 0) ||
              from.hasKey("/B");
      }
    }
    if (!any) return std::nullopt;

    check_stop();
    std::unique_ptr<QPDF> out = read_bytes(built, nullptr, "built");
    std::vector<QPDFObjectHandle> pages = out->getAllPages();
    check_stop();
    if (pages.size() != origins.size())
      throw std::runtime_error("Seitenzahl passt nicht zu den Herkunftsseiten");
    restore_into(*out, pages, origins, is_copied);
    check_stop();
    return write_all(*out, watch_);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Verweise und Formularfelder der kopierten "
                                "Seiten nicht wiederhergestellt: ") +
                        e.what());
    return std::nullopt;
  }
}

QPDF& CopiedPages::document(std::size_t index) { return *parsed(index).q; }

void CopiedPages::restore_rebuilt(QPDF& built, const NamedPage& named_page) {
  std::vector<QPDFObjectHandle> pages = built.getAllPages();
  // The article threads stay behind with the catalog: the pages' beads,
  // which the import keeps without their page, go too.
  for (QPDFObjectHandle page : pages) page.removeKey("/B");

  // The import keeps a named destination as it was, and an explicit one
  // that names a page copied before the link's own. The names are read
  // here from the source's names, their pages as PDFium finds them.
  Source& named = parsed(0);
  std::map<QPDFObjGen, std::optional<std::size_t>> page_named;
  std::set<std::size_t> lost;  // pages with links whose destination went
  for (std::size_t i = 0; i < pages.size(); ++i) {
    QPDFObjectHandle annots = pages[i].getKey("/Annots");
    if (!annots.isArray()) continue;
    for (QPDFObjectHandle annot : annots.aitems()) {
      if (!annot.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      Target t;
      QPDFObjectHandle d = annot.getKey("/Dest");
      QPDFObjectHandle action = annot.getKey("/A");
      if (d.isNull() && action.isDictionary()) {
        if (!action.getKey("/S").isNameAndEquals("/GoTo")) continue;
        t.via_action = true;
        d = action.getKey("/D");
      }
      if ((d.isNull() && (t.via_action || !action.isDictionary())) ||
          (d.isDictionary() && !d.hasKey("/D"))) {
        lost.insert(i);
        continue;
      }
      if (!d.isName() && !d.isString()) continue;
      t.internal = true;
      t.view = named.explicit_dest(d);
      if (!t.view.isArray() || t.view.getArrayNItems() == 0) continue;
      QPDFObjectHandle page = t.view.getArrayItem(0);
      if (page.isInteger() && page.getIntValue() >= 0) {
        t.page = static_cast<std::size_t>(page.getIntValue());
      } else if (page.isIndirect()) {
        // Many names lead to one page: PDFium is asked once per page.
        auto known = page_named.find(page.getObjGen());
        if (known == page_named.end())
          known = page_named
                      .emplace(page.getObjGen(),
                               named_page(d.isName() ? d.getName().substr(1)
                                                     : d.getStringValue()))
                      .first;
        t.page = known->second;
      }
      if (t.page && *t.page < pages.size()) point_at(annot, t, pages[*t.page]);
    }
  }

  // Links whose destination the import dropped: read again from their
  // originals, matched by their place in the page's list.
  Source* s = nullptr;
  auto paged_source = [&]() -> Source& {
    if (!s) {
      s = &source(0);
      if (s->pages.size() != pages.size())
        throw std::runtime_error("Seitenzahl passt nicht zur Quelle");
    }
    return *s;
  };
  std::size_t unmatched = 0;
  for (std::size_t i : lost) {
    QPDFObjectHandle olds = paged_source().pages[i].getKey("/Annots");
    QPDFObjectHandle news = pages[i].getKey("/Annots");
    const int n = olds.isArray() ? olds.getArrayNItems() : -1;
    if (!news.isArray() || news.getArrayNItems() != n) {
      ++unmatched;
      continue;
    }
    for (int k = 0; k < n; ++k) {
      QPDFObjectHandle old = olds.getArrayItem(k);
      QPDFObjectHandle annot = news.getArrayItem(k);
      if (!old.getKey("/Subtype").isNameAndEquals("/Link")) continue;
      if (!annot.getKey("/Subtype").isNameAndEquals("/Link")) {
        ++unmatched;
        break;
      }
      const Target t = s->target_of(old);
      if (t.internal && t.page) point_at(annot, t, pages[*t.page]);
    }
  }
  if (unmatched > 0)
    log::warn(kLog,
              std::to_string(unmatched) +
                  " Seiten mit Verweisen, die sich ihren Vorlagen nicht "
                  "zuordnen lassen, behalten sie, wie PDFium sie kopierte");

  QPDFObjectHandle layers = named.q->getRoot().getKey("/OCProperties");
  if (!layers.isDictionary()) return;
  Pairing pairing;
  for (std::size_t i = 0; i < pages.size(); ++i)
    pair_page(paged_source().pages[i], pages[i], pairing);
  built.getRoot().replaceKey("/OCProperties",
                             carried(built, layers, pairing.copy_of));
  name_listed_groups(pages, pairing.same_as);
}

Bytes duplicate_page(ByteView doc, std::size_t index, std::size_t slot,
                     std::size_t page_count) {
  std::unique_ptr<QPDF> q = read_bytes(doc);
  // qpdf's page list refuses a tree that lists a node twice: every
  // occurrence gets objects of its own first, which shows the same pages.
  {
    std::vector<std::uint64_t> all(page_count);
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    page_occurrences::give_own_objects(*q, all);
  }
  // qpdf's page list repairs a damaged page tree; where it counts other
  // pages than PDFium, an index could name another page.
  if (qpdf_rewrite::pages_as_counted(*q).size() != page_count ||
      q->getAllPages().size() != page_count)
    throw std::runtime_error("Seitenbaum beschädigt");
  QPDFPageDocumentHelper helper(*q);
  std::vector<QPDFPageObjectHelper> pages = helper.getAllPages();
  if (index >= pages.size() || slot > pages.size())
    throw std::runtime_error("Seite nicht im Dokument");
  QPDFObjectHandle original = pages[index].getObjectHandle();
  // The page holds what it inherits, so the copy looks like its original
  // wherever it lands in the page tree.
  inherited_attributes::hold(original, inherited_attributes::Unset::Default);
  QPDFObjectHandle copy = q->makeIndirectObject(original.shallowCopy());
  copy.removeKey("/Annots");
  copy.removeKey("/StructParents");
  // The article threads run through the original: the copy is part of none.
  copy.removeKey("/B");
  if (slot == pages.size())
    helper.addPage(QPDFPageObjectHelper(copy), false);
  else
    helper.addPageAt(QPDFPageObjectHelper(copy), true, pages[slot]);
  // Private annotations and fields for the copy; its links point where the
  // original's do, at the document's own pages.
  QPDFObjectHandle annots = original.getKey("/Annots");
  if (annots.isArray() && annots.getArrayNItems() > 0) {
    QPDFAcroFormDocumentHelper form(*q);
    std::vector<QPDFObjectHandle> made, new_fields;
    std::set<QPDFObjGen> old_fields;
    std::vector<std::size_t> counts;
    QPDFObjectHandle olds = joined_annots({original}, counts);
    form.transformAnnotations(olds, made, new_fields, old_fields, QPDFMatrix());
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle annot : made) {
      annot.replaceKey("/P", copy);
      kept.appendItem(annot);
    }
    copy.replaceKey("/Annots", kept);
    add_copied_fields(*q, form, new_fields);
  }
  return write_all(*q);
}

void CopiedPages::outline_into(QPDF& q,
                               const std::vector<QPDFObjectHandle>& pages,
                               const std::vector<PageOrigin>& origins,
                               const std::vector<std::string>& titles,
                               const std::vector<std::size_t>& counts) {
  const auto targets =
      link_targets(origins, std::vector<bool>(origins.size(), true));

  // Every made item: its parent (index), whether it is open, and the
  // number of items that show below it when it is open.
  struct Made {
    QPDFObjectHandle item;
    std::optional<std::size_t> parent;
    bool open = true;
    long long below = 0;
  };
  std::vector<Made> made;
  QPDFObjectHandle outlines =
      q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
  made.push_back({outlines, std::nullopt, true, 0});

  // Links a run of new siblings under `parent`.
  auto link_siblings = [&](std::size_t parent,
                           const std::vector<std::size_t>& kids) {
    for (std::size_t k = 0; k < kids.size(); ++k) {
      QPDFObjectHandle item = made[kids[k]].item;
      item.replaceKey("/Parent", made[parent].item);
      if (k > 0) item.replaceKey("/Prev", made[kids[k - 1]].item);
      if (k + 1 < kids.size()) item.replaceKey("/Next", made[kids[k + 1]].item);
    }
    if (!kids.empty()) {
      made[parent].item.replaceKey("/First", made[kids.front()].item);
      made[parent].item.replaceKey("/Last", made[kids.back()].item);
    }
  };

  // The sources' own outlines, read first as a tree: which item stays is
  // known only from its descendants. Items are read after their parent,
  // without recursion and entering no item twice.
  struct Read {
    QPDFObjectHandle from;
    std::size_t src;
    std::optional<std::size_t> parent;  // a read item, or
    std::size_t top;                    // else this input's made entry
    std::optional<std::size_t> page;    // page of the merge it points at
    QPDFObjectHandle view;
    bool open = true;
    std::vector<std::size_t> kids;
    bool keep = false;
    std::optional<std::size_t> made;
  };
  std::vector<Read> read;
  std::map<std::size_t, std::vector<std::size_t>> roots;  // by made entry
  struct Job {
    std::size_t src;
    QPDFObjectHandle first;
    std::optional<std::size_t> parent;
    std::size_t top;
  };
  std::vector<Job> jobs;
  std::set<std::pair<std::size_t, QPDFObjGen>> seen;

  std::vector<std::size_t> top;
  std::size_t start = 0;
  for (std::size_t k = 0; k < titles.size(); ++k) {
    const std::size_t at = std::min(start, pages.size() - 1);
    QPDFObjectHandle item =
        q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::parse(
                                  qpdf_rewrite::pdf_text_string(titles[k])));
    QPDFObjectHandle dest = QPDFObjectHandle::newArray();
    dest.appendItem(pages[at]);
    dest.appendItem(QPDFObjectHandle::newName("/Fit"));
    item.replaceKey("/Dest", dest);
    top.push_back(made.size());
    made.push_back({item, 0, true, 0});
    start += counts[k];
    QPDFObjectHandle own =
        source(k).q->getRoot().getKey("/Outlines").getKey("/First");
    if (own.isDictionary()) jobs.push_back({k, own, std::nullopt, top.back()});
  }
  link_siblings(0, top);

  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    Source& s = source(job.src);
    for (QPDFObjectHandle from = job.first; from.isDictionary();
         from = from.getKey("/Next")) {
      if (from.isIndirect() && !seen.insert({job.src, from.getObjGen()}).second)
        break;
      Read r;
      r.from = from;
      r.src = job.src;
      r.parent = job.parent;
      r.top = job.top;
      const Target t = s.target_of(from);
      if (t.page)
        if (auto it = targets.find({job.src, *t.page}); it != targets.end()) {
          r.page = it->second;
          r.view = t.view;
        }
      QPDFObjectHandle count = from.getKey("/Count");
      r.open = !(count.isInteger() && count.getIntValue() < 0);
      const std::size_t index = read.size();
      if (job.parent)
        read[*job.parent].kids.push_back(index);
      else
        roots[job.top].push_back(index);
      QPDFObjectHandle first = from.getKey("/First");
      read.push_back(std::move(r));
      if (first.isDictionary())
        jobs.push_back({job.src, first, index, job.top});
    }
  }

  // An item stays when its page is part of the merge or one of its
  // descendants stays; one whose own page was left out points where its
  // first staying child does. Children come after their parents.
  for (std::size_t i = read.size(); i-- > 0;) {
    Read& r = read[i];
    for (std::size_t kid : r.kids) {
      if (!read[kid].keep) continue;
      r.keep = true;
      if (!r.page) {
        r.page = read[kid].page;
        r.view = read[kid].view;
      }
      break;
    }
    if (r.page) r.keep = true;
  }

  std::size_t left_out = 0;
  for (Read& r : read) {
    if (!r.keep) {
      ++left_out;
      continue;
    }
    QPDFObjectHandle item =
        q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    QPDFObjectHandle title = r.from.getKey("/Title");
    item.replaceKey("/Title",
                    QPDFObjectHandle::newString(
                        title.isString() ? title.getStringValue() : ""));
    for (const char* key : {"/C", "/F"}) {
      QPDFObjectHandle v = r.from.getKey(key);
      if (v.isArray()) {
        QPDFObjectHandle copy = QPDFObjectHandle::newArray();
        for (auto& e : v.aitems()) copy.appendItem(plain_copy(e));
        item.replaceKey(key, copy);
      } else if (v.isInteger()) {
        item.replaceKey(key, plain_copy(v));
      }
    }
    if (r.page) item.replaceKey("/Dest", moved_dest(r.view, pages[*r.page]));
    r.made = made.size();
    made.push_back({item, r.parent ? *read[*r.parent].made : r.top, r.open, 0});
  }
  auto kept_kids = [&](const std::vector<std::size_t>& list) {
    std::vector<std::size_t> out;
    for (std::size_t i : list)
      if (read[i].keep) out.push_back(*read[i].made);
    return out;
  };
  for (const auto& [entry, list] : roots) link_siblings(entry, kept_kids(list));
  for (const Read& r : read)
    if (r.keep) link_siblings(*r.made, kept_kids(r.kids));
  if (left_out > 0)
    log::debug(kLog, std::to_string(left_out) +
                         " Lesezeichen auf nicht übernommene Seiten entfernt");

  // Children are made after their parents: counted from the back.
  for (std::size_t i = made.size(); i-- > 0;) {
    Made& m = made[i];
    if (m.below > 0 || i == 0)
      m.item.replaceKey(
          "/Count", QPDFObjectHandle::newInteger(m.open ? m.below : -m.below));
    if (m.parent) made[*m.parent].below += 1 + (m.open ? m.below : 0);
  }

  QPDFObjectHandle root = q.getRoot();
  root.replaceKey("/Outlines", outlines);
}

std::optional<Bytes> CopiedPages::append_merge_outline(
    ByteView merged, const std::vector<PageOrigin>& origins,
    const std::vector<std::string>& titles,
    const std::vector<std::size_t>& counts) {
  if (titles.empty() || titles.size() != counts.size()) return std::nullopt;
  try {
    std::unique_ptr<QPDF> q = read_bytes(merged, nullptr, "merged");
    std::vector<QPDFObjectHandle> pages = q->getAllPages();
    if (pages.empty()) return std::nullopt;
    if (pages.size() != origins.size())
      throw std::runtime_error("Seitenzahl passt nicht zu den Herkunftsseiten");
    outline_into(*q, pages, origins, titles, counts);
    QPDFObjectHandle root = q->getRoot();
    check_stop();
    return append_incremental_update(merged, *q, {root.getObjGen()}).bytes;
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Lesezeichen nicht angefügt: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::size_t> CopiedPages::page_count(std::size_t index) {
  try {
    Source& s = source(index);
    if (!s.compared) {
      s.compared = true;
      const std::vector<QPDFObjectHandle> theirs = s.q->getAllPages();
      s.same_pages = std::equal(
          theirs.begin(), theirs.end(), s.pages.begin(), s.pages.end(),
          [](const QPDFObjectHandle& a, const QPDFObjectHandle& b) {
            return a.getObjGen() == b.getObjGen();
          });
    }
    if (!s.same_pages) return std::nullopt;
    return s.pages.size();
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Quelle für qpdf nicht lesbar: ") + e.what());
    return std::nullopt;
  }
}

std::optional<Bytes> CopiedPages::merge(
    const std::vector<PageOrigin>& origins,
    const std::vector<std::string>& titles,
    const std::vector<std::size_t>& counts,
    const std::function<void(std::size_t source)>& copying) {
  if (origins.empty()) return std::nullopt;
  try {
    auto out = std::make_unique<QPDF>();
    out->setSuppressWarnings(true);
    out->emptyPDF();
    // On its first new object qpdf looks once over every object the
    // document holds for references to missing ones; asked now, while the
    // document is empty, that look costs nothing.
    (void)out->getObjectCount();
    QPDFPageDocumentHelper helper(*out);
    std::vector<QPDFObjectHandle> pages;
    pages.reserve(origins.size());
    std::set<QPDFObjGen> placed;
    std::optional<std::size_t> current;
    for (const PageOrigin& o : origins) {
      if (o.source != current) {
        check_stop();
        current = o.source;
        if (!page_count(o.source)) return std::nullopt;
      }
      Source& s = source(o.source);
      if (o.page >= s.pages.size()) return std::nullopt;
      // The page goes without its annotations: restore_into copies them
      // with their links and fields made to work in the merge. It leaves
      // its page tree behind, and holds what it inherits from there.
      QPDFObjectHandle from = s.pages[o.page];
      inherited_attributes::hold(from);
      // Nor do its beads come along: the article threads they belong to are
      // the source's.
      QPDFObjectHandle annots = from.getKey("/Annots");
      QPDFObjectHandle beads = from.getKey("/B");
      from.removeKey("/Annots");
      from.removeKey("/B");
      QPDFObjectHandle copy = out->copyForeignObject(from);
      if (!annots.isNull()) from.replaceKey("/Annots", annots);
      if (!beads.isNull()) from.replaceKey("/B", beads);
      // A page taken twice is copied once by qpdf; the second place gets a
      // page of its own that shares contents and resources.
      if (!placed.insert(copy.getObjGen()).second)
        copy = out->makeIndirectObject(copy.shallowCopy());
      helper.addPage(QPDFPageObjectHelper(copy), false);
      pages.push_back(copy);
    }
    check_stop();
    // Copying the pages themselves is quick (their contents are read
    // when written); their annotations take most of the copying, and the
    // progress follows them.
    restore_into(*out, pages, origins, std::vector<bool>(origins.size(), true),
                 copying);
    if (!titles.empty() && titles.size() == counts.size())
      outline_into(*out, pages, origins, titles, counts);
    check_stop();
    return write_all(*out, watch_);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Zusammenführen mit qpdf nicht möglich: ") +
                        e.what());
    return std::nullopt;
  }
}

}  // namespace folvane::page_copy
