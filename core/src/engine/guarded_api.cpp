#include "engine/guarded_api.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/document_guard.h"
#include "engine/page_guard.h"
#include "objects/stored_objects.h"
#include "objects/xref_table.h"

namespace folvane::guarded_api {

namespace {

// PDFium's own entry points behind the checked ones below. The library is
// bound once per process; a second binding of another file keeps its
// entry points unchecked rather than calling into the first library.
FPDF_DOCUMENT (*g_load)(const void*, size_t, FPDF_BYTESTRING) = nullptr;
void (*g_close)(FPDF_DOCUMENT) = nullptr;
FPDF_PAGE (*g_load_page)(FPDF_DOCUMENT, int) = nullptr;
FPDF_BOOL (*g_page_size)(FPDF_DOCUMENT, int, FS_SIZEF*) = nullptr;
void (*g_delete_page)(FPDF_DOCUMENT, int) = nullptr;
FPDF_BOOL(*g_move_pages)
(FPDF_DOCUMENT, const int*, unsigned long, int) = nullptr;
FPDF_PAGE (*g_new_page)(FPDF_DOCUMENT, int, double, double) = nullptr;
FPDF_BOOL(*g_import_pages)
(FPDF_DOCUMENT, FPDF_DOCUMENT, const int*, unsigned long, int) = nullptr;

std::atomic<std::uint64_t> g_loads{0};

}  // namespace

struct KeptLoad {
  std::span<const std::uint8_t> bytes;
  std::mutex mutex;
  bool read = false;
  // The cross-reference data of the bytes PDFium is given (the
  // replacement's where parts are left out); null where it is not read
  // for certain.
  std::shared_ptr<const XrefTable> table;
  std::shared_ptr<const std::vector<std::uint8_t>> replaced;
  // Whether readers may part ways on the bytes (StoredReading::doubtful).
  bool doubtful = false;
};

std::shared_ptr<const XrefTable> plain_table(KeptLoad& kept) {
  std::lock_guard lock(kept.mutex);
  if (!kept.read || kept.doubtful || kept.replaced) return nullptr;
  return kept.table;
}

namespace {

thread_local std::shared_ptr<KeptLoad> t_kept_load;

// What is kept for exactly `bytes` loaded without a password, if anything.
std::shared_ptr<KeptLoad> kept_for(std::span<const std::uint8_t> bytes,
                                   FPDF_BYTESTRING password) {
  std::shared_ptr<KeptLoad> kept = t_kept_load;
  if (!kept || kept->bytes.data() != bytes.data() ||
      kept->bytes.size() != bytes.size() || (password && *password))
    return nullptr;
  return kept;
}

// The bytes' own objects over cross-reference data read before: each load
// gets objects of its own (they keep what they decode and are not shared
// between threads).
std::shared_ptr<page_guard::StoredReading> stored_over(
    std::shared_ptr<const XrefTable> table,
    std::span<const std::uint8_t> bytes) {
  if (!table) return nullptr;
  auto r = std::make_shared<page_guard::StoredReading>();
  r->table = std::move(table);
  r->objects = std::make_unique<StoredObjects>(*r->table, bytes);
  return r;
}

FPDF_DOCUMENT checked_load(const void* data, size_t size,
                           FPDF_BYTESTRING password) {
  g_loads.fetch_add(1, std::memory_order_relaxed);
  std::span<const std::uint8_t> bytes{static_cast<const std::uint8_t*>(data),
                                      size};
  std::shared_ptr<page_guard::ReadAhead> early;
  std::shared_ptr<const std::vector<std::uint8_t>> replaced;
  // The bytes' own objects, where their cross-reference data is read for
  // certain: the check of what PDFium decodes on load and the page checks
  // read them instead of qpdf's model of the whole file. Read once per
  // version where the document's view keeps them.
  std::shared_ptr<page_guard::StoredReading> stored;
  bool own_objects = false;
  const std::shared_ptr<KeptLoad> kept = kept_for(bytes, password);
  if (kept) {
    std::lock_guard lock(kept->mutex);
    if (kept->read) {
      own_objects = true;
      replaced = kept->replaced;
      stored =
          stored_over(kept->table, replaced ? std::span(*replaced) : bytes);
    }
  }
  if (!own_objects) {
    if (auto first = page_guard::StoredReading::read(bytes)) {
      own_objects = true;
      replaced = document_guard::without_oversized_parts(
          bytes, password, *first->objects, first->table->trailer());
      stored = replaced ? page_guard::StoredReading::read(*replaced)
                        : std::move(first);
      if (kept) {
        std::lock_guard lock(kept->mutex);
        kept->read = true;
        kept->table = stored ? stored->table : nullptr;
        kept->replaced = replaced;
        kept->doubtful = stored && stored->doubtful;
      }
    }
  }
  if (own_objects) {
    if (replaced) {
      data = replaced->data();
      size = replaced->size();
      bytes = {replaced->data(), replaced->size()};
    }
    early = page_guard::read_ahead(bytes, password, stored);
  } else {
    // The document whose pages are about to be shown is read on qpdf's
    // object model ahead of the page checks (page_guard.h); that reading
    // serves the check of what PDFium decodes on load as well.
    early = page_guard::read_ahead(bytes, password);
    // What PDFium would decode on load over a limit is left out of the
    // bytes it is given (document_guard.h); those then live as long as the
    // document.
    std::optional<QPDF*> model;
    if (early) model = page_guard::model_read_ahead(*early);
    replaced =
        model ? document_guard::without_oversized_parts(bytes, password, *model)
              : document_guard::without_oversized_parts(bytes, password);
    if (replaced) {
      data = replaced->data();
      size = replaced->size();
      bytes = {replaced->data(), replaced->size()};
      if (early) {
        early.reset();
        early = page_guard::read_ahead(bytes, password);
      }
    }
  }
  // Made before PDFium loads the document: the first page's check runs
  // meanwhile where its pages are about to be shown.
  std::shared_ptr<page_guard::Guard> checks =
      page_guard::prepare(bytes, password, std::move(early), std::move(stored));
  FPDF_DOCUMENT doc = g_load(data, size, password);
  if (doc) {
    page_guard::attach(doc, std::move(checks));
    document_guard::attach(doc, bytes, password, replaced);
  }
  return doc;
}

void checked_close(FPDF_DOCUMENT doc) {
  page_guard::detach(doc);
  g_close(doc);
  document_guard::release(doc);
}

// Throws the limit's FolvaneError instead of letting PDFium decode a page
// that is over it (page_guard.h).
FPDF_PAGE checked_load_page(FPDF_DOCUMENT doc, int index) {
  // Taken on this thread: the check below may run on another.
  const page_guard::PageUse use = page_guard::current_use();
  if (!page_guard::pending(doc, index, use)) {
    page_guard::check(doc, index, use);  // a page judged before: its verdict
    return g_load_page(doc, index);
  }
  // The check finds the page in the page tree on qpdf's objects, and PDFium
  // finds it again on its own when it loads it. On a large document each
  // search costs about as much as the rest of showing the page (the last of
  // 20,000 pages in a flat tree reads 20,000 page dictionaries), so PDFium
  // searches while the check runs: asking for the page's size reads the
  // page tree and the page's dictionary only (no content is parsed), and
  // PDFium keeps what it found for the load that follows the check.
  std::future<void> checking;
  try {
    checking = std::async(std::launch::async, [doc, index, use] {
      page_guard::check(doc, index, use);
    });
  } catch (const std::system_error&) {
    page_guard::check(doc, index, use);
    return g_load_page(doc, index);
  }
  FS_SIZEF size{};
  g_page_size(doc, index, &size);
  checking.get();
  return g_load_page(doc, index);
}

// Page numbers that change make the checks of the loaded bytes meaningless.
void checked_delete_page(FPDF_DOCUMENT doc, int index) {
  page_guard::pages_changed(doc);
  g_delete_page(doc, index);
}
FPDF_BOOL checked_move_pages(FPDF_DOCUMENT doc, const int* pages,
                             unsigned long count, int dest) {
  page_guard::pages_changed(doc);
  return g_move_pages(doc, pages, count, dest);
}
FPDF_PAGE checked_new_page(FPDF_DOCUMENT doc, int index, double width,
                           double height) {
  page_guard::pages_changed(doc);
  return g_new_page(doc, index, width, height);
}
FPDF_BOOL checked_import_pages(FPDF_DOCUMENT dest, FPDF_DOCUMENT src,
                               const int* pages, unsigned long count,
                               int index) {
  page_guard::pages_changed(dest);
  // What the pages bring is written when `dest` is saved.
  document_guard::imported(dest, src);
  return g_import_pages(dest, src, pages, count, index);
}

}  // namespace

std::uint64_t documents_loaded() { return g_loads.load(); }

std::shared_ptr<KeptLoad> new_kept_load(std::span<const std::uint8_t> bytes) {
  auto kept = std::make_shared<KeptLoad>();
  kept->bytes = bytes;
  return kept;
}

KeepingLoad::KeepingLoad(std::shared_ptr<KeptLoad> kept)
    : outer_(std::move(t_kept_load)) {
  t_kept_load = std::move(kept);
}
KeepingLoad::~KeepingLoad() { t_kept_load = std::move(outer_); }

void abandon(FPDF_DOCUMENT doc) {
  page_guard::detach(doc);
  document_guard::release(doc);
}

void install(pdfium::Api& api) {
  static std::mutex once;
  std::lock_guard lock(once);
  if (g_load && g_load != api.FPDF_LoadMemDocument64) return;
  g_load = api.FPDF_LoadMemDocument64;
  g_close = api.FPDF_CloseDocument;
  g_load_page = api.FPDF_LoadPage;
  g_page_size = api.FPDF_GetPageSizeByIndexF;
  api.FPDF_LoadMemDocument64 = &checked_load;
  api.FPDF_CloseDocument = &checked_close;
  api.FPDF_LoadPage = &checked_load_page;
  g_delete_page = api.FPDFPage_Delete;
  g_move_pages = api.FPDF_MovePages;
  g_new_page = api.FPDFPage_New;
  g_import_pages = api.FPDF_ImportPagesByIndex;
  api.FPDFPage_Delete = &checked_delete_page;
  api.FPDF_MovePages = &checked_move_pages;
  api.FPDFPage_New = &checked_new_page;
  api.FPDF_ImportPagesByIndex = &checked_import_pages;
}

}  // namespace folvane::guarded_api
