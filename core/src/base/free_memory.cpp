#include "folvane/base/free_memory.h"

#include <condition_variable>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace folvane {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

// The queue of release_later and its thread. Never destroyed: the thread
// may still be freeing while the process ends.
struct Releaser {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<void>> queue;

  void run() {
    for (;;) {
      std::shared_ptr<void> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return !queue.empty(); });
        next = std::move(queue.front());
        queue.pop_front();
      }
      next.reset();
    }
  }
};

Releaser* releaser() {
  static Releaser* const r = [] {
    auto* made = new Releaser;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return r;
}

}  // namespace

void release_later(std::shared_ptr<void> held) noexcept {
  if (!held) return;
  try {
    Releaser* r = releaser();
    {
      std::lock_guard lock(r->mutex);
      r->queue.push_back(std::move(held));
    }
    r->wake.notify_one();
  } catch (...) {
    held.reset();  // no thread (or no memory for the queue): freed here
  }
}

}  // namespace folvane
