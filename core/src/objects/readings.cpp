#include "folvane/objects/readings.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "objects/stored_objects.h"
#include "objects/xref_table.h"

namespace folvane {

namespace {

// Whether two readings define `number` alike (where either defines it).
bool same_definition(const XrefTable& a, const XrefTable& b, long long number) {
  const XrefTable::Entry& x = a.listed(number);
  const XrefTable::Entry& y = b.listed(number);
  if (!x.live() && !y.live()) return true;
  return x == y;
}

}  // namespace

bool readers_part_ways(ByteView bytes) {
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
  const std::optional<XrefTable> table = XrefTable::read(file);
  if (!table) return true;
  const XrefTable pdfium = table->as_pdfium_reads();
  if (!table->exact() || table->any_unclear()) {
    const auto rebuilt = XrefTable::rebuilt(file, XrefTable::definitions(file));
    if (!rebuilt) return true;
    const std::size_t n = std::max({table->size(), rebuilt->size()});
    for (std::size_t i = 1; i < n; ++i)
      if (!same_definition(*table, pdfium, static_cast<long long>(i)) ||
          !same_definition(*table, *rebuilt, static_cast<long long>(i)))
        return true;
  }
  if (!pdfium.objects_readable()) return false;
  // Every object read by number, as PDFium reads it: the identity it is
  // stored under and the generations its references name must be those
  // its number is listed under, or qpdf reads another object (or null).
  StoredObjects objects(pdfium, bytes);
  std::vector<QPDFObjGen> refs;
  for (std::size_t i = 1; i < pdfium.size(); ++i) {
    const XrefTable::Entry* e = pdfium.entry(static_cast<long long>(i));
    if (!e) continue;
    bool missing = false;
    const auto found = objects.find_number(static_cast<int>(i), refs, missing);
    if (missing) return true;
    if (found && found->id != e->id(static_cast<long long>(i))) return true;
    objects.forget_streams(1);
  }
  for (const QPDFObjGen& ref : refs) {
    const XrefTable::Entry* e = pdfium.entry(ref.getObj());
    if (e && e->id(ref.getObj()) != ref) return true;
  }
  return false;
}

}  // namespace folvane
