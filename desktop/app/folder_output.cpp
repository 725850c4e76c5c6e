/*
 * Joins folder and name, refuses only a directory standing under that name, and otherwise hands
 * the full path to replace_file.
 */
#include "folder_output.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "file_io.h"

namespace folvane::app {

std::error_code write_file_in_folder(const std::string& dir,
                                     const std::string& name, ByteView data,
                                     std::string& path) {
  namespace fs = std::filesystem;
  path = (fs::path(dir) / name).string();
  struct stat st {};
  // lstat judges the name itself, so a link to a directory is not refused but replaced.
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
  return replace_file(path, data);
}

}  // namespace folvane::app
