// File access of the commands. Functions return the operating system's error
// (format it with os_error_text() from error.h: "{description} (os error
// {n})") rather than throwing, so each command can put it behind its own
// German prefix.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "folvane/base/held_bytes.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/document.h"

namespace folvane::app {

// Paths from the page are refused here, before any file is touched, with
// errors of their own category whose message is the German text below
// (os_error_text() gives it as it is).
inline constexpr const char* kNulPathText =
    "Ungültiger Pfad: Der Pfad enthält ein NUL-Zeichen";
inline constexpr const char* kNotRegularFileText =
    "Keine reguläre Datei: Nur gewöhnliche Dateien können gelesen werden";
inline constexpr const char* kRelativePathText =
    "Ungültiger Pfad: Ein Zielpfad muss absolut sein (er hinge sonst vom "
    "Arbeitsordner des Programms ab)";
enum class PathError { ContainsNul = 1, NotRegularFile = 2, Relative = 3 };
const std::error_category& path_error_category();
std::error_code make_error_code(PathError e);

// The check every command runs on a path it takes from the page before
// using it: a NUL inside the path would cut it short in every system call,
// so such a path is refused. All functions of this file run it themselves;
// a command that touches a path through anything else (stat, opendir,
// std::filesystem, a library) calls it first.
std::error_code check_user_path(std::string_view path);

// The check of a path the page names for writing (a file or a folder to
// write into): check_user_path, and it must be absolute; a relative one
// would be taken from the process's working folder, which the user never
// chose. Commands run it before any work, through the OutputPath argument
// type (args.h); the writers of this file and folder_output run it too.
std::error_code check_output_path(std::string_view path);

// Reads the whole file. Only a regular file is read: the path is opened
// without blocking and checked on the open descriptor, so a FIFO or a
// device is refused (PathError::NotRegularFile) instead of stalling the
// caller or reading without end.
std::error_code read_file(const std::string& path, Bytes& out);

// Opens a file for reading as read_file does (the path checked, opened
// without blocking, only a regular file); the caller closes `fd`.
std::error_code open_regular_file(const std::string& path, int& fd);

// The same file held for reading as a document (held_bytes.h): a large file
// on a local disk is mapped as opened instead of copied into memory.
std::error_code read_file(const std::string& path, HeldBytes& out);

// Writes a file for the user: the data goes to a new temporary file in the
// target's folder, is flushed to disk and then renamed over the target, so a
// failure never leaves a half-written or destroyed file. An existing target
// keeps its permission bits; a symbolic link as target is followed (the file
// it points to is replaced in its own folder, the link stays). Where a rename
// would take away what the user has -- a file with several hard links, a
// folder the user may not write (while the file is writable), a target that
// is no regular file -- the file is overwritten in place instead, from the
// complete data in memory, and the log says so.
std::error_code write_file_atomic(const std::string& path, ByteView data);

// The same for data made while they are written (a large attachment
// decoded as it goes), never whole in memory: `make` hands each piece, in
// order, to the writer it is given, which answers the write's error, and
// returns the first error (or none); what it throws passes on. Where the
// file is overwritten in place (above), the pieces are collected first.
using MakePieces = std::function<std::error_code(
    const std::function<std::error_code(ByteView)>& write)>;
std::error_code write_file_atomic(const std::string& path,
                                  const MakePieces& make);

// The step both writers share: a new temporary file beside `target`, flushed,
// then renamed over `target` (whatever stands there, a link included, is
// replaced). An existing regular file keeps its permission bits.
std::error_code replace_file(const std::string& target, ByteView data);

// A new temporary file in the folder `dir` holding `data`, with the
// permission bits `mode` (0: as the umask gives them), flushed to disk when
// `flush` is set; otherwise its writing to disk is only started (a later
// sync waits for it). `temp_path` receives its path; on an error nothing of
// it stays.
std::error_code write_temp_file(const std::string& dir, ByteView data,
                                unsigned mode, std::string& temp_path,
                                bool flush);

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
