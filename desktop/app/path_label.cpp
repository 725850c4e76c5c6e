/*
 * Trims the path's trailing slashes and "/." endings, then shows its last component, or the whole
 * path when that is empty, "." or "..".
 */
#include "path_label.h"

#include <string_view>

#include "json_reply.h"

namespace folvane::app {

std::string path_label(const std::string& path) {
  std::string_view p = path;
  // Loops because the two trims can alternate: "a/./" becomes "a/.", then "a".
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // "dir/." names dir itself.
    if (p.size() > 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = p.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return lossy_utf8(path);
  return lossy_utf8(last);
}

}  // namespace folvane::app
