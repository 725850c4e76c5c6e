#include "folvane/objects/qpdf_rewrite.h"

#include <algorithm>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <stdexcept>

#include "base/qpdf_memory.h"
#include "folvane/base/hex.h"
#include "folvane/base/utf.h"
#include "objects/annotation_keys.h"
#include "objects/decode_limits.h"
#include "objects/field_appearance.h"
#include "objects/inherited_attributes.h"
#include "objects/outline_items.h"
#include "objects/page_lookup.h"
#include "objects/page_occurrences.h"

namespace folvane::qpdf_rewrite {

namespace {

bool holds_any(QPDFObjectHandle node, std::span<const char* const> keys) {
  for (const char* key : keys)
    if (node.hasKey(key)) return true;
  return false;
}

// Whether a /Pages node below `root` (not `root` itself) holds one of
// `keys`. Walked without recursion, entering no node twice.
bool inner_node_holds_any(QPDFObjectHandle root,
                          std::span<const char* const> keys) {
  std::set<QPDFObjGen> seen;
  if (root.isIndirect()) seen.insert(root.getObjGen());
  std::vector<QPDFObjectHandle> todo{root};
  while (!todo.empty()) {
    QPDFObjectHandle kids = todo.back().getKey("/Kids");
    todo.pop_back();
    if (!kids.isArray()) continue;
    for (auto& kid : kids.aitems()) {
      if (!kid.isDictionary() || !kid.getKey("/Kids").isArray()) continue;
      if (kid.isIndirect() && !seen.insert(kid.getObjGen()).second) continue;
      if (holds_any(kid, keys)) return true;
      todo.push_back(kid);
    }
  }
  return false;
}

// Takes `keys` off every /Pages node of the tree under `root`, itself
// included, once its pages hold them.
void drop_from_nodes(QPDFObjectHandle root, std::span<const char* const> keys) {
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> todo{root};
  while (!todo.empty()) {
    QPDFObjectHandle node = todo.back();
    todo.pop_back();
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    for (const char* key : keys) node.removeKey(key);
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (auto& kid : kids.aitems())
      if (kid.isDictionary() && kid.getKey("/Kids").isArray())
        todo.push_back(kid);
  }
}

Bytes write_to_memory(QPDF& q) {
  limits::keep_oversized_metadata_stored(q);
  QPDFWriter w(q);
  w.setStreamDataMode(qpdf_s_preserve);
  return write_to_bytes(w);
}

}  // namespace

std::optional<Bytes> with_inherited_attributes_on_pages(
    std::span<const std::uint8_t> pdf, std::span<const char* const> keys,
    bool include_root) {
  QPDF q;
  read_bytes(q, pdf);
  QPDFObjectHandle pages = q.getRoot().getKey("/Pages");
  if (!pages.isDictionary()) return std::nullopt;
  if (!(include_root && holds_any(pages, keys)) &&
      !inner_node_holds_any(pages, keys))
    return std::nullopt;
  for (QPDFObjectHandle page : pages_as_counted(q))
    inherited_attributes::hold(page, inherited_attributes::Unset::Leave, keys);
  drop_from_nodes(pages, keys);
  return write_to_memory(q);
}

std::string pdf_text_string(const std::string& utf8) {
  const std::u32string cps = utf::utf8_to_code_points(utf8);
  const bool plain = std::all_of(cps.begin(), cps.end(), [](char32_t c) {
    return c >= 0x20 && c <= 0x7E;
  });
  if (plain) {
    std::string out = "(";
    for (char32_t c : cps) {
      if (c == '\\' || c == '(' || c == ')') out += '\\';
      out += static_cast<char>(c);
    }
    return out + ")";
  }
  return "<FEFF" + hex::utf16(cps) + ">";
}

namespace {

// Opens with the password as typed or, failing that, with the other
// encodings the same text may have been stored in: older encryption keeps
// passwords as single bytes (PDFDocEncoding), while the user types UTF-8.
// A failed attempt leaves its QPDF unusable, so each one gets its own.
std::unique_ptr<QPDF> open_with_password(std::span<const std::uint8_t> pdf,
                                         const std::string& password) {
  std::vector<std::string> candidates{password};
  for (auto& alt : QUtil::possible_repaired_encodings(password))
    if (std::find(candidates.begin(), candidates.end(), alt) ==
        candidates.end())
      candidates.push_back(std::move(alt));
  for (std::size_t i = 0;; ++i) {
    try {
      auto q = std::make_unique<QPDF>();
      read_bytes(*q, pdf, candidates[i].c_str());
      return q;
    } catch (const QPDFExc& e) {
      if (e.getErrorCode() != qpdf_e_password || i + 1 == candidates.size())
        throw;
    }
  }
}

}  // namespace

Bytes write_decrypted(std::span<const std::uint8_t> pdf,
                      const std::string& password) {
  std::unique_ptr<QPDF> q = open_with_password(pdf, password);
  limits::keep_oversized_metadata_stored(*q);
  QPDFWriter w(*q);
  w.setPreserveEncryption(false);
  // Streams keep their filters; only the encryption is taken off.
  w.setStreamDataMode(qpdf_s_preserve);
  return write_to_bytes(w);
}

std::vector<QPDFObjectHandle> pages_as_counted(QPDF& q) {
  if (!q.getRoot().getKey("/Pages").isDictionary())
    throw std::runtime_error("kein Seitenbaum");
  PageFinder find(q);
  std::vector<QPDFObjectHandle> pages;
  while (auto page = find.leaf(pages.size())) pages.push_back(*page);
  return pages;
}

namespace {

// The indirect annotations listed by `page` (a page dictionary or not).
std::set<QPDFObjGen> annotations_of(QPDFObjectHandle page) {
  std::set<QPDFObjGen> ids;
  if (!page.isDictionary()) return ids;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return ids;
  for (QPDFObjectHandle a : annots.aitems())
    if (a.isIndirect()) ids.insert(a.getObjGen());
  return ids;
}

// Takes the widgets `gone` out of a field's subtree; a field whose kids all
// went goes too. Returns whether `node` stays; what goes is added to
// `removed`. A field seen before (a cycle) or nested absurdly deep is kept
// as it is.
bool keep_field(QPDFObjectHandle node, const std::set<QPDFObjGen>& gone,
                std::set<QPDFObjGen>& seen, std::set<QPDFObjGen>& removed,
                int depth = 0) {
  if (node.isIndirect()) {
    if (gone.count(node.getObjGen())) {
      removed.insert(node.getObjGen());
      return false;
    }
    if (!seen.insert(node.getObjGen()).second) return true;
  }
  QPDFObjectHandle kids =
      node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
  if (!kids.isArray() || kids.getArrayNItems() == 0 || depth > 32) return true;
  QPDFObjectHandle kept = QPDFObjectHandle::newArray();
  for (QPDFObjectHandle kid : kids.aitems())
    if (keep_field(kid, gone, seen, removed, depth + 1)) kept.appendItem(kid);
  if (kept.getArrayNItems() == kids.getArrayNItems()) return true;
  if (kept.getArrayNItems() == 0) {
    if (node.isIndirect()) removed.insert(node.getObjGen());
    return false;
  }
  node.replaceKey("/Kids", kept);
  return true;
}

// Removes the widgets `gone` from the form's field tree, the fields left
// without widgets, and both from the calculation order, so that the values
// and appearances of a removed page's fields leave the file with it.
void drop_widgets_from_form(QPDF& q, const std::set<QPDFObjGen>& gone) {
  if (gone.empty()) return;
  QPDFObjectHandle acro = q.getRoot().getKey("/AcroForm");
  if (!acro.isDictionary()) return;
  std::set<QPDFObjGen> seen, removed;
  QPDFObjectHandle fields = acro.getKey("/Fields");
  if (fields.isArray()) {
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle f : fields.aitems())
      if (keep_field(f, gone, seen, removed)) kept.appendItem(f);
    if (kept.getArrayNItems() != fields.getArrayNItems())
      acro.replaceKey("/Fields", kept);
  }
  QPDFObjectHandle order = acro.getKey("/CO");
  if (order.isArray() && !removed.empty()) {
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle f : order.aitems())
      if (!f.isIndirect() || !removed.count(f.getObjGen())) kept.appendItem(f);
    acro.replaceKey("/CO", kept);
  }
}

