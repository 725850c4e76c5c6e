#include "objects/qpdf_tidy.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <string>

#include "base/qpdf_memory.h"
#include "folvane/base/number_format.h"
#include "objects/content_tokenizer.h"
#include "objects/content_writer.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/inherited_attributes.h"
#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/xref_table.h"

namespace folvane::qpdf_tidy {

namespace {

Bytes write(QPDF& q) {
  limits::keep_oversized_streams_stored(q, false);
  QPDFWriter w(q);
  // Only what the trailer reaches is written, so objects that no page and
  // no catalog entry use any more are left behind.
  w.setObjectStreamMode(qpdf_o_preserve);
  return write_to_bytes(w);
}

bool is_widget(QPDFObjectHandle node) {
  QPDFObjectHandle subtype = node.getKey("/Subtype");
  return subtype.isName() && subtype.getName() == "/Widget";
}

// Keeps the field nodes of `kids` that still have a widget on a page;
// returns whether anything is left. Visits each node once.
bool prune_fields(QPDFObjectHandle kids, const std::set<QPDFObjGen>& on_pages,
                  std::set<QPDFObjGen>& seen) {
  if (!kids.isArray()) return false;
  for (int i = kids.getArrayNItems() - 1; i >= 0; --i) {
    QPDFObjectHandle node = kids.getArrayItem(i);
    bool keep = true;
    if (!node.isDictionary()) {
      keep = false;
    } else if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
      keep = true;  // a cycle or a shared node: leave it as it is
    } else if (node.getKey("/Kids").isArray()) {
      QPDFObjectHandle sub = node.getKey("/Kids");
      const bool had = sub.getArrayNItems() > 0;
      const bool left = prune_fields(sub, on_pages, seen);
      keep = left || !had;
    } else if (is_widget(node)) {
      keep = node.isIndirect() && on_pages.count(node.getObjGen()) > 0;
    }
    if (!keep) kids.eraseItem(i);
  }
  return kids.getArrayNItems() > 0;
}

// Writes a content stream again with the forms it draws written in place.
class FormInliner {
 public:
  // A form nested deeper than the viewer draws.
  struct TooDeep {};

  explicit FormInliner(QPDFObjectHandle page_resources)
      : page_res_(page_resources) {}

  bool changed() const { return changed_; }
  // The names of the page's resource dictionary that were drawn in place.
  const std::set<std::string>& inlined_page_names() const {
    return page_names_;
  }

  // `resources`: the dictionary names in `content` refer to; `renames`: the
  // new names of this scope's resources in the page's dictionary (empty at
  // the page's own level).
  std::string run(const std::string& content, QPDFObjectHandle resources,
                  const std::map<std::string, std::string>& renames, int depth,
                  bool page_scope = true) {
    // Read in place: the decoded content is not copied to be tokenized.
    content_tokenizer::Tokenizer tokens(content, true);
    content_tokenizer::Token t;
    std::string out, pending_name, pending_space;
    bool has_pending = false;
    auto flush = [&] {
      if (has_pending)
        content_writer::append(
            out, name_text(pending_name, renames) + pending_space);
      has_pending = false;
      pending_space.clear();
    };
    while (tokens.next(t)) {
      const auto kind = t.kind();
      if (kind == content_tokenizer::Kind::Name) {
        flush();
        pending_name = t.value();
        has_pending = true;
        continue;
      }
      if (has_pending && (kind == content_tokenizer::Kind::Blank ||
                          kind == content_tokenizer::Kind::Comment)) {
        pending_space += t.raw();
        continue;
      }
      if (t.is_keyword("Do") && has_pending) {
        QPDFObjectHandle form = form_named(resources, pending_name);
        // A form the viewer no longer draws cannot be unfolded as it
        // shows; leaving it behind would leave part of the page unread.
        if (form.isStream() && depth >= kDrawnFormDepth) throw TooDeep{};
        if (form.isStream() && enter(form)) {
          if (page_scope) page_names_.insert(pending_name);
          content_writer::append(out, draw_inline(form, depth, page_scope));
          if (out.size() > most_) throw limits::content_too_large();
          leave(form);
          has_pending = false;
          pending_space.clear();
          changed_ = true;
          continue;
        }
      }
      flush();
      // Forms drawn many times, nested, multiply: the written content has
      // the same limit as a decoded one.
      if (out.size() > most_) throw limits::content_too_large();
      // Inline image data included: every byte is some token's.
      out += t.raw();
    }
    flush();
    return out;
  }

