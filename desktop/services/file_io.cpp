#include "file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "folvane/base/log.h"

namespace folvane::app {

namespace {

constexpr const char* kLog = "folvane::file_io";

std::error_code last_error() { return {errno, std::system_category()}; }

class PathErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "folvane.path"; }
  std::string message(int code) const override {
    switch (static_cast<PathError>(code)) {
      case PathError::ContainsNul:
        return kNulPathText;
      case PathError::NotRegularFile:
        return kNotRegularFileText;
      case PathError::Relative:
        return kRelativePathText;
    }
    return "Ungültiger Pfad";
  }
};

std::mutex g_env_lock;

// Writes everything, retrying on interruption and short writes.
std::error_code write_all(int fd, ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  // Closes now and reports the close error (data may be lost on close).
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

}  // namespace

const std::error_category& path_error_category() {
  static const PathErrorCategory category;
  return category;
}

std::error_code make_error_code(PathError e) {
  return {static_cast<int>(e), path_error_category()};
}

std::error_code check_user_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return make_error_code(PathError::ContainsNul);
  return {};
}

std::error_code check_output_path(std::string_view path) {
  if (auto e = check_user_path(path)) return e;
  if (path.empty() || path.front() != '/')
    return make_error_code(PathError::Relative);
  return {};
}

namespace {

// A buffer of a large document is filled page by page, and on a virtual
// machine every 4 KB page the kernel hands out is a costly fault: a 200 MB
// manual took longer to fault in than to read. Asking for huge pages (where
// the kernel offers them on request) makes that a few hundred faults. The
// buffer is new and not yet touched, so nothing is moved.
void allow_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kWorthIt = 8u << 20;
  if (size < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (begin + page - 1) / page * page;
  const std::uintptr_t to = (begin + size) / page * page;
  if (to > from)
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

namespace {

// Opens a regular file for reading into `file`, `st` its status.
std::error_code open_regular(const std::string& path, int& out_fd,
                             struct stat& st) {
  if (auto e = check_user_path(path)) return e;
  // Opened without blocking, so that a FIFO without a writer or a device
  // cannot hold the command thread; only a regular file is then read.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Fd file(fd);
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  if (!S_ISREG(st.st_mode)) return make_error_code(PathError::NotRegularFile);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out_fd = fd;
  file.release();
  return {};
}

}  // namespace

std::error_code open_regular_file(const std::string& path, int& fd) {
  struct stat st {};
  return open_regular(path, fd, st);
}

std::error_code read_file(const std::string& path, HeldBytes& out) {
  int fd = -1;
  struct stat st {};
  if (auto e = open_regular(path, fd, st)) return e;
  Fd file(fd);
  std::error_code ec;
  out = HeldBytes::from_file(fd, ec);
  return ec;
}

std::error_code read_file(const std::string& path, Bytes& out) {
  int fd = -1;
  struct stat st {};
  if (auto e = open_regular(path, fd, st)) return e;
  Fd file(fd);
  out.clear();
  // The size the file has is read straight into the result, in as few calls
  // as the kernel allows; what a file that grows meanwhile adds comes after.
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    out.reserve(size);
    allow_huge_pages(out.data(), size);
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, out.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < size) return {};
  }
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return {};
}