// The page object a destination names: the first item of an explicit
// destination array, or of the /D of a destination dictionary.
QPDFObjectHandle dest_page(QPDFObjectHandle dest) {
  if (dest.isDictionary()) dest = dest.getKey("/D");
  if (dest.isArray() && dest.getArrayNItems() > 0) return dest.getArrayItem(0);
  return QPDFObjectHandle::newNull();
}

// The text of a named destination (a name or a string), empty otherwise.
std::string dest_name(QPDFObjectHandle dest) {
  if (dest.isName()) return dest.getName().substr(1);
  if (dest.isString()) return dest.getUTF8Value();
  return {};
}

// Where a link or an outline item leads: its /Dest, or the /D of its GoTo
// action; null when it leads elsewhere (a URI, a remote file).
QPDFObjectHandle target_of(QPDFObjectHandle item) {
  if (!item.isDictionary()) return QPDFObjectHandle::newNull();
  if (item.hasKey("/Dest")) return item.getKey("/Dest");
  QPDFObjectHandle action = item.getKey("/A");
  if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo"))
    return action.getKey("/D");
  return QPDFObjectHandle::newNull();
}

// What a document still says about a removed page: destinations, outline
// entries, links and the opening action that lead to it, and any other
// reference to it or to its annotations. Were they left, the writer would
// write the page (with its text and field values) and everything it uses,
// though no page of the document shows it any more.
class RemovedPageReferences {
 public:
  RemovedPageReferences(QPDF& q, std::set<QPDFObjGen> gone)
      : q_(q), gone_(std::move(gone)) {}

