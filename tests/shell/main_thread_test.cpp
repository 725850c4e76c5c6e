// Handing work to the main thread from the command workers.
#include "main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace folvane::shell {
namespace {

struct Seen {
  std::atomic<bool> ran{false};
  std::thread::id on;
};

gboolean record(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  seen->on = std::this_thread::get_id();
  seen->ran = true;
  return G_SOURCE_REMOVE;
}

// Drains what is waiting on the default context from this thread.
void iterate_default_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, RunsAtOnceOnTheThreadHoldingTheContext) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  Seen seen;
  run_on_main_thread(record, &seen, nullptr);
  EXPECT_TRUE(seen.ran);
  EXPECT_EQ(seen.on, std::this_thread::get_id());
  g_main_context_release(nullptr);
}

// The main loop has ended (the window closed) or is between turns: nobody
// holds the context. Work from a worker must still wait for the main
// thread, and without a main loop it never runs at all.
TEST(MainThread, WorkFromAWorkerNeverRunsOnTheWorker) {
  iterate_default_context();
  Seen seen;
  std::thread worker([&] { run_on_main_thread(record, &seen, nullptr); });
  worker.join();
  EXPECT_FALSE(seen.ran) << "ran on the worker thread";
  iterate_default_context();
  EXPECT_TRUE(seen.ran);
  EXPECT_EQ(seen.on, std::this_thread::get_id());
}

}  // namespace
}  // namespace folvane::shell
