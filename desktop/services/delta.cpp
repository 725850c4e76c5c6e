/*
 * Rebuilds a file from a base and a patch by streaming each block's bytes to a sink while hashing
 * them with SHA-256 through OpenSSL's EVP interface. apply_patch_to checks the header, then walks
 * block_count blocks. Every read is bounded by the patch, every copy by the base, and the running
 * total by the announced length. Only after the last block does it compare the length and the
 * digest. apply_patch wraps it with a sink that collects the pieces into a vector, and DeltaError
 * carries the failing kind and up to three numbers for its message.
 */
#include "delta.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace folvane::delta {

namespace {

constexpr std::size_t kHeaderSize = 56;
constexpr std::uint8_t kCopy = 0;
constexpr std::uint8_t kInsert = 1;

// Reads little-endian: bytes 01 02 with width 2 give 0x0201 = 513. There is no bounds check here;
// each caller checks with has() or the header size first.
std::uint64_t read_le(std::span<const std::uint8_t> p, std::size_t at,
                      std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= std::uint64_t{p[at + i]} << (8 * i);
  return v;
}

// The size a result of `size` bytes would reach with `more` bytes, held at
// the largest value.
std::uint64_t grown(std::uint64_t size, std::uint64_t more) {
  // Used only for the numbers in error messages, so a huge block length reports UINT64_MAX instead
  // of a wrapped small sum.
  return more > UINT64_MAX - size ? UINT64_MAX : size + more;
}

// True when `count` bytes are available at `at`.
bool has(std::span<const std::uint8_t> p, std::size_t at, std::uint64_t count) {
  // Subtracting instead of adding keeps at + count from wrapping. With a 10-byte patch, at 12
  // fails the first test, and at 4 with count 8 fails the second.
  return at <= p.size() && count <= p.size() - at;
}

}  // namespace

std::string DeltaError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O-Fehler: failed to fill whole buffer";
    case Kind::BadMagic:
      return "Ungültige Patch-Datei: falsches Magic";
    case Kind::UnsupportedVersion:
      return "Nicht unterstützte Patch-Version: " + std::to_string(a_);
    case Kind::HashMismatch:
      return "Hash-Verifizierung fehlgeschlagen: Patch-Ergebnis ist korrupt";
    case Kind::InvalidBlockType:
      return "Ungültiger Block-Typ: " + std::to_string(a_);
    case Kind::CopyOutOfBounds:
      return "Copy-Block außerhalb der Grenzen: offset=" + std::to_string(a_) +
             ", length=" + std::to_string(b_) +
             ", file_size=" + std::to_string(c_);
    case Kind::SizeMismatch:
      return "Unerwartete Ergebnisgröße: erwartet " + std::to_string(a_) +
             ", erhalten " + std::to_string(b_);
    case Kind::ResultTooLarge:
      return "Patch-Ergebnis zu groß: " + std::to_string(a_) +
             " Bytes angekündigt (höchstens " + std::to_string(b_) + " Bytes)";
    case Kind::WriteFailed:
      return "Patch-Ergebnis nicht speicherbar";
  }
  return {};
}

std::optional<DeltaError> apply_patch_to(std::span<const std::uint8_t> base,
                                         std::span<const std::uint8_t> patch,
                                         std::uint64_t max_result,
                                         const Sink& sink) {
  // Checks are ordered so that each read lies inside what was already measured: four bytes for the
  // magic, eight for the version, then the full 56-byte header.
  if (patch.size() < 4) return DeltaError::io();
  if (std::memcmp(patch.data(), "FOLV", 4) != 0) return DeltaError::bad_magic();
  if (patch.size() < 8) return DeltaError::io();
  const auto version = static_cast<std::uint32_t>(read_le(patch, 4, 4));
  if (version != 1) return DeltaError::unsupported_version(version);
  if (patch.size() < kHeaderSize) return DeltaError::io();

  // Header fields: result length at byte 8, block count at 16, and the expected digest at 24
  // through 55.
  const std::uint64_t result_length = read_le(patch, 8, 8);
  const std::uint64_t block_count = read_le(patch, 16, 8);
  // The announced length is untrusted: judged before any block is read.
  if (result_length > max_result)
    return DeltaError::result_too_large(result_length, max_result);
  std::array<std::uint8_t, 32> digest{};
  std::memcpy(digest.data(), patch.data() + 24, 32);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A failure to set up the hash is reported as WriteFailed.
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    return DeltaError::write_failed();
  std::uint64_t written = 0;
  // Each piece is hashed before the sink sees it, so the final digest covers exactly the bytes
  // given to the sink. written counts those bytes.
  auto emit = [&](const std::uint8_t* from, std::uint64_t length) {
    const std::span<const std::uint8_t> piece(from,
                                              static_cast<std::size_t>(length));
    if (EVP_DigestUpdate(hash.get(), piece.data(), piece.size()) != 1 ||
        !sink(piece))
      return false;
    written += length;
    return true;
  };

  std::size_t pos = kHeaderSize;
  for (std::uint64_t block = 0; block < block_count; ++block) {
    // Running out of patch before block_count blocks are read is an I/O error.
    if (pos >= patch.size()) return DeltaError::io();
    const std::uint8_t type = patch[pos];
    if (type == kInsert) {
      if (!has(patch, pos + 1, 8)) return DeltaError::io();
      const std::uint64_t length = read_le(patch, pos + 1, 8);
      // Once this passes, length is bounded by the patch size, so the size_t casts below keep
      // every bit.
      if (!has(patch, pos + 9, length)) return DeltaError::io();
      // written never exceeds result_length, so this subtraction cannot wrap. With result_length
      // 100 and written 90, a 20-byte insert reports expected 100, got 110.
      if (length > result_length - written)
        return DeltaError::size_mismatch(result_length, grown(written, length));
      if (!emit(patch.data() + pos + 9, length))
        return DeltaError::write_failed();
      pos += 9 + static_cast<std::size_t>(length);
    } else if (type == kCopy) {
      if (!has(patch, pos + 1, 16)) return DeltaError::io();
      const std::uint64_t offset = read_le(patch, pos + 1, 8);
      const std::uint64_t length = read_le(patch, pos + 9, 8);
      const std::uint64_t size = base.size();
      // offset + length > size, without letting the sum wrap.
      if (offset > size || length > size - offset)
        return DeltaError::copy_out_of_bounds(offset, length, size);
      // Copies may repeat the base without end: the result stops at the
      // length the header announced (and the digest covers).
      if (length > result_length - written)
        return DeltaError::size_mismatch(result_length, grown(written, length));
      if (!emit(base.data() + offset, length))
        return DeltaError::write_failed();
      // A copy block is one type byte plus two u64 fields.
      pos += 17;
    } else {
      return DeltaError::invalid_block_type(type);
    }
  }

  // Ending with fewer bytes than announced is also a size mismatch.
  if (written != result_length)
    return DeltaError::size_mismatch(result_length, written);
  std::array<std::uint8_t, 32> actual{};
  unsigned int actual_size = 0;
  if (EVP_DigestFinal_ex(hash.get(), actual.data(), &actual_size) != 1)
    return DeltaError::write_failed();
  if (actual != digest) return DeltaError::hash_mismatch();
  return std::nullopt;
}

// This sink never refuses, so WriteFailed here can only come from the hash.
std::variant<std::vector<std::uint8_t>, DeltaError> apply_patch(
    std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
    std::uint64_t max_result) {
  std::vector<std::uint8_t> out;
  auto error = apply_patch_to(
      base, patch, max_result, [&](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
      });
  if (error) return *error;
  return out;
}

}  // namespace folvane::delta
