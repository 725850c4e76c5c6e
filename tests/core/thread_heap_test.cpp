// A thread's heap asked for huge pages, in a process of its own: there the
// thread's first allocation makes it an arena of its own, as the command
// thread's is in the program, and grows it past its first heap.
#include "folvane/base/thread_heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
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

constexpr std::uintptr_t kHeap = std::uintptr_t{64} << 20;

std::uintptr_t heap_of(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) & ~(kHeap - 1);
}

// Whether [base, base + 64 MiB) is mapped writable throughout.
bool writable_whole(std::uintptr_t base) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uintptr_t cursor = base;
  while (std::getline(maps, line) && cursor < base + kHeap) {
    unsigned long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &begin, &end, perms) != 3 ||
        end <= cursor)
      continue;
    if (begin > cursor || std::string(perms) != "rw-p") return false;
    cursor = end;
  }
  return cursor >= base + kHeap;
}

// Small blocks until one comes from a heap the arena added after the one
// `first` lies in; the blocks stay held.
std::uintptr_t grow_into_next_heap(const void* first,
                                   std::vector<std::unique_ptr<char[]>>& held) {
  for (int i = 0; i < 4096; ++i) {
    held.emplace_back(new char[64 * 1024]);
    std::memset(held.back().get(), 1, 64 * 1024);
    if (heap_of(held.back().get()) != heap_of(first))
      return heap_of(held.back().get());
  }
  return 0;
}

bool kernel_gives_huge_pages_on_request() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return modes.find("[never]") == std::string::npos && !modes.empty();
}

// Pages faulted by a thread that asked for huge pages writing its blocks:
// in its arena's first heap, or (`later`) in a heap the arena added after
// outgrowing it, once looked at.
long faults_on_a_thread_asking(bool later) {
  long faults = -1;
  std::thread([&] {
    folvane::thread_heap::prefer_huge_pages();
    std::vector<std::unique_ptr<char[]>> held;
    if (later) {
      held.emplace_back(new char[64]);
      if (!grow_into_next_heap(held.front().get(), held)) return;
      folvane::thread_heap::look_now();
    }
    faults = faults_writing_small_blocks();
  }).join();
  return faults;
}

}  // namespace

// The arena grows a few pages at a time, so without the advice and the
// heap made writable whole every written page is a fault of its own; a
// heap the arena adds later is again writable a page at a time.
TEST(ThreadHeapTest, AThreadsArenaIsBackedByHugePages) {
  if (!kernel_gives_huge_pages_on_request())
    GTEST_SKIP() << "the kernel gives no huge pages";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "a heap added later" : "the first heap");
    EXPECT_EXIT(
        {
          const long faults = faults_on_a_thread_asking(later);
          std::fprintf(stderr, "%ld faults\n", faults);
          std::exit(faults >= 0 && faults < 1024 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// While work goes on, the watcher makes such a heap ready unasked, once
// the process has grown; the thread goes on growing until it has.
TEST(ThreadHeapTest, WhileWorkGoesOnTheWatcherReadiesHeapsAdded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ready = false;
        std::thread([&] {
          folvane::thread_heap::prefer_huge_pages();
          folvane::thread_heap::Work work;
          std::vector<std::unique_ptr<char[]>> held;
          held.emplace_back(new char[64]);
          const std::uintptr_t added =
              grow_into_next_heap(held.front().get(), held);
          if (!added) return;
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!(ready = writable_whole(added)) &&
                 std::chrono::steady_clock::now() < deadline) {
            if (held.size() < 1500) {
              held.emplace_back(new char[64 * 1024]);
              std::memset(held.back().get(), 1, 64 * 1024);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }).join();
        std::exit(ready ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Memory shaped as a heap (64 MiB at a multiple of it, writable at its
// start, inaccessible after) is left as it is unless it belongs to an
// arena that asked: a first word of nothing, or of a forged arena naming
// itself, is not enough.
TEST(ThreadHeapTest, MemoryThatIsNoAskingArenasHeapIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] { folvane::thread_heap::prefer_huge_pages(); }).join();
        bool untouched = true;
        for (const bool names_itself : {false, true}) {
          void* area = ::mmap(nullptr, 2 * kHeap, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (area == MAP_FAILED) std::exit(2);
          const std::uintptr_t base =
              (reinterpret_cast<std::uintptr_t>(area) + kHeap - 1) &
              ~(kHeap - 1);
          ::mprotect(reinterpret_cast<void*>(base), 1 << 20,
                     PROT_READ | PROT_WRITE);
          auto* words = reinterpret_cast<std::uintptr_t*>(base);
          words[0] = names_itself ? base + 64 : 0;
          words[8] = words[0];
          folvane::thread_heap::look_now();
          untouched = untouched && !writable_whole(base);
        }
        std::exit(untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
