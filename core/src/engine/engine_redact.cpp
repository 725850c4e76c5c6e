// Redaction: rectangles over areas, and the secure form that first takes out
// what lies under them -- characters of text (in the page content and in
// form XObjects), images, annotations and form fields -- and then checks its
// own result.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/qpdf_memory.h"
#include "engine/beside_pdfium.h"
#include "engine/char_runs.h"
#include "engine/content_edit.h"
#include "engine/engine_pages_internal.h"
#include "engine/geometry.h"
#include "engine/hidden_content.h"
#include "engine/page_guard.h"
#include "engine/page_text.h"
#include "engine/pdfium/handles.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/free_memory.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/content_stream.h"
#include "objects/decode_limits.h"
#include "objects/inherited_attributes.h"
#include "objects/kept_versions.h"
#include "objects/page_splice.h"
#include "objects/qpdf_tidy.h"

namespace folvane {

namespace {

using pdfium::Api;

constexpr int kFillModeWinding = 2;  // FPDF_FILLMODE_WINDING
constexpr int kAnnotLink = 2;        // FPDF_ANNOT_LINK
constexpr int kAnnotPopup = 16;      // FPDF_ANNOT_POPUP

// An area in user space.
struct UserRect {
  float left = 0, bottom = 0, right = 0, top = 0;
};

// The two corners converted by the page's rotation, in single precision.
UserRect to_user(const PageGeometry& g, double x, double y, double w,
                 double h) {
  auto conv = [&](float vx, float vy, float& ux, float& uy) {
    const float x0 = g.x, y0 = g.y, bw = g.width, bh = g.height;
    switch (g.rotation) {
      case 90:
        ux = x0 + bw - vy;
        uy = y0 + vx;
        break;
      case 180:
        ux = x0 + bw - vx;
        uy = y0 + bh - vy;
        break;
      case 270:
        ux = x0 + vy;
        uy = y0 + bh - vx;
        break;
      default:
        ux = x0 + vx;
        uy = y0 + vy;
        break;
    }
  };
  float ax, ay, bx, by;
  conv(static_cast<float>(x), static_cast<float>(y), ax, ay);
  conv(static_cast<float>(x + w), static_cast<float>(y + h), bx, by);
  UserRect r;
  r.left = std::min(ax, bx);
  r.right = r.left + std::abs(ax - bx);
  r.bottom = std::min(ay, by);
  r.top = r.bottom + std::abs(ay - by);
  return r;
}

bool overlaps(const UserRect& a, float l, float b, float r, float t) {
  return r > a.left && t > a.bottom && a.right > l && a.top > b;
}

bool contains(const UserRect& a, double x, double y) {
  return x >= a.left && x <= a.right && y >= a.bottom && y <= a.top;
}

template <typename Area>
std::map<std::uint64_t, std::vector<const Area*>> group_by_page(
    std::span<const Area> areas) {
  std::map<std::uint64_t, std::vector<const Area*>> groups;
  for (const Area& a : areas) groups[a.page].push_back(&a);
  return groups;
}

template <typename Area>
std::vector<UserRect> user_rects(const PageGeometry& g,
                                 const std::vector<const Area*>& areas) {
  std::vector<UserRect> out;
  out.reserve(areas.size());
  for (const Area* a : areas)
    out.push_back(to_user(g, a->x, a->y, a->width, a->height));
  return out;
}

using pdfium::open_text_page;
using pdfium::TextPage;
using Object = char_runs::PageObject;
using char_runs::is_blank;
using char_runs::own;
using char_runs::PlacedChar;

// A character counts as under an area when the centre of its glyph box lies
// inside it (the cell box for glyphs without extent, such as blanks), so a
// neighbour that merely touches a search hit's rectangle stays. The first
// area hiding it, when one does.
std::optional<std::size_t> hiding_area(const PlacedChar& c,
                                       const std::vector<UserRect>& areas) {
  const double cx = (c.box_l + c.box_r) / 2, cy = (c.box_b + c.box_t) / 2;
  for (std::size_t k = 0; k < areas.size(); ++k)
    if (contains(areas[k], cx, cy)) return k;
  return std::nullopt;
}

// Runs `work` on a thread of its own, beside what the caller does next
// (here when no thread can be started); the caller waits for the result.
std::future<void> run_beside(const std::function<void()>& work) {
  try {
    // A copy: `work` stays whole for the case no thread starts.
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

// The pages of `groups` (group_by_page), in order.
template <typename Groups>
std::vector<std::uint64_t> pages_of(const Groups& groups) {
  std::vector<std::uint64_t> pages;
  for (const auto& [p, list] : groups) pages.push_back(p);
  return pages;
}

// Page numbers as PDFium takes them; one past its range is never loaded.
std::vector<int> as_indices(std::span<const std::uint64_t> pages) {
  std::vector<int> out;
  out.reserve(pages.size());
  for (std::uint64_t p : pages)
    if (p <= static_cast<std::uint64_t>(INT32_MAX))
      out.push_back(static_cast<int>(p));
  return out;
}

// `area`: the number of the area in the request (0-based), when known.
FolvaneError incomplete(std::size_t page,
                        std::optional<std::size_t> area = std::nullopt) {
  return FolvaneError::redaction(
      "Text unter der Schwärzung " +
      (area ? std::to_string(*area + 1) + " " : std::string()) + "auf Seite " +
      std::to_string(page + 1) + " konnte nicht entfernt werden");
}

// An image an area meets without covering it half: its pixels with those
// under the areas blackened, in the image's own resolution.
struct MaskedImage {
  float l = 0, b = 0, r = 0, t = 0;  // its box in user space
  int width = 0, height = 0;
  bool gray = false;
  std::string pixels;  // rows top down, 8 bits per component
  // Where the image's unit square stands in user space, and the areas that
  // blacken it: a mask of the image is blackened on the same places.
  FS_MATRIX matrix{};
  std::vector<UserRect> areas;
};

// Whether the sample at column `px`, row `py` (row 0 is the top of the
// image: v = 1 in image space) of a grid of
// `w` x `h` samples over the image's unit square lies under an area.
bool sample_under(const MaskedImage& m, int px, int py, int w, int h) {
  const double u = (px + 0.5) / w;
  const double v = 1.0 - (py + 0.5) / h;
  const double x = m.matrix.a * u + m.matrix.c * v + m.matrix.e;
  const double y = m.matrix.b * u + m.matrix.d * v + m.matrix.f;
  for (const UserRect& a : m.areas)
    if (contains(a, x, y)) return true;
  return false;
}

std::optional<MaskedImage> masked_pixels(const Api& api, FPDF_PAGEOBJECT image,
                                         const std::vector<UserRect>& areas) {
  FS_MATRIX m{};
  if (!api.FPDFPageObj_GetMatrix(image, &m)) return std::nullopt;
  pdfium::Bitmap bmp =
      pdfium::make_bitmap(api, api.FPDFImageObj_GetBitmap(image));
  if (!bmp) return std::nullopt;
  const int w = api.FPDFBitmap_GetWidth(bmp.get());
  const int h = api.FPDFBitmap_GetHeight(bmp.get());
  const int stride = api.FPDFBitmap_GetStride(bmp.get());
  const int format = api.FPDFBitmap_GetFormat(bmp.get());
  const auto* buf =
      static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bmp.get()));
  int bpp = 0;
  switch (format) {
    case pdfium::kBitmapGray:
      bpp = 1;
      break;
    case pdfium::kBitmapBGR:
      bpp = 3;
      break;
    case pdfium::kBitmapBGRx:
    case pdfium::kBitmapBGRA:
      bpp = 4;
      break;
    default:
      return std::nullopt;
  }
  if (!buf || w <= 0 || h <= 0) return std::nullopt;
  MaskedImage out;
  out.width = w, out.height = h, out.gray = bpp == 1;
  out.matrix = m;
  out.areas = areas;
  out.pixels.reserve(static_cast<std::size_t>(w) * h * (out.gray ? 1 : 3));
  for (int py = 0; py < h; ++py) {
    const std::uint8_t* row = buf + static_cast<std::ptrdiff_t>(py) * stride;
    for (int px = 0; px < w; ++px) {
      const bool under = sample_under(out, px, py, w, h);
      const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(px) * bpp;
      if (out.gray) {
        out.pixels += static_cast<char>(under ? 0 : p[0]);
      } else {
        out.pixels += static_cast<char>(under ? 0 : p[2]);
        out.pixels += static_cast<char>(under ? 0 : p[1]);
        out.pixels += static_cast<char>(under ? 0 : p[0]);
      }
    }
  }
  return out;
}

// The largest share of the box one area covers (0 when none meets it);
// `met` tells whether one meets it at all.
float covered_share(const std::vector<UserRect>& areas, float l, float b,
                    float r, float t, bool& met) {
  met = false;
  const float area = (r - l) * (t - b);
  if (!(area > 0)) return 0;
  float most = 0;
  for (const UserRect& a : areas) {
    const float il = std::max(l, a.left), ir = std::min(r, a.right);
    const float ib = std::max(b, a.bottom), it = std::min(t, a.top);
    if (!(ir > il && it > ib)) continue;
    met = true;
    most = std::max(most, (ir - il) * (it - ib) / area);
  }
  return most;
}

// What redacting one page needs of the viewer's reading of it, kept after
// the page closes: its characters and which of them an area hides, and the
// images an area meets but does not cover, blackened where it does.
struct RedactPlan {
  std::uint64_t page = 0;  // as the user knows it
  std::vector<UserRect> areas;
  std::vector<std::size_t> area_numbers;
  std::vector<const RedactionRect*> rects;
  std::vector<content_edit::Char> chars;
  std::vector<bool> hidden;
  std::vector<std::size_t> hiding_area;
  std::vector<MaskedImage> masked;
};

RedactPlan plan_page(const Api& api, FPDF_PAGE page, std::uint64_t p,
                     std::vector<UserRect> areas,
                     std::vector<std::size_t> numbers,
                     std::vector<const RedactionRect*> rects) {
  RedactPlan plan;
  plan.page = p;
  plan.areas = std::move(areas);
  plan.area_numbers = std::move(numbers);
  plan.rects = std::move(rects);
  {
    TextPage tp = open_text_page(api, page);
    if (!tp) throw incomplete(p);
    const int n = api.FPDFText_CountChars(tp.get());
    if (n > 0 && static_cast<std::size_t>(n) > content_text::kMaxEditedGlyphs)
      throw FolvaneError::redaction(content_text::too_many_glyphs().text() +
                                    " (Seite " + std::to_string(p + 1) + ")");
    const auto count = static_cast<std::size_t>(std::max(n, 0));
    plan.chars.reserve(count);
    plan.hidden.reserve(count);
    plan.hiding_area.reserve(count);
    for (int i = 0; i < n; ++i) {
      const PlacedChar c = char_runs::read_char(api, tp.get(), i);
      const auto area = hiding_area(c, plan.areas);
      plan.chars.push_back(content_edit::char_of(c));
      plan.hidden.push_back(area && c.object);
      plan.hiding_area.push_back(area.value_or(0));
    }
  }
  for (int i = 0, n = api.FPDFPage_CountObjects(page); i < n; ++i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page, i);
    if (!obj || api.FPDFPageObj_GetType(obj) != pdfium::kPageObjImage) continue;
    float l = 0, b = 0, r = 0, t = 0;
    if (!api.FPDFPageObj_GetBounds(obj, &l, &b, &r, &t)) continue;
    bool met = false;
    if (covered_share(plan.areas, l, b, r, t, met) >= 0.5f || !met) continue;
    auto masked = masked_pixels(api, obj, plan.areas);
    if (!masked)
      throw FolvaneError::redaction("Bild unter der Schwärzung auf Seite " +
                                    std::to_string(p + 1) +
                                    " konnte nicht geschwärzt werden");
    masked->l = l, masked->b = b, masked->r = r, masked->t = t;
    plan.masked.push_back(std::move(*masked));
  }
  return plan;
}

// The opacity of `original`'s mask as a new 8-bit soft mask, opaque under
// the areas: a mask keeps the shape of what it masks (a signature, a
// logo, the outline of a face), so one left as it was would still show
// what was under the area. A soft mask (/SMask) is taken with its /Decode
// and /Matte, an explicit stencil mask (/Mask stream; 0 paints, 1 masks
// out) as full or no opacity, a colour key (/Mask array) as no opacity
// where the image's own samples lie within the key (colour_key_mask).
// Null when the image has no mask; throws when its mask cannot be read
// within the image bound.
FolvaneError mask_refused(std::uint64_t page) {
  return FolvaneError::redaction(
      "Maske des Bildes unter der Schwärzung auf Seite " +
      std::to_string(page + 1) + " konnte nicht geschwärzt werden");
}

// The number of colour components of an image's colour space (a resource
// name looked up in `resources`); nothing when it cannot be told.
std::optional<int> components_of(QPDFObjectHandle cs,
                                 QPDFObjectHandle resources, int depth = 0) {
  if (depth > 8) return std::nullopt;
  if (cs.isName()) {
    const std::string n = cs.getName();
    if (n == "/DeviceGray" || n == "/CalGray" || n == "/G" || n == "/Indexed" ||
        n == "/I")
      return 1;
    if (n == "/DeviceRGB" || n == "/CalRGB" || n == "/RGB" || n == "/Lab")
      return 3;
    if (n == "/DeviceCMYK" || n == "/CMYK") return 4;
    QPDFObjectHandle named = resources.isDictionary()
                                 ? resources.getKey("/ColorSpace")
                                 : QPDFObjectHandle::newNull();
    if (!named.isDictionary() || !named.hasKey(n)) return std::nullopt;
    return components_of(named.getKey(n), resources, depth + 1);
  }
  if (!cs.isArray() || cs.getArrayNItems() < 1 || !cs.getArrayItem(0).isName())
    return std::nullopt;
  const std::string family = cs.getArrayItem(0).getName();
  if (family == "/Indexed" || family == "/I" || family == "/Separation")
    return 1;
  if (family == "/CalGray") return 1;
  if (family == "/CalRGB" || family == "/Lab") return 3;
  if (family == "/ICCBased" && cs.getArrayNItems() > 1) {
    QPDFObjectHandle icc = cs.getArrayItem(1);
    QPDFObjectHandle n =
        icc.isStream() ? icc.getDict().getKey("/N") : QPDFObjectHandle();
    if (n.isInteger() && n.getIntValue() >= 1 && n.getIntValue() <= 32)
      return static_cast<int>(n.getIntValue());
    return std::nullopt;
  }
  if (family == "/DeviceN" && cs.getArrayNItems() > 1 &&
      cs.getArrayItem(1).isArray())
    return cs.getArrayItem(1).getArrayNItems();
  return std::nullopt;
}

// The opacity a colour key (/Mask [min0 max0 min1 max1 ...]) gives the
// image `original`, as a soft mask in the blackened copy's place: none
// where every component of a sample lies within its range (the samples
// as stored, before /Decode), full elsewhere and under the areas. The
// blackened copy's samples no longer tell the key (its colours are
// converted, its keyed colours perhaps black now), so the opacity comes
// from the image's own samples.
QPDFObjectHandle colour_key_mask(QPDF& pdf, const MaskedImage& m,
                                 QPDFObjectHandle original,
                                 QPDFObjectHandle resources,
                                 std::uint64_t page) {
  QPDFObjectHandle dict = original.getDict();
  QPDFObjectHandle key = dict.getKey("/Mask");
  const auto number = [&](const char* name) {
    QPDFObjectHandle v = dict.getKey(name);
    return v.isInteger() ? v.getIntValue() : 0;
  };
  const long long w = number("/Width"), h = number("/Height"),
                  bits = number("/BitsPerComponent");
  const auto components = components_of(dict.getKey("/ColorSpace"), resources);
  if (!components || w != m.width || h != m.height ||
      !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16) ||
      key.getArrayNItems() != 2 * *components)
    throw mask_refused(page);
  std::vector<std::pair<long long, long long>> ranges;
  for (int i = 0; i < *components; ++i) {
    QPDFObjectHandle lo = key.getArrayItem(2 * i),
                     hi = key.getArrayItem(2 * i + 1);
    if (!lo.isNumber() || !hi.isNumber()) throw mask_refused(page);
    ranges.emplace_back(std::llround(lo.getNumericValue()),
                        std::llround(hi.getNumericValue()));
  }
  const std::uint64_t row_bytes =
      (static_cast<std::uint64_t>(w) * *components * bits + 7) / 8;
  const std::uint64_t need = row_bytes * static_cast<std::uint64_t>(h);
  std::string data;
  if (!limits::decode_stream(original, data, need, qpdf_dl_all) ||
      data.size() < need)
    throw mask_refused(page);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::string alpha;
  alpha.reserve(static_cast<std::size_t>(w * h));
  for (long long py = 0; py < h; ++py) {
    const std::uint8_t* row =
        bytes + static_cast<std::uint64_t>(py) * row_bytes;
    for (long long px = 0; px < w; ++px) {
      bool keyed = true;
      for (int c = 0; c < *components && keyed; ++c) {
        const std::uint64_t at =
            static_cast<std::uint64_t>(px) * *components + c;
        long long sample = 0;
        if (bits == 16) {
          sample = row[2 * at] << 8 | row[2 * at + 1];
        } else {
          const std::uint64_t bit = at * bits;
          sample = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
        }
        keyed = sample >= ranges[c].first && sample <= ranges[c].second;
      }
      const bool under =
          sample_under(m, static_cast<int>(px), static_cast<int>(py),
                       static_cast<int>(w), static_cast<int>(h));
      alpha += static_cast<char>(keyed && !under ? 0 : 255);
    }
  }
  QPDFObjectHandle out = QPDFObjectHandle::newStream(&pdf, alpha);
  QPDFObjectHandle d = QPDFObjectHandle::parse(
      "<< /Type /XObject /Subtype /Image /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 >>");
  for (const std::string& k : d.getKeys())
    out.getDict().replaceKey(k, d.getKey(k));
  out.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(w));
  out.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(h));
  return out;
}

