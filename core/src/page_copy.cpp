/*
 * Carries annotations, form fields and outline entries over from source PDFs to a document built
 * from their pages, where each built page's PageOrigin names the source and the page it came from.
 * CopiedPages parses each source only when it is first needed, through source(), which caches a
 * Source holding the page list, a page-to-index map and the named-destination lookups.
 * restore_annotations reopens the built document and copies the annotations of each copied page
 * with qpdf's form helper. It re-points internal links to built pages via link_targets and
 * moved_dest, drops links whose target is absent, and merges the new form fields.
 * append_merge_outline adds one top-level bookmark per title plus a copy of the matching source's
 * outline, and appends the result as an incremental update.
 */
#include "page_copy.h"

#include <map>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <stdexcept>

#include "incremental_update.h"
#include "log.h"
#include "qpdf_rewrite.h"

namespace folvane::page_copy {

namespace {

// Log channel name passed to every log::debug and log::warn call in this file.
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
};

// Parses the whole byte range in memory as one PDF, with warnings silenced. Parse failures throw,
// and the callers' catch blocks turn them into a logged nullopt.
std::unique_ptr<QPDF> open_qpdf(ByteView bytes, const char* name) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  q->processMemoryFile(name, reinterpret_cast<const char*>(bytes.data()),
                       bytes.size());
  return q;
}

