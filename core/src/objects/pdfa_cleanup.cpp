// What an archive file may not hold: scripts, actions that launch programs
// or change the document, triggers, attachments that are not archive files
// themselves, XFA, LZW compression, signatures over the bytes of another
// file; and page transparency groups without a colour space.
#include <memory>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <set>
#include <string>

#include "objects/content_tokenizer.h"
#include "objects/decode_limits.h"
#include "objects/pdfa_internal.h"

namespace folvane::pdfa::detail {

namespace {

class ActionCleaner {
 public:
  explicit ActionCleaner(Report& report) : report_(report) {}

  void count(QPDFObjectHandle action) {
    QPDFObjectHandle s = action.isDictionary() ? action.getKey("/S")
                                               : QPDFObjectHandle::newNull();
    if (s.isNameAndEquals("/JavaScript"))
      ++report_.javascript_removed;
    else if (s.isNameAndEquals("/Launch"))
      ++report_.launch_actions_removed;
    else
      ++report_.other_actions_removed;
  }

  // Removes `key` of `holder` when its action is forbidden, else the
  // forbidden actions chained to it.
  void action_entry(QPDFObjectHandle holder, const char* key) {
    QPDFObjectHandle a = holder.getKey(key);
    if (!a.isDictionary()) return;  // an /OpenAction destination array stays
    if (!action_allowed(a)) {
      count(a);
      holder.removeKey(key);
      return;
    }
    chain(a, 0);
  }

  // Trigger dictionaries go as a whole: an archive file may not run
  // anything on opening, closing or field events.
  void triggers(QPDFObjectHandle holder) {
    QPDFObjectHandle aa = holder.getKey("/AA");
    if (!aa.isDictionary()) return;
    for (auto& [event, action] : aa.ditems()) count(action);
    holder.removeKey("/AA");
  }

 private:
  void chain(QPDFObjectHandle a, int depth) {
    if (depth > 32) return;
    if (a.isIndirect() && !seen_.insert(a.getObjGen()).second) return;
    QPDFObjectHandle next = a.getKey("/Next");
    if (next.isDictionary()) {
      if (!action_allowed(next)) {
        count(next);
        a.removeKey("/Next");
      } else {
        chain(next, depth + 1);
      }
    } else if (next.isArray()) {
      auto kept = QPDFObjectHandle::newArray();
      for (auto& item : next.aitems()) {
        if (item.isDictionary() && !action_allowed(item)) {
          count(item);
          continue;
        }
        if (item.isDictionary()) chain(item, depth + 1);
        kept.appendItem(item);
      }
      a.replaceKey("/Next", kept);
    }
  }

  Report& report_;
  std::set<QPDFObjGen> seen_;
};

void fields(QPDFObjectHandle list, ActionCleaner& cleaner,
            std::set<QPDFObjGen>& seen, int depth) {
  if (!list.isArray() || depth > 64) return;
  for (auto& field : list.aitems()) {
    if (!field.isDictionary()) continue;
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
    cleaner.triggers(field);
    if (field.hasKey("/A")) {
      cleaner.count(field.getKey("/A"));
      field.removeKey("/A");
    }
    fields(field.getKey("/Kids"), cleaner, seen, depth + 1);
  }
}

void outlines(QPDFObjectHandle item, ActionCleaner& cleaner,
              std::set<QPDFObjGen>& seen, int depth) {
  while (item.isDictionary() && depth < 64) {
    if (item.isIndirect() && !seen.insert(item.getObjGen()).second) return;
    cleaner.action_entry(item, "/A");
    outlines(item.getKey("/First"), cleaner, seen, depth + 1);
    item = item.getKey("/Next");
  }
}

// Inline images may no more ask the viewer to smooth them than image
// XObjects: /I true (/Interpolate true) in their dictionaries becomes false;
// every other byte of the stream stays as it was.
class InlineSmoothing {
 public:
  // `content`: a content stream or a page's array of them, read as one
  // (an inline image's dictionary may go on in the next stream).
  void rewrite(QPDFObjectHandle content) {
    in_dictionary_ = false;
    key_.clear();
    if (content.isArray()) {
      for (auto& item : content.aitems()) stream(item);
    } else {
      stream(content);
    }
  }

