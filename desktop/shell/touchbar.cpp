/*
 * Keeps the application's emitter in one process-wide slot and turns button tags into page events
 * through it. Setting and clearing swap a shared pointer under the mutex. A press copies the
 * pointer under the lock and calls the emitter outside it, so a concurrent clear cannot destroy
 * the emitter during the call.
 */
#include "touchbar.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace folvane::shell::touchbar {
namespace {

std::mutex slot_mutex;
std::shared_ptr<const Emitter> slot;  // guarded by slot_mutex
std::atomic<bool> registered{false};

}  // namespace

std::vector<std::string> default_item_identifiers(std::string_view app_id) {
  std::vector<std::string> out;
  for (const char* suffix :
       {".prevPage", ".nextPage", ".search", ".zoomOut", ".zoomIn"}) {
    out.push_back(std::string(app_id) + suffix);
  }
  return out;
}

std::optional<std::string> event_for_tag(long tag) {
  switch (tag) {
    case 0:
      return "touchbar-prev-page";
    case 1:
      return "touchbar-next-page";
    case 2:
      return "touchbar-open-search";
    case 3:
      return "touchbar-zoom-out";
    case 4:
      return "touchbar-zoom-in";
    default:
      return std::nullopt;
  }
}

// The exchange sets the flag and returns its old value, so only the first call in the process sees
// true.
bool register_responder_class() { return !registered.exchange(true); }

void set_app_handle(Emitter emitter) {
  // The handle is built before the lock is taken, so the allocation happens outside the locked
  // section.
  auto handle = std::make_shared<const Emitter>(std::move(emitter));
  std::lock_guard lock(slot_mutex);
  slot = std::move(handle);
}

void clear_app_handle() {
  std::lock_guard lock(slot_mutex);
  slot.reset();
}

void button_pressed(long tag) {
  const auto event = event_for_tag(tag);
  if (!event) return;
  std::shared_ptr<const Emitter> handle;
  {
    std::lock_guard lock(slot_mutex);
    handle = slot;
  }
  // Both a cleared slot and a slot holding an empty function are skipped.
  if (!handle || !*handle) return;
  try {
    (*handle)(*event, nullptr);
  } catch (...) {
    // A failure to send is dropped, as for every event.
  }
}

}  // namespace folvane::shell::touchbar
