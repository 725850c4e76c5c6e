/*
 * Keeps a temporary file that has no name in the file system, and writes and reads it by offset.
 * The constructor opens it unnamed in the temporary folder, or else creates a uniquely named file
 * and unlinks it at once. append writes at the current size and then moves that size on; read
 * copies back any range. Both retry interrupted calls and turn every other failure into
 * FolvaneError::io.
 */
#include "base/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "folvane/base/error.h"

namespace folvane {

namespace {

[[noreturn]] void fail(int error) {
  throw FolvaneError::io({error, std::system_category()});
}

}  // namespace

SpillFile::SpillFile() {
  std::error_code ec;
  // When the temporary folder cannot be found, the error code is set instead of throwing, and
  // "/tmp" is used.
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // Without a name from the start where the file system can; elsewhere the
  // name goes the moment the file is open.
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Where the file system or kernel lacks O_TMPFILE, open fails and the named fallback below is
  // taken.
  if (fd_ >= 0) return;
  std::string name = (dir / "folvane-XXXXXX").string();
  // mkostemp replaces the trailing XXXXXX in place, so the string's own writable buffer is passed
  // and then holds the name to unlink.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) fail(errno);
  ::unlink(name.c_str());
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pwrite at an explicit offset leaves the descriptor's position unused. size_ grows only once
// every byte is written, so a throw midway leaves it unchanged. Appending 100 bytes and then 50
// returns 0 and then 100.
std::uint64_t SpillFile::append(const void* data, std::size_t n) {
  const std::uint64_t at = size_;
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w =
        ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  size_ += n;
  return at;
}

void SpillFile::read(std::uint64_t at, void* out, std::size_t n) const {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r =
        ::pread(fd_, p + done, n - done, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (r == 0) fail(EIO);  // shorter than written: never so on its own
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace folvane