QPDFObjectHandle masked_soft_mask(QPDF& pdf, const MaskedImage& m,
                                  QPDFObjectHandle original,
                                  QPDFObjectHandle resources,
                                  std::uint64_t page) {
  if (!original.isStream()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle dict = original.getDict();
  QPDFObjectHandle mask = dict.getKey("/SMask");
  const bool soft = mask.isStream();
  if (!soft) mask = dict.getKey("/Mask");
  if (!soft && mask.isArray())
    return colour_key_mask(pdf, m, original, resources, page);
  if (!mask.isStream()) return QPDFObjectHandle::newNull();
  const auto refuse = [&] { return mask_refused(page); };
  QPDFObjectHandle md = mask.getDict();
  const auto number = [&](const char* key, long long fallback) {
    QPDFObjectHandle v = md.getKey(key);
    return v.isInteger() ? v.getIntValue() : fallback;
  };
  const long long w = number("/Width", 0), h = number("/Height", 0);
  const long long bits = soft ? number("/BitsPerComponent", 0) : 1;
  if (w <= 0 || h <= 0 || w > (1 << 24) || h > (1 << 24) ||
      !(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16))
    throw refuse();
  if (!limits::image_fits(static_cast<std::uint64_t>(w),
                          static_cast<std::uint64_t>(h)))
    throw limits::image_too_large(static_cast<std::uint64_t>(w),
                                  static_cast<std::uint64_t>(h));
  const std::uint64_t row_bytes =
      (static_cast<std::uint64_t>(w) * bits + 7) / 8;
  const std::uint64_t need = row_bytes * static_cast<std::uint64_t>(h);
  std::string data;
  if (!limits::decode_stream(mask, data, need, qpdf_dl_all) ||
      data.size() < need)
    throw refuse();
  // /Decode maps a sample's range onto opacity (soft) or onto "masked out"
  // (stencil).
  double d0 = 0, d1 = 1;
  QPDFObjectHandle decode = md.getKey("/Decode");
  if (decode.isArray() && decode.getArrayNItems() >= 2 &&
      decode.getArrayItem(0).isNumber() && decode.getArrayItem(1).isNumber())
    d0 = decode.getArrayItem(0).getNumericValue(),
    d1 = decode.getArrayItem(1).getNumericValue();
  const double top = static_cast<double>((1u << bits) - 1);
  std::string alpha;
  alpha.reserve(static_cast<std::size_t>(w * h));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  for (long long py = 0; py < h; ++py) {
    const std::uint8_t* row =
        bytes + static_cast<std::uint64_t>(py) * row_bytes;
    for (long long px = 0; px < w; ++px) {
      std::uint32_t sample = 0;
      if (bits == 16) {
        sample = static_cast<std::uint32_t>(row[2 * px] << 8 | row[2 * px + 1]);
      } else {
        const std::uint64_t bit = static_cast<std::uint64_t>(px) * bits;
        sample = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      }
      double value = d0 + sample / top * (d1 - d0);
      if (!soft) value = value >= 0.5 ? 0.0 : 1.0;  // 1 masks out
      if (sample_under(m, static_cast<int>(px), static_cast<int>(py),
                       static_cast<int>(w), static_cast<int>(h)))
        value = 1.0;
      alpha +=
          static_cast<char>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
    }
  }
  QPDFObjectHandle out = QPDFObjectHandle::newStream(&pdf, alpha);
  QPDFObjectHandle od = out.getDict();
  od.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  od.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  od.replaceKey("/Width", QPDFObjectHandle::newInteger(w));
  od.replaceKey("/Height", QPDFObjectHandle::newInteger(h));
  od.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
  od.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  if (soft && md.getKey("/Matte").isArray())
    od.replaceKey("/Matte", md.getKey("/Matte"));
  return out;
}

// A stencil mask of the samples the image `m` (itself a stencil, read as
// the viewer reads it: a bright sample paints) paints outside the areas:
// drawn in the fill colour in force, as the original was, and painting
// nothing under the areas, so that its shape stays beside them and is gone
// under them.
QPDFObjectHandle masked_stencil(QPDF& pdf, const MaskedImage& m) {
  const int channels = m.gray ? 1 : 3;
  const std::size_t row_bytes = (static_cast<std::size_t>(m.width) + 7) / 8;
  // 1 paints nothing (the default /Decode [0 1]).
  std::string bits(row_bytes * static_cast<std::size_t>(m.height), '\0');
  for (int py = 0; py < m.height; ++py)
    for (int px = 0; px < m.width; ++px) {
      const auto value = static_cast<unsigned char>(
          m.pixels[(static_cast<std::size_t>(py) * m.width + px) * channels]);
      const bool paints =
          value >= 128 && !sample_under(m, px, py, m.width, m.height);
      if (!paints)
        bits[static_cast<std::size_t>(py) * row_bytes + px / 8] |=
            static_cast<char>(0x80 >> (px % 8));
    }
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, bits);
  QPDFObjectHandle dict = QPDFObjectHandle::parse(
      "<< /Type /XObject /Subtype /Image /ImageMask true /BitsPerComponent 1 "
      ">>");
  for (const std::string& key : dict.getKeys())
    stream.getDict().replaceKey(key, dict.getKey(key));
  stream.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(m.width));
  stream.getDict().replaceKey("/Height",
                              QPDFObjectHandle::newInteger(m.height));
  return stream;
}

