#include "folvane/objects/outline_text.h"

#include <algorithm>
#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <utility>

#include "base/qpdf_memory.h"
#include "objects/incremental_update.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/outline_items.h"
#include "objects/stored_objects.h"
#include "objects/xref_table.h"

namespace folvane::outline_text {

namespace {

QPDFObjectHandle dests_tree(QPDF& q) {
  QPDFObjectHandle names = q.getRoot().getKey("/Names");
  if (!names.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle tree = names.getKey("/Dests");
  return tree.isDictionary() ? tree : QPDFObjectHandle::newNull();
}

QPDFObjectHandle dests_dictionary(QPDF& q) {
  QPDFObjectHandle dests = q.getRoot().getKey("/Dests");
  return dests.isDictionary() ? dests : QPDFObjectHandle::newNull();
}

std::string utf8_of_key(const std::string& raw) {
  return QPDFObjectHandle::newString(raw).getUTF8Value();
}

// A name as stored (string bytes or name without its slash), renamed as
// stored: a text a PDF string holds in PDFDocEncoding where it can, else
// in UTF-16.
std::string stored_of(const std::string& utf8) {
  return QPDFObjectHandle::newUnicodeString(utf8).getStringValue();
}

// Where a destination is named: the /Dest of a link or bookmark, the /D
// of a go-to action (not of one into another file). Whether one was
// renamed.
bool rename_references(QPDFObjectHandle dict,
                       const std::map<std::string, std::string>& strings,
                       const std::map<std::string, std::string>& names) {
  const auto renamed = [&](QPDFObjectHandle v) -> QPDFObjectHandle {
    if (v.isString()) {
      auto it = strings.find(v.getStringValue());
      if (it != strings.end()) return QPDFObjectHandle::newString(it->second);
    } else if (v.isName()) {
      auto it = names.find(v.getName().substr(1));
      if (it != names.end()) return QPDFObjectHandle::newName("/" + it->second);
    }
    return QPDFObjectHandle();
  };
  bool changed = false;
  if (QPDFObjectHandle n = renamed(dict.getKey("/Dest")); n.isInitialized())
    dict.replaceKey("/Dest", n), changed = true;
  if (dict.getKey("/S").isNameAndEquals("/GoTo"))
    if (QPDFObjectHandle n = renamed(dict.getKey("/D")); n.isInitialized())
      dict.replaceKey("/D", n), changed = true;
  return changed;
}

// The objects a rewrite changed, to be appended as an update: the file's
// other objects stay as stored, so a long manual whose outline holds the
// term is not written anew (every content stream decoded and compressed
// again) for a few titles. A change inside a direct object marks the
// indirect object that holds it; a changed item that is no object of its
// own (found nowhere to append) makes the file be written whole.
class Changes {
 public:
  explicit Changes(QPDF& q) : added_(q) {}
  void mark(QPDFObjectHandle owner) {
    if (owner.isIndirect())
      changed_.insert(owner.getObjGen());
    else
      whole_ = true;
  }
  QPDFObjectHandle add(QPDFObjectHandle value) { return added_.add(value); }
  bool any() const { return whole_ || !changed_.empty(); }
  bool whole() const { return whole_; }
  std::vector<QPDFObjGen> listed() const {
    std::vector<QPDFObjGen> out(changed_.begin(), changed_.end());
    out.insert(out.end(), added_.all().begin(), added_.all().end());
    return out;
  }

 private:
  NewObjects added_;
  std::set<QPDFObjGen> changed_;
  bool whole_ = false;
};

// The titles and names read from the objects' stored text, where the file's
// own cross-reference data is read for certain and every object is found
// as it is named; nullopt where anything cannot be told so (the model then
// reads them). A manual's name tree holds thousands of nodes spread over
// its object streams: the model would parse every object of each of those
// streams and keep them, this reads the nodes alone and keeps nothing.
std::optional<OutlineTexts> read_stored(std::span<const std::uint8_t> pdf) {
  const auto table = XrefTable::read(
      std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
  if (!table || !table->objects_readable()) return std::nullopt;
  StoredObjects objects(*table, pdf);
  const auto value_of = [&](std::string_view text) {
    return objects.value_of(text);
  };
  // The entry `key` of the dictionary `dict`, followed where it refers: an
  // empty text where there is none, nullopt where it cannot be told.
  const auto entry =
      [&](std::string_view dict,
          std::string_view key) -> std::optional<std::string_view> {
    const auto v = object_syntax::dictionary_entry(dict, key);
    if (!v) return std::string_view();
    return value_of(*v);
  };
  // A string value's text in UTF-8, as the model tells it.
  const auto utf8 = [](std::string_view text) -> std::optional<std::string> {
    const auto bytes = object_syntax::string_bytes(text);
    if (!bytes) return std::nullopt;
    return utf8_of_key(*bytes);
  };
  const auto root = object_syntax::dictionary_entry(table->trailer(), "Root");
  const auto catalog = root ? value_of(*root) : std::nullopt;
  if (!catalog || !object_syntax::is_dictionary(*catalog)) return std::nullopt;

  OutlineTexts out;
  // Items depth first, each once (as outline_items::in_order walks them);
  // what is no dictionary ends its branch.
  const auto outlines = entry(*catalog, "Outlines");
  if (!outlines) return std::nullopt;
  if (object_syntax::is_dictionary(*outlines)) {
    std::set<QPDFObjGen> seen;
    // An entry's value as written (a reference, or the item itself).
    std::vector<std::string_view> todo;
    const auto push = [&](std::string_view dict, std::string_view key) {
      if (const auto v = object_syntax::dictionary_entry(dict, key))
        todo.push_back(*v);
    };
    push(*outlines, "First");
    while (!todo.empty()) {
      const std::string_view written = todo.back();
      todo.pop_back();
      const auto item = value_of(written);
      if (!item) return std::nullopt;
      if (!object_syntax::is_dictionary(*item)) continue;
      if (const auto ref = object_syntax::reference(written);
          ref && !seen.insert(*ref).second)
        continue;
      const auto title = entry(*item, "Title");
      if (!title) return std::nullopt;
      if (const auto t = utf8(*title)) out.titles.push_back(*t);
      push(*item, "Next");
      push(*item, "First");
    }
  }
  // The name tree's keys, node by node; its values are not read.
  const auto names = entry(*catalog, "Names");
  if (!names) return std::nullopt;
  if (object_syntax::is_dictionary(*names)) {
    const auto tree = entry(*names, "Dests");
    if (!tree) return std::nullopt;
    std::set<QPDFObjGen> seen;
    std::vector<std::string_view> todo{*tree};
    while (!todo.empty()) {
      const std::string_view node = todo.back();
      todo.pop_back();
      if (!object_syntax::is_dictionary(node)) continue;
      const auto pairs = entry(node, "Names");
      if (!pairs) return std::nullopt;
      if (object_syntax::is_array(*pairs)) {
        const auto items = object_syntax::array_items(*pairs);
        if (!items) return std::nullopt;
        for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
          const auto key = value_of((*items)[i]);
          if (!key) return std::nullopt;
          if (const auto k = utf8(*key)) out.names.push_back(*k);
        }
      }
      const auto kids = entry(node, "Kids");
      if (!kids) return std::nullopt;
      if (!object_syntax::is_array(*kids)) continue;
      const auto list = object_syntax::array_items(*kids);
      if (!list) return std::nullopt;
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        const auto ref = object_syntax::reference(*it);
        if (ref && !seen.insert(*ref).second) continue;
        const auto kid = value_of(*it);
        if (!kid) return std::nullopt;
        todo.push_back(*kid);
      }
    }
  }
  // The older dictionary of names.
  const auto dests = entry(*catalog, "Dests");
  if (!dests) return std::nullopt;
  if (object_syntax::is_dictionary(*dests)) {
    const auto keys = object_syntax::dictionary_entries(*dests);
    if (!keys) return std::nullopt;
    for (const auto& [key, value] : *keys) out.names.push_back(key.substr(1));
  }
  return out;
}

// The indirect object `key` of the catalog is, or the catalog itself where
// it is written inside it.
QPDFObjectHandle holder_of(QPDF& q, const char* key) {
  QPDFObjectHandle v = q.getRoot().getKey(key);
  return v.isIndirect() ? v : q.getRoot();
}

}  // namespace

OutlineTexts read(std::span<const std::uint8_t> pdf) {
  // A catalog without an outline or named destinations is known as such
  // from its stored text.
  if (const auto keys = stored_catalog_keys(pdf);
      keys && !keys->catalog.count("/Outlines") &&
      !keys->catalog.count("/Dests") && !keys->names.count("/Dests"))
    return {};
  try {
    if (auto stored = read_stored(pdf)) return std::move(*stored);
  } catch (const std::exception&) {
    // The model reads it and reports what it finds.
  }
  kept_versions::Model q(pdf);
  OutlineTexts out;
  for (QPDFObjectHandle item : outline_items::in_order(*q))
    if (QPDFObjectHandle t = item.getKey("/Title"); t.isString())
      out.titles.push_back(t.getUTF8Value());
  if (QPDFObjectHandle tree = dests_tree(*q); !tree.isNull())
    for (auto [key, value] : QPDFNameTreeObjectHelper(tree, *q))
      out.names.push_back(utf8_of_key(key));
  if (QPDFObjectHandle dests = dests_dictionary(*q); !dests.isNull())
    for (const std::string& key : dests.getKeys())
      out.names.push_back(key.substr(1));
  return out;
}

Bytes with_texts(std::span<const std::uint8_t> pdf, const Rewrite& retitle,
                 const Rewrite& rename) {
  auto q = kept_versions::take_model(pdf);
  Changes changes(*q);
  for (QPDFObjectHandle item : outline_items::in_order(*q)) {
    QPDFObjectHandle t = item.getKey("/Title");
    if (!t.isString()) continue;
    const std::string title = t.getUTF8Value();
    if (std::string now = retitle(title); now != title) {
      item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(now));
      changes.mark(item);
    }
  }