 private:
  void stream(QPDFObjectHandle s) {
    if (!s.isStream()) return;
    std::string data;
    // A stream whose filters cannot be undone stays as it is; the final
    // check sees what it holds.
    if (!limits::decode_stream(s, data)) return;
    content_tokenizer::Tokenizer tokens(data, true);
    content_tokenizer::Token t;
    std::string out;
    bool changed = false;
    while (tokens.next(t)) {
      const auto kind = t.kind();
      if (in_dictionary_ && kind == content_tokenizer::Kind::Bool &&
          t.value() == "true" && (key_ == "/I" || key_ == "/Interpolate")) {
        out += "false";
        changed = true;
      } else {
        // The one white-space byte after ID and the image data up to "EI"
        // are a token too.
        out += t.raw();
      }
      if (kind == content_tokenizer::Kind::Blank ||
          kind == content_tokenizer::Kind::Comment)
        continue;
      key_ = kind == content_tokenizer::Kind::Name ? t.value() : std::string();
      if (t.is_keyword("BI")) in_dictionary_ = true;
      if (t.is_keyword("ID")) in_dictionary_ = false;
    }
    if (changed)
      s.replaceStreamData(out, QPDFObjectHandle::newNull(),
                          QPDFObjectHandle::newNull());
  }

  bool in_dictionary_ = false;
  std::string key_;  // the name read last in the dictionary
};

}  // namespace

void remove_forbidden(QPDF& q, Report& report, QPDFObjectHandle icc) {
  QPDFObjectHandle root = q.getRoot();
  ActionCleaner cleaner(report);

  // Document scripts and attachments.
  QPDFObjectHandle names = root.getKey("/Names");
  if (names.isDictionary() && names.hasKey("/JavaScript")) {
    int scripts = 0;
    try {
      QPDFNameTreeObjectHelper tree(names.getKey("/JavaScript"), q);
      for (auto it = tree.begin(); it != tree.end(); ++it) ++scripts;
    } catch (const std::exception&) {
    }
    report.javascript_removed += std::max(scripts, 1);
    names.removeKey("/JavaScript");
  }
  QPDFEmbeddedFileDocumentHelper attachments(q);
  if (attachments.hasEmbeddedFiles()) {
    std::vector<std::string> drop;
    for (auto& [name, spec] : attachments.getEmbeddedFiles()) {
      bool archive = false;
      auto data = decoded_within(spec->getEmbeddedFileStream(), kDecodeLimit);
      archive = data && is_pdfa_file(*data);
      if (!archive) drop.push_back(name);
    }
    for (auto& name : drop)
      if (attachments.removeEmbeddedFile(name)) ++report.embedded_files_removed;
  }

  // Actions and triggers.
  cleaner.triggers(root);
  cleaner.action_entry(root, "/OpenAction");
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    QPDFObjectHandle p = page.getObjectHandle();
    cleaner.triggers(p);
    QPDFObjectHandle group = p.getKey("/Group");
    if (group.isDictionary() &&
        group.getKey("/S").isNameAndEquals("/Transparency") &&
        !group.hasKey("/CS")) {
      auto cs = QPDFObjectHandle::newArray();
      cs.appendItem(QPDFObjectHandle::newName("/ICCBased"));
      cs.appendItem(icc);
      group.replaceKey("/CS", cs);
      ++report.groups_given_colour_space;
    }
  }
  for_each_annotation(q, [&](QPDFObjectHandle annot, int) {
    cleaner.triggers(annot);
    if (annotation_kind(annot) == "Widget") {
      // A widget may not act at all (submit and reset buttons included).
      if (annot.hasKey("/A")) {
        cleaner.count(annot.getKey("/A"));
        annot.removeKey("/A");
      }
    } else {
      cleaner.action_entry(annot, "/A");
    }
  });
  QPDFObjectHandle acro = root.getKey("/AcroForm");
  if (acro.isDictionary()) {
    std::set<QPDFObjGen> seen;
    fields(acro.getKey("/Fields"), cleaner, seen, 0);
    if (acro.hasKey("/XFA")) {
      acro.removeKey("/XFA");
      report.xfa_removed = true;
    }
  }
  root.removeKey("/NeedsRendering");