// A new image XObject of the blackened pixels, with the mask of the image
// it stands for, blackened the same way; for an image that is a stencil
// itself (`stencil`), a stencil again.
QPDFObjectHandle masked_xobject(QPDF& pdf, const MaskedImage& m,
                                QPDFObjectHandle original, bool stencil,
                                QPDFObjectHandle resources,
                                std::uint64_t page) {
  if (stencil) return masked_stencil(pdf, m);
  QPDFObjectHandle dict = QPDFObjectHandle::parse(
      "<< /Type /XObject /Subtype /Image /BitsPerComponent 8 >>");
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(m.width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(m.height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(
                                     m.gray ? "/DeviceGray" : "/DeviceRGB"));
  QPDFObjectHandle smask = masked_soft_mask(pdf, m, original, resources, page);
  if (smask.isStream()) dict.replaceKey("/SMask", smask);
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, m.pixels);
  for (const std::string& key : dict.getKeys())
    stream.getDict().replaceKey(key, dict.getKey(key));
  return stream;
}

// Whether the image a content draws is a stencil mask: /ImageMask true in
// its XObject, /IM (or /ImageMask) true in the dictionary of an inline
// image (the operands of its ID).
bool is_stencil(const content_text::PageContent& content,
                const content_text::ImageDraw& img, QPDFObjectHandle original) {
  if (original.isStream()) {
    QPDFObjectHandle v = original.getDict().getKey("/ImageMask");
    return v.isBool() && v.getBoolValue();
  }
  if (img.first + 1 > img.last) return false;
  std::vector<QPDFObjectHandle> id = content.ops[img.first + 1].operands;
  for (std::size_t i = 0; i + 1 < id.size(); i += 2)
    if (id[i].isName() &&
        (id[i].getName() == "/IM" || id[i].getName() == "/ImageMask"))
      return id[i + 1].isBool() && id[i + 1].getBoolValue();
  return false;
}

