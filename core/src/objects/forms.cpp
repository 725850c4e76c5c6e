/*
 * Edits the AcroForm fields of a document given as bytes. add_form_field parses the document, adds
 * a new text or check-box widget to a page and to /AcroForm /Fields, and writes the whole document
 * anew. The other functions walk widgets and field trees through /Parent and /Kids, bounded by
 * kMaxFieldDepth and by sets of visited objects against loops. with_field_types_in_reach and
 * with_button_states_as_names append only the objects they changed as an incremental update. Like
 * inherited_max_lengths, they answer empty on any exception instead of throwing.
 */
#include "folvane/objects/forms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string_view>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/page_lookup.h"
#include "objects/page_occurrences.h"

namespace folvane::forms {

namespace {

// Returns true also for an empty string, so an empty name is rejected as well.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' &&
        c != '\v')
      return false;
  return true;
}

// A real of single precision, in the shortest form that reads back.
QPDFObjectHandle real32(double v) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(),
                           static_cast<float>(v), std::chars_format::fixed);
  return QPDFObjectHandle::newReal(std::string(buf.data(), res.ptr));
}

// The /T strings of the top-level fields that are references to
// dictionaries.
std::vector<std::string> existing_names(QPDFObjectHandle root) {
  std::vector<std::string> names;
  if (!root.isDictionary()) return names;
  auto acro = root.getKey("/AcroForm");
  if (!acro.isDictionary()) return names;
  auto fields = acro.getKey("/Fields");
  if (!fields.isArray()) return names;
  // getUTF8Value decodes both PDFDocEncoding and UTF-16 strings, so they compare directly with
  // spec.name.
  for (auto& f : fields.aitems()) {
    if (!f.isIndirect() || !f.isDictionary()) continue;
    auto t = f.getKey("/T");
    if (t.isString()) names.push_back(t.getUTF8Value());
  }
  return names;
}

}  // namespace

void check_request(const FormFieldSpec& spec) {
  if (blank(spec.name))
    throw FolvaneError::edit("Feldname darf nicht leer sein");
  // Written as !(x > 0), which also rejects NaN, because every comparison with NaN is false.
  if (!(spec.width > 0) || !(spec.height > 0))
    throw FolvaneError::edit("Feldgröße muss positiv sein");
}