 private:
  static std::string name_text(
      const std::string& name,
      const std::map<std::string, std::string>& renames) {
    auto it = renames.find(name);
    return QPDFObjectHandle::newName(it == renames.end() ? name : it->second)
        .unparse();
  }

  static QPDFObjectHandle form_named(QPDFObjectHandle resources,
                                     const std::string& name) {
    if (!resources.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle x = xobjects.getKey(name);
    if (!x.isStream()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
    if (!subtype.isName() || subtype.getName() != "/Form")
      return QPDFObjectHandle::newNull();
    return x;
  }

  bool enter(QPDFObjectHandle form) {
    return !form.isIndirect() || active_.insert(form.getObjGen()).second;
  }
  void leave(QPDFObjectHandle form) {
    if (form.isIndirect()) active_.erase(form.getObjGen());
  }

  std::string draw_inline(QPDFObjectHandle form, int depth, bool page_scope) {
    QPDFObjectHandle dict = form.getDict();
    // A form that shows only with its layer (its /OC) stays in that layer:
    // its content goes into a marked-content sequence that names the layer
    // through the page's properties.
    std::string out;
    QPDFObjectHandle oc = dict.getKey("/OC");
    if (oc.isDictionary()) {
      QPDFObjectHandle props = page_res_.getKey("/Properties");
      if (!props.isDictionary()) {
        props = QPDFObjectHandle::newDictionary();
        page_res_.replaceKey("/Properties", props);
      }
      const std::string name = "/FiOC" + std::to_string(++counter_);
      props.replaceKey(name, oc);
      out = "/OC " + name + " BDC\n";
    }
    out += "q\n";
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
      for (int i = 0; i < 6; ++i) {
        double v = 0;
        m.getArrayItem(i).getValueAsNumber(v);
        out += pdf_number(v, 6) + " ";
      }
      out += "cm\n";
    }
    QPDFObjectHandle bbox = dict.getKey("/BBox");
    if (bbox.isRectangle()) {
      auto r = bbox.getArrayAsRectangle();
      out += pdf_number(std::min(r.llx, r.urx), 6) + " " +
             pdf_number(std::min(r.lly, r.ury), 6) + " " +
             pdf_number(std::abs(r.urx - r.llx), 6) + " " +
             pdf_number(std::abs(r.ury - r.lly), 6) + " re W n\n";
    }
    // The form's resources join the page's under new names; without its
    // own dictionary the form uses the page's.
    QPDFObjectHandle res = dict.getKey("/Resources");
    std::map<std::string, std::string> renames;
    QPDFObjectHandle scope = page_res_;
    if (res.isDictionary()) {
      scope = res;
      page_scope = false;
      const std::string prefix = "/Fi" + std::to_string(++counter_) + "_";
      for (const std::string& category : res.getKeys()) {
        QPDFObjectHandle entries = res.getKey(category);
        if (!entries.isDictionary()) continue;
        QPDFObjectHandle target = page_res_.getKey(category);
        if (!target.isDictionary()) {
          target = QPDFObjectHandle::newDictionary();
          page_res_.replaceKey(category, target);
        }
        for (const std::string& key : entries.getKeys()) {
          const std::string renamed = prefix + key.substr(1);
          renames[key] = renamed;
          target.replaceKey(renamed, entries.getKey(key));
        }
      }
    }
    std::string content;
    // An unreadable form draws nothing.
    // All forms of a page share one budget: a form drawn a thousand times
    // is decoded a thousand times.
    if (!limits::decode_stream(form, content, most_ - decoded_, qpdf_dl_all))
      content.clear();
    decoded_ += content.size();
    out += run(content, scope, renames, depth + 1, page_scope);
    out += "\nQ\n";
    if (oc.isDictionary()) out += "EMC\n";
    return out;
  }

  QPDFObjectHandle page_res_;
  std::set<QPDFObjGen> active_;
  std::set<std::string> page_names_;
  int counter_ = 0;
  bool changed_ = false;
  std::uint64_t decoded_ = 0;
  const std::uint64_t most_ = limits::bounds().content_bytes;
};

// Decoded within the content limit; an unreadable stream reads as empty.
std::string decoded(QPDFObjectHandle stream) {
  std::string out;
  if (!limits::decode_stream(stream, out, limits::bounds().content_bytes,
                             qpdf_dl_all))
    out.clear();
  return out;
}

std::string page_content_text(QPDFPageObjectHelper& page) {
  try {
    return limits::page_content(page.getObjectHandle());
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The operator and name tokens of a content stream, in order (inline image
// data skipped) up to any damage; enough to see which names are drawn and
// whether text is shown.
template <typename Visit>
void scan_tokens(const std::string& content, Visit&& visit) {
  content_tokenizer::Tokenizer tokens(content);
  content_tokenizer::Token t;
  while (tokens.next(t)) {
    const auto kind = t.kind();
    if (kind == content_tokenizer::Kind::Bad) break;
    if (kind == content_tokenizer::Kind::Name ||
        kind == content_tokenizer::Kind::Keyword)
      visit(kind == content_tokenizer::Kind::Name, t.value());
  }
}

QPDFObjectHandle xobjects_of(QPDFObjectHandle resources) {
  return resources.isDictionary() ? resources.getKey("/XObject")
                                  : QPDFObjectHandle::newNull();
}

bool is_form(QPDFObjectHandle x) {
  return x.isStream() &&
         x.getDict().getKey("/Subtype").isNameAndEquals("/Form");
}

// The names of `xobjects` that `content` draws, directly or through forms
// that take their names from the same dictionary (no resources of their
// own).
void drawn_names(const std::string& content, QPDFObjectHandle xobjects,
                 std::set<std::string>& names, std::set<QPDFObjGen>& seen) {
  std::string last_name;
  scan_tokens(content, [&](bool is_name, const std::string& value) {
    if (is_name) {
      last_name = value;
      return;
    }
    if (value != "Do" || last_name.empty()) return;
    names.insert(last_name);
    QPDFObjectHandle x = xobjects.isDictionary() ? xobjects.getKey(last_name)
                                                 : QPDFObjectHandle::newNull();
    if (is_form(x) && !x.getDict().getKey("/Resources").isDictionary() &&
        x.isIndirect() && seen.insert(x.getObjGen()).second)
      drawn_names(decoded(x), xobjects, names, seen);
  });
}

// After `page` drew the forms `inlined` of the XObject dictionary `shared`
// in place and got resources of its own, those of them that no other page
// using the same dictionary draws are taken out of it: left there, what the
// redaction took off the page would stay in the file, reachable from the
// page tree. Other pages keep everything they draw.
void drop_forms_drawn_nowhere(std::vector<QPDFPageObjectHelper>& all,
                              QPDFObjectHandle shared,
                              const std::set<std::string>& inlined) {
  if (!shared.isDictionary() || inlined.empty()) return;
  std::set<std::string> still_drawn;
  for (QPDFPageObjectHelper& other : all) {
    QPDFObjectHandle x = xobjects_of(other.getAttribute("/Resources", false));
    if (!x.isDictionary() || !x.isSameObjectAs(shared)) continue;
    std::set<QPDFObjGen> seen;
    drawn_names(page_content_text(other), shared, still_drawn, seen);
  }
  for (const std::string& name : inlined)
    if (!still_drawn.count(name) && is_form(shared.getKey(name)))
      shared.removeKey(name);
}

bool shows_text_op(const std::string& op) {
  return op == "Tj" || op == "TJ" || op == "'" || op == "\"";
}

// Whether the form shows text itself or through any form of its own
// resources.
bool form_shows_text(QPDFObjectHandle form, std::set<QPDFObjGen>& seen) {
  if (form.isIndirect() && !seen.insert(form.getObjGen()).second) return false;
  bool text = false;
  scan_tokens(decoded(form), [&](bool is_name, const std::string& value) {
    if (!is_name && shows_text_op(value)) text = true;
  });
  if (text) return true;
  QPDFObjectHandle x = xobjects_of(form.getDict().getKey("/Resources"));
  if (!x.isDictionary()) return false;
  for (const std::string& key : x.getKeys())
    if (is_form(x.getKey(key)) && form_shows_text(x.getKey(key), seen))
      return true;
  return false;
}

// The forms of `resources` that `content` does not draw but that show
// text, and the same inside the forms it draws that have resources of their
// own.
std::size_t undrawn_text_forms_in(const std::string& content,
                                  QPDFObjectHandle resources,
                                  std::set<QPDFObjGen>& visited) {
  QPDFObjectHandle x = xobjects_of(resources);
  if (!x.isDictionary()) return 0;
  std::set<std::string> drawn;
  std::set<QPDFObjGen> seen;
  drawn_names(content, x, drawn, seen);
  std::size_t count = 0;
  for (const std::string& key : x.getKeys()) {
    QPDFObjectHandle form = x.getKey(key);
    if (!is_form(form)) continue;
    if (!drawn.count(key)) {
      std::set<QPDFObjGen> text_seen;
      if (form_shows_text(form, text_seen)) ++count;
      continue;
    }
    QPDFObjectHandle own = form.getDict().getKey("/Resources");
    if (own.isDictionary() &&
        (!form.isIndirect() || visited.insert(form.getObjGen()).second))
      count += undrawn_text_forms_in(decoded(form), own, visited);
  }
  return count;
}

// Drops the pop-ups of `annots` whose parent is not in it.
void drop_orphaned_popups(QPDFObjectHandle annots) {
  std::set<QPDFObjGen> here;
  for (QPDFObjectHandle a : annots.aitems())
    if (a.isIndirect()) here.insert(a.getObjGen());
  for (int i = annots.getArrayNItems() - 1; i >= 0; --i) {
    QPDFObjectHandle a = annots.getArrayItem(i);
    if (!a.isDictionary()) continue;
    QPDFObjectHandle subtype = a.getKey("/Subtype");
    if (!subtype.isName() || subtype.getName() != "/Popup") continue;
    QPDFObjectHandle parent = a.getKey("/Parent");
    if (!parent.isIndirect() || here.count(parent.getObjGen()) == 0)
      annots.eraseItem(i);
  }
}

}  // namespace

Bytes inline_form_xobjects(std::span<const std::uint8_t> pdf,
                           std::span<const std::uint64_t> pages) {
  QPDF q;
  read_bytes(q, pdf);
  PageFinder find(q, pdf);
  // Every page, only when a form was drawn in place: whether another page
  // still draws it.
  std::optional<std::vector<QPDFPageObjectHelper>> all;
  bool any = false;
  for (std::size_t position = 0; position < pages.size(); ++position) {
    const std::uint64_t p = pages[position];
    QPDFObjectHandle obj = find.at(p);
    if (!obj.isDictionary()) continue;
    QPDFPageObjectHelper page(obj);
    // The page gets resources of its own, so that what is added for it
    // changes no other page.
    // What the page used until now, possibly shared with other pages
    // (inherited from the page tree or one indirect dictionary).
    QPDFObjectHandle before_xobjects =
        xobjects_of(page.getAttribute("/Resources", false));
    QPDFObjectHandle res = page.getAttribute("/Resources", true);
    if (!res.isDictionary()) continue;
    QPDFObjectHandle own = res.shallowCopy();
    for (const std::string& category : own.getKeys()) {
      QPDFObjectHandle entries = own.getKey(category);
      if (entries.isDictionary())
        own.replaceKey(category, entries.shallowCopy());
    }
    const std::string content = limits::page_content(obj);
    FormInliner inliner(own);
    std::string written;
    try {
      written = inliner.run(content, own, {}, 0);
    } catch (const FormInliner::TooDeep&) {
      throw FormsTooDeep(position);
    }
    if (!inliner.changed()) continue;
    obj.replaceKey("/Resources", own);
    obj.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, written));
    if (!all) all = QPDFPageDocumentHelper(q).getAllPages();
    drop_forms_drawn_nowhere(*all, before_xobjects,
                             inliner.inlined_page_names());
    any = true;
  }
  if (!any) return Bytes(pdf.begin(), pdf.end());
  return write(q);
}

Bytes drop_unreachable_parts(std::span<const std::uint8_t> pdf,
                             std::span<const std::uint64_t> pages) {
  QPDF q;
  read_bytes(q, pdf);
  {
    const auto all = QPDFPageDocumentHelper(q).getAllPages();
    for (std::uint64_t p : pages)
      if (p < all.size()) {
        QPDFPageObjectHelper page = all[p];
        // qpdf decodes the content whole to find the names it uses; past
        // the content limit the resources stay as they are.
        if (limits::content_fits(page.getObjectHandle()))
          page.removeUnreferencedResources();
      }
  }
  std::set<QPDFObjGen> on_pages;
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    // A pop-up shows its parent's text; without the parent on the page it
    // would be the only thing that still reaches it.
    drop_orphaned_popups(annots);
    for (QPDFObjectHandle a : annots.aitems())
      if (a.isIndirect()) on_pages.insert(a.getObjGen());
  }
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (form.isDictionary()) {
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!prune_fields(fields, on_pages, seen)) root.removeKey("/AcroForm");
  }
  return write(q);
}

