#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "folvane/engine/engine.h"

namespace folvane::shell {

// How a print job ended: printed (handed to the printer or written to the
// chosen file), cancelled by the user, or failed with a German error text.
struct PrintOutcome {
  enum class Kind { Printed, Cancelled, Failed } kind;
  std::string error;
};

// Prints `pages` (0-based, in this order) of the PDF file `file` through
// GTK's print operation: the print dialog, with the user's last printer and
// settings, then each page rendered by the engine at the printer's
// resolution. With `without_dialog` the last settings are used as they are
// (automation and tests). `done` is called once, on the main thread.
void print_pages(GtkWindow* parent, std::shared_ptr<const PdfEngine> engine,
                 const std::string& file, std::vector<std::size_t> pages,
                 const std::string& job_name, bool without_dialog,
                 std::function<void(const PrintOutcome&)> done);

}  // namespace folvane::shell
