/*
 * Tracks cancellable runs by task id, each holding a shared atomic flag. enrol registers a run, or
 * raises its flag at once when its cancel came early, and returns a Ticket whose destructor leaves
 * the registry. cancel raises a running task's flag or remembers the id for later. One mutex
 * guards the map and the queue; the flag is polled without it.
 */
#include "task_cancel.h"

#include <algorithm>
#include <utility>

namespace folvane::app {

CancelRegistry::Ticket::Ticket(Ticket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      flag_(std::move(other.flag_)) {}

CancelRegistry::Ticket::~Ticket() {
  if (registry_) registry_->leave(id_, flag_.get());
}

CancelRegistry::Ticket CancelRegistry::enrol(
    const std::optional<std::string>& task_id) {
  Ticket t;
  t.flag_ = std::make_shared<std::atomic<bool>>(false);
  // Without an id the ticket is never registered, so its flag is never raised.
  if (!task_id) return t;
  std::lock_guard g(mutex_);
  const auto early = std::find(early_.begin(), early_.end(), *task_id);
  if (early != early_.end()) {
    early_.erase(early);
    t.flag_->store(true);
  }
  // Replaces any entry with the same id; leave's pointer check keeps the newer one.
  running_[*task_id] = t.flag_;
  t.registry_ = this;
  t.id_ = *task_id;
  return t;
}

bool CancelRegistry::cancel(const std::string& task_id) {
  std::lock_guard g(mutex_);
  if (auto it = running_.find(task_id); it != running_.end()) {
    it->second->store(true);
    return true;
  }
  if (std::find(early_.begin(), early_.end(), task_id) == early_.end()) {
    early_.push_back(task_id);
    // Duplicate ids are not queued twice, and beyond 64 the oldest early cancel is forgotten.
    if (early_.size() > kEarlyCancels) early_.pop_front();
  }
  return false;
}

void CancelRegistry::leave(const std::string& id,
                           const std::atomic<bool>* flag) {
  std::lock_guard g(mutex_);
  // A later run may have taken the same id: only this run's entry goes.
  if (auto it = running_.find(id);
      it != running_.end() && it->second.get() == flag)
    running_.erase(it);
}

}  // namespace folvane::app
