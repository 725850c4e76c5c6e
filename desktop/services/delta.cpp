#include "delta.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace folvane::delta {

namespace {

constexpr std::size_t kHeaderSize = 56;
constexpr std::uint8_t kCopy = 0;
constexpr std::uint8_t kInsert = 1;

std::uint64_t read_le(std::span<const std::uint8_t> p, std::size_t at,
                      std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= std::uint64_t{p[at + i]} << (8 * i);
  return v;
}

// The size `out` would reach with `more` bytes, held at the largest value.
std::uint64_t grown(const std::vector<std::uint8_t>& out, std::uint64_t more) {
  return more > UINT64_MAX - out.size() ? UINT64_MAX : out.size() + more;
}

// True when `count` bytes are available at `at`.
bool has(std::span<const std::uint8_t> p, std::size_t at, std::uint64_t count) {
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
  }
  return {};
}

std::variant<std::vector<std::uint8_t>, DeltaError> apply_patch(
    std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch) {
  if (patch.size() < 4) return DeltaError::io();
  if (std::memcmp(patch.data(), "FOLV", 4) != 0) return DeltaError::bad_magic();
  if (patch.size() < 8) return DeltaError::io();
  const auto version = static_cast<std::uint32_t>(read_le(patch, 4, 4));
  if (version != 1) return DeltaError::unsupported_version(version);
  if (patch.size() < kHeaderSize) return DeltaError::io();

  const std::uint64_t result_length = read_le(patch, 8, 8);
  const std::uint64_t block_count = read_le(patch, 16, 8);
  std::array<std::uint8_t, 32> digest{};
  std::memcpy(digest.data(), patch.data() + 24, 32);

  std::vector<std::uint8_t> out;
  // The announced length is untrusted: reserve no more than the inputs could
  // plausibly produce without repetition; longer results grow as they come.
  const std::uint64_t plausible =
      static_cast<std::uint64_t>(base.size()) + patch.size();
  out.reserve(static_cast<std::size_t>(std::min(result_length, plausible)));

  std::size_t pos = kHeaderSize;
  for (std::uint64_t block = 0; block < block_count; ++block) {
    if (pos >= patch.size()) return DeltaError::io();
    const std::uint8_t type = patch[pos];
    if (type == kInsert) {
      if (!has(patch, pos + 1, 8)) return DeltaError::io();
      const std::uint64_t length = read_le(patch, pos + 1, 8);
      if (!has(patch, pos + 9, length)) return DeltaError::io();
      if (length > result_length - out.size())
        return DeltaError::size_mismatch(result_length, grown(out, length));
      const auto* from = patch.data() + pos + 9;
      out.insert(out.end(), from, from + length);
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
      if (length > result_length - out.size())
        return DeltaError::size_mismatch(result_length, grown(out, length));
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(offset),
                 base.begin() + static_cast<std::ptrdiff_t>(offset + length));
      pos += 17;
    } else {
      return DeltaError::invalid_block_type(type);
    }
  }

  if (out.size() != result_length)
    return DeltaError::size_mismatch(result_length, out.size());
  std::array<std::uint8_t, 32> actual{};
  SHA256(out.data(), out.size(), actual.data());
  if (actual != digest) return DeltaError::hash_mismatch();
  return out;
}

}  // namespace folvane::delta
