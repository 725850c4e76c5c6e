// A file of this process's own in the temporary folder, without a name from
// the start: it goes with its last descriptor or mapping however the
// process ends, and no other program finds it to change it. For data too
// large to keep in memory that is written once and read back (what a long
// compression makes, page after page, until the document is written).
#pragma once

#include <cstddef>
#include <cstdint>

namespace folvane {

class SpillFile {
 public:
  // Throws FolvaneError::io with the operating system's error.
  SpillFile();
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Appends `n` bytes and returns where they begin. Throws as above.
  std::uint64_t append(const void* data, std::size_t n);
  // Reads the `n` bytes at `at` into `out`. Throws as above.
  void read(std::uint64_t at, void* out, std::size_t n) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace folvane
