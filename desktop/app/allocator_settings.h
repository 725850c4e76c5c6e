// The C library's allocator as this program wants it, set before anything
// else runs.
//
// The document work (merging, splitting, compressing, opening) builds qpdf's
// object model: millions of small objects, gigabytes on large manuals. With
// the allocator's defaults each 4 KiB of that memory is a page fault of its
// own, and the command thread gets an arena of its own that transparent huge
// pages never reach; the faults and the allocator growing that arena were
// most of a ten-manual merge. Two settings mend it:
//   glibc.malloc.hugetlb=1    the heap asks the kernel for huge pages
//                             (madvise), a 512th of the faults
//   glibc.malloc.arena_max=1  every thread allocates from the one heap
//                             those settings reach
// The C library reads them only when a process starts (GLIBC_TUNABLES), so
// the program starts itself once more with them; the restarted process then
// puts the variable back as the user had it, so that the processes it starts
// (the web view's, an opened link's) do not inherit them.
#pragma once

#include <optional>
#include <string>

namespace folvane::app {

// The settings, in GLIBC_TUNABLES' form.
inline constexpr const char* kAllocatorTunables =
    "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1";

// The environment variable the restarted process reads the user's own
// GLIBC_TUNABLES from: "-" when it was not set, "=" and the value when it
// was.
inline constexpr const char* kUserTunablesVariable = "FOLVANE_USER_TUNABLES";

// GLIBC_TUNABLES to restart with, given what the user set (nullptr: not
// set): ours first and the user's after them, so that a tunable the user
// names keeps the user's value. nullopt when no restart is wanted: the user
// decided about huge pages themselves.
std::optional<std::string> tunables_to_restart_with(const char* user);

// What the restarted process puts back from kUserTunablesVariable's value:
// nullopt to remove GLIBC_TUNABLES, else its value.
std::optional<std::string> user_tunables(const std::string& kept);

// First thing in main, before any thread starts: restarts the program with
// kAllocatorTunables (same executable, arguments and process id), or, in
// the restarted process, puts the environment back. Where the restart is
// not possible the program goes on with the allocator's defaults.
void apply_allocator_settings(char** argv);

}  // namespace folvane::app
