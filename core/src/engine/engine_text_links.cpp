// PdfEngine: link areas of a page (raw-handle style).
#include <algorithm>
#include <cmath>

#include "engine/geometry.h"
#include "engine/session.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"

namespace folvane {

namespace {
constexpr unsigned long kActionUri = 3;  // PDFACTION_URI
}

std::vector<PageLink> PdfEngine::extract_page_links(
    ByteView doc, std::size_t page_index) const {
  RawDocument d(*this, doc);
  d.check_page_index(page_index);
  auto page = d.open_page(page_index);
  std::vector<PageLink> links;
  if (!page) return links;
  const auto& a = api();
  const PageGeometry g = page_geometry_raw(a, page.get());

  int pos = 0;
  FPDF_LINK link = nullptr;
  while (a.FPDFLink_Enumerate(page.get(), &pos, &link)) {
    if (!link) continue;
    FS_RECTF r{};
    a.FPDFLink_GetAnnotRect(link, &r);
    double x0, y0, x1, y1;
    user_to_view(g, r.left, r.bottom, x0, y0);
    user_to_view(g, r.right, r.top, x1, y1);
    PageLink out;
    out.x = std::min(x0, x1);
    out.y = std::min(y0, y1);
    out.width = std::fabs(x1 - x0);
    out.height = std::fabs(y1 - y0);

    if (FPDF_DEST dest = a.FPDFLink_GetDest(d.handle(), link)) {
      const int target = a.FPDFDest_GetDestPageIndex(d.handle(), dest);
      if (target >= 0) {
        out.page_dest = static_cast<std::size_t>(target);
        links.push_back(std::move(out));
        continue;
      }
    }
    FPDF_ACTION action = a.FPDFLink_GetAction(link);
    if (!action || a.FPDFAction_GetType(action) != kActionUri) continue;
    const unsigned long size =
        a.FPDFAction_GetURIPath(d.handle(), action, nullptr, 0);
    if (size == 0) continue;
    std::string uri(size, '\0');
    if (a.FPDFAction_GetURIPath(d.handle(), action, uri.data(), size) != size)
      continue;
    while (!uri.empty() && uri.back() == '\0') uri.pop_back();
    if (uri.empty() || !utf::is_valid_utf8(uri)) continue;
    out.uri = std::move(uri);
    links.push_back(std::move(out));
  }
  return links;
}

}  // namespace folvane