namespace {

// The data of a write as one piece.
MakePieces whole(ByteView data) {
  return [data](const std::function<std::error_code(ByteView)>& write) {
    return write(data);
  };
}

std::error_code write_temp_pieces(const std::string& dir,
                                  const MakePieces& make, unsigned mode,
                                  std::string& temp_path, bool flush) {
  namespace fs = std::filesystem;
  if (auto e = check_user_path(dir)) return e;
  const fs::path folder = dir.empty() ? fs::path(".") : fs::path(dir);
  // Created with 0666 so that the kernel applies the umask, as for any new
  // file; reading the umask would mean changing it process-wide.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string suffix(8, 'x');
    for (char& c : suffix) c = kChars[random() % (sizeof kChars - 1)];
    // Short and independent of the target's name, so that a target whose
    // name is near the length limit can still be written.
    const std::string name = ".folvane-" + suffix + ".tmp";
    tmp = (folder / name).string();
    fd = ::open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return {EEXIST, std::system_category()};
  Fd file(fd);
  bool kept = false;
  struct Cleanup {
    const std::string& name;
    bool& kept;
    ~Cleanup() {
      if (!kept) ::unlink(name.c_str());
    }
  } cleanup{tmp, kept};
  if (mode != 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    return last_error();
  if (auto e = make([fd](ByteView piece) { return write_all(fd, piece); }))
    return e;
  if (flush) {
    if (::fsync(fd) != 0) return last_error();
  } else {
    // The caller makes it durable later, together with others (one sync of
    // the file system): the disk starts on it now, while the next file is
    // made, so that the sync has little left to wait for. Only a hint: a
    // file system without it is synced as before.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (auto e = file.close()) return e;
  kept = true;
  temp_path = std::move(tmp);
  return {};
}

std::error_code replace_with(const std::string& target,
                             const MakePieces& make) {
  namespace fs = std::filesystem;
  if (auto e = check_user_path(target)) return e;
  const fs::path path(target);
  const fs::path dir =
      path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A replaced regular file keeps its permission bits.
  unsigned mode = 0;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  std::string tmp;
  if (auto e = write_temp_pieces(dir.string(), make, mode, tmp, true)) return e;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::error_code e = last_error();
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

// Overwrites `target` itself: for files a rename would take something from
// (their other hard links, their folder's owner, a device). The data is
// complete in memory before the file is touched.
std::error_code write_in_place(const std::string& target, ByteView data,
                               bool regular) {
  // Without blocking: a FIFO nobody reads fails instead of waiting forever.
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Fd file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (auto e = write_all(fd, data)) return e;
  if (regular) {
    if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
      return last_error();
    if (::fsync(fd) != 0) return last_error();
  }
  return file.close();
}

// `complete`, when given, is all `make` hands on, already in memory.
std::error_code write_atomic(const std::string& path, const MakePieces& make,
                             std::optional<ByteView> complete) {
  namespace fs = std::filesystem;
  if (auto e = check_output_path(path)) return e;
  std::error_code ec;
  fs::path target(path);
  // Write the file a symbolic link points to, in that file's folder; the
  // link itself stays.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return ec;
    target = resolved;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    return replace_with(target.string(), make);
  }
  if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  // A file the user may not write stays as it is, as with writing in place.
  if (::access(target.c_str(), W_OK) != 0) return last_error();
  const fs::path dir =
      target.has_parent_path() ? target.parent_path() : fs::path(".");
  const char* why = nullptr;
  if (!S_ISREG(st.st_mode))
    why = "keine reguläre Datei";
  else if (st.st_nlink > 1)
    why = "mehrere harte Verknüpfungen";
  else if (::access(dir.c_str(), W_OK | X_OK) != 0)
    why = "Ordner nicht beschreibbar";
  if (!why) return replace_with(target.string(), make);
  log::warn(kLog, "Datei wird direkt überschrieben (" + std::string(why) +
                      "): " + target.string());
  // Overwritten only from the complete data.
  Bytes collected;
  if (!complete) {
    if (auto e = make([&collected](ByteView piece) {
          collected.insert(collected.end(), piece.begin(), piece.end());
          return std::error_code();
        }))
      return e;
    complete = collected;
  }
  return write_in_place(target.string(), *complete, S_ISREG(st.st_mode));
}

}  // namespace

std::error_code write_temp_file(const std::string& dir, ByteView data,
                                unsigned mode, std::string& temp_path,
                                bool flush) {
  return write_temp_pieces(dir, whole(data), mode, temp_path, flush);
}

std::error_code replace_file(const std::string& target, ByteView data) {
  return replace_with(target, whole(data));
}

std::error_code write_file_atomic(const std::string& path, ByteView data) {
  return write_atomic(path, whole(data), data);
}

std::error_code write_file_atomic(const std::string& path,
                                  const MakePieces& make) {
  return write_atomic(path, make, std::nullopt);
}

std::string temp_dir() {
  auto t = get_env("TMPDIR");
  if (t && !t->empty()) return *t;
  return "/tmp";
}

std::error_code write_private_temp_file(const std::string& name, ByteView data,
                                        std::string& full_path) {
  if (auto e = check_user_path(name)) return e;
  std::string dir = temp_dir();
  full_path = (dir.back() == '/' ? dir : dir + "/") + name;
  // Without blocking: a FIFO planted under the fixed name would otherwise
  // hold the command thread until someone opens it for reading.
  const int fd =
      ::open(full_path.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0)
    return errno == ENXIO ? std::error_code(EINVAL, std::system_category())
                          : last_error();
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  // Something planted under the fixed name by another user is not ours to
  // overwrite; neither is anything but a regular file.
  if (!S_ISREG(st.st_mode)) return {EINVAL, std::system_category()};
  if (st.st_uid != ::geteuid()) return {EPERM, std::system_category()};
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return last_error();
  if (::fchmod(fd, 0600) != 0) return last_error();
  if (::ftruncate(fd, 0) != 0) return last_error();
  if (auto e = write_all(fd, data)) return e;
  return file.close();
}

std::optional<std::string> get_env(const char* name) {
  std::lock_guard guard(g_env_lock);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value) {
  std::lock_guard guard(g_env_lock);
  ::setenv(name, value.c_str(), 1);
}

}  // namespace folvane::app