  // Old names to new ones, as stored, unique among the names kept.
  std::map<std::string, std::string> strings, names;
  QPDFObjectHandle tree = dests_tree(*q);
  std::vector<std::pair<std::string, QPDFObjectHandle>> entries;
  if (!tree.isNull())
    for (auto [key, value] : QPDFNameTreeObjectHelper(tree, *q))
      entries.emplace_back(key, value);
  // `wanted` (UTF-8), or with a number after it where `taken` (names as
  // stored, through `stored`) has it already.
  const auto unique = [](const std::string& wanted,
                         std::set<std::string>& taken, auto&& stored) {
    std::string name = stored(wanted);
    for (int n = 2; taken.count(name); ++n)
      name = stored(wanted + " " + std::to_string(n));
    taken.insert(name);
    return name;
  };
  {
    std::set<std::string> taken;
    for (const auto& [key, value] : entries) taken.insert(key);
    for (const auto& [key, value] : entries) {
      const std::string text = utf8_of_key(key);
      const std::string now = rename(text);
      if (now == text) continue;
      taken.erase(key);
      strings[key] = unique(now, taken, stored_of);
    }
  }
  if (!strings.empty()) {
    // The tree is written anew, flat and sorted, as name trees must be.
    std::map<std::string, QPDFObjectHandle> sorted;
    for (const auto& [key, value] : entries) {
      auto it = strings.find(key);
      sorted.emplace(it == strings.end() ? key : it->second, value);
    }
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (const auto& [key, value] : sorted) {
      array.appendItem(QPDFObjectHandle::newString(key));
      array.appendItem(value);
    }
    QPDFObjectHandle flat = QPDFObjectHandle::newDictionary();
    flat.replaceKey("/Names", array);
    q->getRoot().getKey("/Names").replaceKey("/Dests", changes.add(flat));
    changes.mark(holder_of(*q, "/Names"));
  }
  if (QPDFObjectHandle dests = dests_dictionary(*q); !dests.isNull()) {
    std::set<std::string> taken;
    for (const std::string& key : dests.getKeys()) taken.insert(key.substr(1));
    for (const std::string& key : dests.getKeys()) {
      const std::string text = key.substr(1);
      const std::string now = rename(text);
      if (now == text) continue;
      taken.erase(text);
      const std::string name =
          unique(now, taken, [](const std::string& n) { return n; });
      names[text] = name;
      QPDFObjectHandle value = dests.getKey(key);
      dests.removeKey(key);
      dests.replaceKey("/" + name, value);
      changes.mark(holder_of(*q, "/Dests"));
    }
  }
  if (!strings.empty() || !names.empty()) {
    // Every dictionary of the file, those written inside others included,
    // each with the indirect object that holds it.
    std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> todo;
    for (QPDFObjectHandle obj : q->getAllObjects()) todo.emplace_back(obj, obj);
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
      auto [obj, owner] = todo.back();
      todo.pop_back();
      if (obj.isIndirect() && !seen.insert(obj.getObjGen()).second) continue;
      QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
      if (dict.isArray()) {
        for (QPDFObjectHandle item : dict.aitems())
          if (!item.isIndirect()) todo.emplace_back(item, owner);
        continue;
      }
      if (!dict.isDictionary()) continue;
      if (rename_references(dict, strings, names)) changes.mark(owner);
      for (auto& [key, value] : dict.ditems())
        if (!value.isIndirect()) todo.emplace_back(value, owner);
    }
  }
  if (!changes.any()) return Bytes(pdf.begin(), pdf.end());
  if (!changes.whole() && !q->isEncrypted())
    return append_incremental_update(pdf, *q, changes.listed(), {}, true).bytes;
  QPDFWriter w(*q);
  return write_to_bytes(w);
}

}  // namespace folvane::outline_text
