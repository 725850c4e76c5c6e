#include "folder_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>

namespace folvane::app {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code write_file_in_folder(const std::string& dir,
                                     const std::string& name, ByteView data,
                                     std::string& path) {
  namespace fs = std::filesystem;
  path = (fs::path(dir) / name).string();
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};

  // Created with 0666 so that the kernel applies the umask, as for any new
  // file; mkstemp's 0600 would need the process-wide umask to be changed to
  // be read, which other threads could observe.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string suffix(8, 'x');
    for (char& c : suffix) c = kChars[random() % (sizeof kChars - 1)];
    tmp = (fs::path(dir) / ("." + name + ".folvane-" + suffix)).string();
    fd = ::open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return {EEXIST, std::system_category()};
  bool open = true;
  bool renamed = false;
  // Closes and removes the temporary file on every failure path.
  struct Cleanup {
    int fd;
    const std::string& tmp;
    bool& open;
    bool& renamed;
    ~Cleanup() {
      if (open) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, open, renamed};

  // A replaced regular file keeps its permission bits.
  if (exists && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0)
    return last_error();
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
  if (::fsync(fd) != 0) return last_error();
  open = false;
  if (::close(fd) != 0) return last_error();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  renamed = true;
  return {};
}

}  // namespace folvane::app