// Serialises the complete document into a fresh byte vector, a full rewrite rather than an
// incremental update, copying the bytes out of qpdf's buffer.
Bytes write_all(QPDF& q) {
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// A direct copy of a value that holds no references (numbers, names,
// null), usable in another document.
QPDFObjectHandle plain_copy(QPDFObjectHandle v) {
  // An indirect value is first resolved by unparsing and re-parsing it, so the result carries no
  // object number of the source document.
  if (v.isIndirect()) v = QPDFObjectHandle::parse(v.unparseResolved());
  // Containers could hold references into the source, so they become null instead of being copied.
  if (v.isArray() || v.isDictionary() || v.isStream())
    return QPDFObjectHandle::newNull();
  return QPDFObjectHandle::parse(v.unparse());
}

// `v` of another document made usable in `out`: indirect objects are
// copied with what they reference, direct containers entry by entry.
QPDFObjectHandle foreign_copy(QPDF& out, QPDFObjectHandle v, int depth = 0) {
  // qpdf copies an indirect object together with everything it references.
  if (v.isIndirect()) return out.copyForeignObject(v);
  // Direct values nested deeper than 32 levels become null, which bounds the recursion.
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

// Per-source parse state, built once by CopiedPages::source and reused by later calls. page_index
// maps each page object's id to its position in pages; target_of uses it to turn a destination's
// page reference into a page number.
struct CopiedPages::Source {
  std::unique_ptr<QPDF> q;
  std::vector<QPDFObjectHandle> pages;
  std::map<QPDFObjGen, std::size_t> page_index;
  std::unique_ptr<QPDFAcroFormDocumentHelper> form;
  QPDFObjectHandle dests_dict;  // the catalog's /Dests (older named form)
  std::unique_ptr<QPDFNameTreeObjectHelper> dests_tree;  // /Names /Dests

  // Follows names and /D dictionaries to an explicit destination array.
  QPDFObjectHandle explicit_dest(QPDFObjectHandle d) {
    // Each step resolves one level: a dictionary to its /D, a name through the catalog's /Dests
    // dictionary, a string through the /Names tree and then /Dests. After kMaxIndirections steps,
    // or on any other type such as null, the result is null.
    for (int i = 0; i < kMaxIndirections; ++i) {
      if (d.isArray()) return d;
      if (d.isDictionary()) {
        d = d.getKey("/D");
      } else if (d.isName()) {
        d = dests_dict.isDictionary() ? dests_dict.getKey(d.getName())
                                      : QPDFObjectHandle::newNull();
      } else if (d.isString()) {
        const std::string name = d.getUTF8Value();
        QPDFObjectHandle found = QPDFObjectHandle::newNull();
        // A string not found in the name tree, or found when there is no tree, is tried as a key
        // of the /Dests dictionary, with a slash prefixed to its raw bytes.
        if (!(dests_tree && dests_tree->findObject(name, found)) &&
            dests_dict.isDictionary())
          found = dests_dict.getKey("/" + d.getStringValue());
        d = found;
      } else {
        break;
      }
    }
    return QPDFObjectHandle::newNull();
  }

  // /Dest is read first, and a /GoTo action's /D counts only when /Dest is null or absent. Any
  // other action type returns with internal still false. internal is set even when the destination
  // does not resolve, so callers can tell a broken internal link from one that leads outside the
  // document.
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
    t.view = explicit_dest(d);
    // An unresolved or empty destination leaves page unset; view is then null or an empty array.
    if (!t.view.isArray() || t.view.getArrayNItems() == 0) return t;
    // Element 0 of an explicit destination names the page. A reference is looked up by object id,
    // and a reference to an object that is not a page of this source leaves page unset.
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

// Only the byte views are stored; parsed_ gets one empty slot per source, filled on first use.
CopiedPages::CopiedPages(std::vector<ByteView> sources)
    : bytes_(std::move(sources)), parsed_(bytes_.size()) {}

CopiedPages::~CopiedPages() = default;

// parsed_.at throws std::out_of_range for an index past the sources, and both public methods catch
// it. A parse failure leaves the slot empty, so a later call parses again.
CopiedPages::Source& CopiedPages::source(std::size_t index) {
  auto& s = parsed_.at(index);
  if (s) return *s;
  auto made = std::make_unique<Source>();
  made->q = open_qpdf(bytes_[index], "source");
  made->pages = made->q->getAllPages();
  for (std::size_t i = 0; i < made->pages.size(); ++i)
    made->page_index.emplace(made->pages[i].getObjGen(), i);
  made->form = std::make_unique<QPDFAcroFormDocumentHelper>(*made->q);
  QPDFObjectHandle root = made->q->getRoot();
  made->dests_dict = root.getKey("/Dests");
  QPDFObjectHandle tree = root.getKey("/Names").getKey("/Dests");
  // The /Names /Dests tree is optional; without it, string destinations fall back to /Dests in
  // explicit_dest.
  if (tree.isDictionary())
    made->dests_tree =
        std::make_unique<QPDFNameTreeObjectHelper>(tree, *made->q, false);
  s = std::move(made);
  return *s;
}

namespace {

// The first page of the built document with each origin; pages that were
// not copied win over copies of the same page.
std::map<std::pair<std::size_t, std::size_t>, std::size_t> link_targets(
    const std::vector<PageOrigin>& origins, const std::vector<bool>& copied) {
  // Pass 0 inserts uncopied pages and pass 1 copied ones. emplace keeps the first entry per key,
  // so an uncopied instance of a source page wins, and within a pass the lowest index wins.
  // Example: origins (0,3),(0,3) with only index 1 copied maps key (0,3) to 0.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> out;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < origins.size(); ++i)
      if (copied[i] == (pass == 1))
        out.emplace(std::make_pair(origins[i].source, origins[i].page), i);
  return out;
}

// [page view...] of `view` pointing at `page` of another document.
QPDFObjectHandle moved_dest(QPDFObjectHandle view, QPDFObjectHandle page) {
  // The page is replaced, and the remaining view parameters go through plain_copy, so any
  // container element among them becomes null.
  QPDFObjectHandle d = QPDFObjectHandle::newArray();
  d.appendItem(page);
  const int n = view.getArrayNItems();
  for (int i = 1; i < n; ++i) d.appendItem(plain_copy(view.getArrayItem(i)));
  return d;
}

}  // namespace

std::optional<Bytes> CopiedPages::restore_annotations(
    ByteView built, const std::vector<PageOrigin>& origins,
    const std::vector<std::size_t>& copied) {
  // An empty copied list marks every page as copied, and indices past the origins are ignored.
  // Example: with 3 origins and copied {2, 7}, is_copied is {false, false, true}.
  std::vector<bool> is_copied(origins.size(), copied.empty());
  for (std::size_t i : copied)
    if (i < is_copied.size()) is_copied[i] = true;
  try {
    // Only pages whose source page holds annotations need anything.
    bool any = false;
    // This pre-check looks only at source pages; when none holds annotations, the built document
    // is never parsed and nothing is returned.
    for (std::size_t i = 0; i < origins.size() && !any; ++i) {
      if (!is_copied[i]) continue;
      Source& s = source(origins[i].source);
      if (origins[i].page < s.pages.size())
        any = s.pages[origins[i].page].getKey("/Annots").isArray() &&
              s.pages[origins[i].page].getKey("/Annots").getArrayNItems() > 0;
    }
    if (!any) return std::nullopt;

    std::unique_ptr<QPDF> out = open_qpdf(built, "built");
    std::vector<QPDFObjectHandle> pages = out->getAllPages();
    // Pages are matched to origins by position, so a count mismatch aborts through the catch
    // below.
    if (pages.size() != origins.size())
      throw std::runtime_error("Seitenzahl passt nicht zu den Herkunftsseiten");
    QPDFAcroFormDocumentHelper form(*out);
    const auto targets = link_targets(origins, is_copied);
    // New fields per source: names are made unique against what the
    // document already holds, while fields of one source that share a name
    // (one field, widgets on several pages) keep sharing it.
    std::map<std::size_t, std::vector<QPDFObjectHandle>> fields_of;
    // Counts the internal links removed because their target page is not in the built document.
    std::size_t dropped = 0;

    for (std::size_t i = 0; i < origins.size(); ++i) {
      if (!is_copied[i]) continue;
      const PageOrigin o = origins[i];
      Source& s = source(o.source);
      // Origins that name a page past the source's end are skipped without notice.
      if (o.page >= s.pages.size()) continue;
      QPDFObjectHandle old_annots = s.pages[o.page].getKey("/Annots");
      if (!old_annots.isArray() || old_annots.getArrayNItems() == 0) continue;
      std::vector<QPDFObjectHandle> made, new_fields;
      std::set<QPDFObjGen> old_fields;
      // qpdf copies the annotations into the built document with an identity matrix, putting the
      // copies in made and the new field objects in new_fields. The loop below pairs made[k] with
      // olds[k] by position to read each original link's target.
      form.transformAnnotations(old_annots, made, new_fields, old_fields,
                                QPDFMatrix(), s.q.get(), s.form.get());
      std::vector<QPDFObjectHandle> olds = old_annots.getArrayAsVector();
      QPDFObjectHandle kept = QPDFObjectHandle::newArray();
      for (std::size_t k = 0; k < made.size(); ++k) {
        QPDFObjectHandle annot = made[k];
        // Entries that are not dictionaries are left out of the new /Annots.
        if (!annot.isDictionary()) continue;
        if (k < olds.size() && olds[k].isDictionary() &&
            olds[k].getKey("/Subtype").isNameAndEquals("/Link")) {
          const Target t = s.target_of(olds[k]);
          // External links and links without a destination are copied unchanged. An internal link
          // whose target is not a page of the built document is dropped, including one whose page
          // never resolved.
          if (t.internal) {
            std::optional<std::size_t> to;
            if (t.page) {
              const auto it = targets.find({o.source, *t.page});
              if (it != targets.end()) to = it->second;
            }
            if (!to) {
              ++dropped;
              continue;
            }
            // The link keeps its original form: an action stays a /GoTo with /D, and a /Dest stays
            // a /Dest. The other key is removed, so only one destination remains.
            QPDFObjectHandle dest = moved_dest(t.view, pages[*to]);
            if (t.via_action) {
              QPDFObjectHandle action = QPDFObjectHandle::newDictionary();
              action.replaceKey("/S", QPDFObjectHandle::newName("/GoTo"));
              action.replaceKey("/D", dest);
              annot.replaceKey("/A", action);
              annot.removeKey("/Dest");
            } else {
              annot.replaceKey("/Dest", dest);
              annot.removeKey("/A");
            }
          }
        }
        // /P is set to the built page that now holds the annotation.
        annot.replaceKey("/P", pages[i]);
        kept.appendItem(annot);
      }
      // Replaces whatever /Annots the built page had with the rebuilt list.
      pages[i].replaceKey("/Annots", kept);
      auto& list = fields_of[o.source];
      list.insert(list.end(), new_fields.begin(), new_fields.end());
    }

    for (auto& [index, fields] : fields_of) {
      if (fields.empty()) continue;
      QPDFObjectHandle theirs = source(index).q->getRoot().getKey("/AcroForm");
      form.addAndRenameFormFields(fields);
      // The form's defaults (font resources, default appearance) come with
      // the first source that has any.
      QPDFObjectHandle mine = out->getRoot().getKey("/AcroForm");
      // A key already present in the built form is kept. The map iterates sources in ascending
      // index order, so the lowest-numbered source with a key supplies it.
      if (theirs.isDictionary() && mine.isDictionary())
        for (const char* key : {"/DR", "/DA", "/NeedAppearances", "/Q"})
          if (!mine.hasKey(key) && theirs.hasKey(key))
            mine.replaceKey(key, foreign_copy(*out, theirs.getKey(key)));
    }
    if (dropped > 0)
      log::debug(kLog, std::to_string(dropped) +
                           " Verweise auf nicht übernommene Seiten entfernt");
    // The result is a full rewrite of the built document, unlike the incremental update of
    // append_merge_outline.
    return write_all(*out);
  } catch (const std::exception& e) {
    // Any failure, including an unknown source index or a parse error, is logged and yields
    // nullopt, so the caller gets no replacement bytes.
    log::warn(kLog, std::string("Verweise und Formularfelder der kopierten "
                                "Seiten nicht wiederhergestellt: ") +
                        e.what());
    return std::nullopt;
  }
}

// Title k is paired with source k, and counts[k] is the number of merged pages that source fills,
// following the previous counts. Example: counts {3,2} makes the two top items point at pages 0
// and 3.
std::optional<Bytes> CopiedPages::append_merge_outline(
    ByteView merged, const std::vector<PageOrigin>& origins,
    const std::vector<std::string>& titles,
    const std::vector<std::size_t>& counts) {
  // There is nothing to add without titles, and mismatched lists are refused.
  if (titles.empty() || titles.size() != counts.size()) return std::nullopt;
  try {
    std::unique_ptr<QPDF> q = open_qpdf(merged, "merged");
    std::vector<QPDFObjectHandle> pages = q->getAllPages();
    if (pages.empty()) return std::nullopt;
    if (pages.size() != origins.size())
      throw std::runtime_error("Seitenzahl passt nicht zu den Herkunftsseiten");
    // Every page counts as copied, so outline targets go to the first merged page with that
    // origin.
    const auto targets =
        link_targets(origins, std::vector<bool>(origins.size(), true));

    // Every made item: its parent (index), whether it is open, and the
    // number of items that show below it when it is open.
    struct Made {
      QPDFObjectHandle item;
      std::optional<std::size_t> parent;
      bool open = true;
      // below stays 0 until the final back-to-front pass fills it.
      long long below = 0;
    };
    std::vector<Made> made;
    QPDFObjectHandle outlines =
        q->makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
    // made[0] is the outline root, and every top-level item has parent 0.
    made.push_back({outlines, std::nullopt, true, 0});

    // Links a run of new siblings under `parent`.
    auto link_siblings = [&](std::size_t parent,
                             const std::vector<std::size_t>& kids) {
      // Sets /Parent, /Prev and /Next along the run, and /First and /Last on the parent. An empty
      // run leaves the parent without children. The parent's /First and /Last are overwritten, so
      // each parent gets exactly one run.
      for (std::size_t k = 0; k < kids.size(); ++k) {
        QPDFObjectHandle item = made[kids[k]].item;
        item.replaceKey("/Parent", made[parent].item);
        if (k > 0) item.replaceKey("/Prev", made[kids[k - 1]].item);
        if (k + 1 < kids.size())
          item.replaceKey("/Next", made[kids[k + 1]].item);
      }
      if (!kids.empty()) {
        made[parent].item.replaceKey("/First", made[kids.front()].item);
        made[parent].item.replaceKey("/Last", made[kids.back()].item);
      }
    };

    // Copies the sibling chain starting at `first` of source `src` under
    // the made item `parent`, without recursion and entering no item twice.
    struct Job {
      std::size_t src;
      QPDFObjectHandle first;
      std::size_t parent;
    };
    std::vector<Job> jobs;
    std::set<std::pair<std::size_t, QPDFObjGen>> seen;

    std::vector<std::size_t> top;
    std::size_t start = 0;
    for (std::size_t k = 0; k < titles.size(); ++k) {
      // start is clamped to the last page. With 5 pages and counts {3,4,2}, the third title would
      // start at 7 and points at page 4 instead.
      const std::size_t at = std::min(start, pages.size() - 1);
      QPDFObjectHandle item =
          q->makeIndirectObject(QPDFObjectHandle::newDictionary());
      // The title is encoded by qpdf_rewrite::pdf_text_string and then parsed into a PDF object.
      item.replaceKey("/Title", QPDFObjectHandle::parse(
                                    qpdf_rewrite::pdf_text_string(titles[k])));
      QPDFObjectHandle dest = QPDFObjectHandle::newArray();
      dest.appendItem(pages[at]);
      dest.appendItem(QPDFObjectHandle::newName("/Fit"));
      item.replaceKey("/Dest", dest);
      top.push_back(made.size());
      made.push_back({item, 0, true, 0});
      start += counts[k];
      // The source's own outline, if any, is queued to become the children of this top item.
      // source(k) throws when there are fewer sources than titles, which abandons the whole
      // outline.
      QPDFObjectHandle own =
          source(k).q->getRoot().getKey("/Outlines").getKey("/First");
      if (own.isDictionary()) jobs.push_back({k, own, top.back()});
    }
    link_siblings(0, top);

    // An explicit stack replaces recursion. Later jobs run first, which changes only the order in
    // which items are created, not the linked structure.
    while (!jobs.empty()) {
      const Job job = jobs.back();
      jobs.pop_back();
      Source& s = source(job.src);
      std::vector<std::size_t> kids;
      for (QPDFObjectHandle from = job.first; from.isDictionary();
           from = from.getKey("/Next")) {
        // An indirect source item already entered ends the sibling run, so loops through /Next or
        // /First terminate; direct items are not tracked.
        if (from.isIndirect() &&
            !seen.insert({job.src, from.getObjGen()}).second)
          break;
        QPDFObjectHandle item =
            q->makeIndirectObject(QPDFObjectHandle::newDictionary());
        QPDFObjectHandle title = from.getKey("/Title");
        // The title is copied as raw string bytes, and a missing or non-string title becomes
        // empty.
        item.replaceKey("/Title",
                        QPDFObjectHandle::newString(
                            title.isString() ? title.getStringValue() : ""));
        // /C and /F keep only scalar values: an array is rebuilt element by element, and any other
        // type is dropped.
        for (const char* key : {"/C", "/F"}) {
          QPDFObjectHandle v = from.getKey(key);
          if (v.isArray()) {
            QPDFObjectHandle copy = QPDFObjectHandle::newArray();
            for (auto& e : v.aitems()) copy.appendItem(plain_copy(e));
            item.replaceKey(key, copy);
          } else if (v.isInteger()) {
            item.replaceKey(key, plain_copy(v));
          }
        }
        // A destination that does not lead to a merged page is left out, but the item itself
        // stays, unlike links in restore_annotations.
        const Target t = s.target_of(from);
        if (t.page)
          if (auto it = targets.find({job.src, *t.page}); it != targets.end())
            item.replaceKey("/Dest", moved_dest(t.view, pages[it->second]));
        QPDFObjectHandle count = from.getKey("/Count");
        kids.push_back(made.size());
        // A negative source /Count marks a closed item. The open state is carried over, not the
        // count itself.
        made.push_back({item, job.parent,
                        !(count.isInteger() && count.getIntValue() < 0), 0});
        QPDFObjectHandle first = from.getKey("/First");
        if (first.isDictionary()) jobs.push_back({job.src, first, kids.back()});
      }
      link_siblings(job.parent, kids);
    }

    // Children are made after their parents: counted from the back.
    for (std::size_t i = made.size(); i-- > 0;) {
      Made& m = made[i];
      if (m.below > 0 || i == 0)
        m.item.replaceKey("/Count", QPDFObjectHandle::newInteger(
                                        m.open ? m.below : -m.below));
      if (m.parent) made[*m.parent].below += 1 + (m.open ? m.below : 0);
    }

    QPDFObjectHandle root = q->getRoot();
    root.replaceKey("/Outlines", outlines);
    // The outline is appended to the merged bytes as an incremental update that names the catalog
    // as changed, rather than rewriting the file.
    return append_incremental_update(merged, *q, {root.getObjGen()}).bytes;
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Lesezeichen nicht angefügt: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace folvane::page_copy
