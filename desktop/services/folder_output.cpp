#include "folder_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "file_io.h"

namespace folvane::app {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The target must not be a folder: renaming over one would fail only after
// all the work, or replace an empty one.
std::error_code check_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {EISDIR, std::system_category()};
  return {};
}

}  // namespace

FolderBatch::FolderBatch(std::string dir) : dir_(std::move(dir)) {}

FolderBatch::~FolderBatch() {
  for (const auto& p : pending_) ::unlink(p.temp.c_str());
}

std::error_code FolderBatch::add(const std::string& name, ByteView data) {
  namespace fs = std::filesystem;
  if (auto ec = check_output_path(dir_)) return ec;
  Pending p;
  p.target = (fs::path(dir_) / name).string();
  if (auto ec = check_target(p.target)) return ec;
  // An existing regular file keeps its permission bits.
  unsigned mode = 0;
  struct stat st {};
  if (::lstat(p.target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  if (auto ec = write_temp_file(dir_, data, mode, p.temp, false)) return ec;
  pending_.push_back(std::move(p));
  return {};
}

std::error_code FolderBatch::commit(std::vector<std::string>& paths) {
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  struct Cleanup {
    std::vector<Pending>& list;
    std::size_t done = 0;
    ~Cleanup() {
      for (std::size_t i = done; i < list.size(); ++i)
        ::unlink(list[i].temp.c_str());
    }
  } cleanup{pending};
  if (pending.empty()) return {};
  {
    // One flush of the folder's file system makes every file's data
    // durable before any name points at it: after a crash a name holds
    // either the old file or the complete new one.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const int rc = ::syncfs(fd);
    const std::error_code ec = rc == 0 ? std::error_code{} : last_error();
    ::close(fd);
    if (ec) return ec;
  }
  for (; cleanup.done < pending.size(); ++cleanup.done) {
    const Pending& p = pending[cleanup.done];
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0) return last_error();
    paths.push_back(p.target);
  }
  // The renames themselves.
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace folvane::app
