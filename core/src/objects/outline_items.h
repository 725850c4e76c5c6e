// The items of a document's outline (bookmarks), read on qpdf's model.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <vector>

namespace folvane::outline_items {

// Every outline item in outline order (an item's children before its next
// sibling), each once: an outline that links back into itself ends where it
// did.
std::vector<QPDFObjectHandle> in_order(QPDF& q);

}  // namespace folvane::outline_items
