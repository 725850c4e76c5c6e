// Writing output files into a folder the user chose (the parts of a split).
#pragma once

#include <string>
#include <system_error>

#include "document.h"
#include "renderer/engine.h"

namespace folvane::app {

// Writes `data` as the file `name` (a single name component) in `dir`: to a
// new temporary file in that folder first, flushed and then renamed over the
// name, so a failure never leaves a half-written file. Whatever stood under
// the name is replaced, a symbolic link included: the link itself is
// replaced, never the file it points to, so nothing outside the folder is
// written. An existing regular file keeps its permission bits. `path`
// receives the full path.
std::error_code write_file_in_folder(const std::string& dir,
                                     const std::string& name, ByteView data,
                                     std::string& path);

}  // namespace folvane::app