  void remove() {
    drop_named_destinations();
    drop_outline_targets();
    drop_links();
    unlink_beads();
    QPDFObjectHandle root = q_.getRoot();
    if (leads_to_gone(root.getKey("/OpenAction")))
      root.removeKey("/OpenAction");
    null_remaining_references();
  }

 private:
  bool is_gone(QPDFObjectHandle o) const {
    return o.isIndirect() && gone_.count(o.getObjGen());
  }

  // Whether a destination (explicit, named, or an action's) leads to a
  // removed page.
  bool leads_to_gone(QPDFObjectHandle dest) const {
    if (dest.isDictionary() && dest.getKey("/S").isNameAndEquals("/GoTo"))
      dest = dest.getKey("/D");
    if (is_gone(dest_page(dest))) return true;
    const std::string name = dest_name(dest);
    return !name.empty() && dropped_names_.count(name);
  }

  // Article threads: a bead on a removed page leaves its thread's chain
  // (its neighbours are linked to each other), so that the thread still
  // leads from page to page; a thread left without beads leaves the
  // catalog's /Threads.
  void unlink_beads() {
    QPDFObjectHandle root = q_.getRoot();
    QPDFObjectHandle threads = root.getKey("/Threads");
    if (!threads.isArray()) return;
    QPDFObjectHandle kept_threads = QPDFObjectHandle::newArray();
    bool changed = false;
    for (QPDFObjectHandle thread : threads.aitems()) {
      QPDFObjectHandle first = thread.getKey("/F");
      std::vector<QPDFObjectHandle> beads;
      std::set<QPDFObjGen> seen;
      for (QPDFObjectHandle b = first;
           b.isDictionary() && beads.size() < kMostBeads; b = b.getKey("/N")) {
        if (b.isIndirect() && !seen.insert(b.getObjGen()).second) break;
        beads.push_back(b);
      }
      std::vector<QPDFObjectHandle> kept;
      for (QPDFObjectHandle b : beads)
        if (!is_gone(b.getKey("/P"))) kept.push_back(b);
      if (kept.size() == beads.size()) {
        kept_threads.appendItem(thread);
        continue;
      }
      changed = true;
      if (kept.empty()) continue;
      const std::size_t n = kept.size();
      for (std::size_t i = 0; i < n; ++i) {
        kept[i].replaceKey("/N", kept[(i + 1) % n]);
        kept[i].replaceKey("/V", kept[(i + n - 1) % n]);
        kept[i].removeKey("/T");
      }
      kept[0].replaceKey("/T", thread);
      thread.replaceKey("/F", kept[0]);
      kept_threads.appendItem(thread);
    }
    if (!changed) return;
    if (kept_threads.getArrayNItems() == 0)
      root.removeKey("/Threads");
    else
      root.replaceKey("/Threads", kept_threads);
  }
  // More beads than any thread of a real document has: a chain that runs
  // further is followed no further.
  static constexpr std::size_t kMostBeads = 1 << 20;

