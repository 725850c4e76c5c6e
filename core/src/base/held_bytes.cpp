#include "folvane/base/held_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folvane/base/log.h"

namespace folvane {

namespace {

constexpr const char* kLog = "folvane_core::held_bytes";

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads `size` bytes from offset 0 of `fd` into `out`; false on a read
// error or a file shorter than `size`.
bool read_at_start(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, out + got, size - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A file mapped while this process holds a read lease on it. The lease's
// own descriptor is kept until the lease is let go.
class Mapping {
 public:
  Mapping(void* address, std::size_t size, int lease_fd)
      : address_(address), size_(size), lease_fd_(lease_fd) {}
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const std::uint8_t* data() const {
    return static_cast<const std::uint8_t*>(address_);
  }
  std::size_t size() const { return size_; }
  // Puts a copy of the file, as it still is, in the mapping's place, then
  // lets the lease go. Called by the watcher alone, with no lock held, once
  // the mapping has left the registry.
  void keep_as_opened();
  // Drops the pages of [from, from + size) that reading made resident,
  // while the bytes are still the file's (dropped pages of a copy in memory
  // would read as zeros).
  void release(std::size_t from, std::size_t size);

 private:
  void let_go();
  void* address_;
  std::size_t size_;
  int lease_fd_;
  // Guards `of_file_` and the swap of the mapping for its copy: a release
  // never meets the copy.
  std::mutex swap_mutex_;
  bool of_file_ = true;
};

// The mappings with a lease, by the lease's descriptor. The lock guards the
// registry only: it is never held while a file is copied, so opening
// another file never waits for a copy.
std::mutex g_registry_mutex;
std::map<int, std::weak_ptr<Mapping>> g_registry;
// Mappings of files of this process's own, without a lease (guarded by the
// same lock): only for release_read_pages.
std::vector<std::weak_ptr<Mapping>> g_own;

// A break is told by a real-time signal naming the lease's descriptor:
// real-time signals queue, where a second plain SIGIO arriving while one is
// pending is merged into it and its file would be missed. Where the queue
// of real-time signals is full, the kernel sends plain SIGIO instead. The
// watcher therefore looks at every held lease on any signal, whichever file
// it names.
int lease_signal() { return SIGRTMIN + 6; }

// The signal handler wakes the watcher through this pipe (writing to a pipe
// is safe inside a handler).
int g_pipe[2] = {-1, -1};
struct sigaction g_previous_lease {};
struct sigaction g_previous_io {};

void on_lease_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (g_pipe[1] >= 0) {
    const int fd = info ? info->si_fd : -1;
    // A full pipe already holds a wake-up, which is all this says.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &fd, sizeof fd);
  }
  errno = saved;
  const struct sigaction& previous =
      sig == SIGIO ? g_previous_io : g_previous_lease;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction)
    previous.sa_sigaction(sig, info, context);
  else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
           previous.sa_handler)
    previous.sa_handler(sig);
}

// The mappings whose lease is being broken, taken out of the registry. A
// lease being broken for a writer reads as F_UNLCK (the type it is to
// become); one the kernel already removed reads the same.
std::vector<std::shared_ptr<Mapping>> take_broken() {
  std::vector<std::shared_ptr<Mapping>> broken;
  std::lock_guard lock(g_registry_mutex);
  for (auto it = g_registry.begin(); it != g_registry.end();) {
    if (::fcntl(it->first, F_GETLEASE) == F_RDLCK) {
      ++it;
      continue;
    }
    // An expired entry belongs to a mapping being destroyed, which lets
    // its lease go itself.
    if (auto m = it->second.lock()) broken.push_back(std::move(m));
    it = g_registry.erase(it);
  }
  return broken;
}

