// Annotations and form fields for an archive file: every annotation that
// shows something has its own normal appearance and prints, kinds an archive
// may not hold leave, hidden ones leave too (an archive file may not hide
// anything, and showing them would change the page), and viewers are no
// longer asked to draw fields anew: what they would have drawn from the
// values is drawn once, here.
#include <optional>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <set>
#include <vector>

#include "objects/pdfa_appearance.h"
#include "objects/pdfa_internal.h"

namespace folvane::pdfa::detail {

namespace {

constexpr long long kInvisible = 1, kHidden = 2, kPrint = 4, kNoView = 32,
                    kToggleNoView = 256;

bool forbidden_kind(const std::string& kind) {
  return kind == "3D" || kind == "Sound" || kind == "Screen" ||
         kind == "Movie" || kind == "RichMedia";
}

bool same(QPDFObjectHandle a, QPDFObjectHandle b) {
  return a.isIndirect() && b.isIndirect() ? a.getObjGen() == b.getObjGen()
                                          : a.isSameObjectAs(b);
}

void remove_from_page(QPDF& q, QPDFObjectHandle annot, int page) {
  QPDFObjectHandle p = q.getAllPages().at(static_cast<std::size_t>(page));
  QPDFObjectHandle annots = p.getKey("/Annots");
  if (!annots.isArray()) return;
  auto kept = QPDFObjectHandle::newArray();
  for (auto& a : annots.aitems()) {
    if (!same(a, annot)) kept.appendItem(a);
  }
  p.replaceKey("/Annots", kept);
}

bool is_button(QPDFObjectHandle annot) {
  return QPDFFormFieldObjectHelper(annot).getFieldType() == "/Btn";
}

// Takes removed widgets out of the form's field tree, and fields whose
// every widget went with them.
bool prune_fields(QPDFObjectHandle list,
                  const std::vector<QPDFObjectHandle>& removed,
                  std::set<QPDFObjGen>& seen, int depth) {
  if (!list.isArray() || depth > 64) return false;
  auto kept = QPDFObjectHandle::newArray();
  bool changed = false;
  for (auto& field : list.aitems()) {
    bool drop = false;
    if (field.isDictionary() &&
        (!field.isIndirect() || seen.insert(field.getObjGen()).second)) {
      for (auto& r : removed) drop = drop || same(field, r);
      QPDFObjectHandle kids = field.getKey("/Kids");
      if (!drop && kids.isArray() && kids.getArrayNItems() > 0 &&
          prune_fields(kids, removed, seen, depth + 1)) {
        changed = true;
        drop = field.getKey("/Kids").getArrayNItems() == 0;
      }
    }
    if (drop)
      changed = true;
    else
      kept.appendItem(field);
  }
  if (changed) list.setArrayFromVector(kept.getArrayAsVector());
  return changed;
}

// With /NeedAppearances a viewer draws text and choice fields from their
// values and shows a button in the state its value names, whatever the
// stored appearances say; the archive file must show the same without
// asking. Nothing when the value cannot be drawn (the stored appearance
// then stays).
std::optional<QPDFObjectHandle> appearance_from_value(QPDF& q,
                                                      QPDFObjectHandle annot) {
  QPDFFormFieldObjectHelper field(annot);
  const std::string type = field.getFieldType();
  if (type == "/Tx" || type == "/Ch") return make_appearance(q, annot);
  if (type != "/Btn") return std::nullopt;
  // A button with a look of its own (/MK: border, background, caption or
  // the mark it shows when on) is drawn from it by viewers asked to draw,
  // whatever it stores (LaTeX's hyperref stores an empty dictionary, an
  // empty form or a glyph of its own), a check box or radio button in the
  // state its value names.
  const bool own_look = annot.getKey("/MK").isDictionary();
  if (field.getFlags() & (1 << 16))
    return own_look ? make_appearance(q, annot) : std::nullopt;
  QPDFObjectHandle ap = annot.getKey("/AP");
  QPDFObjectHandle n =
      ap.isDictionary() ? ap.getKey("/N") : QPDFObjectHandle::newNull();
  QPDFObjectHandle v = field.getInheritableFieldValue("/V");
  if (!n.isDictionary() || own_look) return make_appearance(q, annot);
  const std::string state =
      v.isName() && n.getKey(v.getName()).isStream() ? v.getName() : "/Off";
  annot.replaceKey("/AS", QPDFObjectHandle::newName(state));
  if (!n.getKey(state).isStream()) {
    // A state it has no appearance for shows nothing: an appearance that
    // draws nothing, so that the state it is in is one of its own.
    QPDFObjectHandle nothing = q.newStream("");
    nothing.getDict().replaceKey("/Type",
                                 QPDFObjectHandle::newName("/XObject"));
    nothing.getDict().replaceKey("/Subtype",
                                 QPDFObjectHandle::newName("/Form"));
    nothing.getDict().replaceKey("/BBox", annot.getKey("/Rect").shallowCopy());
    n.replaceKey(state, nothing);
  }
  return std::nullopt;
}

// The normal appearance the annotation already has, reduced to what an
// archive file allows: a stream, or for a button a dictionary of state
// streams (or a stream, which the caller makes one). Null when it has none.
QPDFObjectHandle usable_normal(QPDFObjectHandle annot, bool button) {
  QPDFObjectHandle ap = annot.getKey("/AP");
  if (!ap.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle n = ap.getKey("/N");
  if (n.isStream()) return n;
  if (!n.isDictionary()) return QPDFObjectHandle::newNull();
  if (button) {
    for (auto& [state, stream] : n.ditems())
      if (!stream.isStream()) return QPDFObjectHandle::newNull();
    return n.getKeys().empty() ? QPDFObjectHandle::newNull() : n;
  }
  QPDFObjectHandle as = annot.getKey("/AS");
  if (as.isName() && n.getKey(as.getName()).isStream())
    return n.getKey(as.getName());
  return QPDFObjectHandle::newNull();
}

// A button's normal appearance must be a dictionary of states. One stream,
// shown whatever the state, becomes the appearance of the state the widget
// is in: the one /AS names, else the field's value, else off; /AS then
// names it, so the widget shows what it showed.
QPDFObjectHandle as_states(QPDFObjectHandle annot, QPDFObjectHandle stream) {
  QPDFObjectHandle as = annot.getKey("/AS");
  QPDFObjectHandle v =
      QPDFFormFieldObjectHelper(annot).getInheritableFieldValue("/V");
  const std::string state = as.isName()  ? as.getName()
                            : v.isName() ? v.getName()
                                         : std::string("/Off");
  auto states = QPDFObjectHandle::newDictionary();
  states.replaceKey(state, stream);
  annot.replaceKey("/AS", QPDFObjectHandle::newName(state));
  return states;
}

}  // namespace

void prepare_annotations(QPDF& q, Report& report) {
  QPDFObjectHandle acro = q.getRoot().getKey("/AcroForm");
  QPDFObjectHandle need = acro.isDictionary() ? acro.getKey("/NeedAppearances")
                                              : QPDFObjectHandle::newNull();
  const bool viewer_draws = need.isBool() && need.getBoolValue();
  std::vector<QPDFObjectHandle> removed;
  for_each_annotation(q, [&](QPDFObjectHandle annot, int page) {
    const std::string kind = annotation_kind(annot);
    if (forbidden_kind(kind)) {
      remove_from_page(q, annot, page);
      removed.push_back(annot);
      ++report.annotations_removed;
      return;
    }
    QPDFObjectHandle flags = annot.getKey("/F");
    if (kind != "Popup" && flags.isInteger() &&
        (flags.getIntValue() & (kHidden | kNoView))) {
      remove_from_page(q, annot, page);
      removed.push_back(annot);
      ++report.hidden_removed;
      return;
    }
    if (kind == "FileAttachment") {
      QPDFObjectHandle file = attached_file(annot);
      bool archive = false;
      auto data = decoded_within(file, kDecodeLimit);
      archive = data && is_pdfa_file(*data);
      if (!archive) {
        remove_from_page(q, annot, page);
        removed.push_back(annot);
        ++report.embedded_files_removed;
        return;
      }
    }
    // Flags: printable and shown. A pop-up keeps its own flags unless it
    // has some (it opens only with its parent).
    QPDFObjectHandle f = annot.getKey("/F");
    if (kind != "Popup" || f.isInteger()) {
      const long long before = f.isInteger() ? f.getIntValue() : -1;
      const long long after = ((before < 0 ? 0 : before) | kPrint) &
                              ~(kInvisible | kHidden | kNoView | kToggleNoView);
      if (after != before) {
        annot.replaceKey("/F", QPDFObjectHandle::newInteger(after));
        ++report.annotations_fixed;
      }
    }
    if (kind == "Popup" || kind == "Link") return;

    const bool button = kind == "Widget" && is_button(annot);
    QPDFObjectHandle normal = QPDFObjectHandle::newNull();
    if (viewer_draws && kind == "Widget") {
      if (auto drawn = appearance_from_value(q, annot)) {
        normal = *drawn;
        ++report.appearances_created;
      }
    }
    if (normal.isNull()) normal = usable_normal(annot, button);
    if (normal.isNull()) {
      auto made = make_appearance(q, annot);
      if (!made)
        throw refusal("Die Anmerkung vom Typ „" + kind + "“ (" +
                      page_label(page) +
                      ") hat kein Erscheinungsbild, und es lässt sich keines "
                      "erzeugen");
      normal = *made;
      ++report.appearances_created;
    }
    if (button && normal.isStream()) normal = as_states(annot, normal);
    // Only the normal appearance may stay (no rollover or down state).
    auto ap = QPDFObjectHandle::newDictionary();
    ap.replaceKey("/N", normal);
    annot.replaceKey("/AP", ap);
  });

  // A pop-up opens only with its parent: one whose parent left goes too.
  if (!removed.empty()) {
    for_each_annotation(q, [&](QPDFObjectHandle annot, int page) {
      if (annotation_kind(annot) != "Popup") return;
      QPDFObjectHandle parent = annot.getKey("/Parent");
      for (auto& r : removed)
        if (parent.isDictionary() && same(parent, r)) {
          remove_from_page(q, annot, page);
          return;
        }
    });
  }
  if (acro.isDictionary() && !removed.empty()) {
    std::set<QPDFObjGen> seen;
    prune_fields(acro.getKey("/Fields"), removed, seen, 0);
  }
  if (acro.isDictionary() && acro.hasKey("/NeedAppearances")) {
    // Every widget has its appearance now (or the export was refused
    // above), so viewers need not draw the fields anew.
    acro.removeKey("/NeedAppearances");
    report.need_appearances_removed = true;
  }
}

}  // namespace folvane::pdfa::detail