  void drop_named_destinations() {
    QPDFObjectHandle root = q_.getRoot();
    QPDFObjectHandle names = root.getKey("/Names");
    if (names.isDictionary() && names.getKey("/Dests").isDictionary()) {
      QPDFNameTreeObjectHelper tree(names.getKey("/Dests"), q_);
      std::vector<std::string> drop;
      for (auto& [name, dest] : tree)
        if (is_gone(dest_page(dest))) drop.push_back(name);
      for (const std::string& name : drop) {
        tree.remove(name);
        dropped_names_.insert(name);
      }
    }
    QPDFObjectHandle dests = root.getKey("/Dests");
    if (dests.isDictionary())
      for (const std::string& key : dests.getKeys())
        if (is_gone(dest_page(dests.getKey(key)))) {
          dests.removeKey(key);
          dropped_names_.insert(key.substr(1));
        }
  }

  // Outline entries keep their place and title but lead nowhere.
  void drop_outline_targets() {
    for (QPDFObjectHandle item : outline_items::in_order(q_))
      if (leads_to_gone(target_of(item))) {
        item.removeKey("/Dest");
        item.removeKey("/A");
      }
  }

  // A link of another page that led to the removed page goes.
  void drop_links() {
    for (QPDFObjectHandle page : pages_as_counted(q_)) {
      if (!page.isDictionary()) continue;
      QPDFObjectHandle annots = page.getKey("/Annots");
      if (!annots.isArray()) continue;
      QPDFObjectHandle kept = QPDFObjectHandle::newArray();
      bool dropped = false;
      for (QPDFObjectHandle a : annots.aitems()) {
        const bool dead =
            is_gone(a) || (a.isDictionary() &&
                           a.getKey("/Subtype").isNameAndEquals("/Link") &&
                           leads_to_gone(target_of(a)));
        if (dead) {
          dropped = true;
          if (a.isIndirect()) gone_.insert(a.getObjGen());
        } else {
          kept.appendItem(a);
        }
      }
      if (dropped) page.replaceKey("/Annots", kept);
    }
  }

  // Whatever else still names a removed object (a structure element's
  // page, a pop-up's parent, a destination in an action chain) names
  // nothing instead.
  void null_remaining_references() {
    for (QPDFObjectHandle obj : q_.getAllObjects()) {
      if (is_gone(obj)) continue;
      scrub(obj.isStream() ? obj.getDict() : obj, 0);
    }
    scrub(q_.getTrailer(), 0);
  }

  void scrub(QPDFObjectHandle node, int depth) {
    if (depth > 64) return;
    if (node.isDictionary()) {
      for (const std::string& key : node.getKeys()) {
        QPDFObjectHandle v = node.getKey(key);
        if (is_gone(v))
          node.replaceKey(key, QPDFObjectHandle::newNull());
        else if (!v.isIndirect())
          scrub(v, depth + 1);
      }
    } else if (node.isArray()) {
      const int n = node.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle v = node.getArrayItem(i);
        if (is_gone(v))
          node.setArrayItem(i, QPDFObjectHandle::newNull());
        else if (!v.isIndirect())
          scrub(v, depth + 1);
      }
    }
  }

  QPDF& q_;
  std::set<QPDFObjGen> gone_;
  std::set<std::string> dropped_names_;
};

}  // namespace

Bytes without_page(std::span<const std::uint8_t> pdf, std::size_t index) {
  auto q = read_bytes(pdf);
  // Where the tree lists the page or a node above it more than once, this
  // occurrence gets objects of its own first: the others stay.
  const std::uint64_t wanted[] = {index};
  page_occurrences::give_own_objects(*q, wanted);
  QPDFObjectHandle removed_page;
  {
    PageFinder find(*q);
    if (!find.leaf(index))
      throw std::runtime_error("Seite nicht im Seitenbaum");
    const PageFinder::Listing& where = find.listing(index);
    if (where.parent == PageFinder::kNoParent)
      throw std::runtime_error("Seite nicht im Seitenbaum");
    removed_page = where.object;
    QPDFObjectHandle parent = find.nodes()[where.parent].object;
    parent.getKey("/Kids").eraseItem(where.position);
  }
  page_occurrences::write_true_counts(*q);
  // Its widgets leave the form, unless another page lists them too.
  std::set<QPDFObjGen> gone = annotations_of(removed_page);
  if (!gone.empty())
    for (QPDFObjectHandle page : pages_as_counted(*q))
      for (const QPDFObjGen& id : annotations_of(page)) gone.erase(id);
  drop_widgets_from_form(*q, gone);
  // The page and its annotations go from everything that names them, so
  // that they are not written; an annotation another page lists stays.
  if (removed_page.isIndirect()) gone.insert(removed_page.getObjGen());
  RemovedPageReferences(*q, std::move(gone)).remove();
  limits::keep_oversized_streams_stored(*q, false);
  QPDFWriter w(*q);
  return write_to_bytes(w);
}

