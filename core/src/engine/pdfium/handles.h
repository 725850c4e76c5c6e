// RAII owners for PDFium handles. Each owner knows the bound API and the
// function that releases its handle, so no handle outlives its scope on any
// path, exceptions included.
#pragma once

#include <utility>

#include "engine/pdfium/binding.h"

namespace folvane::pdfium {

template <typename H>
class UniqueHandle {
 public:
  using CloseFn = void (*)(const Api&, H);

  UniqueHandle() = default;
  UniqueHandle(const Api& api, H handle, CloseFn close)
      : api_(&api), handle_(handle), close_(close) {}
  UniqueHandle(UniqueHandle&& other) noexcept { *this = std::move(other); }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, nullptr);
      close_ = other.close_;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  H get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  H release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ && close_) close_(*api_, handle_);
    handle_ = nullptr;
  }

 private:
  const Api* api_ = nullptr;
  H handle_ = nullptr;
  CloseFn close_ = nullptr;
};

using Bitmap = UniqueHandle<FPDF_BITMAP>;

inline Bitmap make_bitmap(const Api& api, FPDF_BITMAP b) {
  return Bitmap(api, b,
                [](const Api& a, FPDF_BITMAP h) { a.FPDFBitmap_Destroy(h); });
}

using TextPage = UniqueHandle<FPDF_TEXTPAGE>;

// The text page of `page`; empty for no page or when PDFium builds none.
inline TextPage open_text_page(const Api& api, FPDF_PAGE page) {
  if (!page) return {};
  return TextPage(
      api, api.FPDFText_LoadPage(page),
      [](const Api& a, FPDF_TEXTPAGE t) { a.FPDFText_ClosePage(t); });
}

// A loaded page. When the document has a form environment the page is
// announced to it after loading and before closing. A page marked as changed
// has its content regenerated before it is closed.
class Page {
 public:
  Page() = default;
  Page(const Api& api, FPDF_PAGE page, FPDF_FORMHANDLE form = nullptr)
      : api_(&api), page_(page), form_(form) {
    if (page_ && form_) api_->FORM_OnAfterLoadPage(page_, form_);
  }
  Page(Page&& o) noexcept { *this = std::move(o); }
  Page& operator=(Page&& o) noexcept {
    if (this != &o) {
      close();
      api_ = o.api_;
      page_ = std::exchange(o.page_, nullptr);
      form_ = o.form_;
      changed_ = o.changed_;
    }
    return *this;
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page() { close(); }

  FPDF_PAGE get() const { return page_; }
  explicit operator bool() const { return page_ != nullptr; }
  void mark_changed() { changed_ = true; }
  // Regenerates the content now; returns PDFium's result.
  bool generate_content() {
    changed_ = false;
    return api_->FPDFPage_GenerateContent(page_) != 0;
  }
  void close() {
    if (!page_) return;
    if (changed_) api_->FPDFPage_GenerateContent(page_);
    if (form_) api_->FORM_OnBeforeClosePage(page_, form_);
    api_->FPDF_ClosePage(page_);
    page_ = nullptr;
  }

 private:
  const Api* api_ = nullptr;
  FPDF_PAGE page_ = nullptr;
  FPDF_FORMHANDLE form_ = nullptr;
  bool changed_ = false;
};

}  // namespace folvane::pdfium
