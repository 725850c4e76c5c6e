// The short name under which a file is shown: a search result's file name,
// a merged file's bookmark title.
#pragma once

#include <string>

namespace folvane::app {

// The last component of a path when it is a name (trailing slashes and "/."
// ignored), else the whole path as given (a root, or a path ending in the
// parent folder). Invalid UTF-8 is replaced.
std::string path_label(const std::string& path);

}  // namespace folvane::app