void drop_widgets_from_form(QPDF& q,
                            const std::vector<QPDFObjectHandle>& widgets) {
  std::set<QPDFObjGen> gone;
  for (const QPDFObjectHandle& w : widgets)
    if (w.isIndirect()) gone.insert(w.getObjGen());
  drop_widgets_from_form(q, gone);
}

namespace {

constexpr const char* kSetAside = "/FolvaneKeptAnnots";
// The flags an annotation had before it was hidden from the flattening.
constexpr const char* kOwnFlags = "/FolvaneOwnFlags";
// Marks an annotation kept aside because it had no appearance of its own.
constexpr const char* kNoAppearance = "/FolvaneNoAppearance";

constexpr long long kInvisible = 1, kHidden = 2, kNoView = 32;

long long flags_of(QPDFObjectHandle annot) {
  QPDFObjectHandle f = annot.getKey("/F");
  return f.isInteger() ? f.getIntValue() : 0;
}

// Whether flattening for the screen (FLAT_NORMALDISPLAY) leaves the
// annotation out: hidden from view, or without a normal appearance. Links
// are kept in any case: they are what makes them useful, not how they
// look. Widgets are the form's own business: burnt in when shown, else
// gone with the form.
bool has_normal_appearance(QPDFObjectHandle annot) {
  QPDFObjectHandle ap = annot.getKey("/AP");
  return ap.isDictionary() && !ap.getKey("/N").isNull();
}

bool survives_flattening_only_when_kept(QPDFObjectHandle annot) {
  const std::string subtype = subtype_of(annot);
  if (subtype == "/Widget") return false;
  if (subtype == "/Link") return true;
  return (flags_of(annot) & (kInvisible | kHidden | kNoView)) ||
         !has_normal_appearance(annot);
}

// A text or choice widget without a default appearance string of its own
// takes the nearest one of its field ancestors, else the form's: written
// onto the widget, so that the appearance drawn for flattening uses the
// size it shows with (PDFium's widget calls read the widget's own /DA
// only). Returns whether it wrote one.
bool holds_inherited_appearance_string(QPDFObjectHandle widget,
                                       QPDFObjectHandle form) {
  if (!widget.getKey("/Subtype").isNameAndEquals("/Widget") ||
      widget.hasKey("/DA"))
    return false;
  QPDFObjectHandle type = QPDFObjectHandle::newNull();
  QPDFObjectHandle da = QPDFObjectHandle::newNull();
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle at = widget;
  for (int depth = 0; depth < 32 && at.isDictionary(); ++depth) {
    if (at.isIndirect() && !seen.insert(at.getObjGen()).second) break;
    if (type.isNull() && at.hasKey("/FT")) type = at.getKey("/FT");
    if (da.isNull() && at.hasKey("/DA")) da = at.getKey("/DA");
    at = at.getKey("/Parent");
  }
  if (!type.isNameAndEquals("/Tx") && !type.isNameAndEquals("/Ch"))
    return false;
  if (!da.isString() && form.isDictionary()) da = form.getKey("/DA");
  if (!da.isString()) return false;
  widget.replaceKey("/DA", QPDFObjectHandle::newString(da.getStringValue()));
  return true;
}

// The form's widgets (leaves of its field tree that are widget
// annotations) that no page lists any more: flattening burnt them in.
std::set<QPDFObjGen> widgets_off_the_pages(QPDF& q,
                                           const std::set<QPDFObjGen>& shown) {
  std::set<QPDFObjGen> gone, seen;
  QPDFObjectHandle acro = q.getRoot().getKey("/AcroForm");
  if (!acro.isDictionary() || !acro.getKey("/Fields").isArray()) return gone;
  std::vector<std::pair<QPDFObjectHandle, int>> todo;
  for (QPDFObjectHandle f : acro.getKey("/Fields").aitems())
    todo.emplace_back(f, 0);
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node.isDictionary() || depth > 32) continue;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray() && kids.getArrayNItems() > 0) {
      for (QPDFObjectHandle k : kids.aitems()) todo.emplace_back(k, depth + 1);
      continue;
    }
    if (node.isIndirect() &&
        node.getKey("/Subtype").isNameAndEquals("/Widget") &&
        !shown.count(node.getObjGen()))
      gone.insert(node.getObjGen());
  }
  return gone;
}