namespace {

void note(std::vector<QPDFObjGen>& changed, QPDFObjectHandle h) {
  if (h.isIndirect()) changed.push_back(h.getObjGen());
}

// What removeUnreferencedResources may change below `resources`: the
// dictionary, its categories and the forms it names (their own resources
// too), each noted in `changed` when it is an object of its own.
void note_resources(std::vector<QPDFObjGen>& changed,
                    QPDFObjectHandle resources, std::set<QPDFObjGen>& seen,
                    int depth) {
  if (!resources.isDictionary() || depth > 32) return;
  if (resources.isIndirect() && !seen.insert(resources.getObjGen()).second)
    return;
  note(changed, resources);
  for (const std::string& category : resources.getKeys()) {
    QPDFObjectHandle entries = resources.getKey(category);
    note(changed, entries);
    if (category != "/XObject" || !entries.isDictionary()) continue;
    for (auto& [name, x] : entries.ditems()) {
      if (!is_form(x)) continue;
      if (x.isIndirect() && !seen.insert(x.getObjGen()).second) continue;
      note(changed, x);
      note_resources(changed, x.getDict().getKey("/Resources"), seen,
                     depth + 1);
    }
  }
}

// Notes every node of a field tree and its /Kids array.
void note_fields(std::vector<QPDFObjGen>& changed, QPDFObjectHandle kids,
                 std::set<QPDFObjGen>& seen, int depth) {
  if (!kids.isArray() || depth > 64) return;
  note(changed, kids);
  for (QPDFObjectHandle node : kids.aitems()) {
    if (!node.isDictionary()) continue;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    note(changed, node);
    note_fields(changed, node.getKey("/Kids"), seen, depth + 1);
  }
}

}  // namespace

