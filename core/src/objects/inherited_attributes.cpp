/*
 * Resolves the attributes a page inherits from /Pages nodes and copies them onto the page itself.
 * value_of and hold both climb /Parent through from_ancestors, which stops at a repeated node, a
 * non-dictionary or a depth cap; hold can also fill in defaults. held_on_pages runs hold on
 * numbered pages of a byte buffer and appends only the changed pages as an incremental update.
 */
#include "objects/inherited_attributes.h"

#include <qpdf/QPDF.hh>
#include <set>
#include <string>

#include "base/qpdf_memory.h"
#include "objects/incremental_update.h"
#include "objects/page_lookup.h"

namespace folvane::inherited_attributes {

namespace {

// The value the nearest ancestor of `page` sets for `key`; null when none.
// Each ancestor is looked at as `read` reads it, where given.
QPDFObjectHandle from_ancestors(QPDFObjectHandle page, const std::string& key,
                                const Reader& read = {}) {
  // The page itself is seeded, so a /Parent that points back at the page ends the climb.
  std::set<QPDFObjGen> seen;
  if (page.isIndirect()) seen.insert(page.getObjGen());
  QPDFObjectHandle parent = page.getKey("/Parent");
  for (std::size_t depth = 0; depth < kMaxPageTreeDepth; ++depth) {
    if (parent.isIndirect() && !seen.insert(parent.getObjGen()).second) break;
    // The reader is applied before the dictionary test, so a node it cannot resolve also ends the
    // climb.
    QPDFObjectHandle node = read ? read(parent) : parent;
    if (!node.isDictionary()) break;
    QPDFObjectHandle v = node.getKey(key);
    if (!v.isNull()) return v;
    parent = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

QPDFObjectHandle default_of(QPDFObjectHandle page, const std::string& key) {
  // 612 by 792 points is US Letter.
  if (key == "/MediaBox") return QPDFObjectHandle::parse("[0 0 612 792]");
  if (key == "/CropBox") {
    QPDFObjectHandle media = page.getKey("/MediaBox");
    if (media.isNull()) media = from_ancestors(page, "/MediaBox");
    // A crop box defaults to the effective media box: the page's own, else an ancestor's, else the
    // Letter default.
    return media.isNull() ? default_of(page, "/MediaBox") : media;
  }
  if (key == "/Rotate") return QPDFObjectHandle::newInteger(0);
  if (key == "/Resources") return QPDFObjectHandle::newDictionary();
  return QPDFObjectHandle::newNull();
}

}  // namespace

QPDFObjectHandle value_of(QPDFObjectHandle page, const std::string& key) {
  if (!page.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle own = page.getKey(key);
  return own.isNull() ? from_ancestors(page, key) : own;
}

bool hold(QPDFObjectHandle page, Unset unset, std::span<const char* const> keys,
          const Reader& read) {
  if (!page.isDictionary()) return false;
  bool wrote = false;
  for (const char* key : keys) {
    QPDFObjectHandle own = page.getKey(key);
    // An own value that reads as null counts as unset and is overwritten.
    if (!(read ? read(own) : own).isNull()) continue;
    QPDFObjectHandle v = from_ancestors(page, key, read);
    if (v.isNull() && unset == Unset::Default) v = default_of(page, key);
    if (v.isNull()) continue;
    // An indirect value is shared by reference, while a direct one is copied so the page and the
    // ancestor do not hold the same direct object.
    page.replaceKey(key, v.isIndirect() ? v : v.shallowCopy());
    wrote = true;
  }
  return wrote;
}

std::optional<Bytes> held_on_pages(std::span<const std::uint8_t> pdf,
                                   std::span<const std::uint64_t> pages,
                                   Unset unset) {
  QPDF q;
  read_bytes(q, pdf);
  PageFinder find(q);
  std::vector<QPDFObjGen> changed;
  std::set<QPDFObjGen> done;
  for (std::uint64_t p : pages) {
    QPDFObjectHandle page = find.at(p);
    // A number that finds no indirect page, or repeats a page already handled, is skipped.
    if (!page.isIndirect() || !done.insert(page.getObjGen()).second) continue;
    if (hold(page, unset)) changed.push_back(page.getObjGen());
  }
  // If no page changed, no update is appended.
  if (changed.empty()) return std::nullopt;
  return append_incremental_update(pdf, q, changed, {}, true).bytes;
}

}  // namespace folvane::inherited_attributes