// PDFium's screen flattening burns in what is marked "no view" (it looks
// at the hidden and invisible flags only): such an annotation is hidden
// from it, its own flags noted to be put back.
void hide_from_flattening(QPDFObjectHandle annot) {
  const long long f = flags_of(annot);
  if (!(f & kNoView) || (f & kHidden)) return;
  annot.replaceKey(kOwnFlags, QPDFObjectHandle::newInteger(f));
  annot.replaceKey("/F", QPDFObjectHandle::newInteger(f | kHidden));
}

void restore_own_flags(QPDFObjectHandle annot) {
  if (!annot.isDictionary() || !annot.hasKey(kOwnFlags)) return;
  annot.replaceKey("/F", annot.getKey(kOwnFlags));
  annot.removeKey(kOwnFlags);
}

}  // namespace

std::vector<std::uint64_t> pages_flattening_burns_in(
    std::span<const std::uint8_t> pdf, std::span<const std::uint64_t> pages) {
  auto q = read_bytes(pdf);
  return pages_flattening_burns_in(*q, pdf, pages);
}

std::vector<std::uint64_t> pages_flattening_burns_in(
    QPDF& q, std::span<const std::uint8_t> pdf,
    std::span<const std::uint64_t> pages) {
  PageFinder find(q, pdf);
  std::vector<std::uint64_t> out;
  for (std::uint64_t p : pages) {
    QPDFObjectHandle page = find.at(p);
    if (!page.isDictionary()) continue;
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (QPDFObjectHandle a : annots.aitems()) {
      if (!a.isDictionary() || subtype_of(a) == "/Popup") continue;
      const long long f = flags_of(a);
      if (f & (kInvisible | kHidden | kNoView)) continue;
      if (survives_flattening_only_when_kept(a)) continue;
      out.push_back(p);
      break;
    }
  }
  return out;
}

std::optional<Bytes> with_unflattened_annotations_set_aside(
    std::span<const std::uint8_t> pdf, std::span<const std::uint64_t> only) {
  auto q = read_bytes(pdf);
  bool any = false;
  const auto all = pages_as_counted(*q);
  const QPDFObjectHandle form = q->getRoot().getKey("/AcroForm");
  std::vector<QPDFObjectHandle> chosen;
  if (only.empty()) {
    chosen = all;
  } else {
    for (std::uint64_t p : only)
      if (p < all.size()) chosen.push_back(all[p]);
  }
  for (QPDFObjectHandle page : chosen) {
    if (!page.isDictionary()) continue;
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    // PDFium's flattening reads the boxes and writes the resources of the
    // page's own dictionary: it would give a page that inherits its media
    // box US Letter, and write the burnt-in appearances into a new empty
    // /Resources in place of the inherited fonts and forms.
    if (annots.getArrayNItems() > 0 && inherited_attributes::hold(page))
      any = true;
    std::set<QPDFObjGen> kept_ids;
    std::vector<QPDFObjectHandle> kept;
    for (QPDFObjectHandle a : annots.aitems()) {
      if (!a.isDictionary()) continue;
      if (holds_inherited_appearance_string(a, form)) any = true;
      if (flags_of(a) & kNoView && !(flags_of(a) & kHidden)) {
        hide_from_flattening(a);
        any = true;
      }
      if (survives_flattening_only_when_kept(a)) {
        if (a.isIndirect()) kept_ids.insert(a.getObjGen());
        kept.push_back(a);
        // PDFium draws an appearance of its own for some kinds (notes,
        // shapes, markup, ink) when it loads the page, and burns that in:
        // noted, so that what was burnt in is not put back as well.
        if (!has_normal_appearance(a) &&
            !(flags_of(a) & (kInvisible | kHidden | kNoView)) &&
            subtype_of(a) != "/Link")
          a.replaceKey(kNoAppearance, QPDFObjectHandle::newBool(true));
      }
    }
    // A pop-up goes with its parent: kept when the parent is.
    std::erase_if(kept, [&](QPDFObjectHandle a) {
      if (!a.getKey("/Subtype").isNameAndEquals("/Popup")) return false;
      QPDFObjectHandle parent = a.getKey("/Parent");
      return parent.isIndirect() && !kept_ids.count(parent.getObjGen());
    });
    if (kept.empty()) continue;
    page.replaceKey(kSetAside, QPDFObjectHandle::newArray(kept));
    any = true;
  }
  if (!any) return std::nullopt;
  return write_to_memory(*q);
}

