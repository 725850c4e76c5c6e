// The dialog service of the page: native open and save choosers and a
// confirmation. Each shows without blocking the main loop and calls `done`
// once with the answer (paths as JSON text, null when cancelled; a flag for
// the confirmation).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace folvane::shell {

using DialogDone = std::function<void(const nlohmann::ordered_json& answer)>;

// options: title, multiple, directory, filters [{name, extensions}],
// defaultPath. Answer: a path, a list of paths (multiple) or null.
void show_open_dialog(GtkWindow* parent, const nlohmann::ordered_json& options,
                      DialogDone done);
// options: title, defaultPath, filters. Answer: a path or null.
void show_save_dialog(GtkWindow* parent, const nlohmann::ordered_json& options,
                      DialogDone done);
// options: title, okLabel, cancelLabel, kind ("info", "warning", "error").
// Answer: true or false.
void show_confirm_dialog(GtkWindow* parent, const std::string& message,
                         const nlohmann::ordered_json& options,
                         DialogDone done);

// A case-insensitive glob for one file ending: "pdf" gives "*.[pP][dD][fF]".
std::string extension_pattern(const std::string& extension);

}  // namespace folvane::shell
