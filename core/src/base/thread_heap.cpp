#include "folvane/base/thread_heap.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace folvane::thread_heap {

namespace {

// glibc's arenas beside the main one: reserved 64 MiB long at an address
// that is a multiple of it, so that a block finds its arena by masking its
// address. A region of another shape is left alone: a writable mapping
// followed by an inaccessible one is also how thread stacks and their
// guard pages lie.
constexpr std::uintptr_t kArena = std::uintptr_t{64} << 20;

struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  std::string perms;
  bool anonymous = false;
};

// One line of /proc/self/maps: "begin-end perms offset dev inode [name]".
bool parse(const std::string& line, Mapping& m) {
  unsigned long begin = 0, end = 0, offset = 0, inode = 0;
  char perms[8] = {};
  char dev[16] = {};
  int name_at = 0;
  if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &begin, &end,
                  perms, &offset, dev, &inode, &name_at) < 6)
    return false;
  m.begin = begin;
  m.end = end;
  m.perms = perms;
  // A name ("[heap]", "[stack]", a file) makes it no arena.
  m.anonymous = inode == 0 && line.find_first_not_of(
                                  ' ', static_cast<std::size_t>(name_at)) ==
                                  std::string::npos;
  return true;
}

}  // namespace

void prefer_huge_pages() {
  // A small block comes from the calling thread's arena.
  void* block = std::malloc(64);
  if (!block) return;
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);  // the arena's pages stay mapped

  std::ifstream maps("/proc/self/maps");
  std::string line;
  Mapping used, reserve;
  bool found = false;
  while (std::getline(maps, line)) {
    Mapping m;
    if (!parse(line, m)) continue;
    if (!found) {
      if (at >= m.begin && at < m.end) {
        if (!m.anonymous || m.perms != "rw-p") return;
        used = m;
        found = true;
      }
      continue;
    }
    if (m.begin == used.end && m.anonymous && m.perms == "---p") reserve = m;
    break;
  }
  if (!found || used.begin % kArena != 0) return;
  const std::uintptr_t end = reserve.end ? reserve.end : used.end;
  if (end - used.begin != kArena) return;
  // glibc makes the reservation writable itself, a few pages at a time as
  // the arena grows. Writable now, it costs nothing until the arena reaches
  // it, and its aligned 2 MiB stretches can be huge pages.
  if (reserve.end &&
      ::mprotect(reinterpret_cast<void*>(reserve.begin),
                 reserve.end - reserve.begin, PROT_READ | PROT_WRITE) != 0)
    return;
  ::madvise(reinterpret_cast<void*>(used.begin), kArena, MADV_HUGEPAGE);
}

}  // namespace folvane::thread_heap
