// The attributes a page takes from its /Pages ancestors where it does not
// set them itself: /Resources, /MediaBox, /CropBox and /Rotate. A page
// taken out of its tree (a copy into another document, a page moved under
// another node) or built from it (flattening, an edit on a copy of the page)
// would lose them, or take on another node's. Every such path makes the
// page hold them itself first, through `hold`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <span>
#include <string>

#include "folvane/objects/document.h"

namespace folvane::inherited_attributes {

inline constexpr std::array<const char*, 4> kAll{"/Resources", "/MediaBox",
                                                 "/CropBox", "/Rotate"};

// What to write for an attribute that neither the page nor an ancestor sets.
enum class Unset {
  // Nothing: the page goes where no node can give it one (a document of its
  // own, or its own tree).
  Leave,
  // What a viewer takes then (a US Letter media box, the media box as crop
  // box, no turn, no resources), so that the page looks the same under
  // nodes that set them.
  Default,
};

// The value of `key` for `page`: its own, else that of its nearest
// ancestor along /Parent that sets it (as PDFium reads it); null when none.
// A /Parent chain that loops or runs deeper than a page tree may is followed
// no further.
QPDFObjectHandle value_of(QPDFObjectHandle page, const std::string& key);

// How an object is looked at: the object a reference names, read as the
// caller reads it (PageFinder::read).
using Reader = std::function<QPDFObjectHandle(QPDFObjectHandle)>;

// Writes onto `page` each of `keys` it does not set itself: the value of
// its nearest ancestor along /Parent (the one PDFium reads) that sets it,
// indirect objects shared, direct ones copied. Returns whether anything
// was written. A /Parent chain that loops or runs deeper than a page tree
// may is followed no further. Ancestors are read through `read`, where
// given.
bool hold(QPDFObjectHandle page, Unset unset = Unset::Leave,
          std::span<const char* const> keys = kAll, const Reader& read = {});

// `pdf` with pages `pages` (0-based, as PDFium numbers them) holding their
// attributes as `hold` writes them, the changed pages appended as an
// update; nullopt when every one already holds them. For PDFium's page
// import and flattening: the import reads inherited attributes only along
// a well-formed tree (a page without /Type /Page loses them all) and lets a
// copied page take on the target's crop box and turn. Throws
// std::exception when the object model cannot read the bytes or number
// their pages.
std::optional<Bytes> held_on_pages(std::span<const std::uint8_t> pdf,
                                   std::span<const std::uint64_t> pages,
                                   Unset unset);

}  // namespace folvane::inherited_attributes