std::string number_text(double v) { return editor::format_content_number(v); }

// Takes out of the page's content the glyphs the plan's areas hide (those
// the viewer reads under an area, and any other whose own box has its
// centre there) and the images an area covers at least half; images an
// area meets are drawn from blackened copies; the rectangles are drawn
// last. Every other operator of the content stays as it was.
// `page` is `page_object` opened for editing.
void redact_content(QPDF& pdf, content_edit::EditablePage& page,
                    QPDFObjectHandle page_object, const RedactPlan& plan,
                    bool remove_annotations) {
  const auto& glyphs = page.content.glyphs;
  const auto glyph_of = content_edit::glyphs_of(plan.chars, page.content);
  content_text::Edit edit;
  std::vector<bool> mapped(glyphs.size(), false);
  for (std::size_t k = 0; k < plan.chars.size(); ++k) {
    if (!glyph_of[k]) {
      if (plan.hidden[k] && plan.chars[k].unicode != " ")
        throw incomplete(plan.page, plan.area_numbers[plan.hiding_area[k]]);
      continue;
    }
    mapped[*glyph_of[k]] = true;
    if (plan.hidden[k]) edit.removed_glyphs.insert(*glyph_of[k]);
  }
  for (std::size_t g = 0; g < glyphs.size(); ++g) {
    if (mapped[g]) continue;
    const auto& gl = glyphs[g];
    for (const UserRect& a : plan.areas)
      if (contains(a, (gl.left + gl.right) / 2, (gl.bottom + gl.top) / 2))
        edit.removed_glyphs.insert(g);
  }
  // A glyph a replacement text (/ActualText) speaks for goes with every
  // other glyph of its span: left, they would show what the text said.
  {
    std::vector<std::size_t> removed(edit.removed_glyphs.begin(),
                                     edit.removed_glyphs.end());
    content_edit::add_span_glyphs(page.content, removed);
    edit.removed_glyphs.insert(removed.begin(), removed.end());
  }
  for (std::size_t g : edit.removed_glyphs)
    if (!glyphs[g].font || !glyphs[g].font->editable())
      throw FolvaneError::redaction(
          "Text unter der Schwärzung auf Seite " +
          std::to_string(plan.page + 1) + " konnte nicht entfernt werden (" +
          (glyphs[g].font ? glyphs[g].font->why_not()
                          : std::string("keine Schrift")) +
          ")");

  // Images fill the unit square of their placement.
  QPDFObjectHandle xobjects = QPDFObjectHandle::newNull();
  int made = 0;
  for (const content_text::ImageDraw& img : page.content.images) {
    const auto& m = img.ctm;
    const double xs[4] = {m[4], m[0] + m[4], m[2] + m[4], m[0] + m[2] + m[4]};
    const double ys[4] = {m[5], m[1] + m[5], m[3] + m[5], m[1] + m[3] + m[5]};
    const float l = static_cast<float>(*std::min_element(xs, xs + 4)),
                r = static_cast<float>(*std::max_element(xs, xs + 4)),
                b = static_cast<float>(*std::min_element(ys, ys + 4)),
                t = static_cast<float>(*std::max_element(ys, ys + 4));
    bool met = false;
    const float share = covered_share(plan.areas, l, b, r, t, met);
    if (!met) continue;
    if (share >= 0.5f) {
      for (std::size_t k = img.first; k <= img.last; ++k)
        edit.removed_ops.insert(k);
      continue;
    }
    const MaskedImage* masked = nullptr;
    for (const MaskedImage& mi : plan.masked)
      if (std::abs(mi.l - l) < 0.5f && std::abs(mi.r - r) < 0.5f &&
          std::abs(mi.b - b) < 0.5f && std::abs(mi.t - t) < 0.5f)
        masked = &mi;
    if (!masked)
      throw FolvaneError::redaction("Bild unter der Schwärzung auf Seite " +
                                    std::to_string(plan.page + 1) +
                                    " konnte nicht geschwärzt werden");
    if (!xobjects.isDictionary()) {
      QPDFObjectHandle old = page.resources.getKey("/XObject");
      xobjects = old.isDictionary() ? old.shallowCopy()
                                    : QPDFObjectHandle::newDictionary();
      page.resources.replaceKey("/XObject", xobjects);
    }
    std::string name;
    do {
      name = "/FolvaneIm" + std::to_string(++made);
    } while (xobjects.hasKey(name));
    QPDFObjectHandle original = img.name.empty() ? QPDFObjectHandle::newNull()
                                                 : xobjects.getKey(img.name);
    xobjects.replaceKey(name,
                        masked_xobject(pdf, *masked, original,
                                       is_stencil(page.content, img, original),
                                       page.resources, plan.page));
    for (std::size_t k = img.first; k < img.last; ++k)
      edit.removed_ops.insert(k);
    edit.replaced_ops[img.last] = name + " Do";
  }

  for (std::size_t k = 0; k < plan.rects.size(); ++k) {
    const UserRect& u = plan.areas[k];
    const RedactionRect& rc = *plan.rects[k];
    edit.appended +=
        "q " + number_text(rc.r / 255.0) + " " + number_text(rc.g / 255.0) +
        " " + number_text(rc.b / 255.0) + " rg " + number_text(u.left) + " " +
        number_text(u.bottom) + " " + number_text(u.right - u.left) + " " +
        number_text(u.top - u.bottom) + " re f Q\n";
  }
  content_edit::write_page(pdf, page, edit);

  if (!remove_annotations) return;
  QPDFObjectHandle annots = page_object.getKey("/Annots");
  if (!annots.isArray()) return;
  QPDFObjectHandle kept = QPDFObjectHandle::newArray();
  for (int i = 0, n = annots.getArrayNItems(); i < n; ++i) {
    QPDFObjectHandle an = annots.getArrayItem(i);
    QPDFObjectHandle rect =
        an.isDictionary() ? an.getKey("/Rect") : QPDFObjectHandle::newNull();
    bool meets = false;
    if (rect.isArray() && rect.getArrayNItems() == 4) {
      double v[4];
      for (int k = 0; k < 4; ++k) {
        QPDFObjectHandle x = rect.getArrayItem(k);
        v[k] = x.isNumber() ? x.getNumericValue() : 0;
      }
      const float l = static_cast<float>(std::min(v[0], v[2])),
                  r = static_cast<float>(std::max(v[0], v[2])),
                  b = static_cast<float>(std::min(v[1], v[3])),
                  t = static_cast<float>(std::max(v[1], v[3]));
      for (const UserRect& u : plan.areas)
        meets = meets || overlaps(u, l, b, r, t);
    }
    if (!meets) kept.appendItem(an);
  }
  page_object.replaceKey("/Annots", kept);
}