void watch() {
  for (;;) {
    int fds[64];
    const ssize_t n = ::read(g_pipe[0], fds, sizeof fds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The copies are made outside the registry lock; a mapping held here
    // stays mapped until its copy is in place.
    for (const auto& m : take_broken()) m->keep_as_opened();
  }
}

bool install_handler(int sig, struct sigaction& previous) {
  struct sigaction sa {};
  sa.sa_sigaction = on_lease_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(sig, &sa, &previous) == 0;
}

// The handler and the watcher, set up once; false when that failed (then
// nothing is mapped).
bool watcher_ready() {
  static const bool ready = [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    const int flags = ::fcntl(g_pipe[1], F_GETFL);
    ::fcntl(g_pipe[1], F_SETFL, flags | O_NONBLOCK);
    if (!install_handler(lease_signal(), g_previous_lease)) return false;
    if (!install_handler(SIGIO, g_previous_io)) {
      ::sigaction(lease_signal(), &g_previous_lease, nullptr);
      return false;
    }
    try {
      std::thread(watch).detach();
    } catch (const std::system_error&) {
      ::sigaction(lease_signal(), &g_previous_lease, nullptr);
      ::sigaction(SIGIO, &g_previous_io, nullptr);
      return false;
    }
    return true;
  }();
  return ready;
}

Mapping::~Mapping() {
  {
    std::lock_guard lock(g_registry_mutex);
    if (lease_fd_ >= 0)
      g_registry.erase(lease_fd_);
    else
      std::erase_if(g_own, [](const auto& m) { return m.expired(); });
  }
  let_go();
  ::munmap(address_, size_);
}

void Mapping::let_go() {
  if (lease_fd_ < 0) return;
  ::fcntl(lease_fd_, F_SETLEASE, F_UNLCK);
  ::close(lease_fd_);
  lease_fd_ = -1;
}

void Mapping::keep_as_opened() {
  // The writer waits in its open() or truncate() until the lease goes: the
  // file is still as it was opened.
  void* fresh = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) {
    log::error(kLog, "Kopie einer geöffneten Datei fehlgeschlagen: " +
                         std::string(std::strerror(errno)));
    {
      std::lock_guard swap(swap_mutex_);
      of_file_ = false;
    }
    let_go();
    return;
  }
  {
    // From here on no page is dropped (a release under way ends first):
    // once the copy is in place a dropped page would read as zeros, and
    // once the lease goes the file may change.
    std::lock_guard swap(swap_mutex_);
    of_file_ = false;
  }
  if (!read_at_start(lease_fd_, static_cast<std::uint8_t*>(fresh), size_) ||
      ::mprotect(fresh, size_, PROT_READ) != 0 ||
      ::mremap(fresh, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, address_) ==
          MAP_FAILED) {
    log::error(kLog, "Kopie einer geöffneten Datei fehlgeschlagen: " +
                         std::string(std::strerror(errno)));
    ::munmap(fresh, size_);
  }
  let_go();
}

void Mapping::release(std::size_t from, std::size_t size) {
  static const std::size_t page =
      static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages only: the first and last may hold bytes the caller did not
  // name (dropping them would still be safe, but costs a read again).
  const std::size_t begin = (from + page - 1) / page * page;
  const std::size_t end = std::min(size_, from + size) / page * page;
  if (end <= begin) return;
  std::lock_guard swap(swap_mutex_);
  if (!of_file_) return;
  ::madvise(static_cast<std::uint8_t*>(address_) + begin, end - begin,
            MADV_DONTNEED);
}

// A mapping of the file on `fd` with a read lease on a descriptor of its
// own, or null where that cannot be had.
std::shared_ptr<Mapping> map_with_lease(int fd, std::size_t size) {
  // Always under a lease, read-only mounts too: a read-only network or
  // removable mount still changes or vanishes under a mapping.
  if (!file_system_keeps_leases(fd)) return nullptr;
  if (!watcher_ready()) return nullptr;
  // Held from before the lease is taken until the mapping is registered: a
  // break in between is seen by the watcher's look, which waits for it.
  std::lock_guard lock(g_registry_mutex);
  // A descriptor of its own (the open file is read-only, as a read lease
  // needs), which lives exactly as long as the lease.
  const int lease_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lease_fd < 0) return nullptr;
  if (::fcntl(lease_fd, F_SETSIG, lease_signal()) != 0 ||
      ::fcntl(lease_fd, F_SETLEASE, F_RDLCK) != 0) {
    // Refused: the file is open for writing somewhere, or not ours.
    ::close(lease_fd);
    return nullptr;
  }
  struct stat b {};
  // Written before the lease was taken: the size read then may be old.
  if (::fstat(lease_fd, &b) != 0 ||
      static_cast<std::size_t>(b.st_size) != size) {
    ::fcntl(lease_fd, F_SETLEASE, F_UNLCK);
    ::close(lease_fd);
    return nullptr;
  }
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) {
    ::fcntl(lease_fd, F_SETLEASE, F_UNLCK);
    ::close(lease_fd);
    return nullptr;
  }
  auto m = std::make_shared<Mapping>(address, size, lease_fd);
  g_registry[lease_fd] = m;
  return m;
}

