// PdfEngine: link areas of a page (raw-handle style).
#include <algorithm>
#include <cmath>

#include "engine/geometry.h"
#include "engine/session.h"
#include "folvane/base/utf.h"
#include "folvane/engine/engine.h"

namespace folvane {

namespace {
// PDFACTION_* of PDFium.
constexpr unsigned long kActionRemoteGoTo = 2;
constexpr unsigned long kActionUri = 3;
constexpr unsigned long kActionLaunch = 4;
constexpr unsigned long kActionEmbeddedGoTo = 5;

// The file a link's action names, as UTF-8 (PDFium's two-call getter).
std::string file_of(const pdfium::Api& a, FPDF_ACTION action) {
  const unsigned long size = a.FPDFAction_GetFilePath(action, nullptr, 0);
  // The size counts the terminating NUL, so zero means the action names no file, and the link
  // keeps an empty file.
  if (size == 0) return {};
  std::string path(size, '\0');
  // A second call that reports a different size than the first leaves the link with an empty file.
  if (a.FPDFAction_GetFilePath(action, path.data(), size) != size) return {};
  while (!path.empty() && path.back() == '\0') path.pop_back();
  return utf::replace_invalid_utf8(path);
}
}  // namespace

// Each link yields at most one entry, with its box in view coordinates and exactly one of file,
// page_dest or uri set; a link that resolves to none of the three is dropped.
std::vector<PageLink> PdfEngine::extract_page_links(
    ByteView doc, std::size_t page_index) const {
  RawDocument d(*this, doc);
  d.check_page_index(page_index);
  auto page = d.open_page(page_index);
  std::vector<PageLink> links;
  // A page that cannot be opened gives an empty list rather than an error.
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
    // Both corners are mapped and then sorted, because rotation can swap them: at 180 degrees the
    // rectangle's lower-left corner becomes the upper-right one in view space.
    user_to_view(g, r.left, r.bottom, x0, y0);
    user_to_view(g, r.right, r.top, x1, y1);
    PageLink out;
    out.x = std::min(x0, x1);
    out.y = std::min(y0, y1);
    out.width = std::fabs(x1 - x0);
    out.height = std::fabs(y1 - y0);

    // A link into another file: PDFium reads the destination of its action
    // as one of this document, whose page it is not.
    FPDF_ACTION action = a.FPDFLink_GetAction(link);
    // Without an action the type is 0, which matches none of the constants above.
    const unsigned long type = action ? a.FPDFAction_GetType(action) : 0;
    if (type == kActionRemoteGoTo || type == kActionLaunch ||
        type == kActionEmbeddedGoTo) {
      out.file = file_of(a, action);
      links.push_back(std::move(out));
      continue;
    }
    // The order matters: file actions first, then an in-document destination, and only then a URI.
    if (FPDF_DEST dest = a.FPDFLink_GetDest(d.handle(), link)) {
      const int target = a.FPDFDest_GetDestPageIndex(d.handle(), dest);
      // A negative index means the destination names no page of this document, so the link falls
      // through to the URI check.
      if (target >= 0) {
        out.page_dest = static_cast<std::size_t>(target);
        links.push_back(std::move(out));
        continue;
      }
    }
    if (!action || type != kActionUri) continue;
    const unsigned long size =
        a.FPDFAction_GetURIPath(d.handle(), action, nullptr, 0);
    if (size == 0) continue;
    std::string uri(size, '\0');
    if (a.FPDFAction_GetURIPath(d.handle(), action, uri.data(), size) != size)
      continue;
    while (!uri.empty() && uri.back() == '\0') uri.pop_back();
    // Unlike a file path, a URI that is not valid UTF-8 is dropped rather than repaired.
    if (uri.empty() || !utf::is_valid_utf8(uri)) continue;
    out.uri = std::move(uri);
    links.push_back(std::move(out));
  }
  return links;
}

}  // namespace folvane
