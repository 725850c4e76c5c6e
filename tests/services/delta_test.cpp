// Update patches: a builder writes the format, a table of malformed patches
// checks that every one is refused with its own error and message.
#include "delta.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/check.h"

namespace folvane::delta {
namespace {

using testkit::bytes_of;

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class PatchBuilder {
 public:
  PatchBuilder& copy(std::uint64_t offset, std::uint64_t length) {
    blocks_.push_back(0);
    put(blocks_, offset, 8);
    put(blocks_, length, 8);
    ++count_;
    return *this;
  }
  PatchBuilder& insert(const std::string& data) {
    blocks_.push_back(1);
    put(blocks_, data.size(), 8);
    blocks_.insert(blocks_.end(), data.begin(), data.end());
    ++count_;
    return *this;
  }
  PatchBuilder& raw(const Bytes& bytes) {
    blocks_.insert(blocks_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The header for `result` (its length and digest) unless overridden.
  Bytes build(const std::string& result, std::uint32_t version = 1,
              std::optional<std::uint64_t> length = std::nullopt,
              std::optional<std::uint64_t> count = std::nullopt) const {
    Bytes out = {'F', 'O', 'L', 'V'};
    put(out, version, 4);
    put(out, length.value_or(result.size()), 8);
    put(out, count.value_or(count_), 8);
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(result.data()), result.size(),
           digest);
    out.insert(out.end(), digest, digest + 32);
    out.insert(out.end(), blocks_.begin(), blocks_.end());
    return out;
  }

 private:
  Bytes blocks_;
  std::uint64_t count_ = 0;
};

TEST(DeltaPatch, CopiesAndInsertsInAnyOrder) {
  const Bytes base = bytes_of("0123456789abcdef");
  const Bytes patch =
      PatchBuilder().copy(10, 6).insert("--").copy(0, 3).copy(0, 3).build(
          "abcdef--012012");
  auto r = apply_patch(base, patch);
  ASSERT_TRUE(std::holds_alternative<Bytes>(r))
      << std::get<DeltaError>(r).message();
  EXPECT_EQ(std::get<Bytes>(r), bytes_of("abcdef--012012"));

  // Surplus bytes after the counted blocks are ignored; an empty result with
  // the empty string's digest is a valid patch.
  Bytes with_tail = patch;
  with_tail.push_back(0xFF);
  EXPECT_TRUE(std::holds_alternative<Bytes>(apply_patch(base, with_tail)));
  auto empty = apply_patch(base, PatchBuilder().build(""));
  ASSERT_TRUE(std::holds_alternative<Bytes>(empty));
  EXPECT_TRUE(std::get<Bytes>(empty).empty());
}

TEST(DeltaPatch, MalformedPatchesAreRefusedWithTheirMessages) {
  const Bytes base15 = bytes_of("abcdefghijklmno");
  const Bytes base14 = bytes_of("abcdefghijklmn");
  Bytes version2 = {'F', 'O', 'L', 'V', 2, 0, 0, 0};  // nothing after it
  Bytes header_only = PatchBuilder().build("");
  header_only.resize(55);
  Bytes overflow = PatchBuilder().copy(~std::uint64_t{0} - 1, 4).build("xxxx");
  Bytes short_insert =
      PatchBuilder().raw({1, 50, 0, 0, 0, 0, 0, 0, 0, 'a'}).build("a", 1, 1, 1);
  struct Case {
    const char* name;
    Bytes base;
    Bytes patch;
    DeltaError::Kind kind;
    std::string message;
  } cases[] = {
      {"three bytes",
       base15,
       {'F', 'O', 'L'},
       DeltaError::Kind::Io,
       "I/O-Fehler: failed to fill whole buffer"},
      {"wrong magic", base15, bytes_of("PK\x03\x04"),
       DeltaError::Kind::BadMagic, "Ungültige Patch-Datei: falsches Magic"},
      {"magic alone", base15, bytes_of("FOLV\x01"), DeltaError::Kind::Io,
       "I/O-Fehler: failed to fill whole buffer"},
      {"version 2", base15, version2, DeltaError::Kind::UnsupportedVersion,
       "Nicht unterstützte Patch-Version: 2"},
      {"short header", base15, header_only, DeltaError::Kind::Io,
       "I/O-Fehler: failed to fill whole buffer"},
      {"length mismatch", base15, PatchBuilder().build("", 1, 1),
       DeltaError::Kind::SizeMismatch,
       "Unerwartete Ergebnisgröße: erwartet 1, erhalten 0"},
      {"copy out of bounds", base14, PatchBuilder().copy(10, 5).build("klmno"),
       DeltaError::Kind::CopyOutOfBounds,
       "Copy-Block außerhalb der Grenzen: offset=10, length=5, file_size=14"},
      {"copy sum overflows", base15, overflow,
       DeltaError::Kind::CopyOutOfBounds,
       "Copy-Block außerhalb der Grenzen: offset=18446744073709551614, "
       "length=4, file_size=15"},
      {"block type 2", base15, PatchBuilder().raw({2}).build("", 1, 0, 1),
       DeltaError::Kind::InvalidBlockType, "Ungültiger Block-Typ: 2"},
      {"insert longer than patch", base15, short_insert, DeltaError::Kind::Io,
       "I/O-Fehler: failed to fill whole buffer"},
      {"more blocks announced", base15,
       PatchBuilder().copy(0, 1).build("a", 1, 1, 2), DeltaError::Kind::Io,
       "I/O-Fehler: failed to fill whole buffer"},
      {"same length, other bytes", base15,
       PatchBuilder().copy(0, 3).build("xyz"), DeltaError::Kind::HashMismatch,
       "Hash-Verifizierung fehlgeschlagen: Patch-Ergebnis ist korrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_patch(c.base, c.patch);
    ASSERT_TRUE(std::holds_alternative<DeltaError>(r));
    EXPECT_EQ(std::get<DeltaError>(r).kind(), c.kind);
    EXPECT_EQ(std::get<DeltaError>(r).message(), c.message);
  }
  // The copy that fits a 15-byte base exactly is valid.
  EXPECT_TRUE(std::holds_alternative<Bytes>(
      apply_patch(base15, PatchBuilder().copy(10, 5).build("klmno"))));
}

TEST(DeltaPatch, AHugeAnnouncedLengthIsRefusedBeforeAnyBlock) {
  // 2^62 bytes announced: refused on the header, not bad_alloc, and no block
  // is looked at (the one here would be an error of its own).
  const Bytes patch =
      PatchBuilder().raw({9}).build("", 1, std::uint64_t{1} << 62);
  auto r = apply_patch(bytes_of("abc"), patch);
  ASSERT_TRUE(std::holds_alternative<DeltaError>(r));
  EXPECT_EQ(std::get<DeltaError>(r).message(),
            "Patch-Ergebnis zu groß: 4611686018427387904 Bytes angekündigt "
            "(höchstens 1073741824 Bytes)");
  // The caller's limit holds exactly.
  const std::string ten = "0123456789";
  const Bytes fits = PatchBuilder().insert(ten).build(ten);
  EXPECT_TRUE(std::holds_alternative<Bytes>(apply_patch({}, fits, 10)));
  EXPECT_EQ(std::get<DeltaError>(apply_patch({}, fits, 9)).kind(),
            DeltaError::Kind::ResultTooLarge);
}

TEST(DeltaPatch, TheResultIsStreamedPieceByPiece) {
  // 64 MiB made of 4096 copies of a 16 KiB base: the sink never sees more
  // than one block at a time, and the digest is checked over the stream.
  const Bytes base(16 << 10, 'b');
  PatchBuilder many;
  for (int i = 0; i < 4096; ++i) many.copy(0, base.size());
  std::string result(std::size_t{64} << 20, 'b');
  const Bytes patch = many.build(result);
  result.clear();
  result.shrink_to_fit();
  std::uint64_t seen = 0;
  std::size_t largest = 0;
  auto error = apply_patch_to(base, patch, std::uint64_t{1} << 30,
                              [&](std::span<const std::uint8_t> piece) {
                                seen += piece.size();
                                largest = std::max(largest, piece.size());
                                return true;
                              });
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(seen, std::uint64_t{64} << 20);
  EXPECT_EQ(largest, base.size());
  // A sink that cannot keep a piece ends the work.
  int calls = 0;
  error = apply_patch_to(
      base, patch, std::uint64_t{1} << 30,
      [&](std::span<const std::uint8_t>) { return ++calls < 3; });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), DeltaError::Kind::WriteFailed);
  EXPECT_EQ(calls, 3);
}

TEST(DeltaPatch, RepeatedCopiesStopAtTheAnnouncedLength) {
  // A few bytes of patch can copy the base over and over: the result must
  // stop growing at the announced length, not at the end of the blocks.
  PatchBuilder many;
  for (int i = 0; i < 100000; ++i) many.copy(0, 15);
  auto r = apply_patch(bytes_of("abcdefghijklmno"), many.build("abcd"));
  ASSERT_TRUE(std::holds_alternative<DeltaError>(r));
  EXPECT_EQ(std::get<DeltaError>(r).message(),
            "Unerwartete Ergebnisgröße: erwartet 4, erhalten 15");
  PatchBuilder inserts;
  inserts.insert("abc").insert("defg");
  r = apply_patch(bytes_of("x"), inserts.build("abcd"));
  ASSERT_TRUE(std::holds_alternative<DeltaError>(r));
  EXPECT_EQ(std::get<DeltaError>(r).message(),
            "Unerwartete Ergebnisgröße: erwartet 4, erhalten 7");
}

}  // namespace
}  // namespace folvane::delta
