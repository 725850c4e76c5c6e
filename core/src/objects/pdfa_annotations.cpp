// Annotations and form fields for an archive file: every annotation that
// shows something has its own normal appearance and prints, kinds an archive
// may not hold leave, and viewers are no longer asked to draw fields anew.
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <set>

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

void remove_from_page(QPDF& q, QPDFObjectHandle annot, int page) {
  QPDFObjectHandle p = q.getAllPages().at(static_cast<std::size_t>(page));
  QPDFObjectHandle annots = p.getKey("/Annots");
  if (!annots.isArray()) return;
  auto kept = QPDFObjectHandle::newArray();
  for (auto& a : annots.aitems()) {
    const bool same = a.isIndirect() && annot.isIndirect()
                          ? a.getObjGen() == annot.getObjGen()
                          : a.isSameObjectAs(annot);
    if (!same) kept.appendItem(a);
  }
  p.replaceKey("/Annots", kept);
}

bool is_button(QPDFObjectHandle annot) {
  return QPDFFormFieldObjectHelper(annot).getFieldType() == "/Btn";
}

// The normal appearance the annotation already has, reduced to what an
// archive file allows: a stream, or for a button a dictionary of state
// streams. Null when it has none.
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

}  // namespace

void prepare_annotations(QPDF& q, Report& report) {
  for_each_annotation(q, [&](QPDFObjectHandle annot, int page) {
    const std::string kind = subtype_of(annot);
    if (forbidden_kind(kind)) {
      remove_from_page(q, annot, page);
      ++report.annotations_removed;
      return;
    }
    if (kind == "FileAttachment") {
      QPDFObjectHandle file = attached_file(annot);
      bool archive = false;
      auto data = decoded_within(file, kDecodeLimit);
      archive = data && is_pdfa_file(*data);
      if (!archive) {
        remove_from_page(q, annot, page);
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
    QPDFObjectHandle normal = usable_normal(annot, button);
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
    // Only the normal appearance may stay (no rollover or down state).
    auto ap = QPDFObjectHandle::newDictionary();
    ap.replaceKey("/N", normal);
    annot.replaceKey("/AP", ap);
  });

  QPDFObjectHandle acro = q.getRoot().getKey("/AcroForm");
  if (acro.isDictionary() && acro.hasKey("/NeedAppearances")) {
    // Every widget has its appearance now (or the export was refused
    // above), so viewers need not draw the fields anew.
    acro.removeKey("/NeedAppearances");
    report.need_appearances_removed = true;
  }
}

}  // namespace folvane::pdfa::detail
