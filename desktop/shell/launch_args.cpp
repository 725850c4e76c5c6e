/*
 * Interprets the command line of the first launch and of a second launch, and turns dropped or
 * system-supplied file URLs into local paths. ends_with_pdf decides which arguments count.
 * absolute_against makes a single-file argument absolute, and both start_file_argument and
 * classify_second_launch rely on it. local_paths_from_uri_list splits a URI list and hands each
 * line to local_path_from_uri, which checks the scheme and host and percent-decodes the rest.
 */
#include "launch_args.h"

namespace folvane::shell {

bool ends_with_pdf(std::string_view text) {
  // Lower-casing cannot turn a non-ASCII character into '.', 'p', 'd' or
  // 'f', so an ASCII comparison of the last four bytes is exact.
  if (text.size() < 4) return false;
  const auto tail = text.substr(text.size() - 4);
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return tail[0] == '.' && lower(tail[1]) == 'p' && lower(tail[2]) == 'd' &&
         lower(tail[3]) == 'f';
}

std::optional<std::vector<std::string>> merge_launch_paths(
    const std::vector<std::string>& argv) {
  // Example: {"prog", "--merge", "a.PDF", "b.txt"} gives {"a.PDF"}; when no argument ends in
  // ".pdf", the result is an empty list rather than nothing.
  if (argv.size() < 3 || argv[1] != "--merge") return std::nullopt;
  std::vector<std::string> paths;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    if (ends_with_pdf(argv[i])) paths.push_back(argv[i]);
  }
  return paths;
}

std::string absolute_against(const std::string& path,
                             const std::filesystem::path& cwd) {
  std::filesystem::path p(path);
  // Example: "docs/../a.pdf" against "/tmp/work" gives "/tmp/work/a.pdf"; with an empty cwd the
  // path is returned unchanged.
  if (p.is_absolute() || cwd.empty()) return path;
  return (cwd / p).lexically_normal().string();
}

std::optional<std::string> start_file_argument(
    const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  if (argv.size() < 2 || argv[1] == "--merge" || !ends_with_pdf(argv[1])) {
    return std::nullopt;
  }
  return absolute_against(argv[1], cwd);
}


Handover classify_second_launch(const std::vector<std::string>& argv,
                                const std::filesystem::path& cwd) {
  Handover h;
  if (argv.size() < 2) return h;
  // Unlike merge_launch_paths, a lone "--merge" still signals MergeReady; a first argument that
  // does not end in ".pdf" leaves Kind::Nothing.
  if (argv[1] == "--merge") {
    h.kind = Handover::Kind::MergeReady;
  } else if (ends_with_pdf(argv[1])) {
    h.kind = Handover::Kind::OpenFile;
    h.path = absolute_against(argv[1], cwd);
  }
  return h;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> local_path_from_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  // The scheme is compared without regard to case; the host "localhost" is compared exactly.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  auto rest = uri.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  auto encoded = rest.substr(slash);
  // A query or fragment is no part of a local path.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      path.push_back(c);
      i += 2;
    } else {
      path.push_back(encoded[i]);
    }
  }
  return path;
}

std::vector<std::string> local_paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    auto line = list.substr(start, end - start);
    // Only trailing carriage returns and spaces are cut, so CRLF lists work; leading spaces stay
    // and make the line fail the scheme check.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() != '#') {
      if (auto p = local_path_from_uri(line)) out.push_back(std::move(*p));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace folvane::shell
