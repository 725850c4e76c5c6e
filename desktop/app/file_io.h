// File access of the commands. Functions return the operating system's error
// (format it with os_error_text() from error.h: "{description} (os error
// {n})") rather than throwing, so each command can put it behind its own
// German prefix.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "document.h"
#include "renderer/engine.h"

namespace folvane::app {

// Reads the whole file.
std::error_code read_file(const std::string& path, Bytes& out);

// Writes a file for the user: the data goes to a new temporary file in the
// target's folder, is flushed to disk and then renamed over the target, so a
// failure never leaves a half-written or destroyed file. An existing target
// keeps its permission bits; a symbolic link as target is followed (the file
// it points to is replaced, the link stays).
std::error_code write_file_atomic(const std::string& path, ByteView data);

// The step both writers share: a new temporary file beside `target`, flushed,
// then renamed over `target` (whatever stands there, a link included, is
// replaced). An existing regular file keeps its permission bits.
std::error_code replace_file(const std::string& target, ByteView data);

// The system's temporary folder: $TMPDIR when set and not empty, else /tmp.
std::string temp_dir();

// Writes a file with a fixed name in the temporary folder. The name is opened
// without following a symbolic link, must be a regular file of this user,
// and is left readable by the user only. `full_path` receives the path.
std::error_code write_private_temp_file(const std::string& name, ByteView data,
                                        std::string& full_path);

// Environment access through one lock (setenv is not thread-safe).
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);

}  // namespace folvane::app
