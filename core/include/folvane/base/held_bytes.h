// The bytes of an open document, shared and never changed: either bytes in
// memory (a new document, the result of an edit) or a file mapped as it was
// opened, so that opening a large file reads only what the pages shown need.
//
// A mapping is used only where the system tells this process before any
// other program changes the file: a read lease on a local file system. When
// another program (or a save of this one) opens the file for writing or
// truncates it, the file is first copied into memory in the mapping's place,
// at the same addresses, and only then let go: whoever reads the bytes keeps
// seeing the file as it was opened, and a truncated file can never fault a
// reader. Everything else (network and removable file systems, files whose
// lease is refused, small files) is read into memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "folvane/base/bytes.h"

namespace folvane {

// Whether the file system of the open file `fd` is local and keeps read
// leases, so that every writer goes through this machine's kernel: the
// only file systems whose files are mapped.
bool file_system_keeps_leases(int fd);

// Lets go of the memory that reading `bytes` took where they lie in a file
// held mapped (HeldBytes::from_file): the pages are read from the file again
// when next used, which is unchanged as long as the mapping is a mapping of
// it. Bytes in memory, or a mapping already copied into memory because
// another program changed its file, are left as they are. For a long pass
// that reads each part of a large document once (compression), so that the
// pages read do not all stay resident to its end.
void release_read_pages(ByteView bytes);

class HeldBytes {
 public:
  HeldBytes() = default;
  // Bytes in memory become held bytes without a copy.
  HeldBytes(Bytes bytes);  // NOLINT(google-explicit-constructor)
  // Bytes another owner shares: held as long as this lives, not copied.
  explicit HeldBytes(std::shared_ptr<const Bytes> shared);

  // The regular file open for reading on `fd` (the caller keeps its own
  // descriptor): mapped where that is safe (above) and the file has at
  // least `map_from` bytes, else read whole. A read error sets `ec`.
  static HeldBytes from_file(int fd, std::error_code& ec,
                             std::size_t map_from = kMapFrom);
  static constexpr std::size_t kMapFrom = 1u << 20;
  // A file of this process's own on `fd` that no other program can open to
  // change (one without a name, made to hold a result too large for
  // memory): mapped without a lease where it has at least `map_from` bytes,
  // else read whole. The mapping keeps the file; the caller may close `fd`.
  static HeldBytes from_own_file(int fd, std::error_code& ec,
                                 std::size_t map_from = kMapFrom);

  ByteView view() const { return {data_, size_}; }
  operator ByteView() const { return view(); }  // NOLINT
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  Bytes copy() const { return Bytes(begin(), end()); }

  // Whether the bytes are a mapping of the file (true also after the file
  // was copied into its place because another program changed it).
  bool is_mapped() const;

  struct Block;

 private:
  static HeldBytes read_or_map(int fd, std::error_code& ec,
                               std::size_t map_from, bool own);
  std::shared_ptr<const Block> block_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace folvane
