// How the program reads its command line and the command line of a second
// launch. Only the first argument after the program path is examined:
// exactly "--merge" (case-sensitive) marks a merge launch; otherwise a first
// argument whose text ends in ".pdf" (any case) names a file to open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::shell {

bool ends_with_pdf(std::string_view text);

// The paths a "--merge" launch queues: every argument after "--merge" that
// ends in ".pdf", unchanged and in order. Nothing when this is no merge
// launch or when "--merge" stands alone (then no queue file is touched).
// `argv` includes the program path.
std::optional<std::vector<std::string>> merge_launch_paths(
    const std::vector<std::string>& argv);

// The file the first launch opens: the first argument when it is not
// "--merge" and ends in ".pdf", made absolute against `cwd` (when given) so
// that the recent-files list can open it again from anywhere.
std::optional<std::string> start_file_argument(
    const std::vector<std::string>& argv,
    const std::filesystem::path& cwd = {});

// What a second launch asks of the running instance.
struct Handover {
  enum class Kind { Nothing, MergeReady, OpenFile };
  Kind kind = Kind::Nothing;
  std::string path;  // for OpenFile: absolute
};

// A relative path is resolved against the second launch's working folder,
// since the running instance's own folder can be a different one.
Handover classify_second_launch(const std::vector<std::string>& argv,
                                const std::filesystem::path& cwd);

// Makes `path` absolute against `cwd` (lexically; nothing is looked up).
std::string absolute_against(const std::string& path,
                             const std::filesystem::path& cwd);

// Local paths of a "text/uri-list" (a drop or the system's open request):
// file URLs with no host or the host "localhost", percent-decoded. Lines
// starting with "#" are comments; other URLs are skipped.
std::vector<std::string> local_paths_from_uri_list(std::string_view list);
std::optional<std::string> local_path_from_uri(std::string_view uri);

}  // namespace folvane::shell
