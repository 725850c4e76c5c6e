// The merge queue in the shared temporary folder: what a "--merge" launch
// writes, what the running instance takes, and the traps of a fixed name in a
// folder every user can write to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "commands_startup.h"
#include "kit/check.h"

namespace folvane::app {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MergeQueue, AppendWritesOneLinePerPathAndCreatesPrivateFile) {
  testkit::TempDir dir;
  const auto q = (dir.path() / "folvane_merge_queue.txt").string();
  ASSERT_TRUE(append_to_merge_queue({"/a/a.pdf", "/b/b.PDF"}, q));
  ASSERT_TRUE(append_to_merge_queue({"/c/c.pdf"}, q));
  EXPECT_EQ(slurp(q), "/a/a.pdf\n/b/b.PDF\n/c/c.pdf\n");
  struct stat st {};
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A launch with no qualifying path still creates the file, empty.
  const auto q2 = (dir.path() / "other.txt").string();
  ASSERT_TRUE(append_to_merge_queue({}, q2));
  EXPECT_TRUE(std::filesystem::exists(q2));
  EXPECT_EQ(slurp(q2), "");
}

TEST(MergeQueue, PathsThatCannotBeReadBackAreSkipped) {
  testkit::TempDir dir;
  const auto q = (dir.path() / "q.txt").string();
  ASSERT_TRUE(append_to_merge_queue(
      {"/ok.pdf", "/bad\xff.pdf", "/two\nlines.pdf", "/also ok.pdf"}, q));
  EXPECT_EQ(take_merge_queue(q),
            (std::vector<std::string>{"/ok.pdf", "/also ok.pdf"}));
}

TEST(MergeQueue, NeverFollowsASymbolicLink) {
  testkit::TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  { std::ofstream(victim) << "keep\n"; }
  const auto q = dir.path() / "folvane_merge_queue.txt";
  std::filesystem::create_symlink(victim, q);
  EXPECT_FALSE(append_to_merge_queue({"/x.pdf"}, q.string()));
  EXPECT_EQ(slurp(victim), "keep\n");
  // Taking a planted link reads nothing through it and removes the link.
  EXPECT_TRUE(take_merge_queue(q.string()).empty());
  EXPECT_EQ(slurp(victim), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(q));
}

// Runs `f`; when it has not returned after five seconds (blocked on a FIFO's
// open), opens every FIFO in `dir` from the other end so that it can return,
// and says so.
template <typename F>
bool blocked_on(const std::filesystem::path& dir, F f) {
  std::atomic<bool> done{false}, rescued{false};
  std::thread watch([&] {
    for (int i = 0; i < 500 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    rescued = true;
    std::vector<int> ends;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_fifo())
        ends.push_back(::open(entry.path().c_str(), O_RDWR | O_NONBLOCK));
    for (int i = 0; i < 500 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  });
  f();
  done = true;
  watch.join();
  return rescued;
}

TEST(MergeQueue, APlantedFifoIsRefusedWithoutWaiting) {
  testkit::TempDir dir;
  const auto q = dir.path() / "folvane_merge_queue.txt";
  ASSERT_EQ(::mkfifo(q.c_str(), 0600), 0);
  EXPECT_FALSE(blocked_on(
      q, [&] { EXPECT_FALSE(append_to_merge_queue({"/x.pdf"}, q.string())); }));
  // Taking it reads nothing and removes it.
  EXPECT_FALSE(blocked_on(
      q, [&] { EXPECT_TRUE(take_merge_queue(q.string()).empty()); }));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MergeQueue, TakeReadsTrimsAndDeletes) {
  testkit::TempDir dir;
  const auto q = dir.path() / "q.txt";
  {
    std::ofstream out(q, std::ios::binary);
    out << "  /a/x.pdf \r\n\n/b/y.pdf";
  }
  EXPECT_EQ(take_merge_queue(q.string()),
            (std::vector<std::string>{"/a/x.pdf", "/b/y.pdf"}));
  EXPECT_FALSE(std::filesystem::exists(q));
  EXPECT_TRUE(take_merge_queue(q.string()).empty());
  // Nothing is left behind in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MergeQueue, ParseTable) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a.pdf\na.pdf\n", {"a.pdf", "a.pdf"}},        // duplicates stay
      {"\xe2\x80\x83/u.pdf\xc2\xa0\n", {"/u.pdf"}},  // Unicode white space
      {"/x y.pdf\r\n", {"/x y.pdf"}},
      {"/ok.pdf\n/bad\xff.pdf\n/fine.pdf", {"/ok.pdf", "/fine.pdf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_merge_queue(c.text), c.entries) << c.text;
  }
}

// Launches append while the running instance takes the queue: every entry
// ends up in exactly one take, none is lost.
TEST(MergeQueue, EntriesAppendedDuringTakesAreNotLost) {
  testkit::TempDir dir;
  const auto q = (dir.path() / "q.txt").string();
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  std::atomic<bool> done{false};
  std::vector<std::string> taken;
  std::thread reader([&] {
    while (!done.load()) {
      for (auto& e : take_merge_queue(q)) taken.push_back(std::move(e));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(append_to_merge_queue(
            {"/w" + std::to_string(w) + "/" + std::to_string(i) + ".pdf"}, q));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  for (auto& e : take_merge_queue(q)) taken.push_back(std::move(e));
  EXPECT_EQ(taken.size(), std::size_t{kWriters * kPerWriter});
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(),
            std::size_t{kWriters * kPerWriter});
}

TEST(MergeQueue, ForeignFileIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a foreign file";
  testkit::TempDir dir;
  const auto q = dir.path() / "q.txt";
  { std::ofstream(q) << "/planted.pdf\n"; }
  ASSERT_EQ(::chown(q.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(append_to_merge_queue({"/mine.pdf"}, q.string()));
  EXPECT_TRUE(take_merge_queue(q.string()).empty());
}

}  // namespace
}  // namespace folvane::app
