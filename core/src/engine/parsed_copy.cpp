// PdfEngine: the one parsed copy of the open document kept between reading
// operations, and the view of its version (see ParsedReuse in engine.h).
#include "engine/parsed_copy.h"

#include <system_error>
#include <utility>

#include "engine/guarded_api.h"
#include "engine/page_guard.h"
#include "engine/session.h"
#include "folvane/objects/readings.h"
#include "objects/page_copy.h"
#include "objects/page_occurrences.h"

namespace folvane {

namespace {

// The innermost reuse scope of this thread (scopes nest; each names its
// outer one).
thread_local const void* t_scope = nullptr;

void close_copy(const pdfium::Api& api, PdfEngine::ParsedCopy& copy);

}  // namespace

PdfEngine::View::View(ByteView bytes, std::uint64_t v)
    : keep(bytes),
      data(bytes.data()),
      size(bytes.size()),
      version(v),
      load(guarded_api::new_kept_load(bytes)),
      index(page_guard::new_kept_index()),
      checks(page_guard::new_kept_checks(bytes, nullptr)) {}

PdfEngine::View::~View() = default;

ViewLoad::ViewLoad(const PdfEngine::View* view) {
  if (!view) return;
  checks_.emplace(view->checks);
  load_.emplace(view->load);
}

CopySource::CopySource(std::shared_ptr<PdfEngine::View> view, ByteView bytes)
    : view_(std::move(view)) {
  if (view_) {
    std::lock_guard lock(view_->copying);
    copies_ = std::move(view_->copies);
  }
  if (!copies_)
    copies_ = std::make_unique<page_copy::CopiedPages>(
        std::vector<page_copy::ByteView>{bytes});
}

CopySource::~CopySource() {
  if (!view_) return;
  std::lock_guard lock(view_->copying);
  if (!view_->copies) view_->copies = std::move(copies_);
  // Otherwise the model goes with this.
}

PdfEngine::PdfEngine(pdfium::Binding* binding) : binding_(binding) {}

PdfEngine::~PdfEngine() { drop_parsed(); }

PdfEngine::ParsedReuse::ParsedReuse(const PdfEngine& engine, ByteView bytes,
                                    std::uint64_t version, bool borrow)
    : key_{&engine, bytes.data(), bytes.size(),
           version, borrow,       static_cast<const Key*>(t_scope)} {
  t_scope = &key_;
}

PdfEngine::ParsedReuse::~ParsedReuse() { t_scope = key_.outer; }

void PdfEngine::close_parsed() const {
  if (!parsed_) return;
  close_copy(api(), *parsed_);
  parsed_.reset();
}

void PdfEngine::drop_shown_parse() const {
  std::shared_ptr<page_guard::KeptChecks> readings;
  auto guard = lock();
  close_parsed();
  if (view_) {
    // Let go after the lock: a reading ahead is waited for as it ends.
    readings = std::exchange(
        view_->checks,
        page_guard::new_kept_checks({view_->data, view_->size}, nullptr));
  }
  guard.unlock();
}

void PdfEngine::close_kept_copy() const {
  auto guard = lock();
  close_parsed();
}

void PdfEngine::drop_parsed() const {
  // Let go after the lock: a reading ahead is waited for as it ends, and
  // freeing qpdf's model of a large document takes a while.
  std::shared_ptr<View> view;
  auto guard = lock();
  close_parsed();
  view = std::move(view_);
  guard.unlock();
}

void PdfEngine::abandon_parsed() const {
  std::shared_ptr<page_guard::KeptChecks> readings;
  auto guard = lock();
  if (parsed_) {
    if (parsed_->doc) guarded_api::abandon(parsed_->doc);
    // The record goes with the document: a form environment left open
    // keeps a pointer to it.
    [[maybe_unused]] ParsedCopy* left = parsed_.release();
  }
  if (view_) {
    // The checks' readings end as when the copy is closed (a reading
    // ahead stops reading the bytes); qpdf's model of the view goes
    // unfreed like the copy.
    readings = std::exchange(view_->checks, nullptr);
    [[maybe_unused]] auto* left = new std::shared_ptr<View>(std::move(view_));
  }
  guard.unlock();
}

void PdfEngine::adopt_parsed(ByteView bytes, std::uint64_t version) const {
  std::shared_ptr<View> gone;
  auto guard = lock();
  if (view_) {
    if (view_->version == kIncomingVersion && view_->data == bytes.data() &&
        view_->size == bytes.size())
      view_->version = version;
    else
      gone = std::move(view_);
  }
  if (parsed_) {
    if (parsed_->version == kIncomingVersion && parsed_->data == bytes.data() &&
        parsed_->size == bytes.size()) {
      parsed_->version = version;
    } else {
      close_parsed();
    }
  }
  guard.unlock();
}

void PdfEngine::drop_incoming_parsed() const {
  std::shared_ptr<View> gone;
  auto guard = lock();
  if (view_ && view_->version == kIncomingVersion) gone = std::move(view_);
  if (parsed_ && parsed_->version == kIncomingVersion) close_parsed();
  guard.unlock();
}

void PdfEngine::keep_incoming_view(ByteView bytes) const {
  const auto reuse = reuse_view(bytes, kIncomingVersion);
  view_of(bytes)->claimed = true;
}

std::shared_ptr<const void> PdfEngine::share_readings(ByteView bytes) const {
  auto keep = std::make_shared<const kept_versions::Keep>(bytes);
  // Whether the page tree lists a page twice is what an edit of its pages
  // asks first (EditedBytes): judged here, beside the work the caller is
  // doing, rather than on the edit's way.
  try {
    page_occurrences::judge_listing(bytes);
  } catch (const std::exception&) {
    // The edit reads the bytes itself and reports what it finds.
  }
  return keep;
}

bool PdfEngine::holds_parsed() const {
  auto guard = lock();
  return parsed_ != nullptr;
}

const PdfEngine::ParsedReuse::Key* PdfEngine::scope_for(ByteView bytes) const {
  if (bytes.empty()) return nullptr;
  const auto* key = static_cast<const ParsedReuse::Key*>(t_scope);
  for (; key; key = key->outer)
    if (key->engine == this && key->data == bytes.data() &&
        key->size == bytes.size())
      return key;
  return nullptr;
}

std::shared_ptr<PdfEngine::View> PdfEngine::view_for(ByteView bytes) const {
  const auto* key = scope_for(bytes);
  if (!key) return nullptr;
  if (view_ && view_->data == key->data && view_->size == key->size &&
      view_->version == key->version)
    return view_;
  view_ = std::make_shared<View>(bytes, key->version);
  return view_;
}

std::shared_ptr<PdfEngine::View> PdfEngine::view_of(ByteView bytes) const {
  auto guard = lock();
  return view_for(bytes);
}

std::shared_future<bool> PdfEngine::judge_readings(ByteView doc) const {
  const std::shared_ptr<View> view = view_of(doc);
  if (view) {
    std::lock_guard lock(view->judging);
    if (view->readings.valid()) return view->readings;
  }
  // The load of the version has read its cross-reference data already.
  std::shared_ptr<const XrefTable> own;
  if (view && view->load) own = guarded_api::plain_table(*view->load);
  std::shared_future<bool> verdict;
  try {
    verdict = std::async(std::launch::async, [doc, own] {
                return readers_part_ways(doc, own.get());
              }).share();
  } catch (const std::system_error&) {
    std::promise<bool> now;
    now.set_value(readers_part_ways(doc, own.get()));
    verdict = now.get_future().share();
  }
  if (view) {
    std::lock_guard lock(view->judging);
    if (!view->readings.valid()) view->readings = verdict;
  }
  return verdict;
}

const PdfEngine::ParsedCopy* PdfEngine::parsed_for(ByteView bytes) const {
  const auto* key = scope_for(bytes);
  if (!key || !key->borrow) return nullptr;
  if (parsed_ && parsed_->data == key->data && parsed_->size == key->size &&
      parsed_->version == key->version)
    return parsed_.get();
  close_parsed();
  auto fresh = std::make_unique<ParsedCopy>();
  // A copy parsed under kIncomingVersion reads a view of its own: other
  // bytes may have lain at the same address before.
  if (key->version == kIncomingVersion && view_ &&
      view_->version == kIncomingVersion &&
      !(view_->claimed && view_->data == key->data && view_->size == key->size))
    view_.reset();
  const std::shared_ptr<View> view = view_for(bytes);
  {
    // The kept copy is the open document: its pages are about to be shown.
    const page_guard::ShowingPages showing(view->index);
    const ViewLoad loading(view.get());
    fresh->doc = api().FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  }
  if (!fresh->doc) return nullptr;
  fresh->data = key->data;
  fresh->size = key->size;
  fresh->version = key->version;
  fresh->form = open_form_environment(api(), fresh->doc, fresh->form_info);
  parsed_ = std::move(fresh);
  return parsed_.get();
}

namespace {

void close_copy(const pdfium::Api& api, PdfEngine::ParsedCopy& copy) {
  if (copy.form) api.FPDFDOC_ExitFormFillEnvironment(copy.form);
  if (copy.doc) api.FPDF_CloseDocument(copy.doc);
  copy.form = nullptr;
  copy.doc = nullptr;
}

}  // namespace

}  // namespace folvane
