// Applying an update patch: a byte-level description of the new executable
// in terms of the running one (the base). A patch is a 56-byte header
//
//   "FOLV" | version u32 (=1) | result length u64 | block count u64 |
//   SHA-256 of the result (32 bytes)
//
// followed by blocks, all integers little-endian:
//
//   0 COPY   offset u64, length u64      appends base[offset, offset+length)
//   1 INSERT length u64, length bytes    appends the bytes
//
// The applier trusts nothing in the patch: every read is bounds-checked, a
// COPY must lie inside the base, and the finished result must have the
// announced length and digest. The patch is not authenticated here; callers
// verify its signature first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace folvane::delta {

class DeltaError {
 public:
  enum class Kind {
    Io = 0,
    BadMagic,
    UnsupportedVersion,
    HashMismatch,
    InvalidBlockType,
    CopyOutOfBounds,
    SizeMismatch,
    ResultTooLarge,
    WriteFailed,
  };

  static DeltaError io() { return DeltaError(Kind::Io); }
  static DeltaError bad_magic() { return DeltaError(Kind::BadMagic); }
  static DeltaError unsupported_version(std::uint32_t v) {
    DeltaError e(Kind::UnsupportedVersion);
    e.a_ = v;
    return e;
  }
  static DeltaError hash_mismatch() { return DeltaError(Kind::HashMismatch); }
  static DeltaError invalid_block_type(std::uint8_t t) {
    DeltaError e(Kind::InvalidBlockType);
    e.a_ = t;
    return e;
  }
  static DeltaError copy_out_of_bounds(std::uint64_t offset,
                                       std::uint64_t length,
                                       std::uint64_t file_size) {
    DeltaError e(Kind::CopyOutOfBounds);
    e.a_ = offset;
    e.b_ = length;
    e.c_ = file_size;
    return e;
  }
  static DeltaError size_mismatch(std::uint64_t expected, std::uint64_t got) {
    DeltaError e(Kind::SizeMismatch);
    e.a_ = expected;
    e.b_ = got;
    return e;
  }

  static DeltaError result_too_large(std::uint64_t announced,
                                     std::uint64_t limit) {
    DeltaError e(Kind::ResultTooLarge);
    e.a_ = announced;
    e.b_ = limit;
    return e;
  }
  static DeltaError write_failed() { return DeltaError(Kind::WriteFailed); }

  Kind kind() const { return kind_; }
  // UnsupportedVersion: the version; InvalidBlockType: the type byte;
  // CopyOutOfBounds: offset, length, base length; SizeMismatch: expected, got;
  // ResultTooLarge: announced length, limit.
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  std::uint64_t c() const { return c_; }

  // The German message shown to the user.
  std::string message() const;

 private:
  explicit DeltaError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

// The largest result a patch may announce unless the caller says otherwise.
inline constexpr std::uint64_t kDefaultMaxResult = std::uint64_t{1} << 30;

// Hands the result on piece by piece; false when a piece could not be kept.
using Sink = std::function<bool(std::span<const std::uint8_t>)>;

// Applies the patch, giving the result to `sink` as it is made, so that no
// more than one block is held at a time. A result announced beyond
// `max_result` is refused before any block is read. nullopt when the result
// is complete and its digest matches; the sink has then seen all of it. On an
// error the sink may have seen part of a result that must be thrown away.
std::optional<DeltaError> apply_patch_to(std::span<const std::uint8_t> base,
                                         std::span<const std::uint8_t> patch,
                                         std::uint64_t max_result,
                                         const Sink& sink);

// The result bytes in memory, or the first check that failed. Both inputs
// are only read.
std::variant<std::vector<std::uint8_t>, DeltaError> apply_patch(
    std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
    std::uint64_t max_result = kDefaultMaxResult);

}  // namespace folvane::delta