// A plan's areas as putting the pages back takes them: the annotations
// they meet go.
std::vector<page_splice::Area> areas_of(const RedactPlan& plan) {
  std::vector<page_splice::Area> out;
  for (const UserRect& u : plan.areas)
    out.push_back({u.left, u.bottom, u.right, u.top});
  return out;
}

// What a plan holds, about: every character of its page and the pixels of
// its blackened images.
std::size_t weight(const RedactPlan& plan) {
  std::size_t bytes = plan.chars.size() * sizeof(content_edit::Char) +
                      plan.hiding_area.size() * sizeof(std::size_t);
  for (const MaskedImage& m : plan.masked) bytes += m.pixels.size();
  return bytes;
}

// Plans handed from PDFium's thread, which makes them, to the thread that
// edits the pages on qpdf's model, in the order of the pages. Plans are let
// go once taken: kept until the last page is edited, those of a long
// document would weigh more than its content. The maker waits while what
// is handed on and not yet taken weighs more than a bound (one plan always
// goes), so a maker running ahead of the editor holds a few pages' worth.
class PlanQueue {
 public:
  static constexpr std::size_t kHeldBytes = std::size_t{16} << 20;

  // False once the editor takes no more: it is done or stopped.
  bool push(RedactPlan plan) {
    const std::size_t w = weight(plan);
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] {
      return stopped_ || plans_.empty() || held_ + w <= kHeldBytes;
    });
    if (stopped_) return false;
    held_ += w;
    plans_.push_back({std::move(plan), w});
    cv_.notify_all();
    return true;
  }

  // The next plan; nothing once the maker has ended and all are taken.
  std::optional<RedactPlan> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !plans_.empty() || ended_ || stopped_; });
    if (plans_.empty() || stopped_) return std::nullopt;
    Held h = std::move(plans_.front());
    plans_.pop_front();
    held_ -= h.weight;
    cv_.notify_all();
    return std::move(h.plan);
  }

  // The maker: no more plans come.
  void end() {
    const std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }

  // The editor: no more plans are taken; those held go.
  void stop() {
    std::deque<Held> dropped;
    {
      const std::lock_guard lock(m_);
      stopped_ = true;
      dropped.swap(plans_);
      held_ = 0;
      cv_.notify_all();
    }
  }

 private:
  struct Held {
    RedactPlan plan;
    std::size_t weight = 0;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Held> plans_;
  std::size_t held_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

// Edits the pages of `groups` in the model `model()` hands (the pages taken
// out, as a document of their own, when `own_document`; otherwise the whole
// document) by the plans `queue` hands on, one page open at a time; the
// fonts the pages share are read once for all of them. Each page's content
// is read before its plan is waited for: reading needs nothing the plan
// tells. Null when the model or the plans ran out before the last page.
// However it ends, the queue takes no more plans after.
template <typename Groups>
std::unique_ptr<QPDF> edit_pages(
    const std::function<std::unique_ptr<QPDF>()>& model, const Groups& groups,
    bool own_document, PlanQueue& queue) {
  struct Stop {
    PlanQueue& q;
    ~Stop() { q.stop(); }
  } stop{queue};
  std::unique_ptr<QPDF> q = model();
  if (!q) return q;
  const std::vector<QPDFObjectHandle> all = q->getAllPages();
  content_fonts::FontSet fonts;
  std::size_t i = 0;
  for (const auto& [p, list] : groups) {
    const std::size_t at = own_document ? i : p;
    if (at >= all.size()) throw incomplete(p);
    // What stops the edit of a page names it.
    const auto on_page = [&](const FolvaneError& e) {
      return e.kind() == FolvaneError::Kind::Redaction
                 ? e
                 : FolvaneError::redaction(e.text() + " (Seite " +
                                           std::to_string(p + 1) + ")");
    };
    content_edit::EditablePage page;
    try {
      content_edit::open_page(page, *q, all[at], &fonts);
    } catch (const FolvaneError& e) {
      throw on_page(e);
    }
    std::optional<RedactPlan> plan = queue.take();
    if (!plan) return nullptr;
    try {
      redact_content(*q, page, all[at], *plan, !own_document);
    } catch (const FolvaneError& e) {
      throw on_page(e);
    }
    ++i;
  }
  return q;
}

// The model an edit of pages returned; what stopped it, as the redaction's
// error.
std::unique_ptr<QPDF> edited_model(std::future<std::unique_ptr<QPDF>>& edit) {
  try {
    auto q = edit.get();
    if (!q) throw std::runtime_error("Seiten nicht bearbeitet");
    return q;
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::redaction(
        std::string("Dokument speichern nach Textentfernung "
                    "fehlgeschlagen: ") +
        failure_text(e));
  }
}

void draw_rects(const Api& api, FPDF_PAGE page,
                const std::vector<const RedactionRect*>& rects,
                const std::vector<UserRect>& user) {
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const UserRect& u = user[k];
    FPDF_PAGEOBJECT path = api.FPDFPageObj_CreateNewRect(
        u.left, u.bottom, u.right - u.left, u.top - u.bottom);
    if (!path)
      throw FolvaneError::redaction(
          "Schwärzungsrechteck erstellen fehlgeschlagen: " +
          pdfium::last_error(api));
    Object owned = own(api, path);
    if (!api.FPDFPageObj_SetFillColor(path, rects[k]->r, rects[k]->g,
                                      rects[k]->b, 255) ||
        !api.FPDFPath_SetDrawMode(path, kFillModeWinding, 0))
      throw FolvaneError::redaction(
          "Schwärzungsrechteck erstellen fehlgeschlagen: " +
          pdfium::last_error(api));
    api.FPDFPage_InsertObject(page, owned.release());
  }
}

Bytes save_or(const Api& api, FPDF_DOCUMENT doc, const char* failure) {
  Bytes out;
  if (!save_to_vec(api, doc, 0, out)) throw FolvaneError::redaction(failure);
  return out;
}

struct AnnotRect {
  bool ok = false;
  int subtype = 0;
  float l = 0, b = 0, r = 0, t = 0;
};

AnnotRect annot_rect(const Api& api, FPDF_PAGE page, int index) {
  AnnotRect out;
  FPDF_ANNOTATION annot = api.FPDFPage_GetAnnot(page, index);
  if (!annot) return out;
  FS_RECTF rect{};
  if (api.FPDFAnnot_GetRect(annot, &rect)) {
    out.ok = true;
    out.l = std::min(rect.left, rect.right);
    out.r = std::max(rect.left, rect.right);
    out.b = std::min(rect.bottom, rect.top);
    out.t = std::max(rect.bottom, rect.top);
  }
  out.subtype = api.FPDFAnnot_GetSubtype(annot);
  api.FPDFPage_CloseAnnot(annot);
  return out;
}

bool meets_any(const std::vector<UserRect>& areas, const AnnotRect& a) {
  for (const UserRect& u : areas)
    if (overlaps(u, a.l, a.b, a.r, a.t)) return true;
  return false;
}

// What is still readable under the areas of one page.
struct Residue {
  std::size_t text_objects = 0;
  std::size_t annotations = 0;
  std::optional<std::size_t> first_area;  // index into the page's areas
};

