#include "objects/stream_walk.h"

#include <array>
#include <string_view>
#include <vector>

namespace folvane::limits {

namespace {

// What the container of an entry is, as far as it decides a stream's role.
enum class Within {
  Other,
  Appearances,       // an annotation's /AP dictionary
  AppearanceStates,  // one of its /N, /R, /D when it holds states
  GlyphProcedures,   // a Type 3 font's /CharProcs
  EmbeddedFiles,     // a file specification's /EF
};

// Keys that lead from a page to other pages or the document around it, and
// data PDFium never decodes to show a page.
constexpr std::array<std::string_view, 8> kAwayFromPage = {
    "/Parent", "/P",  "/Pg",        "/Dest",
    "/Thumb",  "/EF", "/PieceInfo", "/Metadata"};

// Dictionaries a page's walk does not enter: the page tree, other pages,
// the catalog and the structure tree.
constexpr std::array<std::string_view, 6> kOutsidePage = {
    "/Page",       "/Pages",          "/Catalog",
    "/StructElem", "/StructTreeRoot", "/Outlines"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view x : list)
    if (x == s) return true;
  return false;
}

bool font_file_key(const std::string& key) {
  return key == "/FontFile" || key == "/FontFile2" || key == "/FontFile3";
}

// The name a dictionary gives what it holds: a font descriptor its font,
// a file specification its file.
std::string own_name(QPDFObjectHandle dict) {
  for (const char* key : {"/FontName", "/BaseFont"}) {
    QPDFObjectHandle n = dict.getKey(key);
    if (n.isName()) return n.getName().substr(1);
  }
  for (const char* key : {"/UF", "/F"}) {
    QPDFObjectHandle n = dict.getKey(key);
    if (n.isString()) return n.getUTF8Value();
  }
  return {};
}

}  // namespace

bool leads_away_from_page(std::string_view key) {
  return among(kAwayFromPage, key);
}
bool outside_page(std::string_view type) { return among(kOutsidePage, type); }

struct StreamWalk::Item {
  QPDFObjectHandle obj;
  std::string key;
  Within within = Within::Other;
  std::string hint;  // the name the container gives what it holds
  bool start = false;
};

StreamWalk::StreamWalk(WalkScope scope, Visit visit,
                       const std::set<QPDFObjGen>* known, Read read,
                       Alternates alternates)
    : scope_(scope),
      visit_(std::move(visit)),
      known_(known),
      read_(std::move(read)),
      alternates_(std::move(alternates)) {}

void StreamWalk::pass_by(QPDFObjectHandle obj) {
  if (!obj.isIndirect()) return;
  entered_.insert(obj.getObjGen());
  if (!obj.isNull()) values_.insert(obj.getObjGen());
}

void StreamWalk::walk(QPDFObjectHandle from, const std::string& key) {
  // An explicit stack: a hostile file may nest deeper than the call stack
  // would allow.
  std::vector<Item> stack;
  stack.push_back(Item{from, key, Within::Other, {}, true});
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    enter(item, stack);
  }
}

void StreamWalk::enter(const Item& item, std::vector<Item>& stack) {
  QPDFObjectHandle obj = item.obj;
  if (!obj.isInitialized()) return;
  // The reference, which names the object (a read copy has no number).
  const QPDFObjectHandle ref = obj;
  if (ref.isIndirect()) {
    const QPDFObjGen og = ref.getObjGen();
    if (known_ && known_->contains(og)) return;
    if (!entered_.insert(og).second) return;
    if (alternates_)
      for (const QPDFObjectHandle& other : alternates_(ref))
        stack.push_back(
            Item{other, item.key, item.within, item.hint, item.start});
    if (read_) obj = read_(ref);
    if (!obj.isNull()) values_.insert(og);
  }
  const bool stream = obj.isStream();
  const bool array = !stream && obj.isArray();
  if (!stream && !array && !obj.isDictionary()) return;
  if (array) {
    // An array's entries stand where the array stands (/Contents as an
    // array, /ColorSpace [/ICCBased ...], /DecodeParms per filter).
    // Only what can hold a stream is pushed, as for a dictionary: an
    // array of a million numbers (a font's widths) costs no more than
    // reading it.
    const int n = obj.getArrayNItems();
    for (int i = n - 1; i >= 0; --i) {
      QPDFObjectHandle value = obj.getArrayItem(i);
      if (value.isIndirect() || value.isDictionary() || value.isArray())
        stack.push_back(Item{value, item.key, item.within, item.hint});
    }
    return;
  }
  QPDFObjectHandle dict = stream ? obj.getDict() : obj;
  const bool page = scope_ != WalkScope::Document;
  if (page && !item.start) {
    QPDFObjectHandle type = dict.getKey("/Type");
    if (type.isName() && outside_page(type.getName())) return;
  }
  if (stream) {
    StreamRole role = StreamRole::Data;
    if (font_file_key(item.key)) {
      role = StreamRole::FontProgram;
    } else if (auto r = role_by_dictionary(obj)) {
      role = *r;
    } else if (item.within == Within::EmbeddedFiles) {
      role = StreamRole::EmbeddedFile;
    } else if (item.key == "/Metadata") {
      role = StreamRole::Metadata;
    } else if (item.key == "/SMask" || item.key == "/Mask") {
      role = StreamRole::Image;
    } else if (item.within == Within::Appearances ||
               item.within == Within::AppearanceStates ||
               item.within == Within::GlyphProcedures ||
               item.key == "/Contents") {
      role = StreamRole::Content;
    }
    std::string name;
    if (role == StreamRole::FontProgram || role == StreamRole::EmbeddedFile) {
      name = item.hint;
    } else if (!item.key.empty()) {
      name = item.key;
      if (ref.isIndirect())
        name += " (Objekt " + std::to_string(ref.getObjectID()) + ")";
    }
    visit_(FoundStream{obj, role, name});
  }
  Within within = Within::Other;
  if (item.key == "/AP")
    within = Within::Appearances;
  else if (item.key == "/CharProcs")
    within = Within::GlyphProcedures;
  else if (item.key == "/EF")
    within = Within::EmbeddedFiles;
  else if (item.within == Within::Appearances && !stream)
    within = Within::AppearanceStates;
  std::string hint = own_name(dict);
  if (hint.empty()) hint = item.hint;
  // The entries as stored: the key decides before the value is resolved
  // (ditems() and getKeys() resolve every value to leave out nulls, which on
  // a page reads its annotations and its parent even where they are passed
  // over).
  for (auto& [key, value] : dict.getDictAsMap()) {
    if (page && leads_away_from_page(key)) continue;
    if (scope_ == WalkScope::PageText && key == "/Annots") continue;
    // Scalars end here; only what can hold a stream is pushed (a reference
    // is looked at once it is entered).
    if (value.isIndirect() || value.isDictionary() || value.isArray())
      stack.push_back(Item{value, key, within, hint});
  }
}

}  // namespace folvane::limits