Bytes add_form_field(std::span<const std::uint8_t> doc,
                     const FormFieldSpec& spec) {
  check_request(spec);

  QPDF pdf;
  try {
    read_bytes(pdf, doc, nullptr, "dokument.pdf");
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("PDF konnte nicht geparst werden: ") +
                             e.what());
  }

  QPDFObjectHandle page;
  QPDFObjectHandle root;
  try {
    page_occurrences::make_listable(pdf);
    const auto& pages = pdf.getAllPages();
    if (spec.page_index >= pages.size())
      throw FolvaneError::page_index_out_of_range(spec.page_index,
                                                  pages.size());
    page = pages[spec.page_index];
    root = pdf.getTrailer().getKey("/Root");
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("PDF konnte nicht geparst werden: ") +
                             e.what());
  }

  // Duplicates are rejected before anything in the document has changed.
  for (const auto& n : existing_names(root))
    if (n == spec.name)
      throw FolvaneError::edit("Feldname \"" + spec.name +
                               "\" existiert bereits");

  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));

  auto w = QPDFObjectHandle::newDictionary();
  w.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
  w.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
  w.replaceKey("/FT",
               QPDFObjectHandle::newName(spec.is_checkbox ? "/Btn" : "/Tx"));
  // A text string: PDFDocEncoding where it suffices, else UTF-16BE, so
  // names beyond ASCII read the same in every viewer.
  w.replaceKey("/T", QPDFObjectHandle::newUnicodeString(spec.name));
  auto rect = QPDFObjectHandle::newArray();
  rect.appendItem(real32(spec.x));
  rect.appendItem(real32(spec.y));
  rect.appendItem(real32(spec.x + spec.width));
  rect.appendItem(real32(spec.y + spec.height));
  w.replaceKey("/Rect", rect);
  // Flag 4 is Print.
  w.replaceKey("/F", QPDFObjectHandle::newInteger(4));
  w.replaceKey("/P", page);
  // Names /Helv at 10 points in black; a form created below maps /Helv in its /DR to the Helvetica
  // font object.
  w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
  // A check box starts unchecked, with both its value and its state set to /Off.
  if (spec.is_checkbox) {
    w.replaceKey("/V", QPDFObjectHandle::newName("/Off"));
    w.replaceKey("/AS", QPDFObjectHandle::newName("/Off"));
  }
  // /MK /R is written only for a non-zero rotation.
  if (spec.rotation != 0) {
    auto mk = QPDFObjectHandle::newDictionary();
    mk.replaceKey("/R", QPDFObjectHandle::newInteger(spec.rotation));
    w.replaceKey("/MK", mk);
  }
  // One indirect dictionary serves as both field and widget, so the same reference goes into
  // /Annots and /Fields.
  auto widget = pdf.makeIndirectObject(w);

  // The page's /Annots: extended in place, through its reference, or new.
  if (!page.isDictionary())
    throw FolvaneError::edit(
        "Seiten-Dictionary nicht zugreifbar: kein Dictionary");
  auto annots = page.getKey("/Annots");
  if (annots.isArray()) {
    annots.appendItem(widget);
  } else if (annots.isIndirect()) {
    // An /Annots that refers to something other than an array is refused rather than replaced.
    throw FolvaneError::edit("/Annots-Referenz zeigt nicht auf ein Array");
  } else {
    auto fresh = QPDFObjectHandle::newArray();
    fresh.appendItem(widget);
    page.replaceKey("/Annots", fresh);
  }

  if (!root.isDictionary())
    throw FolvaneError::edit("Katalog nicht auffindbar: /Root fehlt");
  auto acro = root.getKey("/AcroForm");
  if (acro.isDictionary()) {
    auto fields = acro.getKey("/Fields");
    if (fields.isArray()) {
      fields.appendItem(widget);
    } else {
      auto fresh = QPDFObjectHandle::newArray();
      fresh.appendItem(widget);
      acro.replaceKey("/Fields", fresh);
    }
    // No appearance stream is written for the widget, so viewers are asked to draw one.
    acro.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
  } else if (acro.isIndirect()) {
    throw FolvaneError::edit(
        "/AcroForm-Referenz zeigt nicht auf ein Dictionary");
  } else {
    // A new form gets /DA and a /DR font that match the widget's /DA.
    auto form = QPDFObjectHandle::newDictionary();
    auto fields = QPDFObjectHandle::newArray();
    fields.appendItem(widget);
    form.replaceKey("/Fields", fields);
    form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
    form.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
    auto helv = QPDFObjectHandle::newDictionary();
    helv.replaceKey("/Helv", font);
    auto dr = QPDFObjectHandle::newDictionary();
    dr.replaceKey("/Font", helv);
    form.replaceKey("/DR", dr);
    root.replaceKey("/AcroForm", form);
  }

  try {
    limits::keep_oversized_streams_stored(pdf, false);
    // The whole document is written anew, not appended as an update.
    QPDFWriter writer(pdf);
    return write_to_bytes(writer);
  } catch (const std::exception& e) {
    throw pdf_save_error(e.what());
  }
}