// `glyphs`: read from the page's text page as open_text_page makes it (null
// when none can be made).
Residue residue_on_page(const Api& api, FPDF_PAGE page, const Glyphs* glyphs,
                        const std::vector<UserRect>& areas) {
  Residue res;
  if (glyphs) {
    std::set<FPDF_PAGEOBJECT> objects;
    for (int i = 0, n = char_count(*glyphs); i < n; ++i) {
      const PlacedChar c = placed_char(*glyphs, i);
      // A blank or line break PDFium generated draws nothing.
      if (!c.object || is_blank(c.unicode)) continue;
      if (const auto area = hiding_area(c, areas)) {
        objects.insert(c.object);
        if (!res.first_area) res.first_area = area;
      }
    }
    res.text_objects = objects.size();
  }
  for (int i = 0, n = api.FPDFPage_GetAnnotCount(page); i < n; ++i) {
    const AnnotRect a = annot_rect(api, page, i);
    if (!a.ok || a.subtype == kAnnotLink || a.subtype == kAnnotPopup) continue;
    if (meets_any(areas, a)) ++res.annotations;
  }
  return res;
}

// The positions in the request of a page's areas.
template <typename Area>
std::vector<std::size_t> numbers_of(std::span<const Area> all,
                                    const std::vector<const Area*>& list) {
  std::vector<std::size_t> out;
  out.reserve(list.size());
  for (const Area* a : list)
    out.push_back(static_cast<std::size_t>(a - all.data()));
  return out;
}

// Per page of `groups`: the form XObjects with text that the page reaches
// through its resources without drawing them. A document the object model
// cannot read counts one on every page: nothing there was looked at.
template <typename Groups>
std::map<std::uint64_t, std::size_t> undrawn_text_forms(ByteView doc,
                                                        const Groups& groups) {
  const std::vector<std::uint64_t> pages = pages_of(groups);
  std::map<std::uint64_t, std::size_t> out;
  try {
    const auto counts = qpdf_tidy::undrawn_text_forms(doc, pages);
    for (std::size_t i = 0; i < pages.size(); ++i) out[pages[i]] = counts[i];
  } catch (const std::exception&) {
    for (std::uint64_t p : pages) out[p] = 1;
  }
  return out;
}

}  // namespace

Bytes PdfEngine::apply_redactions(ByteView original,
                                  std::span<const RedactionRect> rects) const {
  std::vector<std::uint64_t> touched;
  for (const RedactionRect& r : rects) touched.push_back(r.page);
  // Only the occurrences redacted change where the page tree lists a page
  // more than once; the flattening needs the pages to hold what they
  // inherit.
  const EditedBytes edited(*this, original, touched);
  const ByteView doc = edited.view();
  const std::optional<Bytes> held = pages_detail::pages_holding_attributes(
      doc, touched, inherited_attributes::Unset::Leave);
  LoadedDocument d(*this, held ? ByteView(*held) : doc);
  const Api& a = api();
  const std::size_t count = std::min<std::size_t>(d.page_count(), 65535);
  std::set<std::uint64_t> pages;
  for (const RedactionRect& r : rects) {
    if (r.page >= count)
      throw FolvaneError::page_index_out_of_range(r.page, count);
    auto page = pdfium::Page(
        a, a.FPDF_LoadPage(d.handle(), static_cast<int>(r.page)), d.form());
    if (!page)
      throw FolvaneError::redaction(
          "Seite " + std::to_string(r.page) +
          " laden fehlgeschlagen: " + pdfium::last_error(a));
    const PageGeometry g = page_geometry(a, page.get());
    std::vector<const RedactionRect*> one{&r};
    draw_rects(a, page.get(), one, {to_user(g, r.x, r.y, r.width, r.height)});
    page.generate_content();
    pages.insert(r.page);
  }
  for (std::uint64_t p : pages) {
    auto page = pdfium::Page(
        a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)), d.form());
    if (!page)
      throw FolvaneError::redaction(
          "Seite " + std::to_string(p) +
          " laden fehlgeschlagen: " + pdfium::last_error(a));
    flatten_for_screen(a, page.get());
    page.generate_content();
  }
  Bytes out;
  if (!save_whole(a, d.handle(), d.source(), out))
    throw FolvaneError::redaction("Dokument speichern fehlgeschlagen: " +
                                  pdfium::last_error(a));
  return out;
}

