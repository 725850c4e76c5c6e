// Writing output files into a folder the user chose (the parts of a split).
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "folvane/engine/engine.h"
#include "folvane/objects/document.h"

namespace folvane::app {

// Many files for one folder, written as they are made and put in place
// together: each goes to a temporary file in the folder at once (so only one
// needs to be in memory), commit() flushes them all with one sync of the
// file system and then renames each over its name, in order, so a failure
// never leaves a half-written file. Whatever stood under a name is
// replaced, a symbolic link included: the link itself is replaced, never the
// file it points to, so nothing outside the folder is written; an existing
// regular file keeps its permission bits. Temporary files that were
// not committed are removed when the batch ends, so an abandoned batch
// leaves the folder as it was.
class FolderBatch {
 public:
  explicit FolderBatch(std::string dir);
  ~FolderBatch();
  FolderBatch(const FolderBatch&) = delete;
  FolderBatch& operator=(const FolderBatch&) = delete;

  // Writes the file to be put in place as `name`. On an error nothing of
  // this file stays; the files added before it are unaffected.
  std::error_code add(const std::string& name, ByteView data);
  // Makes the added files durable and renames them into place. `paths`
  // receives the full path of every file put in place; on an error the ones
  // before it are in place, the rest are removed.
  std::error_code commit(std::vector<std::string>& paths);

 private:
  struct Pending {
    std::string temp;
    std::string target;
  };
  std::string dir_;
  std::vector<Pending> pending_;
};

}  // namespace folvane::app