namespace {

// Field trees are never deeper than this in a real form; a /Parent chain
// that runs further (or loops) is followed no further.
constexpr int kMaxFieldDepth = 32;

// The value of an inheritable field attribute: the widget's own, else that
// of its nearest field ancestor that sets it; null when none does.
QPDFObjectHandle field_attribute(QPDFObjectHandle widget,
                                 const std::string& key) {
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle at = widget;
  for (int depth = 0; depth < kMaxFieldDepth && at.isDictionary(); ++depth) {
    // Only indirect objects can form a loop, so only they are recorded. For example, a widget
    // without /FT whose parent has /FT /Tx returns /Tx.
    if (at.isIndirect() && !seen.insert(at.getObjGen()).second) break;
    if (at.hasKey(key)) return at.getKey(key);
    at = at.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

// The widgets of page `page_index`, by annotation index; empty when the
// page cannot be found.
std::vector<QPDFObjectHandle> page_annotations(QPDF& q,
                                               std::size_t page_index) {
  // Keeps every entry, dictionaries or not, so an index in the result equals the annotation's
  // position in /Annots.
  std::vector<QPDFObjectHandle> out;
  PageFinder find(q, PageFinder::Document::AsRead);
  QPDFObjectHandle page = find.at(page_index);
  if (!page.isDictionary()) return out;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return out;
  for (QPDFObjectHandle a : annots.aitems()) out.push_back(a);
  return out;
}

}  // namespace

std::map<std::size_t, std::uint32_t> inherited_max_lengths(
    std::span<const std::uint8_t> doc, std::size_t page_index) {
  std::map<std::size_t, std::uint32_t> out;
  try {
    QPDF q;
    read_bytes(q, doc);
    const auto annots = page_annotations(q, page_index);
    for (std::size_t i = 0; i < annots.size(); ++i) {
      QPDFObjectHandle a = annots[i];
      // Only annotations without a /MaxLen of their own but with a positive inherited one are
      // listed. For example, a parent with /MaxLen 5 gives out[i] = 5; values above the uint32
      // range are clamped.
      if (!a.isDictionary() || a.hasKey("/MaxLen")) continue;
      QPDFObjectHandle len = field_attribute(a, "/MaxLen");
      if (!len.isInteger() || len.getIntValue() <= 0) continue;
      out[i] = static_cast<std::uint32_t>(std::min<long long>(
          len.getIntValue(), std::numeric_limits<std::uint32_t>::max()));
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

std::optional<Bytes> with_field_types_in_reach(
    std::span<const std::uint8_t> doc) {
  try {
    QPDF q;
    read_bytes(q, doc);
    QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
    QPDFObjectHandle fields = form.isDictionary() ? form.getKey("/Fields")
                                                  : QPDFObjectHandle::newNull();
    if (!fields.isArray()) return std::nullopt;
    // The field tree walked as a reader that knows only fields and their
    // parents does: a node without kids, or whose first kid is a widget
    // alone (no name, no kids), is a field; the others hold fields.
    std::vector<QPDFObjGen> changed;
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, int>> todo;
    for (QPDFObjectHandle f : fields.aitems()) todo.emplace_back(f, 0);
    while (!todo.empty()) {
      auto [node, depth] = todo.back();
      todo.pop_back();
      // A node beyond kMaxFieldDepth or already visited is skipped; the `seen` set ends loops in
      // /Kids.
      if (!node.isDictionary() || depth > kMaxFieldDepth ||
          (node.isIndirect() && !seen.insert(node.getObjGen()).second))
        continue;
      QPDFObjectHandle kids = node.getKey("/Kids");
      QPDFObjectHandle first = kids.isArray() && kids.getArrayNItems() > 0
                                   ? kids.getArrayItem(0)
                                   : QPDFObjectHandle::newNull();
      // Only the first kid is examined to decide whether a node holds further fields.
      if (kids.isArray() && first.isDictionary() &&
          (first.hasKey("/T") || first.hasKey("/Kids"))) {
        for (QPDFObjectHandle k : kids.aitems())
          todo.emplace_back(k, depth + 1);
        continue;
      }
      QPDFObjectHandle parent = node.getKey("/Parent");
      if (node.hasKey("/FT") || (parent.isDictionary() && parent.hasKey("/FT")))
        continue;
      QPDFObjectHandle type = field_attribute(node, "/FT");
      // Only an indirect object can be listed in the update, so a direct node keeps its missing
      // /FT.
      if (!type.isName() || !node.isIndirect()) continue;
      node.replaceKey("/FT", QPDFObjectHandle::newName(type.getName()));
      changed.push_back(node.getObjGen());
    }
    // Nothing changed means nothing is appended.
    if (changed.empty()) return std::nullopt;
    return append_incremental_update(doc, q, changed, {}, true).bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

bool is_button_field(QPDFObjectHandle widget) {
  return field_attribute(widget, "/FT").isNameAndEquals("/Btn");
}

// The dictionary that holds a widget's field value: the widget itself when
// it is its own field (it has /T), else its nearest ancestor with /T.
QPDFObjectHandle value_holder(QPDFObjectHandle widget) {
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle at = widget;
  for (int depth = 0; depth < kMaxFieldDepth && at.isDictionary(); ++depth) {
    if (at.isIndirect() && !seen.insert(at.getObjGen()).second) break;
    // A node with /T, or the top of the chain (no dictionary /Parent), holds the value; after a
    // loop or too deep a chain, the widget itself is used.
    if (at.hasKey("/T") || !at.getKey("/Parent").isDictionary()) return at;
    at = at.getKey("/Parent");
  }
  return widget;
}

// The names of a widget's normal appearance states other than /Off.
std::vector<std::string> on_states(QPDFObjectHandle widget) {
  std::vector<std::string> out;
  // The keys of /AP /N other than /Off, as names with their leading slash.
  QPDFObjectHandle n = widget.getKey("/AP").isDictionary()
                           ? widget.getKey("/AP").getKey("/N")
                           : QPDFObjectHandle::newNull();
  if (n.isDictionary())
    for (const auto& key : n.getKeys())
      if (key != "/Off") out.push_back(key);
  return out;
}

}  // namespace

std::optional<Bytes> with_button_states_as_names(
    std::span<const std::uint8_t> doc, std::span<const std::uint64_t> pages) {
  try {
    QPDF q;
    read_bytes(q, doc);
    std::vector<QPDFObjGen> changed;
    std::set<QPDFObjGen> holders_seen;
    const auto note = [&](QPDFObjectHandle o) {
      if (o.isIndirect()) changed.push_back(o.getObjGen());
    };
    // Every widget of a field the page shows, the field's widgets on other
    // pages included (a radio group spans pages).
    std::vector<QPDFObjectHandle> widgets;
    std::vector<QPDFObjectHandle> on_pages;
    // Pages are taken as given; each holder's kids are added once, so a field's widgets on pages
    // not listed are reached too.
    for (std::uint64_t p : pages)
      for (QPDFObjectHandle a : page_annotations(q, p)) on_pages.push_back(a);
    for (QPDFObjectHandle a : on_pages) {
      if (!a.isDictionary() || !is_button_field(a)) continue;
      widgets.push_back(a);
      QPDFObjectHandle holder = value_holder(a);
      if (holder.isIndirect() &&
          !holders_seen.insert(holder.getObjGen()).second)
        continue;
      QPDFObjectHandle kids = holder.getKey("/Kids");
      if (kids.isArray())
        for (QPDFObjectHandle k : kids.aitems())
          if (k.isDictionary() && k.getObjGen() != a.getObjGen())
            widgets.push_back(k);
    }
    std::set<QPDFObjGen> done;
    for (QPDFObjectHandle w : widgets) {
      // A widget reached both through a page and through its holder is converted only once.
      if (w.isIndirect() && !done.insert(w.getObjGen()).second) continue;
      QPDFObjectHandle as = w.getKey("/AS");
      if (as.isString()) {
        // For example, a state written as the string (Yes) becomes the name /Yes.
        w.replaceKey("/AS", QPDFObjectHandle::newName("/" + as.getUTF8Value()));
        note(w);
      }
    }
    // A value written as a string: the state of the field's checked
    // widget where one is checked, else the string as a name when it is
    // one of the field's states, else /Off.
    holders_seen.clear();
    for (QPDFObjectHandle w : widgets) {
      QPDFObjectHandle holder = value_holder(w);
      if (holder.isIndirect() &&
          !holders_seen.insert(holder.getObjGen()).second)
        continue;
      QPDFObjectHandle v = holder.getKey("/V");
      if (!v.isString()) continue;
      std::string state = "/Off";
      std::set<std::string> states;
      // All collected widgets of the same holder contribute their states; the last checked one
      // decides. For example, /V (Choice2) with no widget checked but Choice2 among the /AP states
      // becomes /V /Choice2; otherwise the value becomes /Off.
      for (QPDFObjectHandle k : widgets) {
        if (value_holder(k).getObjGen() != holder.getObjGen()) continue;
        for (const auto& s : on_states(k)) states.insert(s);
        QPDFObjectHandle as = k.getKey("/AS");
        if (as.isName() && as.getName() != "/Off") state = as.getName();
      }
      if (state == "/Off" && states.count("/" + v.getUTF8Value()))
        state = "/" + v.getUTF8Value();
      holder.replaceKey("/V", QPDFObjectHandle::newName(state));
      note(holder);
    }
    if (changed.empty()) return std::nullopt;
    // A dictionary that is both widget and holder can be noted twice, so the list is sorted and
    // its duplicates removed.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return append_incremental_update(doc, q, changed, {}, true).bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane::forms