Bytes PdfEngine::apply_redactions_secure(
    ByteView original, std::span<const RedactionRect> rects,
    std::map<std::uint64_t, std::string>* texts_after,
    bool keep_result_view) const {
  const auto groups = group_by_page(rects);
  const Api& a = api();

  const std::vector<std::uint64_t> pages = pages_of(groups);
  // Where the page tree lists a redacted page more than once, only the
  // occurrences redacted change.
  const EditedBytes edited(*this, original, pages);
  const ByteView doc = edited.view();

  // 1. Annotations and form fields of the pages concerned become page
  //    content, so that what they show is removed with the rest.
  // Flattening drops every annotation of a page it does not burn in, links
  // included: those are set aside and put back, and only the ones that meet
  // an area go in step 3. Pages with nothing to burn in (only links, as in
  // most long documents) are not flattened, and when no page needs it the
  // document is not written here at all.
  // What the caller's passes left (a search of every page) goes back to
  // the system while the pages are looked at below, on a thread of its
  // own: handing back what a search of every page read takes about as long
  // as the look, and the look reuses much of what was freed, so the
  // command's peak stays where it was. What each pass below frees, much of
  // it on threads of their own, goes back after.
  std::future<void> search_freed = run_beside(release_free_memory);
  // The passes on the object model that need nothing PDFium finds run
  // meanwhile on a thread of their own (they share nothing but the bytes,
  // which stay as they are), one after the other on one reading of the
  // bytes: which pages flattening burns something into, and the redacted
  // pages as a document of their own, which serves when nothing is
  // flattened or inlined (most long documents). One reading, not one each:
  // beside PDFium's, a second model of a file whose objects are large
  // (a font of a million widths) would double what the command holds.
  // The reading is the version's own where it keeps one (kept_versions.h).
  // The pages taken out come first, and their model is handed at once to
  // the edit made ahead below.
  struct ModelPasses {
    std::vector<std::uint64_t> burns_in;
    bool extracted = false;
  };
  std::promise<std::unique_ptr<QPDF>> extracted_model;
  auto model_passes = std::async(std::launch::async, [&] {
    // The model goes out however this ends (none when it was not made).
    struct Handing {
      std::promise<std::unique_ptr<QPDF>>& to;
      std::unique_ptr<QPDF> model;
      bool done = false;
      void hand() {
        if (!done) done = true, to.set_value(std::move(model));
      }
      ~Handing() { hand(); }
    } handing{extracted_model, {}, false};
    ModelPasses out;
    out.burns_in = pages;
    std::optional<kept_versions::Model> q;
    try {
      q.emplace(doc);
    } catch (const std::exception&) {
      return out;
    }
    try {
      handing.model = page_splice::extract_model(**q, doc, pages);
      out.extracted = true;
    } catch (const std::exception&) {
      handing.model.reset();
    }
    handing.hand();
    try {
      out.burns_in = qpdf_rewrite::pages_flattening_burns_in(**q, doc, pages);
    } catch (const std::exception&) {
      out.burns_in = pages;
    }
    return out;
  });
  // Most long documents need nothing flattened or inlined: their pages are
  // planned as they are looked at, and edited in the pages taken out as
  // soon as those are there, beside the look. That saves a load of every
  // page. Where a page turns out to need more (a form an area meets, an
  // annotation to burn in) or a plan cannot be made, what was made ahead
  // goes, and the steps below make it again on what they change.
  PlanQueue ahead;
  std::vector<std::vector<page_splice::Area>> areas_ahead;
  bool planning_ahead = true;
  auto editing_ahead = std::async(std::launch::async, [&] {
    return edit_pages([&] { return extracted_model.get_future().get(); },
                      groups, true, ahead);
  });
  // However the look ends, the edit made ahead hears of it.
  struct AheadEnd {
    PlanQueue& q;
    ~AheadEnd() { q.end(); }
  } ahead_end{ahead};
  // The document the pages are redacted in: the bytes as they are, unless
  // annotations were burnt in or forms inlined.
  std::optional<Bytes> flat_made;
  const auto flat = [&]() -> ByteView {
    return flat_made ? ByteView(*flat_made) : doc;
  };
  std::unique_ptr<QPDF> edited_ahead;
  std::vector<std::uint64_t> forms_met;
  std::vector<std::uint64_t> to_flatten;
  {
    {
      // Only looking at the pages, the open document's kept parse serves
      // where there is one.
      const LoadedDocument d(*this, doc);
      const std::size_t count = d.page_count();
      for (const auto& [p, list] : groups)
        if (p >= count) throw FolvaneError::page_index_out_of_range(p, count);
      // A page over a decode limit is refused here with its own number,
      // before the later steps work on copies in which it has another one.
      // So is one the viewer cannot load: the copies below are written by
      // the object model, which may read that page another way. The checks
      // run ahead of the loads, in the same order: a refusal found ahead is
      // thrown by its own page's check.
      const page_guard::CheckingAhead checks(d.handle(), as_indices(pages),
                                             page_guard::PageUse::Show);
      for (std::uint64_t p : pages) {
        page_guard::check(d.handle(), static_cast<int>(p));
        pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)));
        if (!page) throw FolvaneError::redaction(unreadable_page_text(p));
        // A form an area meets is made content of the page below, where
        // what it draws under the area can be taken out; a page whose forms
        // all lie beside the areas keeps its content as it is.
        const auto user =
            user_rects(page_geometry_raw(a, page.get()), groups.at(p));
        for (int i = 0, n = a.FPDFPage_CountObjects(page.get()); i < n; ++i) {
          FPDF_PAGEOBJECT obj = a.FPDFPage_GetObject(page.get(), i);
          float l = 0, b = 0, r = 0, t = 0;
          if (!obj || a.FPDFPageObj_GetType(obj) != pdfium::kPageObjForm ||
              !a.FPDFPageObj_GetBounds(obj, &l, &b, &r, &t))
            continue;
          bool meets = false;
          for (const UserRect& u : user)
            meets = meets || overlaps(u, l, b, r, t);
          if (meets) {
            forms_met.push_back(p);
            break;
          }
        }
        planning_ahead = planning_ahead && forms_met.empty();
        if (!planning_ahead) continue;
        try {
          RedactPlan plan =
              plan_page(a, page.get(), p, user, numbers_of(rects, groups.at(p)),
                        groups.at(p));
          areas_ahead.push_back(areas_of(plan));
          planning_ahead = ahead.push(std::move(plan));
        } catch (const std::exception&) {
          // Planned again below, where what stops it is told.
          planning_ahead = false;
        }
      }
    }
    ahead.end();
    ModelPasses early = model_passes.get();
    if (search_freed.valid()) search_freed.wait();
    to_flatten = std::move(early.burns_in);
    if (planning_ahead && to_flatten.empty() && forms_met.empty() &&
        early.extracted) {
      edited_ahead = edited_model(editing_ahead);
    } else {
      ahead.stop();
      try {
        editing_ahead.get();
      } catch (const std::exception&) {
        // Made again below.
      }
    }
    std::optional<Bytes> prepared;
    if (to_flatten.empty()) {
      flat_made.reset();
    } else {
      try {
        prepared = qpdf_rewrite::with_unflattened_annotations_set_aside(
            doc, to_flatten);
      } catch (const std::exception&) {
      }
      // With the form environment, a field shown without an appearance of
      // its own (a value left for the viewer to draw) gets one when its
      // page is loaded, and is burnt in rather than dropped. Flattening
      // changes the loaded document, which is therefore a copy of its own.
      const LoadedDocument d(*this, prepared ? ByteView(*prepared) : doc,
                             LoadedDocument::kOwnCopy);
      for (std::uint64_t p : to_flatten) {
        pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)),
                          d.form());
        if (page && a.FPDFPage_GetAnnotCount(page.get()) > 0)
          flatten_for_screen(a, page.get());
      }
      flat_made =
          save_or(a, d.handle(),
                  "Dokument speichern nach Textentfernung fehlgeschlagen");
    }
    if (prepared) {
      try {
        flat_made = qpdf_rewrite::with_set_aside_annotations_restored(flat());
      } catch (const std::exception& e) {
        throw FolvaneError::redaction(
            std::string("Anmerkungen nicht wiederherstellbar: ") +
            failure_text(e));
      }
    }
  }

  release_free_memory();
  // 2. What form XObjects draw (the flattened annotations among them)
  //    becomes content of the page itself: PDFium can take objects out of a
  //    form but does not write the form anew.
  try {
    // Flattened annotations became forms of their pages.
    for (std::uint64_t p : to_flatten) forms_met.push_back(p);
    std::sort(forms_met.begin(), forms_met.end());
    forms_met.erase(std::unique(forms_met.begin(), forms_met.end()),
                    forms_met.end());
    if (!forms_met.empty())
      flat_made = qpdf_tidy::inline_form_xobjects(flat(), forms_met);
  } catch (const qpdf_tidy::FormsTooDeep& e) {
    throw FolvaneError::redaction(
        deep_forms_page_text(forms_met.at(e.position)));
  } catch (const std::exception& e) {
    throw FolvaneError::redaction(
        std::string("Formular-XObjekte nicht lesbar: ") + failure_text(e));
  }

  // 3. Text, images and remaining annotations under the areas go; the
  //    rectangles are drawn. The pages are edited in a document of their
  //    own and put back: PDFium's content writer walks the whole document
  //    for every page it writes, which on a long document costs far more
  //    than the edit. Bytes the object model cannot split are edited in
  //    place.
  // Returns the model with the pages edited.
  const auto redact_pages =
      [&](ByteView bytes, bool own_document,
          std::vector<std::vector<page_splice::Area>>& annotation_areas) {
        // What the viewer reads under the areas, page by page; then the
        // content operators drawing it are written again without it, and
        // nothing else, on a thread of its own meanwhile.
        PlanQueue queue;
        auto editing = std::async(std::launch::async, [&] {
          return edit_pages([&] { return read_bytes(bytes); }, groups,
                            own_document, queue);
        });
        {
          // However planning ends, the editing thread hears of it.
          struct End {
            PlanQueue& q;
            ~End() { q.end(); }
          } end{queue};
          RawDocument d(*this, bytes);
          std::size_t index = 0;
          for (const auto& [p, list] : groups) {
            const std::size_t at = own_document ? index++ : p;
            pdfium::Page page(
                a, a.FPDF_LoadPage(d.handle(), static_cast<int>(at)));
            if (!page) throw FolvaneError::redaction(unreadable_page_text(p));
            const PageGeometry g = page_geometry_raw(a, page.get());
            RedactPlan plan = plan_page(a, page.get(), p, user_rects(g, list),
                                        numbers_of(rects, list), list);
            annotation_areas.push_back(areas_of(plan));
            // The editor stopped: what stopped it is thrown below.
            if (!queue.push(std::move(plan))) break;
          }
        }
        return edited_model(editing);
      };
  // 4. The pages lose what they no longer use (an image taken off them goes
  //    with its data), and the form the flattened fields with their values
  //    and the pop-ups that lost their parent, appended as an update (for
  //    split pages in the same update that puts them back): the replaced
  //    content stays only in earlier sections, which every write for the
  //    user leaves out (compact_whole).
  Bytes out;
  // The view of the result made below goes while `out` is still here,
  // unless the caller keeps both.
  struct ResultView {
    const PdfEngine& engine;
    bool keep = false;
    ~ResultView() {
      if (!keep) engine.drop_incoming_parsed();
    }
  } result_view{*this};
  // The pages taken out, unless they were edited ahead.
  std::optional<Bytes> extracted;
  if (!edited_ahead) {
    try {
      extracted = page_splice::extract(flat(), pages);
    } catch (const std::exception&) {
    }
  }
  // The models putting the pages back is done with: let go beside the check
  // of the result below.
  std::vector<std::unique_ptr<QPDF>> done_with;
  if (edited_ahead || extracted) {
    std::vector<std::vector<page_splice::Area>> annotation_areas;
    std::unique_ptr<QPDF> edited;
    if (edited_ahead) {
      edited = std::move(edited_ahead);
      annotation_areas = std::move(areas_ahead);
    } else {
      edited = redact_pages(*extracted, true, annotation_areas);
    }
    // What planning and editing left goes back to the system while the
    // pages are put back, which grows by far less than that meanwhile.
    std::future<void> edits_freed = run_beside(release_free_memory);
    try {
      std::unique_ptr<QPDF> changed;
      out = page_splice::put_back(flat(), pages, *edited, annotation_areas,
                                  true, &changed);
      done_with.push_back(std::move(edited));
      done_with.push_back(std::move(changed));
    } catch (const std::exception& e) {
      throw FolvaneError::redaction(
          std::string("Geschwärzte Seiten nicht übernehmbar: ") +
          failure_text(e));
    }
    if (edits_freed.valid()) edits_freed.wait();
  } else {
    std::vector<std::vector<page_splice::Area>> unused;
    const std::unique_ptr<QPDF> q = redact_pages(flat(), false, unused);
    try {
      Bytes drawn;
      {
        QPDFWriter w(*q);
        w.setDecodeLevel(qpdf_dl_none);
        drawn = write_to_bytes(w);
      }
      out = qpdf_tidy::tidy_pages_appended(drawn, pages);
    } catch (const std::exception& e) {
      throw FolvaneError::redaction(
          std::string("Dokument speichern fehlgeschlagen: ") + failure_text(e));
    }
  }

  // 5. The result is checked where verify_redaction looks. What putting
  //    the pages back read goes back to the system meanwhile: freeing the
  //    models takes about as long as loading the result, and the memory
  //    goes back once they are freed, before the check has grown much.
  std::future<void> letting_go = run_beside([&done_with] {
    done_with.clear();
    release_free_memory();
  });
  {
    // The result is the version the caller stores: its view, made here, is
    // what this check and every later step of it read (the cross-reference
    // data read once, the page checks' verdicts, qpdf's model), and is kept
    // as that version's once it is stored (adopt_parsed).
    const auto reuse = reuse_view(out, kIncomingVersion);
    const auto result_view = view_of(out);
    // The forms on the object model meanwhile, beside PDFium's look.
    const auto undrawn_read =
        std::async(std::launch::async, [&] {
          return undrawn_text_forms(ByteView(out), groups);
        }).share();
    std::optional<std::map<std::uint64_t, std::size_t>> undrawn;
    // qpdf's model of a result the caller keeps, which the save of the
    // version reads first, is read meanwhile too, for the version's view,
    // once the forms are looked at: both may borrow it, one at a time, and
    // the check of the first page waits for the forms alone.
    std::future<void> model_read;
    if (keep_result_view)
      model_read = run_beside([&, forms = undrawn_read] {
        forms.wait();
        try {
          const kept_versions::Model model{ByteView(out)};
        } catch (const std::exception&) {
          // The step that needs the model reads the bytes and reports.
        }
      });
    RawDocument d(*this, out);
    const page_guard::CheckingAhead checks(d.handle(), as_indices(pages),
                                           page_guard::PageUse::Show);
    // The text of each page is worked out beside from what was read of it,
    // while PDFium goes on with the next page.
    struct Read {
      std::uint64_t page = 0;
      std::future<std::string> shown;
      std::string hidden;
    };
    std::vector<Read> read;
    BesidePdfium beside;
    for (const auto& [p, list] : groups) {
      pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)));
      if (!page) throw incomplete(p);
      const auto user = user_rects(page_geometry_raw(a, page.get()), list);
      const TextPage tp = open_text_page(a, page.get());
      // One reading of its characters serves the look under the areas and
      // the page's text.
      const auto glyphs = tp ? read_glyphs(a, page.get(), tp.get()) : nullptr;
      const Residue r = residue_on_page(a, page.get(), glyphs.get(), user);
      if (!undrawn) undrawn = undrawn_read.get();
      if (r.text_objects || r.annotations || (*undrawn)[p])
        throw incomplete(p, r.first_area
                                ? std::optional<std::size_t>(
                                      numbers_of(rects, list)[*r.first_area])
                                : std::nullopt);
      // Unrotated and without hidden layers, the page's text is read from
      // the text page just made: the text commands make the same one.
      const bool as_made = tp && a.FPDFPage_GetRotation(page.get()) == 0 &&
                           !has_hidden_layers(d.handle(), p);
      if (!texts_after) continue;
      Read made{
          p,
          {},
          loaded_page_text(a, d.handle(), page.get(), p, TextLayers::Hidden)};
      if (as_made) {
        made.shown =
            beside.start([glyphs] { return text_from(*glyphs, false).text; });
      } else {
        std::promise<std::string> shown;
        shown.set_value(
            loaded_page_text(a, d.handle(), page.get(), p, TextLayers::Shown));
        made.shown = shown.get_future();
      }
      read.push_back(std::move(made));
    }
    for (Read& r : read)
      (*texts_after)[r.page] = r.shown.get() + "\n" + r.hidden + "\n";
    if (model_read.valid()) model_read.get();
  }
  if (letting_go.valid()) letting_go.wait();
  result_view.keep = keep_result_view;
  return out;
}

