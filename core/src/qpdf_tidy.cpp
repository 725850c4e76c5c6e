#include "qpdf_tidy.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <string>

#include "decode_limits.h"
#include "qpdf_memory.h"

namespace folvane::qpdf_tidy {

namespace {

void open(QPDF& q, std::span<const std::uint8_t> pdf) {
  q.setSuppressWarnings(true);
  q.processMemoryFile("document", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
}

Bytes write(QPDF& q, bool linearize) {
  QPDFWriter w(q);
  // Only what the trailer reaches is written, so objects that no page and
  // no catalog entry use any more are left behind.
  w.setObjectStreamMode(qpdf_o_preserve);
  if (linearize) w.setLinearization(true);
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
  FormInliner(QPDF& q, QPDFObjectHandle page_resources)
      : q_(q), page_res_(page_resources) {}

  bool changed() const { return changed_; }

  // `resources`: the dictionary names in `content` refer to; `renames`: the
  // new names of this scope's resources in the page's dictionary (empty at
  // the page's own level).
  std::string run(const std::string& content, QPDFObjectHandle resources,
                  const std::map<std::string, std::string>& renames,
                  int depth) {
    // Read in place: the decoded content is not copied to be tokenized.
    Buffer view(
        reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())),
        content.size());
    auto input = std::make_shared<BufferInputSource>("content", &view);
    QPDFTokenizer tok;
    tok.allowEOF();
    tok.includeIgnorable();
    std::string out, pending_name, pending_space;
    bool has_pending = false;
    auto flush = [&] {
      if (has_pending) out += name_text(pending_name, renames) + pending_space;
      has_pending = false;
      pending_space.clear();
    };
    for (;;) {
      QPDFTokenizer::Token t = tok.readToken(input, "content", true);
      const auto type = t.getType();
      if (type == QPDFTokenizer::tt_eof) break;
      if (type == QPDFTokenizer::tt_name) {
        flush();
        pending_name = t.getValue();
        has_pending = true;
        continue;
      }
      if (has_pending && (type == QPDFTokenizer::tt_space ||
                          type == QPDFTokenizer::tt_comment)) {
        pending_space += t.getRawValue();
        continue;
      }
      if (type == QPDFTokenizer::tt_word && t.getValue() == "Do" &&
          has_pending) {
        QPDFObjectHandle form = form_named(resources, pending_name);
        if (form.isStream() && depth < kMaxDepth && enter(form)) {
          out += draw_inline(form, depth);
          if (out.size() > limits::kMaxContentBytes)
            throw limits::content_too_large();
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
      if (out.size() > limits::kMaxContentBytes)
        throw limits::content_too_large();
      out += t.getRawValue();
      if (type == QPDFTokenizer::tt_word && t.getValue() == "ID") {
        char c = 0;
        if (input->read(&c, 1) == 1) out += c;
        tok.expectInlineImage(input);
        QPDFTokenizer::Token data = tok.readToken(input, "content", true);
        out += data.getRawValue();
      }
    }
    flush();
    return out;
  }

 private:
  static constexpr int kMaxDepth = 12;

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

  static std::string num(double v) { return QUtil::double_to_string(v, 6); }

  std::string draw_inline(QPDFObjectHandle form, int depth) {
    QPDFObjectHandle dict = form.getDict();
    std::string out = "q\n";
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
      for (int i = 0; i < 6; ++i) {
        double v = 0;
        m.getArrayItem(i).getValueAsNumber(v);
        out += num(v) + " ";
      }
      out += "cm\n";
    }
    QPDFObjectHandle bbox = dict.getKey("/BBox");
    if (bbox.isRectangle()) {
      auto r = bbox.getArrayAsRectangle();
      out += num(std::min(r.llx, r.urx)) + " " + num(std::min(r.lly, r.ury)) +
             " " + num(std::abs(r.urx - r.llx)) + " " +
             num(std::abs(r.ury - r.lly)) + " re W n\n";
    }
    // The form's resources join the page's under new names; without its
    // own dictionary the form uses the page's.
    QPDFObjectHandle res = dict.getKey("/Resources");
    std::map<std::string, std::string> renames;
    QPDFObjectHandle scope = page_res_;
    if (res.isDictionary()) {
      scope = res;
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
    if (!limits::decode_stream(
            form, content, limits::kMaxContentBytes - decoded_, qpdf_dl_all))
      content.clear();
    decoded_ += content.size();
    out += run(content, scope, renames, depth + 1);
    out += "\nQ\n";
    return out;
  }

  QPDF& q_;
  QPDFObjectHandle page_res_;
  std::set<QPDFObjGen> active_;
  int counter_ = 0;
  bool changed_ = false;
  std::uint64_t decoded_ = 0;
};

}  // namespace

Bytes inline_form_xobjects(std::span<const std::uint8_t> pdf,
                           std::span<const std::uint64_t> pages) {
  QPDF q;
  open(q, pdf);
  auto all = QPDFPageDocumentHelper(q).getAllPages();
  bool any = false;
  for (std::uint64_t p : pages) {
    if (p >= all.size()) continue;
    QPDFPageObjectHelper& page = all[p];
    QPDFObjectHandle obj = page.getObjectHandle();
    // The page gets resources of its own, so that what is added for it
    // changes no other page.
    QPDFObjectHandle res = page.getAttribute("/Resources", true);
    if (!res.isDictionary()) continue;
    QPDFObjectHandle own = res.shallowCopy();
    for (const std::string& category : own.getKeys()) {
      QPDFObjectHandle entries = own.getKey(category);
      if (entries.isDictionary())
        own.replaceKey(category, entries.shallowCopy());
    }
    const std::string content = limits::page_content(obj);
    FormInliner inliner(q, own);
    std::string written = inliner.run(content, own, {}, 0);
    if (!inliner.changed()) continue;
    obj.replaceKey("/Resources", own);
    obj.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, written));
    any = true;
  }
  if (!any) return Bytes(pdf.begin(), pdf.end());
  return write(q, false);
}

