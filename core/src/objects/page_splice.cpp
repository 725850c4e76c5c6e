#include "objects/page_splice.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>

#include "base/qpdf_memory.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/inherited_attributes.h"
#include "objects/kept_versions.h"
#include "objects/page_lookup.h"
#include "objects/qpdf_tidy.h"

namespace folvane::page_splice {

namespace {

// A page's resources made anew one level deep: each named entry of a
// category through `entry`, a category that is no dictionary through
// `value`. Fresh dictionaries, so that the source's stay as they are.
// The resources and each category are looked at through `look`.
template <typename Value, typename Entry>
QPDFObjectHandle rebuilt_resources(
    QPDFObjectHandle res, Value&& value, Entry&& entry,
    const inherited_attributes::Reader& look = {}) {
  QPDFObjectHandle own = QPDFObjectHandle::newDictionary();
  if (look) res = look(res);
  if (!res.isDictionary()) return own;
  for (const std::string& category : res.getKeys()) {
    QPDFObjectHandle entries = res.getKey(category);
    if (look && entries.isIndirect()) {
      if (QPDFObjectHandle seen = look(entries); seen.isDictionary())
        entries = seen;
    }
    if (!entries.isDictionary()) {
      own.replaceKey(category, value(entries));
      continue;
    }
    QPDFObjectHandle made = QPDFObjectHandle::newDictionary();
    for (const std::string& name : entries.getKeys())
      made.replaceKey(name, entry(entries.getKey(name)));
    own.replaceKey(category, made);
  }
  return own;
}

// Where a resource of the small document came from: [number generation]
// of its object in the large one. Only ever written into the small
// document.
constexpr const char* kOrigin = "/FolvaneOrigin";

// How deep direct arrays and dictionaries may nest inside one object.
constexpr int kDirectDepth = 64;

QPDFObjectHandle dict_of(QPDFObjectHandle o) {
  return o.isStream() ? o.getDict() : o;
}

// A copy of `value` (any object of `from`) in `to`.
// A direct array or dictionary is copied element by element: making it an
// object of `from` first would number every object of the large document.
QPDFObjectHandle copy_into(QPDF& to, QPDF& from, QPDFObjectHandle value,
                           int depth = 0) {
  if (value.isIndirect()) return to.copyForeignObject(value);
  if (value.isScalar() || depth > 64) return value.shallowCopy();
  if (value.isArray()) {
    QPDFObjectHandle out = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle item : value.aitems())
      out.appendItem(copy_into(to, from, item, depth + 1));
    return out;
  }
  if (value.isDictionary()) {
    QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
    for (auto& [key, item] : value.ditems())
      out.replaceKey(key, copy_into(to, from, item, depth + 1));
    return out;
  }
  return to.copyForeignObject(from.makeIndirectObject(value));
}

// Copies objects of the large document into the small one, each object
// once. qpdf's own foreign copy first lists every page of the source (to
// stop at its page tree), which on a long document costs more than the
// whole edit; the page tree is not crossed here either: a /Pages node
// becomes null. Everything else is copied whole, however long a chain of
// objects (forms inside forms) runs: an object met on the way is made at
// once and filled after, one at a time, so the call stack never grows
// with the chain.
// `read`, where given, is how an object of the large document is looked at
// (the object a reference names, as the caller reads it).
class Importer {
 public:
  using Reader = inherited_attributes::Reader;
  explicit Importer(QPDF& to, Reader read = {})
      : to_(to), read_(std::move(read)) {}

  // `value` as this copy looks at it.
  QPDFObjectHandle look_at(QPDFObjectHandle value) const {
    return read_ ? read_(value) : value;
  }

  QPDFObjectHandle copy(QPDFObjectHandle value) {
    QPDFObjectHandle out = reference(value, 0);
    while (!pending_.empty()) {
      auto [from, made] = pending_.back();
      pending_.pop_back();
      fill(from, made);
    }
    return out;
  }

