#include "folvane/base/thread_heap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace folvane::thread_heap {

namespace {

// glibc's arenas beside the main one are made of heaps reserved 64 MiB long
// at an address that is a multiple of it, so that a block finds its heap by
// masking its address. Each heap begins with the address of its arena; an
// arena lies near the start of its first heap.
constexpr std::uintptr_t kHeap = std::uintptr_t{64} << 20;
constexpr std::uintptr_t kArenaWithin = 4096;

struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  bool writable = false;      // rw-p
  bool inaccessible = false;  // ---p
  bool anonymous = false;
};

// Read with open/read rather than a stream: the watcher reads it often.
std::string read_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// /proc/self/maps, in address order: "begin-end perms offset dev inode
// [name]".
std::vector<Mapping> read_maps() {
  std::vector<Mapping> maps;
  const std::string text = read_file("/proc/self/maps");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    unsigned long begin = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &begin, &end,
                    perms, &offset, dev, &inode, &name_at) < 6)
      continue;
    Mapping m;
    m.begin = begin;
    m.end = end;
    m.writable = std::string_view(perms) == "rw-p";
    m.inaccessible = std::string_view(perms) == "---p";
    // A name ("[heap]", "[stack]", a file) makes it no heap.
    m.anonymous = inode == 0 && line.find_first_not_of(
                                    ' ', static_cast<std::size_t>(name_at)) ==
                                    std::string::npos;
    maps.push_back(m);
  }
  return maps;
}

// Whether [base, base + kHeap) is anonymous memory, writable or
// inaccessible, writable at its start; the inaccessible stretches in it go
// to `closed`.
bool heap_shaped(const std::vector<Mapping>& maps, std::uintptr_t base,
                 std::vector<Mapping>* closed = nullptr) {
  const std::uintptr_t end = base + kHeap;
  auto m = std::upper_bound(
      maps.begin(), maps.end(), base,
      [](std::uintptr_t at, const Mapping& x) { return at < x.end; });
  if (m == maps.end() || m->begin > base || !m->writable) return false;
  std::uintptr_t cursor = base;
  for (; m != maps.end() && cursor < end; ++m) {
    if (m->begin != cursor && cursor != base) return false;
    if (!m->anonymous || !(m->writable || m->inaccessible)) return false;
    if (m->inaccessible && closed)
      closed->push_back({cursor, std::min(m->end, end), false, true, true});
    cursor = m->end;
  }
  return cursor >= end;
}

// The word at `at`, read so that memory unmapped meanwhile (a heap another
// thread freed whole) is an answer, not a crash.
bool read_word(std::uintptr_t at, std::uintptr_t& word) {
  iovec local{&word, sizeof word};
  iovec remote{reinterpret_cast<void*>(at), sizeof word};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(sizeof word);
}

// The arena the heap at `base` belongs to, where it has the shape of one of
// glibc's: its first word names an arena that lies at the start of a heap
// naming itself. 0 otherwise.
std::uintptr_t arena_of(const std::vector<Mapping>& maps, std::uintptr_t base) {
  std::uintptr_t arena = 0, named = 0;
  if (!heap_shaped(maps, base) || !read_word(base, arena)) return 0;
  const std::uintptr_t first = arena & ~(kHeap - 1);
  if (arena - first < 2 * sizeof arena || arena - first >= kArenaWithin ||
      !heap_shaped(maps, first) || !read_word(first, named) || named != arena)
    return 0;
  return arena;
}

// glibc makes the reservation writable itself, a few pages at a time as
// the arena grows. Writable now, it costs nothing until the arena reaches
// it, and its aligned 2 MiB stretches can be huge pages.
void make_ready(std::uintptr_t base, const std::vector<Mapping>& closed) {
  for (const Mapping& c : closed)
    if (::mprotect(reinterpret_cast<void*>(c.begin), c.end - c.begin,
                   PROT_READ | PROT_WRITE) != 0)
      return;
  ::madvise(reinterpret_cast<void*>(base), kHeap, MADV_HUGEPAGE);
}

// Resident pages of the process.
long resident_pages() {
  const std::string statm = read_file("/proc/self/statm");
  long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%ld %ld", &size, &resident) != 2) return 0;
  return resident;
}

// Looks are rare and short; one lock keeps them and the registry in step.
// Never destroyed: the watcher may still run while the process ends.
struct Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::uintptr_t> arenas;  // of prefer_huge_pages
  std::set<std::uintptr_t> ready;      // heaps writable whole and advised
  int working = 0;
  bool started = false;
};

Watcher& watcher() {
  static Watcher* w = new Watcher;
  return *w;
}

// Makes each heap of a known arena that is not writable whole ready.
// Called with the lock held. The change follows the check of the heap's
// first word by one system call; a heap with an inaccessible part is its
// arena's newest, which glibc unmaps only once it has freed all of it.
void look(Watcher& w, const std::vector<Mapping>& maps) {
  std::set<std::uintptr_t> ready;
  for (const Mapping& m : maps) {
    if (!m.writable || !m.anonymous) continue;
    for (std::uintptr_t base = (m.begin + kHeap - 1) & ~(kHeap - 1);
         base < m.end; base += kHeap) {
      std::vector<Mapping> closed;
      if (!heap_shaped(maps, base, &closed)) continue;
      const std::uintptr_t arena = arena_of(maps, base);
      if (!arena ||
          std::find(w.arenas.begin(), w.arenas.end(), arena) == w.arenas.end())
        continue;
      if (!closed.empty() || !w.ready.contains(base)) make_ready(base, closed);
      ready.insert(base);
    }
  }
  w.ready = std::move(ready);
}

// While work goes on, every few milliseconds: where the process grew by a
// few MiB since the last look, look again.
void watch() {
  using namespace std::chrono_literals;
  const long growth = (4 << 20) / ::sysconf(_SC_PAGESIZE);
  Watcher& w = watcher();
  long last = resident_pages();
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&] { return w.working > 0; });
    w.wake.wait_for(lock, 10ms);
    if (w.working == 0) continue;
    lock.unlock();
    const long now = resident_pages();
    const bool grown = now >= last + growth;
    std::vector<Mapping> maps;
    if (grown) maps = read_maps();
    lock.lock();
    if (grown) look(w, maps);
    if (grown || now < last) last = now;
  }
}

}  // namespace

void prefer_huge_pages() {
  // A small block comes from the calling thread's arena.
  void* block = std::malloc(64);
  if (!block) return;
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);  // the arena's pages stay mapped

  const std::vector<Mapping> maps = read_maps();
  const std::uintptr_t base = at & ~(kHeap - 1);
  const std::uintptr_t arena = arena_of(maps, base);
  if (!arena) return;
  Watcher& w = watcher();
  std::lock_guard guard(w.mutex);
  if (std::find(w.arenas.begin(), w.arenas.end(), arena) == w.arenas.end())
    w.arenas.push_back(arena);
  look(w, maps);
}

Work::Work() {
  Watcher& w = watcher();
  std::lock_guard guard(w.mutex);
  if (!w.started) {
    // Without a thread to spare, work goes on unwatched.
    try {
      std::thread(watch).detach();
      w.started = true;
    } catch (const std::system_error&) {
    }
  }
  if (w.working++ == 0) w.wake.notify_all();
}

Work::~Work() {
  Watcher& w = watcher();
  std::lock_guard guard(w.mutex);
  --w.working;
}

void look_now() {
  const std::vector<Mapping> maps = read_maps();
  Watcher& w = watcher();
  std::lock_guard guard(w.mutex);
  look(w, maps);
}

}  // namespace folvane::thread_heap