  // Signatures cover the bytes of the file they were made in, never those
  // of the copy written here: their values go, the fields stay unsigned,
  // and with the values the permissions they granted and the form's word
  // that it holds signatures.
  const std::vector<SignatureValue> signatures = signature_values(q);
  std::set<QPDFObjGen> counted;
  for (SignatureValue sig : signatures) {
    sig.holder.removeKey(sig.key);
    if (!sig.value.isIndirect() || counted.insert(sig.value.getObjGen()).second)
      ++report.signatures_removed;
  }
  if (!signatures.empty()) {
    QPDFObjectHandle perms = root.getKey("/Perms");
    if (perms.isDictionary() && perms.getKeys().empty())
      root.removeKey("/Perms");
    if (acro.isDictionary()) acro.removeKey("/SigFlags");
  }
  QPDFObjectHandle outline_root = root.getKey("/Outlines");
  if (outline_root.isDictionary()) {
    std::set<QPDFObjGen> seen;
    outlines(outline_root.getKey("/First"), cleaner, seen, 0);
  }

  // Optional content: every configuration needs a name and may not switch
  // layers automatically.
  QPDFObjectHandle oc = root.getKey("/OCProperties");
  if (oc.isDictionary()) {
    std::vector<QPDFObjectHandle> configs;
    if (oc.getKey("/D").isDictionary()) configs.push_back(oc.getKey("/D"));
    if (oc.getKey("/Configs").isArray())
      for (auto& c : oc.getKey("/Configs").aitems())
        if (c.isDictionary()) configs.push_back(c);
    int n = 0;
    for (auto& c : configs) {
      ++n;
      if (!c.getKey("/Name").isString())
        c.replaceKey("/Name",
                     QPDFObjectHandle::newUnicodeString(
                         n == 1 ? "Standard" : "Ansicht " + std::to_string(n)));
      c.removeKey("/AS");
    }
  }

  // Graphics states: no transfer functions or halftone origins, which an
  // archive file leaves to the output device.
  for_each_resources(q, [&](QPDFObjectHandle res, int) {
    QPDFObjectHandle states = res.getKey("/ExtGState");
    if (!states.isDictionary()) return;
    for (auto& [name, gs] : states.ditems()) {
      if (!gs.isDictionary()) continue;
      gs.removeKey("/TR");
      gs.removeKey("/HTO");
      if (gs.hasKey("/TR2") && !gs.getKey("/TR2").isNameAndEquals("/Default"))
        gs.replaceKey("/TR2", QPDFObjectHandle::newName("/Default"));
    }
  });

  // LZW streams are stored decoded; the writer compresses them with Flate.
  for (auto& obj : q.getAllObjects()) {
    if (!obj.isStream()) continue;
    QPDFObjectHandle dict = obj.getDict();
    if (uses_lzw(obj)) {
      // One that cannot be decoded stays as it is: the check refuses it.
      if (auto data = decoded_within(obj, kDecodeLimit)) {
        obj.replaceStreamData(*data, QPDFObjectHandle::newNull(),
                              QPDFObjectHandle::newNull());
        ++report.lzw_reencoded;
      }
    }
    // Images the viewer must not smooth or swap for other versions.
    if (dict.getKey("/Subtype").isNameAndEquals("/Image")) {
      if (dict.getKey("/Interpolate").isBool() &&
          dict.getKey("/Interpolate").getBoolValue())
        dict.replaceKey("/Interpolate", QPDFObjectHandle::newBool(false));
      dict.removeKey("/Alternates");
      dict.removeKey("/OPI");
    }
  }
  InlineSmoothing inline_images;
  ResourceVisitor none = [](QPDFObjectHandle, int) {};
  ContentVisitor content = [&](QPDFObjectHandle c, QPDFObjectHandle, int) {
    inline_images.rewrite(c);
  };
  for_each_resources(q, none, &content);
}

}  // namespace folvane::pdfa::detail
