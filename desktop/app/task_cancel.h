// Long runs that the user can stop. The page names such a run with a task id
// of its own choosing; `cancel_task` raises that run's flag and the run looks
// at it between its steps (a file searched, a file copied, a block written)
// and ends early. A cancel that arrives before its run has started is kept,
// so the run ends at its first step.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace folvane::app {

class CancelRegistry {
 public:
  // A run's view of its flag; leaves the registry when it ends. A run
  // without a task id gets a ticket that is never cancelled.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    bool cancelled() const { return flag_ && flag_->load(); }
    // The flag itself, for code below the command layer that only polls.
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

   private:
    friend class CancelRegistry;
    CancelRegistry* registry_ = nullptr;
    std::string id_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  Ticket enrol(const std::optional<std::string>& task_id);
  // Raises the flag of the run with this id. True when such a run is going
  // on; false when none is (the cancel is then kept for a run that may
  // still start with this id).
  bool cancel(const std::string& task_id);

 private:
  void leave(const std::string& id, const std::atomic<bool>* flag);

  // Cancels for ids no run has claimed yet; the oldest are forgotten.
  static constexpr std::size_t kEarlyCancels = 64;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
  std::deque<std::string> early_;
};

}  // namespace folvane::app
