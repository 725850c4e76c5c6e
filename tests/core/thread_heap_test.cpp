// A thread's heap asked for huge pages, in a process of its own: there the
// thread's first allocation makes it an arena of its own, as the command
// thread's is in the program.
#include "folvane/base/thread_heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pages faulted while the calling thread writes 8 MiB in blocks small
// enough to come from its arena: 2,048 pages of 4 KiB, or four huge ones.
long faults_writing_small_blocks() {
  std::vector<std::unique_ptr<char[]>> blocks;
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (int i = 0; i < 128; ++i) {
    blocks.emplace_back(new char[64 * 1024]);
    std::memset(blocks.back().get(), 1, 64 * 1024);
  }
  ::getrusage(RUSAGE_THREAD, &after);
  return after.ru_minflt - before.ru_minflt;
}

bool kernel_gives_huge_pages_on_request() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return modes.find("[never]") == std::string::npos && !modes.empty();
}

}  // namespace

// The arena grows a few pages at a time, so without the advice and the
// arena made writable whole every written page is a fault of its own.
TEST(ThreadHeapTest, AThreadsArenaIsBackedByHugePages) {
  if (!kernel_gives_huge_pages_on_request())
    GTEST_SKIP() << "the kernel gives no huge pages";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        long faults = -1;
        std::thread([&] {
          folvane::thread_heap::prefer_huge_pages();
          faults = faults_writing_small_blocks();
        }).join();
        std::fprintf(stderr, "%ld faults\n", faults);
        std::exit(faults >= 0 && faults < 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