void PdfEngine::check_forms_drawn(ByteView doc) const {
  if (const auto deep = qpdf_tidy::first_page_with_deep_forms(doc))
    throw FolvaneError::redaction(deep_forms_page_text(*deep));
}

RedactionReport PdfEngine::verify_redaction(
    ByteView doc, std::span<const RedactionArea> areas) const {
  const auto groups = group_by_page(areas);
  // Forms the page could draw but does not are invisible to the text
  // extraction below, yet their text is in the file: counted as residue.
  std::map<std::uint64_t, std::size_t> undrawn =
      undrawn_text_forms(doc, groups);
  RawDocument d(*this, doc);
  const page_guard::CheckingAhead checks(
      d.handle(), as_indices(pages_of(groups)), page_guard::PageUse::Show);
  const Api& a = api();
  RedactionReport report;
  report.total_areas = areas.size();
  bool all_examined = true;
  for (const auto& [p, list] : groups) {
    pdfium::Page page;
    if (p <= static_cast<std::uint64_t>(INT32_MAX))
      page = pdfium::Page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)));
    if (!page) {
      // Nothing was looked at there, so nothing can be called clean; a page
      // that exists and cannot be read makes the check refuse.
      if (p < static_cast<std::uint64_t>(a.FPDF_GetPageCount(d.handle())))
        throw FolvaneError::redaction(unreadable_page_text(p));
      all_examined = false;
      continue;
    }
    const auto user = user_rects(page_geometry_raw(a, page.get()), list);
    const TextPage tp = open_text_page(a, page.get());
    const auto glyphs = tp ? read_glyphs(a, page.get(), tp.get()) : nullptr;
    const Residue r = residue_on_page(a, page.get(), glyphs.get(), user);
    const std::size_t found = r.text_objects + r.annotations + undrawn[p];
    report.residual_text_objects += found;
    if (found == 0) report.verified_clean += list.size();
  }
  report.is_secure = report.residual_text_objects == 0 && all_examined;
  return report;
}

}  // namespace folvane