 private:
  QPDFObjectHandle reference(QPDFObjectHandle value, int depth) {
    if (!value.isIndirect()) return direct(value, depth);
    const QPDFObjGen og = value.getObjGen();
    if (auto it = done_.find(og); it != done_.end()) return it->second;
    QPDFObjectHandle seen = look_at(value);
    if (seen.isDictionary() && seen.getKey("/Type").isNameAndEquals("/Pages"))
      return QPDFObjectHandle::newNull();
    // Reserved until filled: a dictionary drops an entry whose value is
    // null, and the object is referred to before it is filled.
    QPDFObjectHandle made = value.isStream()
                                ? QPDFObjectHandle::newStream(&to_)
                                : QPDFObjectHandle::newReserved(&to_);
    done_[og] = made;
    pending_.emplace_back(value, made);
    return made;
  }

  void fill(QPDFObjectHandle from, QPDFObjectHandle made) {
    if (!from.isStream()) {
      to_.replaceReserved(made, direct(look_at(from), 0));
      return;
    }
    // The data as stored; the dictionary's entries (its filters among
    // them) set one by one after, since an entry may be an object not yet
    // filled in.
    made.replaceStreamData(from.getRawStreamData(), QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
    QPDFObjectHandle dict = made.getDict();
    for (auto& [key, item] : from.getDict().ditems())
      if (key != "/Length") dict.replaceKey(key, reference(item, 1));
  }

  // A direct copy of `value` whose indirect parts are copied as objects.
  // Direct values nest only as deep as the file writes them, which no
  // reader follows far: deeper than that the copy is refused, never cut.
  QPDFObjectHandle direct(QPDFObjectHandle value, int depth) {
    if (depth > kDirectDepth)
      throw std::runtime_error("Objekt zu tief verschachtelt");
    if (value.isScalar()) return value.shallowCopy();
    if (value.isArray()) {
      QPDFObjectHandle out = QPDFObjectHandle::newArray();
      for (QPDFObjectHandle item : value.aitems())
        out.appendItem(reference(item, depth + 1));
      return out;
    }
    if (value.isDictionary()) {
      QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
      const bool simple_font = is_simple_font(value);
      for (auto& [key, item] : value.ditems()) {
        if (simple_font && key == "/Widths" && item.isArray() &&
            item.getArrayNItems() > 256) {
          out.replaceKey(key, widths_read(value, item));
          continue;
        }
        out.replaceKey(key, reference(item, depth + 1));
      }
      return out;
    }
    return QPDFObjectHandle::newNull();
  }

  static bool is_simple_font(QPDFObjectHandle dict) {
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    return subtype.isName() &&
           (subtype.getName() == "/Type1" || subtype.getName() == "/TrueType" ||
            subtype.getName() == "/MMType1" || subtype.getName() == "/Type3");
  }

  // The widths a simple font's 256 codes read, from /FirstChar on: a font
  // may list a million, which the copy would carry for nothing.
  static QPDFObjectHandle widths_read(QPDFObjectHandle font,
                                      QPDFObjectHandle widths) {
    QPDFObjectHandle first = font.getKey("/FirstChar");
    const long long f = first.isInteger() ? first.getIntValue() : 0;
    const int n = static_cast<int>(
        std::clamp<long long>(256 - f, 0, widths.getArrayNItems()));
    QPDFObjectHandle out = QPDFObjectHandle::newArray();
    for (int i = 0; i < n; ++i)
      out.appendItem(widths.getArrayItem(i).shallowCopy());
    return out;
  }

  QPDF& to_;
  Reader read_;
  std::map<QPDFObjGen, QPDFObjectHandle> done_;
  std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>> pending_;
};

// The resource object copied into the small document; the copy is marked
// with where it came from when it is an object of its own with a
// dictionary.
QPDFObjectHandle copy_marked(Importer& import, QPDFObjectHandle value) {
  QPDFObjectHandle copy = import.copy(value);
  QPDFObjectHandle seen = import.look_at(value);
  if (value.isIndirect() && (seen.isDictionary() || seen.isStream()) &&
      (copy.isDictionary() || copy.isStream())) {
    const QPDFObjGen og = value.getObjGen();
    dict_of(copy).replaceKey(kOrigin,
                             QPDFObjectHandle::newArray(
                                 {QPDFObjectHandle::newInteger(og.getObj()),
                                  QPDFObjectHandle::newInteger(og.getGen())}));
  }
  return copy;
}

bool same_raw_data(QPDFObjectHandle a, QPDFObjectHandle b) {
  try {
    auto x = a.getRawStreamData();
    auto y = b.getRawStreamData();
    return x->getSize() == y->getSize() &&
           std::memcmp(x->getBuffer(), y->getBuffer(), x->getSize()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The large document's own object for an unchanged marked resource.
std::optional<QPDFObjectHandle> own_of(QPDF& big, QPDFObjectHandle value) {
  if (!value.isIndirect() || !(value.isDictionary() || value.isStream()))
    return std::nullopt;
  QPDFObjectHandle mark = dict_of(value).getKey(kOrigin);
  if (!mark.isArray() || mark.getArrayNItems() != 2 ||
      !mark.getArrayItem(0).isInteger() || !mark.getArrayItem(1).isInteger())
    return std::nullopt;
  QPDFObjectHandle own =
      big.getObjectByID(mark.getArrayItem(0).getIntValueAsInt(),
                        mark.getArrayItem(1).getIntValueAsInt());
  if (own.isStream() && value.isStream() && same_raw_data(own, value))
    return own;
  if (own.isDictionary() && !own.isStream() && value.isDictionary() &&
      !value.isStream())
    return own;
  return std::nullopt;
}

// The large document's own object for an unchanged marked resource, else a
// copy of what the edit made.
QPDFObjectHandle bring_back(QPDF& big, QPDF& small, QPDFObjectHandle value) {
  if (auto own = own_of(big, value)) return *own;
  QPDFObjectHandle copy = copy_into(big, small, value);
  if (copy.isDictionary() || copy.isStream()) dict_of(copy).removeKey(kOrigin);
  return copy;
}

// Brings values of the small document into the large one without making
// objects there through qpdf, which numbers a new object only after reading
// every object of the file. What is new gets a number past the file's own
// and is written as text into the update (`bodies`); the large document
// refers to it by that number. Not for encrypted files: the text is
// written as it stands.
class Exporter {
 public:
  Exporter(QPDF& big) : big_(big) {
    long long next = 1;
    if (QPDFObjectHandle size = big.getTrailer().getKey("/Size");
        size.isInteger())
      next = std::max(next, size.getIntValue());
    for (const auto& [og, entry] : big.getXRefTable())
      next = std::max<long long>(next, og.getObj() + 1);
    next_ = next;
  }

  // `value` as a value of the large document; the objects it leads to are
  // written one at a time (a chain of forms runs as long as the file
  // makes it).
  QPDFObjectHandle value(QPDFObjectHandle v) {
    QPDFObjectHandle out = value(v, 0);
    while (!pending_.empty()) {
      auto [from, number] = pending_.back();
      pending_.pop_back();
      bodies_[number] =
          from.isStream() ? stream_text(from) : text(from, 0, true);
    }
    return out;
  }

  const std::map<QPDFObjGen, std::string>& bodies() const { return bodies_; }

 private:
  QPDFObjectHandle value(QPDFObjectHandle v, int depth) {
    if (v.isIndirect()) return reference(v);
    if (depth > kDirectDepth)
      throw std::runtime_error("Objekt zu tief verschachtelt");
    if (v.isArray()) {
      QPDFObjectHandle out = QPDFObjectHandle::newArray();
      for (QPDFObjectHandle item : v.aitems())
        out.appendItem(value(item, depth + 1));
      return out;
    }
    if (v.isDictionary()) {
      QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
      for (auto& [key, item] : v.ditems())
        if (key != kOrigin) out.replaceKey(key, value(item, depth + 1));
      return out;
    }
    return v.shallowCopy();
  }

  QPDFObjectHandle reference(QPDFObjectHandle v) {
    const QPDFObjGen og = v.getObjGen();
    if (auto it = numbers_.find(og); it != numbers_.end())
      return big_.getObject(it->second);
    if (auto own = own_of(big_, v)) return *own;
    if (next_ > std::numeric_limits<int>::max())
      throw std::runtime_error("Objektnummern erschöpft");
    const QPDFObjGen n(static_cast<int>(next_++), 0);
    numbers_[og] = n;
    // qpdf drops a dictionary entry whose value is null, and a number it
    // does not know reads as null: the object stands in the large document
    // as a placeholder (never written; its text is) before it is referred
    // to.
    big_.replaceObject(n, QPDFObjectHandle::newInteger(0));
    pending_.emplace_back(v, n);
    return big_.getObject(n);
  }

  // `v` as PDF text; objects it refers to are brought along.
  std::string text(QPDFObjectHandle v, int depth, bool top = false) {
    if (v.isIndirect() && !top) return reference(v).unparse();
    if (depth > kDirectDepth)
      throw std::runtime_error("Objekt zu tief verschachtelt");
    if (v.isArray()) {
      std::string out = "[";
      for (QPDFObjectHandle item : v.aitems())
        out += text(item, depth + 1) + " ";
      return out + "]";
    }
    if (v.isDictionary()) return dict_text(v, depth, false) + " >>";
    return v.unparseResolved();
  }

  std::string dict_text(QPDFObjectHandle dict, int depth, bool stream) {
    std::string out = "<<";
    for (auto& [key, item] : dict.ditems()) {
      if (key == kOrigin || (stream && key == "/Length") || item.isNull())
        continue;
      out += " " + QPDFObjectHandle::newName(key).unparse() + " " +
             text(item, depth + 1);
    }
    return out;
  }

  std::string stream_text(QPDFObjectHandle v) {
    const std::shared_ptr<Buffer> raw = v.getRawStreamData();
    std::string out = dict_text(v.getDict(), 0, true);
    out += " /Length " + std::to_string(raw->getSize()) + " >>\nstream\n";
    out.append(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    out += "\nendstream";
    return out;
  }

  QPDF& big_;
  long long next_ = 1;
  std::map<QPDFObjGen, QPDFObjGen> numbers_;
  std::map<QPDFObjGen, std::string> bodies_;
  std::vector<std::pair<QPDFObjectHandle, QPDFObjGen>> pending_;
};

void drop_annotations_meeting(QPDFObjectHandle page,
                              const std::vector<Area>& areas) {
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray() || areas.empty()) return;
  for (int i = annots.getArrayNItems() - 1; i >= 0; --i) {
    QPDFObjectHandle a = annots.getArrayItem(i);
    if (!a.isDictionary() || !a.getKey("/Rect").isRectangle()) continue;
    const auto r = a.getKey("/Rect").getArrayAsRectangle();
    const double l = std::min(r.llx, r.urx), rr = std::max(r.llx, r.urx);
    const double b = std::min(r.lly, r.ury), t = std::max(r.lly, r.ury);
    for (const Area& u : areas)
      if (rr > u[0] && t > u[1] && u[2] > l && u[3] > b) {
        annots.eraseItem(i);
        break;
      }
  }
}

}  // namespace

Bytes extract(std::span<const std::uint8_t> pdf,
              std::span<const std::uint64_t> pages) {
  QPDF big;
  read_bytes(big, pdf);
  return extract(big, pdf, pages);
}

Bytes extract(QPDF& big, std::span<const std::uint8_t> pdf,
              std::span<const std::uint64_t> pages) {
  const std::unique_ptr<QPDF> small = extract_model(big, pdf, pages);
  QPDFWriter w(*small);
  return write_to_bytes(w);
}

std::unique_ptr<QPDF> extract_model(QPDF& big,
                                    std::span<const std::uint8_t> pdf,
                                    std::span<const std::uint64_t> pages) {
  PageFinder find(big, pdf);
  auto made = std::make_unique<QPDF>();
  QPDF& small = *made;
  small.emptyPDF();
  QPDFPageDocumentHelper small_pages(small);
  // What the pages use (the pages, their ancestors, resources and fonts)
  // is read as stored, each object on its own: qpdf would parse every
  // object of the object streams that keep them (the links and fonts of
  // other pages) to read one. `big` stays as it is read. The pages share
  // much: each object is read once.
  std::map<QPDFObjGen, QPDFObjectHandle> looked;
  const Importer::Reader read = [&](QPDFObjectHandle v) {
    if (!v.isIndirect()) return v;
    const auto [at, added] = looked.try_emplace(v.getObjGen());
    if (added) at->second = find.read(v);
    return at->second;
  };
  Importer import(small, read);
  for (std::uint64_t p : pages) {
    QPDFObjectHandle found = read(find.at(p));
    if (!found.isDictionary()) throw std::out_of_range("Seite nicht vorhanden");
    if (found.isIndirect()) found = found.shallowCopy();
    // The copy leaves the page tree behind: the page holds what it
    // inherits from there first.
    inherited_attributes::hold(found, inherited_attributes::Unset::Leave,
                               inherited_attributes::kAll, read);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    for (const char* key : {"/MediaBox", "/CropBox", "/Rotate", "/UserUnit"}) {
      QPDFObjectHandle v = found.getKey(key);
      if (!read(v).isNull()) dict.replaceKey(key, import.copy(v));
    }
    QPDFObjectHandle own = rebuilt_resources(
        found.getKey("/Resources"),
        [&](QPDFObjectHandle v) { return import.copy(v); },
        [&](QPDFObjectHandle v) { return copy_marked(import, v); }, read);
    dict.replaceKey("/Resources", own);
    QPDFObjectHandle contents = found.getKey("/Contents");
    if (QPDFObjectHandle seen = read(contents);
        seen.isStream() || seen.isArray())
      dict.replaceKey("/Contents", import.copy(contents));
    small_pages.addPage(QPDFPageObjectHelper(small.makeIndirectObject(dict)),
                        false);
  }
  // Which layers the document shows decides what of the pages is hidden:
  // an edit that reads the pages' text or moves their objects needs it.
  QPDFObjectHandle layers = big.getRoot().getKey("/OCProperties");
  if (layers.isDictionary())
    small.getRoot().replaceKey("/OCProperties", import.copy(layers));
  limits::keep_oversized_streams_stored(small, false);
  return made;
}

namespace {

// put_back without objects made in the large document through qpdf (see
// Exporter), so that nothing but the pages and what they use is read;
// nothing for an encrypted file or one that cannot take an update.
std::optional<Bytes> put_back_numbered(
    std::span<const std::uint8_t> pdf, std::span<const std::uint64_t> pages,
    QPDF& small, std::span<const std::vector<Area>> annotation_areas, bool tidy,
    std::unique_ptr<QPDF>* let_go) {
  // The pages are changed on the model of `pdf` that earlier steps read,
  // which is let go after, before any other step can borrow it: it no
  // longer shows those bytes.
  kept_versions::Model kept(pdf);
  struct Changing {
    std::span<const std::uint8_t> pdf;
    std::unique_ptr<QPDF>* let_go;
    ~Changing() {
      if (let_go)
        *let_go = kept_versions::let_go_model(pdf);
      else
        kept_versions::drop_model(pdf);
    }
  } changing{pdf, let_go};
  QPDF& big = *kept;
  if (big.isEncrypted()) return std::nullopt;
  PageFinder find(big, pdf);
  auto mine = QPDFPageDocumentHelper(small).getAllPages();
  if (mine.size() != pages.size())
    throw std::runtime_error("Seitenzahl der bearbeiteten Seiten stimmt nicht");
  Exporter to_big(big);
  std::vector<QPDFObjGen> changed;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    QPDFObjectHandle target = find.at(pages[i]);
    if (!target.isDictionary() || !target.isIndirect())
      throw std::out_of_range("Seite nicht vorhanden");
    // What the edited page no longer uses is left out before it is brought
    // back (an image taken off the page goes with its data); qpdf decodes
    // the content whole to find the names, so past the content limit the
    // resources stay.
    if (tidy && limits::content_fits(mine[i].getObjectHandle()))
      mine[i].removeUnreferencedResources();
    const auto back = [&](QPDFObjectHandle v) { return to_big.value(v); };
    QPDFObjectHandle own = rebuilt_resources(
        mine[i].getAttribute("/Resources", false), back, back);
    target.replaceKey("/Resources", own);
    if (i < annotation_areas.size())
      drop_annotations_meeting(target, annotation_areas[i]);
    QPDFObjectHandle contents = mine[i].getObjectHandle().getKey("/Contents");
    if (contents.isNull())
      target.removeKey("/Contents");
    else
      target.replaceKey("/Contents", to_big.value(contents));
    changed.push_back(target.getObjGen());
    if (QPDFObjectHandle annots = target.getKey("/Annots"); annots.isIndirect())
      changed.push_back(annots.getObjGen());
  }
  if (tidy) qpdf_tidy::tidy_pages(big, find, pages, changed, false);
  try {
    return append_incremental_update(pdf, big, changed, to_big.bodies(), true)
        .bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// put_back through qpdf's own copying, both documents read from their
// bytes: for a file put_back_numbered does not take.
Bytes put_back_read(std::span<const std::uint8_t> pdf,
                    std::span<const std::uint64_t> pages,
                    std::span<const std::uint8_t> edited,
                    std::span<const std::vector<Area>> annotation_areas,
                    bool tidy) {
  QPDF big;
  read_bytes(big, pdf);
  QPDF small;
  read_bytes(small, edited, nullptr, "pages");
  PageFinder find(big, PageFinder::Document::AsRead);
  auto mine = QPDFPageDocumentHelper(small).getAllPages();
  if (mine.size() != pages.size())
    throw std::runtime_error("Seitenzahl der bearbeiteten Seiten stimmt nicht");
  std::vector<QPDFObjGen> changed;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    QPDFObjectHandle target = find.at(pages[i]);
    if (!target.isDictionary() || !target.isIndirect())
      throw std::out_of_range("Seite nicht vorhanden");
    QPDFObjectHandle res = mine[i].getAttribute("/Resources", false);
    QPDFObjectHandle own = QPDFObjectHandle::newDictionary();
    if (res.isDictionary()) {
      for (const std::string& category : res.getKeys()) {
        QPDFObjectHandle entries = res.getKey(category);
        if (!entries.isDictionary()) {
          own.replaceKey(category, bring_back(big, small, entries));
          continue;
        }
        QPDFObjectHandle back = QPDFObjectHandle::newDictionary();
        for (const std::string& name : entries.getKeys())
          back.replaceKey(name, bring_back(big, small, entries.getKey(name)));
        own.replaceKey(category, back);
      }
    }
    target.replaceKey("/Resources", own);
    if (i < annotation_areas.size())
      drop_annotations_meeting(target, annotation_areas[i]);
    QPDFObjectHandle contents = mine[i].getObjectHandle().getKey("/Contents");
    if (contents.isNull())
      target.removeKey("/Contents");
    else
      target.replaceKey("/Contents", copy_into(big, small, contents));
    changed.push_back(target.getObjGen());
    if (QPDFObjectHandle annots = target.getKey("/Annots"); annots.isIndirect())
      changed.push_back(annots.getObjGen());
  }
  if (tidy) qpdf_tidy::tidy_pages(big, find, pages, changed);
  // Only the pages and what was copied in are appended; a file that cannot
  // take an update (no readable cross-reference offset) is written whole.
  try {
    return append_incremental_update(pdf, big, changed).bytes;
  } catch (const std::exception&) {
  }
  limits::keep_oversized_streams_stored(big, false);
  QPDFWriter w(big);
  w.setObjectStreamMode(qpdf_o_preserve);
  return write_to_bytes(w);
}

}  // namespace

Bytes put_back(std::span<const std::uint8_t> pdf,
               std::span<const std::uint64_t> pages, QPDF& edited,
               std::span<const std::vector<Area>> annotation_areas, bool tidy,
               std::unique_ptr<QPDF>* let_go) {
  if (auto numbered =
          put_back_numbered(pdf, pages, edited, annotation_areas, tidy, let_go))
    return std::move(*numbered);
  QPDFWriter w(edited);
  w.setDecodeLevel(qpdf_dl_none);
  return put_back_read(pdf, pages, write_to_bytes(w), annotation_areas, tidy);
}

Bytes put_back(std::span<const std::uint8_t> pdf,
               std::span<const std::uint64_t> pages,
               std::span<const std::uint8_t> edited,
               std::span<const std::vector<Area>> annotation_areas, bool tidy) {
  QPDF small;
  read_bytes(small, edited, nullptr, "pages");
  if (auto numbered =
          put_back_numbered(pdf, pages, small, annotation_areas, tidy, nullptr))
    return std::move(*numbered);
  return put_back_read(pdf, pages, edited, annotation_areas, tidy);
}

}  // namespace folvane::page_splice
