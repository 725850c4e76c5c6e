// folvane_test_host --port 0 --page-dir <dir> --config <folvane.conf.json>
//                   --pdfium <dir>
//                   [--update-endpoint URL] [--update-pubkey BASE64]
//                   [--update-exe PATH]
// Prints "LISTENING <port>" once it accepts connections. The update options
// point the updater at a loopback server, a test key and a stand-in
// executable; without them it uses the application context's settings.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "test_host.h"
#include "updater.h"

namespace {
// Set by SIGINT or SIGTERM. The handler only sets it: the server is told
// by a thread of its own, again until it has stopped, because a stop that
// arrives before the server has started listening would otherwise be lost
// and the host would never exit.
volatile std::sig_atomic_t g_stop_requested = 0;
void on_signal(int) { g_stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  folvane::log::init();
  int port = 0;
  std::string update_endpoint, update_pubkey, update_exe;
  folvane::app::TestHostOptions options{FOLVANE_PAGE_DIR, FOLVANE_APP_CONFIG,
                                        FOLVANE_PDFIUM_DIR};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (a == "--page-dir" && has_value) {
      options.page_dir = argv[++i];
    } else if (a == "--config" && has_value) {
      options.config_path = argv[++i];
    } else if (a == "--pdfium" && has_value) {
      options.pdfium_dir = argv[++i];
    } else if (a == "--update-endpoint" && has_value) {
      update_endpoint = argv[++i];
    } else if (a == "--update-pubkey" && has_value) {
      update_pubkey = argv[++i];
    } else if (a == "--update-exe" && has_value) {
      update_exe = argv[++i];
    } else {
      std::cerr << "Aufruf: folvane_test_host --port N --page-dir DIR "
                   "--config DATEI --pdfium DIR\n";
      return 2;
    }
  }
  try {
    {
      folvane::app::update::UpdaterSettings us;
      std::ifstream in(options.config_path);
      std::stringstream text;
      text << in.rdbuf();
      const auto conf = nlohmann::json::parse(text.str(), nullptr, false);
      if (conf.is_object()) {
        us.current_version = conf.value("version", "");
        const auto updater = conf.value("plugins", nlohmann::json::object())
                                 .value("updater", nlohmann::json::object());
        for (const auto& e :
             updater.value("endpoints", nlohmann::json::array()))
          if (e.is_string()) us.endpoints.push_back(e.get<std::string>());
        us.pubkey = updater.value("pubkey", "");
      }
      if (!update_endpoint.empty()) us.endpoints = {update_endpoint};
      if (!update_pubkey.empty()) us.pubkey = update_pubkey;
      // Never the host's own file: an update would replace the test host.
      us.executable = update_exe.empty() ? "/nonexistent/folvane" : update_exe;
      // The host has no program to restart; the log line tells the tests.
      us.restart = [] { std::cout << "RESTART" << std::endl; };
      folvane::app::update::configure(std::move(us));
    }
    folvane::app::TestHost host(options);
    const int bound = host.bind(port);
    if (bound < 0) {
      std::cerr << "Port " << port << " auf 127.0.0.1 nicht verfügbar\n";
      return 1;
    }
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
      while (!finished) {
        if (g_stop_requested) host.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "LISTENING " << bound << std::endl;
    const bool ok = host.run();
    finished = true;
    stopper.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
