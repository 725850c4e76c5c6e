// PdfEngine: creation, the page count and page sizes.
#include <climits>
#include <mutex>
#include <vector>

#include "engine/guarded_api.h"
#include "engine/parsed_copy.h"
#include "engine/session.h"
#include "folvane/base/log.h"
#include "folvane/engine/engine.h"

namespace folvane {

namespace {

// PDFium is initialised once per library per process and never shut down;
// the checked entry points are in place before it is first used.
std::mutex g_init_lock;
std::vector<pdfium::Binding*> g_initialised;

pdfium::Binding* initialise(pdfium::Binding* fresh) {
  std::lock_guard guard(g_init_lock);
  for (auto* b : g_initialised)
    if (b->api().FPDF_InitLibrary == fresh->api().FPDF_InitLibrary) {
      delete fresh;  // the same library, already bound and initialised
      return b;
    }
  guarded_api::install(fresh->mutable_api());
  fresh->api().FPDF_InitLibrary();
  g_initialised.push_back(fresh);
  return fresh;
}

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::unique_ptr<PdfEngine> PdfEngine::create(const std::string& path) {
  static constexpr const char* kLibName = "libpdfium.so";
  const std::string candidates[] = {path, join(path, kLibName),
                                    join(".", kLibName), kLibName};
  std::string error;
  for (const auto& candidate : candidates) {
    if (auto* binding = pdfium::Binding::open(candidate, error)) {
      log::info("folvane_core::renderer::engine",
                "PDFium geladen: " + binding->file());
      return std::unique_ptr<PdfEngine>(new PdfEngine(initialise(binding)));
    }
  }
  throw FolvaneError::render(
      "PDFium-Bibliothek nicht gefunden. Bitte pdfium.dll / libpdfium.so ins "
      "Programmverzeichnis legen. Fehler: " +
      error);
}

const pdfium::Api& PdfEngine::api() const { return binding_->api(); }

const std::string& PdfEngine::library_file() const { return binding_->file(); }

std::unique_lock<std::mutex> PdfEngine::lock() const {
  return std::unique_lock<std::mutex>(binding_->mutex());
}

std::size_t PdfEngine::page_count(ByteView doc) const {
  {
    auto guard = lock();
    if (const auto view = view_for(doc); view && view->page_count)
      return *view->page_count;
  }
  LoadedDocument d(*this, doc);
  const std::size_t count = d.page_count();
  // The lock is held by `d`.
  if (const auto view = view_for(doc)) view->page_count = count;
  return count;
}

PageSize PdfEngine::page_dimensions(ByteView doc,
                                    std::size_t page_index) const {
  LoadedDocument d(*this, doc);
  d.check_page_index(page_index);
  FS_SIZEF size{};
  if (!api().FPDF_GetPageSizeByIndexF(d.handle(), static_cast<int>(page_index),
                                      &size))
    throw FolvaneError::render(
        "Seite " + std::to_string(page_index) +
        " konnte nicht geladen werden: " + pdfium::last_error(api()));
  return {size.width, size.height};
}

std::vector<PageSize> PdfEngine::all_page_dimensions(ByteView doc) const {
  LoadedDocument d(*this, doc);
  const std::size_t n = d.page_count();
  std::vector<PageSize> sizes;
  sizes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The size as displayed, read from the page's dictionary (boxes and
    // rotation, inherited ones included) without parsing its content.
    FS_SIZEF size{};
    if (i <= static_cast<std::size_t>(INT_MAX) &&
        api().FPDF_GetPageSizeByIndexF(d.handle(), static_cast<int>(i), &size))
      sizes.emplace_back(size.width, size.height);
    else
      sizes.push_back(kFallbackPageSize);
  }
  return sizes;
}

}  // namespace folvane
