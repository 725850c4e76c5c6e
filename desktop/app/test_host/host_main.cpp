// folvane_test_host --port 0 --page-dir <dir> --config <folvane.conf.json>
//                   --pdfium <dir>
// Prints "LISTENING <port>" once it accepts connections.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "error.h"
#include "log.h"
#include "test_host.h"

namespace {
// Set only between a successful bind and the return of run(), so a signal outside that window does
// nothing.
folvane::app::TestHost* g_host = nullptr;
void on_signal(int) {
  if (g_host) g_host->stop();
}
}  // namespace

int main(int argc, char** argv) {
  folvane::log::init();
  int port = 0;
  // Build-time defaults, which the flags below override.
  folvane::app::TestHostOptions options{FOLVANE_PAGE_DIR, FOLVANE_APP_CONFIG,
                                        FOLVANE_PDFIUM_DIR};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given as the last argument without a value, like an unknown flag, falls through to
    // the usage text and exit code 2.
    const bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      // atoi yields 0 for text that is not a number.
      port = std::atoi(argv[++i]);
    } else if (a == "--page-dir" && has_value) {
      options.page_dir = argv[++i];
    } else if (a == "--config" && has_value) {
      options.config_path = argv[++i];
    } else if (a == "--pdfium" && has_value) {
      options.pdfium_dir = argv[++i];
    } else {
      std::cerr << "Aufruf: folvane_test_host --port N --page-dir DIR "
                   "--config DATEI --pdfium DIR\n";
      return 2;
    }
  }
  try {
    folvane::app::TestHost host(options);
    const int bound = host.bind(port);
    if (bound < 0) {
      std::cerr << "Port " << port << " auf 127.0.0.1 nicht verfügbar\n";
      return 1;
    }
    g_host = &host;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Writing to a closed connection then fails as an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The port printed is the one bind returned, not the flag. std::endl flushes, so a process
    // reading stdout sees the line at once.
    std::cout << "LISTENING " << bound << std::endl;
    const bool ok = host.run();
    // Cleared before the host is destroyed, so a late signal cannot reach a dead object.
    g_host = nullptr;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
