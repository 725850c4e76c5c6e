#include "engine/page_guard.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <unordered_map>

#include "folvane/base/error.h"
#include "objects/decode_limits.h"
#include "objects/page_lookup.h"

namespace folvane::page_guard {

namespace {

// Nesting deeper than this (forms in forms, page-tree levels) is not
// followed; PDFium stops far earlier.
constexpr int kMaxDepth = 64;

struct Guard {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::optional<std::string> password;
  std::unique_ptr<QPDF> pdf;
  bool unreadable = false;
  bool renumbered = false;
  // Results kept while the document is loaded: per page, and per stream
  // (shared forms and images are looked at once). An empty text is a pass.
  std::map<int, std::string> pages;
  std::map<QPDFObjGen, std::string> streams;
  // The page tree as read so far (created with `pdf`).
  std::unique_ptr<PageFinder> finder;
};

std::mutex g_mutex;
std::unordered_map<FPDF_DOCUMENT, std::shared_ptr<Guard>> g_guards;

QPDF* open(Guard& g) {
  if (g.pdf || g.unreadable) return g.pdf.get();
  try {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("document", reinterpret_cast<const char*>(g.data),
                           g.size, g.password ? g.password->c_str() : nullptr);
    g.finder = std::make_unique<PageFinder>(*pdf);
    g.pdf = std::move(pdf);
  } catch (const std::exception&) {
    g.unreadable = true;
  }
  return g.pdf.get();
}

// Looks at one page: throws the limit's FolvaneError.
class PageCheck {
 public:
  explicit PageCheck(Guard& g) : g_(g) {}

  void page(QPDFObjectHandle page) {
    // The page's content streams are joined before they are parsed: one
    // budget for all of them.
    QPDFObjectHandle contents = page.getKey("/Contents");
    std::uint64_t left = limits::kMaxContentBytes;
    auto count = [&](QPDFObjectHandle s) {
      if (!s.isStream()) return;
      const auto n = limits::decoded_size(s, left, qpdf_dl_specialized);
      if (!n) throw limits::content_too_large();
      left -= *n;
    };
    if (contents.isArray()) {
      for (QPDFObjectHandle s : contents.aitems()) count(s);
    } else {
      count(contents);
    }
    resources(inherited_resources(page), 0);
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (annots.isArray())
      for (QPDFObjectHandle a : annots.aitems()) {
        if (!a.isDictionary()) continue;
        QPDFObjectHandle ap = a.getKey("/AP");
        if (!ap.isDictionary()) continue;
        for (const char* key : {"/N", "/R", "/D"}) {
          QPDFObjectHandle look = ap.getKey(key);
          if (look.isStream()) {
            form(look, 0);
          } else if (look.isDictionary()) {
            for (auto& [state, s] : look.ditems())
              if (s.isStream()) form(s, 0);
          }
        }
      }
  }

 private:
  static QPDFObjectHandle inherited_resources(QPDFObjectHandle node) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < kMaxDepth && node.isDictionary(); ++depth) {
      if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
      QPDFObjectHandle res = node.getKey("/Resources");
      if (res.isDictionary()) return res;
      node = node.getKey("/Parent");
    }
    return {};
  }

  // Whether `obj` is met for the first time on this page.
  bool first_visit(QPDFObjectHandle obj) {
    return !obj.isIndirect() || visited_.insert(obj.getObjGen()).second;
  }

  // A stream result kept across pages; `look` computes it for a stream seen
  // the first time in this document.
  template <typename F>
  void memo(QPDFObjectHandle stream, F look) {
    if (!stream.isIndirect()) {
      look();
      return;
    }
    auto it = g_.streams.find(stream.getObjGen());
    if (it != g_.streams.end()) {
      if (!it->second.empty()) throw FolvaneError::limit(it->second);
      return;
    }
    try {
      look();
      g_.streams.emplace(stream.getObjGen(), std::string());
    } catch (const FolvaneError& e) {
      g_.streams.emplace(stream.getObjGen(), e.display());
      throw;
    }
  }

  void content(QPDFObjectHandle stream) {
    memo(stream, [&] {
      if (!limits::decoded_size(stream, limits::kMaxContentBytes,
                                qpdf_dl_specialized))
        throw limits::content_too_large();
    });
  }

  void image(QPDFObjectHandle stream, int depth) {
    memo(stream, [&] {
      QPDFObjectHandle dict = stream.getDict();
      QPDFObjectHandle w = dict.getKey("/Width");
      QPDFObjectHandle h = dict.getKey("/Height");
      if (w.isInteger() && h.isInteger() && w.getIntValue() > 0 &&
          h.getIntValue() > 0) {
        const auto width = static_cast<std::uint64_t>(w.getIntValue());
        const auto height = static_cast<std::uint64_t>(h.getIntValue());
        if (!limits::image_fits(width, height))
          throw limits::image_too_large(width, height);
      }
    });
    // A soft mask is an image of its own, decoded with the image.
    if (depth < kMaxDepth)
      for (const char* key : {"/SMask", "/Mask"}) {
        QPDFObjectHandle mask = stream.getDict().getKey(key);
        if (mask.isStream() && first_visit(mask)) image(mask, depth + 1);
      }
  }

