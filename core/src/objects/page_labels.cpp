#include "objects/page_labels.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageLabelDocumentHelper.hh>
#include <string>

#include "base/qpdf_memory.h"
#include "objects/incremental_update.h"

namespace folvane::page_labels {

namespace {

// One page's label as its range gives it: style (a name such as /D, /r;
// empty for none), prefix and number.
struct Label {
  std::string style;
  std::optional<std::string> prefix;  // the string's bytes
  long long number = 1;
};

// Whether `next` reads as the page after `prev` within one range.
bool continues(const Label& prev, const Label& next) {
  if (prev.style != next.style || prev.prefix != next.prefix) return false;
  // Without a style a label is its prefix alone: the number plays no part.
  return prev.style.empty() || next.number == prev.number + 1;
}

Label label_of(QPDFPageLabelDocumentHelper& labels, std::size_t page) {
  Label l;
  QPDFObjectHandle d = labels.getLabelForPage(static_cast<long long>(page));
  if (!d.isDictionary()) {
    // A page the table does not reach reads as its number.
    l.style = "/D";
    l.number = static_cast<long long>(page) + 1;
    return l;
  }
  if (d.getKey("/S").isName()) l.style = d.getKey("/S").getName();
  if (d.getKey("/P").isString()) l.prefix = d.getKey("/P").getStringValue();
  if (d.getKey("/St").isInteger()) l.number = d.getKey("/St").getIntValue();
  if (l.number < 1) l.number = 1;
  return l;
}

QPDFObjectHandle range_of(const Label& l) {
  QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
  if (!l.style.empty()) d.replaceKey("/S", QPDFObjectHandle::newName(l.style));
  if (l.prefix) d.replaceKey("/P", QPDFObjectHandle::newString(*l.prefix));
  if (l.number != 1)
    d.replaceKey("/St", QPDFObjectHandle::newInteger(l.number));
  return d;
}

}  // namespace

std::optional<Bytes> follow_pages(std::span<const std::uint8_t> before,
                                  std::span<const std::uint8_t> after,
                                  const Origins& origins) {
  try {
    QPDF old_doc;
    read_bytes(old_doc, before);
    QPDFPageLabelDocumentHelper old_labels(old_doc);
    if (!old_labels.hasPageLabels() || origins.empty()) return std::nullopt;

    // Each page's label: its origin's, or for a page put in the next of
    // the page before it.
    std::vector<std::optional<Label>> wanted(origins.size());
    for (std::size_t i = 0; i < origins.size(); ++i)
      if (origins[i]) wanted[i] = label_of(old_labels, *origins[i]);
    for (std::size_t i = 0; i < origins.size(); ++i) {
      if (wanted[i]) continue;
      if (i > 0) {
        Label l = *wanted[i - 1];
        ++l.number;
        wanted[i] = l;
        continue;
      }
      std::size_t next = 0;
      while (next < origins.size() && !wanted[next]) ++next;
      Label l =
          next < origins.size() ? *wanted[next] : Label{"/D", std::nullopt, 2};
      l.number = std::max<long long>(1, l.number - 1);
      wanted[i] = l;
    }

    QPDFObjectHandle nums = QPDFObjectHandle::newArray();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (i > 0 && continues(*wanted[i - 1], *wanted[i])) continue;
      nums.appendItem(QPDFObjectHandle::newInteger(static_cast<long long>(i)));
      nums.appendItem(range_of(*wanted[i]));
    }

    QPDF q;
    read_bytes(q, after);
    QPDFObjectHandle root = q.getRoot();
    QPDFObjectHandle now = root.getKey("/PageLabels");
    if (now.isDictionary() && now.getKey("/Nums").isArray() &&
        !now.hasKey("/Kids") && now.getKey("/Nums").unparse() == nums.unparse())
      return std::nullopt;
    QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
    tree.replaceKey("/Nums", nums);
    tree = NewObjects(q).add(tree);
    root.replaceKey("/PageLabels", tree);
    return append_incremental_update(
               after, q, {root.getObjGen(), tree.getObjGen()}, {}, true)
        .bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane::page_labels
