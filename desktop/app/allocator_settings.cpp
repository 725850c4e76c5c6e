#include "allocator_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace folvane::app {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";

// Whether `list` (name=value:name=value...) names `name`.
bool names(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view item = list.substr(0, colon);
    if (item.substr(0, item.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> tunables_to_restart_with(const char* user) {
  if (user == nullptr || *user == '\0') return std::string(kAllocatorTunables);
  if (names(user, "glibc.malloc.hugetlb")) return std::nullopt;
  return std::string(kAllocatorTunables) + ":" + user;
}

std::optional<std::string> user_tunables(const std::string& kept) {
  if (kept.empty() || kept[0] != '=') return std::nullopt;
  return kept.substr(1);
}

void apply_allocator_settings(char** argv) {
#if defined(__GLIBC__)
  // Called before any thread exists, so the environment may be changed
  // without its lock.
  if (const char* kept = std::getenv(kUserTunablesVariable)) {
    // The restarted process: its allocator has the settings now.
    const std::optional<std::string> user = user_tunables(kept);
    if (user)
      ::setenv(kTunables, user->c_str(), 1);
    else
      ::unsetenv(kTunables);
    ::unsetenv(kUserTunablesVariable);
    return;
  }
  const char* user = std::getenv(kTunables);
  const std::optional<std::string> wanted = tunables_to_restart_with(user);
  if (!wanted || argv == nullptr || argv[0] == nullptr) return;
  const std::string keep = user ? "=" + std::string(user) : std::string("-");
  ::setenv(kUserTunablesVariable, keep.c_str(), 1);
  ::setenv(kTunables, wanted->c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Not restarted (no /proc, no permission): on with the defaults, and the
  // environment as it was.
  if (user)
    ::setenv(kTunables, user, 1);
  else
    ::unsetenv(kTunables);
  ::unsetenv(kUserTunablesVariable);
#else
  (void)argv;
#endif
}

}  // namespace folvane::app