  void form(QPDFObjectHandle stream, int depth) {
    if (!first_visit(stream) || depth >= kMaxDepth) return;
    content(stream);
    resources(stream.getDict().getKey("/Resources"), depth + 1);
  }

  // PDFium decodes an embedded font program whole when the page using the
  // font is loaded: its decoded size counts against its own limit.
  void font_programs(QPDFObjectHandle font) {
    std::vector<QPDFObjectHandle> fonts{font};
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (descendants.isArray())
      for (QPDFObjectHandle d : descendants.aitems())
        if (d.isDictionary()) fonts.push_back(d);
    for (QPDFObjectHandle f : fonts) {
      QPDFObjectHandle descriptor = f.getKey("/FontDescriptor");
      if (!descriptor.isDictionary()) continue;
      for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
        QPDFObjectHandle program = descriptor.getKey(key);
        if (!program.isStream() || !first_visit(program)) continue;
        memo(program, [&] {
          if (limits::decoded_size(program, limits::kMaxFontProgramBytes))
            return;
          QPDFObjectHandle base = f.getKey("/BaseFont");
          throw limits::font_too_large(base.isName() ? base.getName().substr(1)
                                                     : std::string("?"));
        });
      }
    }
  }

  void resources(QPDFObjectHandle res, int depth) {
    if (!res.isDictionary() || depth >= kMaxDepth || !first_visit(res)) return;
    QPDFObjectHandle xobjects = res.getKey("/XObject");
    if (xobjects.isDictionary())
      for (auto& [name, x] : xobjects.ditems()) {
        if (!x.isStream()) continue;
        QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
        if (!subtype.isName()) continue;
        if (subtype.getName() == "/Image") {
          if (first_visit(x)) image(x, depth);
        } else if (subtype.getName() == "/Form") {
          form(x, depth);
        }
      }
    // Tiling patterns draw content of their own.
    QPDFObjectHandle patterns = res.getKey("/Pattern");
    if (patterns.isDictionary())
      for (auto& [name, p] : patterns.ditems())
        if (p.isStream()) form(p, depth);
    // A soft mask's group is a form.
    QPDFObjectHandle states = res.getKey("/ExtGState");
    if (states.isDictionary())
      for (auto& [name, gs] : states.ditems()) {
        if (!gs.isDictionary()) continue;
        QPDFObjectHandle mask = gs.getKey("/SMask");
        if (mask.isDictionary() && mask.getKey("/G").isStream())
          form(mask.getKey("/G"), depth);
      }
    // Type 3 glyphs are content streams.
    QPDFObjectHandle fonts = res.getKey("/Font");
    if (fonts.isDictionary())
      for (auto& [name, font] : fonts.ditems()) {
        if (!font.isDictionary() || !first_visit(font)) continue;
        font_programs(font);
        QPDFObjectHandle procs = font.getKey("/CharProcs");
        if (!procs.isDictionary()) continue;
        for (auto& [glyph, proc] : procs.ditems())
          if (proc.isStream() && first_visit(proc)) content(proc);
        resources(font.getKey("/Resources"), depth + 1);
      }
  }

  Guard& g_;
  std::set<QPDFObjGen> visited_;
};

}  // namespace

void attach(FPDF_DOCUMENT doc, std::span<const std::uint8_t> bytes,
            const char* password) {
  if (!doc) return;
  auto g = std::make_unique<Guard>();
  g->data = bytes.data();
  g->size = bytes.size();
  if (password && *password) g->password = password;
  std::lock_guard lock(g_mutex);
  g_guards[doc] = std::move(g);
}

void detach(FPDF_DOCUMENT doc) {
  std::shared_ptr<Guard> gone;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_guards.find(doc);
    if (it == g_guards.end()) return;
    gone = std::move(it->second);
    g_guards.erase(it);
  }
}

void pages_changed(FPDF_DOCUMENT doc) {
  std::lock_guard lock(g_mutex);
  auto it = g_guards.find(doc);
  if (it != g_guards.end()) it->second->renumbered = true;
}

void check(FPDF_DOCUMENT doc, int index) {
  if (index < 0) return;
  std::lock_guard lock(g_mutex);
  auto it = g_guards.find(doc);
  if (it == g_guards.end()) return;
  Guard& g = *it->second;
  if (g.renumbered) return;
  if (auto done = g.pages.find(index); done != g.pages.end()) {
    if (!done->second.empty()) throw FolvaneError::limit(done->second);
    return;
  }
  QPDF* pdf = open(g);
  if (!pdf) return;
  std::string verdict;
  try {
    QPDFObjectHandle page = g.finder->at(static_cast<std::uint64_t>(index));
    if (page.isDictionary()) PageCheck(g).page(page);
  } catch (const FolvaneError& e) {
    verdict = limits::on_page(static_cast<std::size_t>(index), e).display();
  } catch (const std::exception&) {
    // What qpdf cannot read, PDFium judges.
  }
  g.pages.emplace(index, verdict);
  if (!verdict.empty()) throw FolvaneError::limit(verdict);
}

}  // namespace folvane::page_guard