void tidy_pages(QPDF& q, PageFinder& find, std::span<const std::uint64_t> pages,
                std::vector<QPDFObjGen>& changed, bool resources) {
  for (std::uint64_t p : pages) {
    QPDFObjectHandle obj = find.at(p);
    if (!obj.isDictionary()) continue;
    QPDFPageObjectHelper page(obj);
    note(changed, obj);
    if (resources) {
      std::set<QPDFObjGen> seen;
      note_resources(changed, page.getAttribute("/Resources", false), seen, 0);
      page.removeUnreferencedResources();
    }
    // Pop-ups lose their parent only where annotations were taken away.
    QPDFObjectHandle annots = obj.getKey("/Annots");
    if (annots.isArray()) {
      note(changed, annots);
      drop_orphaned_popups(annots);
    }
  }
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  QPDFObjectHandle fields =
      form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle();
  if (fields.isArray() && fields.getArrayNItems() > 0) {
    // Which widgets are still on a page: the form's fields may sit on any.
    std::set<QPDFObjGen> on_pages;
    for (QPDFPageObjectHelper page : QPDFPageDocumentHelper(q).getAllPages()) {
      QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
      if (!annots.isArray()) continue;
      for (QPDFObjectHandle a : annots.aitems())
        if (a.isIndirect()) on_pages.insert(a.getObjGen());
    }
    std::set<QPDFObjGen> noted, seen;
    note(changed, root);
    note(changed, form);
    note_fields(changed, fields, noted, 0);
    if (!prune_fields(fields, on_pages, seen)) root.removeKey("/AcroForm");
  }
}

