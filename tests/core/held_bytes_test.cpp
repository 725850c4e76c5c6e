// The bytes of an opened file stay as opened, whatever another program (or
// this one) does to the file, and a mapping never outlives its lease.
#include "folvane/base/held_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/spill_file.h"
#include "kit/check.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;

Bytes random_bytes(std::size_t n) {
  std::mt19937 random(55);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

HeldBytes open_held(const fs::path& p, std::size_t map_from = 1) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::error_code ec;
  HeldBytes held = HeldBytes::from_file(fd, ec, map_from);
  ::close(fd);
  EXPECT_FALSE(ec) << ec.message();
  return held;
}

// The leases this process holds, from the kernel's list.
int leases_held() {
  std::ifstream locks("/proc/locks");
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  int n = 0;
  for (std::string line; std::getline(locks, line);)
    if (line.find("LEASE") != std::string::npos &&
        line.find(pid) != std::string::npos)
      ++n;
  return n;
}

TEST(HeldBytesTest, AMappedFileStaysAsOpenedWhateverIsDoneToIt) {
  const Bytes original = random_bytes(3u << 20);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> act;
  };
  const auto shell = [](const std::string& command) {
    return [command](const fs::path& p) {
      const auto r = testkit::run(command + " '" + p.string() + "'");
      ASSERT_EQ(r.exit_code, 0) << r.output;
    };
  };
  const Case cases[] = {
      {"emptied by another program's open", shell("sh -c ': >\"$0\"'")},
      {"cut to a third by another program",
       shell("python3 -c 'import os,sys; os.truncate(sys.argv[1], 1 << 20)'")},
      {"overwritten in place by another program",
       [](const fs::path& p) {
         const auto r = testkit::run(
             "dd if=/dev/zero bs=1M count=3 conv=notrunc status=none of='" +
             p.string() + "'");
         ASSERT_EQ(r.exit_code, 0) << r.output;
       }},
      {"replaced by a rename",
       [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         std::ofstream(other) << "%PDF-1.7 another file";
         fs::rename(other, p);
       }},
      // A save of this program that overwrites the file itself (a file
      // with other hard links): its open waits until the copy is made.
      {"rewritten in place by this process",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "%PDF", 4), 4);
         ::close(fd);
       }},
  };
  testkit::TempDir dir;
  if (!testkit::file_leases_granted(dir.path()))
    GTEST_SKIP() << "no read lease on this file system: files are read whole";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir.write("held.pdf", original);
    const HeldBytes held = open_held(p);
    ASSERT_TRUE(held.is_mapped());
    ASSERT_TRUE(same_bytes(held, original));
    c.act(p);
    // Every byte is read, the last ones included: a mapping of a truncated
    // file would fault here.
    EXPECT_TRUE(same_bytes(held, original));
  }
  EXPECT_EQ(leases_held(), 0);
}

// Leases broken together: each break is told by a signal, and signals of
// one kind that arrive while one is pending are merged. Every file must
// still be copied before its writer goes on; a file missed makes its writer
// wait for the kernel's break time and then faults the reader.
TEST(HeldBytesTest, ManyFilesBrokenAtOnceAreAllKeptAsOpened) {
  testkit::TempDir dir;
  if (!testkit::file_leases_granted(dir.path()))
    GTEST_SKIP() << "no read lease on this file system: files are read whole";
  for (const int files : {3, 8, 32}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    std::vector<Bytes> originals;
    std::vector<HeldBytes> held;
    std::string paths;
    for (int i = 0; i < files; ++i) {
      originals.push_back(random_bytes(2u << 20));
      originals.back()[0] = static_cast<std::uint8_t>(i);
      const fs::path p =
          dir.write("held" + std::to_string(i) + ".pdf", originals.back());
      held.push_back(open_held(p));
      ASSERT_TRUE(held.back().is_mapped());
      paths += " '" + p.string() + "'";
    }
    // One writer process per file, all started at once; each is stopped
    // after 20 s, far below the kernel's break time of 45 s but far above
    // what a copy takes.
    const auto r = testkit::run(
        "for f in" + paths +
        "; do (timeout 20 sh -c ': >\"$0\"' \"$f\" || echo WAITED \"$f\") & "
        "done; wait");
    EXPECT_EQ(r.output.find("WAITED"), std::string::npos)
        << "a writer waited for its lease: " << r.output;
    for (int i = 0; i < files; ++i) {
      EXPECT_EQ(
          fs::file_size(dir.path() / ("held" + std::to_string(i) + ".pdf")),
          0u);
      EXPECT_TRUE(same_bytes(held[i], originals[i])) << "file " << i;
    }
  }
  EXPECT_EQ(leases_held(), 0);
}

