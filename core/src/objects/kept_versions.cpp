#include "objects/kept_versions.h"

#include <algorithm>
#include <atomic>
#include <qpdf/QPDF.hh>
#include <utility>
#include <vector>

#include "base/qpdf_memory.h"

namespace folvane::kept_versions {

struct Version {
  const void* data = nullptr;
  std::size_t size = 0;
  // Held while a step reads the model, and while it is made.
  std::recursive_mutex m;
  // Held while the cross-reference data is read or copied out. Apart from
  // the model's: a step that reads them (a PDFium load of the version)
  // does not wait while another step borrows the model, which may take as
  // long as the load and the look after it.
  std::mutex xref_m;
  bool xref_read = false;
  std::optional<XrefTable> xref;
  std::unique_ptr<QPDF> model;
  // Whether the page tree lists each page and node once for certain: -1
  // not judged yet, else 0 or 1.
  std::atomic<int> listed_once{-1};
};

namespace {

// Every Keep alive, with repeats where two keep the same bytes. Never
// freed: a view let go as the program ends (after static destruction has
// begun) still finds it.
struct Registry {
  std::mutex m;
  std::vector<std::weak_ptr<Version>> kept;
};
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

std::shared_ptr<Version> find(const void* data, std::size_t size) {
  if (!data || size == 0) return nullptr;
  const std::lock_guard lock(registry().m);
  for (const auto& w : registry().kept)
    if (auto v = w.lock(); v && v->data == data && v->size == size) return v;
  return nullptr;
}

}  // namespace

Keep::Keep(ByteView bytes) {
  if (bytes.empty()) return;
  version_ = find(bytes.data(), bytes.size());
  if (!version_) {
    version_ = std::make_shared<Version>();
    version_->data = bytes.data();
    version_->size = bytes.size();
  }
  const std::lock_guard lock(registry().m);
  registry().kept.push_back(version_);
}

Keep::~Keep() {
  if (!version_) return;
  {
    const std::lock_guard lock(registry().m);
    auto& kept = registry().kept;
    const auto at = std::find_if(kept.begin(), kept.end(),
                                 [&](auto& w) { return w.lock() == version_; });
    if (at != kept.end()) kept.erase(at);
  }
  // The last Keep lets the readings go here, outside the registry's lock.
  version_.reset();
}

std::optional<std::optional<XrefTable>> kept_xref(
    std::string_view file, std::optional<XrefTable> (*read)(std::string_view)) {
  const auto v = find(file.data(), file.size());
  if (!v) return std::nullopt;
  const std::lock_guard lock(v->xref_m);
  if (!v->xref_read) {
    v->xref = read(file);
    v->xref_read = true;
  }
  return v->xref;
}

Model::Model(ByteView bytes) : version_(find(bytes.data(), bytes.size())) {
  if (version_) {
    lock_ = std::unique_lock(version_->m);
    if (!version_->model) version_->model = read_bytes(bytes);
    q_ = version_->model.get();
  } else {
    own_ = read_bytes(bytes);
    q_ = own_.get();
  }
}

Model::~Model() = default;

std::unique_ptr<QPDF> take_model(ByteView bytes) {
  if (const auto v = find(bytes.data(), bytes.size())) {
    const std::lock_guard lock(v->m);
    if (v->model) return std::move(v->model);
  }
  return read_bytes(bytes);
}

std::optional<bool> listed_once(ByteView bytes) {
  const auto v = find(bytes.data(), bytes.size());
  if (!v) return std::nullopt;
  const int once = v->listed_once.load();
  if (once < 0) return std::nullopt;
  return once == 1;
}

void remember_listed_once(ByteView bytes, bool once) {
  if (const auto v = find(bytes.data(), bytes.size()))
    v->listed_once.store(once ? 1 : 0);
}

bool is_kept(ByteView bytes) {
  return find(bytes.data(), bytes.size()) != nullptr;
}

void drop_model(ByteView bytes) { let_go_model(bytes); }

std::unique_ptr<QPDF> let_go_model(ByteView bytes) {
  if (const auto v = find(bytes.data(), bytes.size())) {
    const std::lock_guard lock(v->m);
    return std::move(v->model);
  }
  return nullptr;
}

}  // namespace folvane::kept_versions