Bytes tidy_pages_appended(std::span<const std::uint8_t> pdf,
                          std::span<const std::uint64_t> pages) {
  QPDF q;
  read_bytes(q, pdf);
  std::vector<QPDFObjGen> changed;
  PageFinder find(q, pdf);
  tidy_pages(q, find, pages, changed);
  return append_incremental_update(pdf, q, changed).bytes;
}

namespace {

// How many form XObjects the file's stored objects hold, counted up to one
// past `enough`; nullopt where that cannot be told. A page can draw no
// form the file does not hold, and a chain of forms deeper than the viewer
// draws needs more distinct forms than that depth: this spares a long
// manual, which holds few forms or none, a walk of every page's resources
// on the object model. Every stream any cross-reference section names is
// looked at (a form is a stream, and a stream is never kept in an object
// stream), also those a newer section replaces, since qpdf keys objects by
// number and generation; a stream whose subtype is not written as a name
// of its own (a reference) counts as a form, one without a subtype is none
// to either reader. Where the data is not read for certain, or readers
// part ways on it, nothing is known here.
std::optional<int> stored_forms(std::span<const std::uint8_t> pdf, int enough) {
  const std::string_view file(reinterpret_cast<const char*>(pdf.data()),
                              pdf.size());
  const auto table = XrefTable::read(file);
  if (!table || !table->exact() || table->any_unclear()) return std::nullopt;
  int forms = 0;
  std::vector<QPDFObjGen> references;
  for (std::size_t n = 1; n < table->size(); ++n)
    for (const XrefTable::Entry& e :
         table->every_entry(static_cast<long long>(n))) {
      if (e.kind != XrefTable::Entry::Kind::InFile) continue;
      references.clear();
      const auto stored = object_syntax::read_stored(file, e.where, references,
                                                     /*any_generation=*/true);
      if (!stored) return std::nullopt;
      if (!stored->stream) continue;
      const auto subtype = object_syntax::dictionary_entry(
          file.substr(stored->value.start,
                      stored->value.end - stored->value.start),
          "Subtype");
      if (!subtype) continue;
      const auto name = object_syntax::name(*subtype);
      if (name && *name != "Form") continue;
      if (++forms > enough) return forms;
    }
  return forms;
}

}  // namespace

