// PdfEngine: the one parsed copy of the open document kept between reading
// operations (see ParsedReuse in engine.h).
#include "engine/parsed_copy.h"

#include "engine/guarded_api.h"
#include "engine/page_guard.h"
#include "engine/session.h"

namespace folvane {

namespace {

// The innermost reuse scope of this thread (scopes nest; each names its
// outer one).
thread_local const void* t_scope = nullptr;

void close_copy(const pdfium::Api& api, PdfEngine::ParsedCopy& copy);

}  // namespace

PdfEngine::PdfEngine(pdfium::Binding* binding) : binding_(binding) {}

PdfEngine::~PdfEngine() { drop_parsed(); }

PdfEngine::ParsedReuse::ParsedReuse(const PdfEngine& engine, ByteView bytes,
                                    std::uint64_t version)
    : key_{&engine, bytes.data(), bytes.size(), version,
           static_cast<const Key*>(t_scope)} {
  t_scope = &key_;
}

PdfEngine::ParsedReuse::~ParsedReuse() { t_scope = key_.outer; }

void PdfEngine::drop_parsed() const {
  auto guard = lock();
  if (!parsed_) return;
  close_copy(api(), *parsed_);
  parsed_.reset();
}

void PdfEngine::abandon_parsed() const {
  auto guard = lock();
  if (!parsed_) return;
  if (parsed_->doc) guarded_api::abandon(parsed_->doc);
  // The record goes with the document: a form environment left open keeps
  // a pointer to it.
  [[maybe_unused]] ParsedCopy* left = parsed_.release();
}

void PdfEngine::adopt_parsed(ByteView bytes, std::uint64_t version) const {
  auto guard = lock();
  if (kept_pages_) {
    if (kept_pages_->version == kIncomingVersion &&
        kept_pages_->data == bytes.data() && kept_pages_->size == bytes.size())
      kept_pages_->version = version;
    else
      kept_pages_.reset();
  }
  if (!parsed_) return;
  if (parsed_->version == kIncomingVersion && parsed_->data == bytes.data() &&
      parsed_->size == bytes.size()) {
    parsed_->version = version;
    return;
  }
  close_copy(api(), *parsed_);
  parsed_.reset();
}

void PdfEngine::drop_incoming_parsed() const {
  auto guard = lock();
  if (kept_pages_ && kept_pages_->version == kIncomingVersion)
    kept_pages_.reset();
  if (!parsed_ || parsed_->version != kIncomingVersion) return;
  close_copy(api(), *parsed_);
  parsed_.reset();
}

bool PdfEngine::holds_parsed() const {
  auto guard = lock();
  return parsed_ != nullptr;
}

const PdfEngine::ParsedCopy* PdfEngine::parsed_for(ByteView bytes) const {
  const auto* key = static_cast<const ParsedReuse::Key*>(t_scope);
  for (; key; key = key->outer)
    if (key->engine == this && key->data == bytes.data() &&
        key->size == bytes.size())
      break;
  if (!key || bytes.empty()) return nullptr;
  if (parsed_ && parsed_->data == key->data && parsed_->size == key->size &&
      parsed_->version == key->version)
    return parsed_.get();
  if (parsed_) {
    close_copy(api(), *parsed_);
    parsed_.reset();
  }
  auto fresh = std::make_unique<ParsedCopy>();
  if (!kept_pages_ || kept_pages_->data != key->data ||
      kept_pages_->size != key->size || kept_pages_->version != key->version ||
      key->version == kIncomingVersion)
    kept_pages_.reset(new KeptPages{key->data, key->size, key->version,
                                    page_guard::new_kept_index()});
  {
    // The kept copy is the open document: its pages are about to be shown.
    const page_guard::ShowingPages showing(kept_pages_->index);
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
