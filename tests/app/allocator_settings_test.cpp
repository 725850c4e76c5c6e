// The allocator settings the program starts with: the restart that sets
// them, what the user set kept and put back.
#include "allocator_settings.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/host_process.h"
#include "kit/check.h"

namespace folvane::app {
namespace {

const std::string kOurs = kAllocatorTunables;

TEST(AllocatorSettingsTest, RestartKeepsWhatTheUserSetAndPutsItBack) {
  struct Case {
    const char* user;
    std::optional<std::string> restart;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, kOurs},
           {"", kOurs},
           // Theirs after ours: where both name a tunable, theirs holds.
           {"glibc.malloc.arena_max=4", kOurs + ":glibc.malloc.arena_max=4"},
           {"glibc.malloc.tcache_count=0:glibc.malloc.check=0",
            kOurs + ":glibc.malloc.tcache_count=0:glibc.malloc.check=0"},
           // The user decided about huge pages: no restart.
           {"glibc.malloc.hugetlb=0", std::nullopt},
           {"glibc.malloc.check=0:glibc.malloc.hugetlb=2", std::nullopt},
           // A longer name that only begins like it decides nothing.
           {"glibc.malloc.hugetlbx=1", kOurs + ":glibc.malloc.hugetlbx=1"},
       }) {
    SCOPED_TRACE(c.user ? c.user : "(not set)");
    EXPECT_EQ(tunables_to_restart_with(c.user), c.restart);
  }
  // What the restarted process puts back: removed, or the value as it was
  // (an empty one and one holding '=' included).
  EXPECT_EQ(user_tunables("-"), std::nullopt);
  EXPECT_EQ(user_tunables("="), std::string());
  EXPECT_EQ(user_tunables("=glibc.malloc.check=0"),
            std::string("glibc.malloc.check=0"));
}

// The environment a process was started with, NAME=value each (the C
// library may have cut GLIBC_TUNABLES' own entry short while reading it).
std::vector<std::string> start_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ",
                   std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < all.size()) {
    const std::size_t end = all.find('\0', from);
    out.push_back(all.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

std::optional<std::string> value_of(const std::vector<std::string>& env,
                                    const std::string& name) {
  for (const auto& e : env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return std::nullopt;
}

// Whether the process's heap was marked for huge pages (VmFlags "hg" of
// its [heap] in smaps): what the allocator does with the setting.
bool heap_on_huge_pages(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool in_heap = false;
  while (std::getline(in, line)) {
    if (line.find("[heap]") != std::string::npos) in_heap = true;
    if (in_heap && line.rfind("VmFlags:", 0) == 0)
      return (line + " ").find(" hg ") != std::string::npos;
  }
  return false;
}

// The kernel gives huge pages where a program asks for them.
bool huge_pages_on_request() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(in, mode);
  return mode.find("[madvise]") != std::string::npos;
}

TEST(AllocatorSettingsTest, TheProcessRunsWithTheSettingsAfterOneRestart) {
  testkit::TempDir pages;
  struct Case {
    std::string user;  // GLIBC_TUNABLES the process is started with
    bool restarted;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"glibc.malloc.check=0", true},
           {"glibc.malloc.hugetlb=0", false},
       }) {
    SCOPED_TRACE(c.user);
    testkit::HostProcess host(pages.path().string(),
                              {"GLIBC_TUNABLES=" + c.user});
    // Answering on its port: the restart, if any, is behind it, with the
    // same process id.
    ASSERT_GT(host.port(), 0);
    // Served once, so the stop at the end finds it serving.
    httplib::Client client("127.0.0.1", host.port());
    EXPECT_TRUE(client.Get("/"));
    const std::vector<std::string> env = start_environment(host.pid());
    EXPECT_EQ(
        value_of(env, kUserTunablesVariable),
        c.restarted ? std::optional<std::string>("=" + c.user) : std::nullopt);
    if (huge_pages_on_request()) {
      EXPECT_EQ(heap_on_huge_pages(host.pid()), c.restarted);
    }
  }
}

}  // namespace
}  // namespace folvane::app
