// Objects handed to release_later are destroyed off the caller's thread, in
// the order they were handed over (a merge's model goes before the sources'
// its copied streams read from), and the caller does not wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "folvane/base/free_memory.h"

namespace folvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Log {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> open{false};  // destructors elsewhere wait for it
  std::mutex mutex;
  std::vector<int> gone;
  std::vector<std::thread::id> threads;
};

struct Tracked {
  Tracked(std::shared_ptr<Log> l, int i) : log(std::move(l)), id(i) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (std::this_thread::get_id() != log->caller && !log->open &&
           Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(log->mutex);
    log->gone.push_back(id);
    log->threads.push_back(std::this_thread::get_id());
  }
  std::shared_ptr<Log> log;
  int id;
};

TEST(ReleaseLaterTest, DestroysInOrderOnAnotherThreadWithoutWaiting) {
  auto log = std::make_shared<Log>();
  for (int i = 0; i < 20; ++i) release_later(std::make_shared<Tracked>(log, i));
  release_later(nullptr);  // nothing to do
  {
    // Returned while no destructor could end.
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->gone.empty());
  }
  log->open = true;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(log->mutex);
      if (log->gone.size() == 20) break;
    }
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(log->mutex);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(log->gone[i], i);
  for (const auto& t : log->threads) EXPECT_NE(t, log->caller);
}

}  // namespace
}  // namespace folvane
