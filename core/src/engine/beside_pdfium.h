// A thread of its own beside PDFium's, for the work on a page that asks
// PDFium nothing (working its text out from what was read of it, searching
// that text), so that PDFium's one thread goes on with the next page
// meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace folvane {

class BesidePdfium {
 public:
  BesidePdfium() : thread_([this] { run(); }) {}
  // Everything started is done before the thread ends.
  ~BesidePdfium() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  BesidePdfium(const BesidePdfium&) = delete;
  BesidePdfium& operator=(const BesidePdfium&) = delete;

  // Runs `work` after everything started before it; its outcome, or what
  // it threw, comes through the future.
  template <typename Work>
  std::future<std::invoke_result_t<Work&>> start(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::forward<Work>(work));
    auto outcome = task->get_future();
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return outcome;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts with everything above made
};

}  // namespace folvane