TEST(HeldBytesTest, FilesThatCannotBeMappedSafelyAreReadWhole) {
  testkit::TempDir dir;
  const Bytes original = random_bytes(2u << 20);
  const fs::path p = dir.write("held.pdf", original);
  {
    // Open for writing elsewhere: no lease is granted, so no mapping.
    const int writer = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const HeldBytes held = open_held(p);
    ::close(writer);
    EXPECT_FALSE(held.is_mapped());
    EXPECT_TRUE(same_bytes(held, original));
  }
  {
    // Below the size worth mapping.
    const HeldBytes held = open_held(p, HeldBytes::kMapFrom * 4);
    EXPECT_FALSE(held.is_mapped());
    EXPECT_TRUE(same_bytes(held, original));
  }
  if (!testkit::file_leases_granted(dir.path()))
    GTEST_SKIP() << "no read lease on this file system: files are read whole";
  {
    // Mapped, and the lease goes with the last holder of the bytes.
    HeldBytes held = open_held(p);
    EXPECT_TRUE(held.is_mapped());
    const HeldBytes shared = held;
    held = HeldBytes();
    EXPECT_EQ(leases_held(), 1);
    EXPECT_TRUE(same_bytes(shared, original));
  }
  EXPECT_EQ(leases_held(), 0);
}

// Kilobytes of the mapping that starts at `at` resident in this process,
// from the kernel's list of mappings; -1 when there is none.
long resident_kb(const void* at) {
  std::ifstream maps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      inside = std::stoul(first.substr(0, first.find('-')), nullptr, 16) ==
               reinterpret_cast<std::uintptr_t>(at);
    } else if (inside && first == "Rss:") {
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

// A long pass lets the pages it read go and reads them again from the file;
// once the file was copied into memory (another program changed it) nothing
// is let go, since the copy has no file to read its pages from again.
TEST(HeldBytesTest, ReadPagesGoAndReadAgainAsOpened) {
  testkit::TempDir dir;
  if (!testkit::file_leases_granted(dir.path()))
    GTEST_SKIP() << "no read lease on this file system: files are read whole";
  const Bytes original = random_bytes(8u << 20);
  const fs::path p = dir.write("held.pdf", original);
  const HeldBytes held = open_held(p);
  ASSERT_TRUE(held.is_mapped());
  ASSERT_TRUE(same_bytes(held, original));
  EXPECT_GT(resident_kb(held.data()), 7 * 1024);

  // The second half let go; the first stays.
  const std::size_t half = original.size() / 2;
  release_read_pages(held.view().subspan(half));
  const long after_half = resident_kb(held.data());
  EXPECT_GT(after_half, 3 * 1024);
  EXPECT_LT(after_half, 5 * 1024);
  release_read_pages(held);
  EXPECT_LT(resident_kb(held.data()), 64);
  EXPECT_TRUE(same_bytes(held, original));

  // Emptied by another program: the file is copied into the mapping's
  // place, whose pages must then stay.
  const auto r = testkit::run("sh -c ': >\"$0\"' '" + p.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  release_read_pages(held);
  EXPECT_TRUE(same_bytes(held, original));

  // Bytes in memory are not touched.
  const HeldBytes in_memory(original);
  release_read_pages(in_memory);
  EXPECT_TRUE(same_bytes(in_memory, original));
  EXPECT_EQ(leases_held(), 0);
}

// A file of the process's own (a compression's result) is held mapped
// without a lease; the pages a pass read go and are read again from the
// file. A small one is read whole.
TEST(HeldBytesTest, AFileOfOurOwnIsMappedWithoutALease) {
  const Bytes data = random_bytes(8u << 20);
  SpillFile file;
  file.append(data.data(), data.size() / 2);
  file.append(data.data() + data.size() / 2, data.size() - data.size() / 2);
  std::error_code ec;
  const HeldBytes held = HeldBytes::from_own_file(file.fd(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(held.is_mapped());
  EXPECT_EQ(leases_held(), 0);
  ASSERT_TRUE(same_bytes(held, data));
  EXPECT_GT(resident_kb(held.data()), 7 * 1024);
  release_read_pages(held);
  EXPECT_LT(resident_kb(held.data()), 64);
  EXPECT_TRUE(same_bytes(held, data));

  SpillFile small;
  small.append(data.data(), 1000);
  const HeldBytes read = HeldBytes::from_own_file(small.fd(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(read.is_mapped());
  EXPECT_TRUE(same_bytes(read, ByteView(data).first(1000)));
}

}  // namespace
}  // namespace folvane
