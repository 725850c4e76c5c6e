#include "objects/page_splice.h"

#include <algorithm>
#include <cstring>
#include <memory>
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
#include "objects/page_lookup.h"

namespace folvane::page_splice {

namespace {

// Where a resource of the small document came from: [number generation]
// of its object in the large one. Only ever written into the small
// document.
constexpr const char* kOrigin = "/FolvaneOrigin";

void open(QPDF& q, std::span<const std::uint8_t> pdf, const char* name) {
  q.setSuppressWarnings(true);
  q.processMemoryFile(name, reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
}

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

// The resource object copied into the small document, marked with its
// origin when it is an object of its own with a dictionary.
QPDFObjectHandle copy_marked(QPDF& small, QPDF& big, QPDFObjectHandle value) {
  if (value.isIndirect() && (value.isDictionary() || value.isStream())) {
    const QPDFObjGen og = value.getObjGen();
    dict_of(value).replaceKey(kOrigin,
                              QPDFObjectHandle::newArray(
                                  {QPDFObjectHandle::newInteger(og.getObj()),
                                   QPDFObjectHandle::newInteger(og.getGen())}));
  }
  return copy_into(small, big, value);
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

// The large document's own object for an unchanged marked resource, else a
// copy of what the edit made.
QPDFObjectHandle bring_back(QPDF& big, QPDF& small, QPDFObjectHandle value) {
  if (value.isIndirect() && (value.isDictionary() || value.isStream())) {
    QPDFObjectHandle mark = dict_of(value).getKey(kOrigin);
    if (mark.isArray() && mark.getArrayNItems() == 2 &&
        mark.getArrayItem(0).isInteger() && mark.getArrayItem(1).isInteger()) {
      QPDFObjectHandle own =
          big.getObjectByID(mark.getArrayItem(0).getIntValueAsInt(),
                            mark.getArrayItem(1).getIntValueAsInt());
      if (own.isStream() && value.isStream() && same_raw_data(own, value))
        return own;
      if (own.isDictionary() && !own.isStream() && value.isDictionary() &&
          !value.isStream())
        return own;
    }
  }
  QPDFObjectHandle copy = copy_into(big, small, value);
  if (copy.isDictionary() || copy.isStream()) dict_of(copy).removeKey(kOrigin);
  return copy;
}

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
  open(big, pdf, "document");
  PageFinder find(big);
  QPDF small;
  small.emptyPDF();
  QPDFPageDocumentHelper small_pages(small);
  for (std::uint64_t p : pages) {
    QPDFObjectHandle found = find.at(p);
    if (!found.isDictionary()) throw std::out_of_range("Seite nicht vorhanden");
    QPDFPageObjectHelper page(found);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    for (const char* key : {"/MediaBox", "/CropBox", "/Rotate", "/UserUnit"}) {
      QPDFObjectHandle v = page.getAttribute(key, false);
      if (!v.isNull()) dict.replaceKey(key, copy_into(small, big, v));
    }
    QPDFObjectHandle res = page.getAttribute("/Resources", false);
    QPDFObjectHandle own = QPDFObjectHandle::newDictionary();
    if (res.isDictionary()) {
      for (const std::string& category : res.getKeys()) {
        QPDFObjectHandle entries = res.getKey(category);
        if (!entries.isDictionary()) {
          own.replaceKey(category, copy_into(small, big, entries));
          continue;
        }
        QPDFObjectHandle mine = QPDFObjectHandle::newDictionary();
        for (const std::string& name : entries.getKeys())
          mine.replaceKey(name, copy_marked(small, big, entries.getKey(name)));
        own.replaceKey(category, mine);
      }
    }
    dict.replaceKey("/Resources", own);
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    if (contents.isStream() || contents.isArray())
      dict.replaceKey("/Contents", copy_into(small, big, contents));
    small_pages.addPage(QPDFPageObjectHelper(small.makeIndirectObject(dict)),
                        false);
  }
  limits::keep_oversized_streams_stored(small, false);
  QPDFWriter w(small);
  return write_to_bytes(w);
}

Bytes put_back(std::span<const std::uint8_t> pdf,
               std::span<const std::uint64_t> pages,
               std::span<const std::uint8_t> edited,
               std::span<const std::vector<Area>> annotation_areas) {
  QPDF big;
  open(big, pdf, "document");
  QPDF small;
  open(small, edited, "pages");
  PageFinder find(big);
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

}  // namespace folvane::page_splice