Bytes with_set_aside_annotations_restored(std::span<const std::uint8_t> pdf) {
  auto q = read_bytes(pdf);
  std::set<QPDFObjGen> shown;
  for (QPDFObjectHandle page : pages_as_counted(*q)) {
    if (!page.isDictionary()) continue;
    // Not flattened (the page kept its annotations) or kept aside: the
    // flags hidden from the flattening are put back.
    QPDFObjectHandle annots = page.getKey("/Annots");
    const auto unmark = [](QPDFObjectHandle a) {
      restore_own_flags(a);
      if (a.isDictionary()) {
        a.removeKey(kNoAppearance);
        a.removeKey(field_appearance::kOwnAppearance);
      }
    };
    if (annots.isArray())
      for (QPDFObjectHandle a : annots.aitems()) unmark(a);
    if (page.hasKey(kSetAside)) {
      QPDFObjectHandle kept = page.getKey(kSetAside);
      page.removeKey(kSetAside);
      // Flattened (its /Annots gone): what was kept aside comes back, but
      // for what PDFium drew an appearance for and burnt in (it now has
      // one), with the pop-ups of those.
      if (!annots.isArray() && kept.isArray()) {
        std::set<QPDFObjGen> burnt;
        for (QPDFObjectHandle a : kept.aitems())
          if (a.isDictionary() && a.hasKey(kNoAppearance) &&
              has_normal_appearance(a) && a.isIndirect())
            burnt.insert(a.getObjGen());
        QPDFObjectHandle back = QPDFObjectHandle::newArray();
        for (QPDFObjectHandle a : kept.aitems()) {
          if (a.isIndirect() && burnt.count(a.getObjGen())) continue;
          QPDFObjectHandle parent = a.getKey("/Parent");
          if (subtype_of(a) == "/Popup" && parent.isIndirect() &&
              burnt.count(parent.getObjGen()))
            continue;
          back.appendItem(a);
        }
        if (back.getArrayNItems() > 0) page.replaceKey("/Annots", back);
        annots = back;
      }
      if (kept.isArray())
        for (QPDFObjectHandle a : kept.aitems()) unmark(a);
    }
    const std::set<QPDFObjGen> on_page = annotations_of(page);
    shown.insert(on_page.begin(), on_page.end());
  }
  // The fields of burnt-in widgets leave the form; a form left without
  // fields goes (PDFium adds one, with no fields, for the fonts of the
  // appearances it draws).
  drop_widgets_from_form(*q, widgets_off_the_pages(*q, shown));
  QPDFObjectHandle acro = q->getRoot().getKey("/AcroForm");
  if (acro.isDictionary() && !acro.hasKey("/XFA") &&
      (!acro.getKey("/Fields").isArray() ||
       acro.getKey("/Fields").getArrayNItems() == 0))
    q->getRoot().removeKey("/AcroForm");
  return write_to_memory(*q);
}

Bytes with_lost_graphics_states_restored(std::span<const std::uint8_t> before,
                                         Bytes after, std::size_t index) {
  try {
    auto qb = read_bytes(before);
    auto qa = read_bytes(after);
    auto pb = pages_as_counted(*qb);
    auto pa = pages_as_counted(*qa);
    if (index >= pb.size() || index >= pa.size()) return after;
    if (!pb[index].isDictionary() || !pa[index].isDictionary()) return after;
    QPDFObjectHandle had = pb[index].getKey("/Resources").getKey("/ExtGState");
    QPDFObjectHandle resources = pa[index].getKey("/Resources");
    if (!had.isDictionary() || !resources.isDictionary()) return after;
    QPDFObjectHandle has = resources.getKey("/ExtGState");
    bool missing = false;
    for (const auto& [name, value] : had.ditems()) {
      if (has.isDictionary() && has.hasKey(name)) continue;
      if (!has.isDictionary()) {
        has = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/ExtGState", has);
      }
      QPDFObjectHandle state =
          value.isIndirect() ? value : qb->makeIndirectObject(value);
      has.replaceKey(name, qa->copyForeignObject(state));
      missing = true;
    }
    if (!missing) return after;
    return write_to_memory(*qa);
  } catch (const std::exception&) {
    return after;
  }
}

}  // namespace folvane::qpdf_rewrite