// A mapping of a file no other program can change, without a lease; null
// where it cannot be mapped.
std::shared_ptr<Mapping> map_own(int fd, std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return nullptr;
  auto m = std::make_shared<Mapping>(address, size, -1);
  std::lock_guard lock(g_registry_mutex);
  g_own.push_back(m);
  return m;
}

}  // namespace

// Local disk file systems, where a read lease is kept by the kernel that
// every writer goes through. Network file systems are changed by other
// machines without breaking a lease here, and removable media vanish: their
// files are read whole.
bool file_system_keeps_leases(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}

void release_read_pages(ByteView bytes) {
  if (bytes.empty()) return;
  const auto* first = bytes.data();
  std::shared_ptr<Mapping> found;
  {
    std::lock_guard lock(g_registry_mutex);
    const auto holds = [&](const std::weak_ptr<Mapping>& weak) {
      auto m = weak.lock();
      if (m && first >= m->data() && first < m->data() + m->size())
        found = std::move(m);
      return found != nullptr;
    };
    for (const auto& [fd, weak] : g_registry)
      if (holds(weak)) break;
    if (!found) std::find_if(g_own.begin(), g_own.end(), holds);
  }
  if (!found) return;
  const auto from = static_cast<std::size_t>(first - found->data());
  found->release(from, std::min(bytes.size(), found->size() - from));
}

struct HeldBytes::Block {
  Bytes owned;
  std::shared_ptr<const Bytes> shared;
  std::shared_ptr<Mapping> mapping;
};

HeldBytes::HeldBytes(Bytes bytes) {
  auto block = std::make_shared<Block>();
  block->owned = std::move(bytes);
  data_ = block->owned.data();
  size_ = block->owned.size();
  block_ = std::move(block);
}

HeldBytes::HeldBytes(std::shared_ptr<const Bytes> shared) {
  if (!shared) return;
  auto block = std::make_shared<Block>();
  data_ = shared->data();
  size_ = shared->size();
  block->shared = std::move(shared);
  block_ = std::move(block);
}

bool HeldBytes::is_mapped() const { return block_ && block_->mapping; }

HeldBytes HeldBytes::from_file(int fd, std::error_code& ec,
                               std::size_t map_from) {
  return read_or_map(fd, ec, map_from, false);
}

HeldBytes HeldBytes::from_own_file(int fd, std::error_code& ec,
                                   std::size_t map_from) {
  return read_or_map(fd, ec, map_from, true);
}

HeldBytes HeldBytes::read_or_map(int fd, std::error_code& ec,
                                 std::size_t map_from, bool own) {
  ec.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
    return {};
  }
  const auto size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (S_ISREG(st.st_mode) && size > 0 && size >= map_from) {
    if (auto m = own ? map_own(fd, size) : map_with_lease(fd, size)) {
      auto block = std::make_shared<Block>();
      HeldBytes held;
      held.data_ = m->data();
      held.size_ = size;
      block->mapping = std::move(m);
      held.block_ = std::move(block);
      return held;
    }
  }
  // Read whole: the size the file has, then whatever a file that grows
  // meanwhile adds.
  Bytes out;
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (got == size) {
    std::uint8_t buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        return {};
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
  }
  return HeldBytes(std::move(out));
}

}  // namespace folvane