std::vector<std::size_t> undrawn_text_forms(
    std::span<const std::uint8_t> pdf, std::span<const std::uint64_t> pages) {
  if (const auto forms = stored_forms(pdf, 0); forms && *forms == 0)
    return std::vector<std::size_t>(pages.size(), 0);
  QPDF q;
  read_bytes(q, pdf);
  PageFinder find(q, pdf);
  std::vector<std::size_t> out;
  out.reserve(pages.size());
  for (std::uint64_t p : pages) {
    QPDFObjectHandle obj = find.at(p);
    if (!obj.isDictionary()) {
      out.push_back(0);
      continue;
    }
    QPDFPageObjectHelper page(obj);
    std::set<QPDFObjGen> visited;
    out.push_back(undrawn_text_forms_in(page_content_text(page),
                                        page.getAttribute("/Resources", false),
                                        visited));
  }
  return out;
}

std::vector<std::uint64_t> pages_with_deep_forms(
    std::span<const std::uint8_t> pdf) {
  if (const auto forms = stored_forms(pdf, kDrawnFormDepth);
      forms && *forms <= kDrawnFormDepth)
    return {};
  QPDF q;
  read_bytes(q, pdf);
  PageFinder find(q, pdf);
  // How many forms deep a form's resources reach (itself counted), at most
  // one past the drawn depth; each form once, without recursion: a chain
  // of forms is as long as the file makes it.
  constexpr int kEnough = kDrawnFormDepth + 1;
  std::map<QPDFObjGen, int> depth_of;
  const auto forms_in = [](QPDFObjectHandle resources) {
    std::vector<QPDFObjectHandle> out;
    QPDFObjectHandle x = xobjects_of(resources);
    if (!x.isDictionary()) return out;
    for (auto& [key, value] : x.ditems())
      if (is_form(value)) out.push_back(value);
    return out;
  };
  // A form's own resources, else those it inherits where it is drawn.
  const auto scope_of = [](QPDFObjectHandle form, QPDFObjectHandle inherited) {
    QPDFObjectHandle own = form.getDict().getKey("/Resources");
    return own.isDictionary() ? own : inherited;
  };
  const auto depth = [&](QPDFObjectHandle top, QPDFObjectHandle inherited) {
    struct Frame {
      QPDFObjectHandle form;
      QPDFObjectHandle scope;
      std::vector<QPDFObjectHandle> children;
      std::size_t next = 0;
      int deepest = 0;  // of the children looked at
    };
    std::vector<Frame> stack;
    std::set<QPDFObjGen> open;  // the forms on the stack
    const auto known = [&](QPDFObjectHandle f) -> std::optional<int> {
      if (!f.isIndirect()) return std::nullopt;
      if (open.count(f.getObjGen())) return 0;  // drawn inside itself
      auto it = depth_of.find(f.getObjGen());
      if (it == depth_of.end()) return std::nullopt;
      return it->second;
    };
    const auto push = [&](QPDFObjectHandle f, QPDFObjectHandle outer) {
      QPDFObjectHandle scope = scope_of(f, outer);
      if (f.isIndirect()) open.insert(f.getObjGen());
      // Without resources of its own a form reaches only what reached it.
      stack.push_back({f, scope,
                       scope.isSameObjectAs(outer)
                           ? std::vector<QPDFObjectHandle>{}
                           : forms_in(scope)});
    };
    if (auto d = known(top)) return *d;
    push(top, inherited);
    while (true) {
      // Deeper than the viewer draws already: no need to look further.
      if (static_cast<int>(stack.size()) >= kEnough) return kEnough;
      Frame& f = stack.back();
      if (f.next < f.children.size()) {
        QPDFObjectHandle child = f.children[f.next++];
        if (auto d = known(child))
          f.deepest = std::max(f.deepest, *d);
        else
          push(child, f.scope);
        continue;
      }
      const int d = 1 + f.deepest;
      if (f.form.isIndirect()) {
        open.erase(f.form.getObjGen());
        depth_of[f.form.getObjGen()] = d;
      }
      stack.pop_back();
      if (stack.empty()) return d;
      stack.back().deepest = std::max(stack.back().deepest, d);
    }
  };
  std::vector<std::uint64_t> out;
  for (std::uint64_t p = 0;; ++p) {
    auto leaf = find.leaf(p);
    if (!leaf) break;
    if (!leaf->isDictionary()) continue;
    QPDFObjectHandle resources =
        inherited_attributes::value_of(*leaf, "/Resources");
    int deepest = 0;
    for (QPDFObjectHandle form : forms_in(resources))
      deepest = std::max(deepest, depth(form, resources));
    if (deepest > kDrawnFormDepth) out.push_back(p);
  }
  return out;
}

std::optional<std::uint64_t> first_page_with_deep_forms(
    std::span<const std::uint8_t> pdf) {
  try {
    const auto deep = pages_with_deep_forms(pdf);
    if (!deep.empty()) return deep.front();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace folvane::qpdf_tidy