Bytes drop_unreachable_parts(std::span<const std::uint8_t> pdf,
                             std::span<const std::uint64_t> pages) {
  QPDF q;
  open(q, pdf);
  {
    const auto all = QPDFPageDocumentHelper(q).getAllPages();
    for (std::uint64_t p : pages)
      if (p < all.size()) {
        QPDFPageObjectHelper page = all[p];
        page.removeUnreferencedResources();
      }
  }
  std::set<QPDFObjGen> on_pages;
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    std::set<QPDFObjGen> here;
    for (QPDFObjectHandle a : annots.aitems())
      if (a.isIndirect()) here.insert(a.getObjGen());
    // A pop-up shows its parent's text; without the parent on the page it
    // would be the only thing that still reaches it.
    for (int i = annots.getArrayNItems() - 1; i >= 0; --i) {
      QPDFObjectHandle a = annots.getArrayItem(i);
      if (!a.isDictionary()) continue;
      QPDFObjectHandle subtype = a.getKey("/Subtype");
      if (!subtype.isName() || subtype.getName() != "/Popup") continue;
      QPDFObjectHandle parent = a.getKey("/Parent");
      if (!parent.isIndirect() || here.count(parent.getObjGen()) == 0)
        annots.eraseItem(i);
    }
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
  return write(q, false);
}

Bytes rewrite_info_and_layout(std::span<const std::uint8_t> pdf,
                              bool blank_info, bool linearize) {
  QPDF q;
  open(q, pdf);
  if (blank_info) {
    QPDFObjectHandle info = q.getTrailer().getKey("/Info");
    if (info.isDictionary()) {
      for (const char* key :
           {"/Author", "/Creator", "/Producer", "/Title", "/Subject",
            "/CreationDate", "/ModDate", "/Keywords"}) {
        QPDFObjectHandle value = info.getKey(key);
        // A value held in an object of its own may be shared with other
        // places (an outline title); the dictionary gets its own empty
        // string instead of the shared object being changed.
        if (value.isString())
          info.replaceKey(key, QPDFObjectHandle::newString(""));
      }
    }
  }
  return write(q, linearize);
}

}  // namespace folvane::qpdf_tidy
