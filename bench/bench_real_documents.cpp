// One command on a real document through the dispatcher, in a process of its
// own, timed as the user waits for it. bench/real_documents.sh runs it in
// turn with qpdf and mutool doing the same work, so that every figure stands
// beside the peer tool's, measured in the same run.
//
//   bench_real_documents OPERATION FILE [ARGUMENT]
//
// OPERATION (the timed part; opening the file is timed only where named):
//   open_first       open_document + render_page of the first page
//   open_last        open_document + render_page of the last page (End)
//   rotate           rotate_page of page ARGUMENT (default: the middle)
//   redact           apply_redactions with one area on page ARGUMENT
//   redact_search    redact_by_search of the word ARGUMENT
//   rotate_save      rotate_page, then save_document (the save is timed)
//
// Prints "OPERATION MILLISECONDS" and, for the redactions, the number of
// hits. The image width is 800 pixels, as the page asks at 100 %.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "command_client.h"
#include "dispatcher.h"
#include "json_reply.h"
#include "kit/check.h"
#include "state.h"

namespace {

using folvane::app::Json;
using Clock = std::chrono::steady_clock;

using Program = folvane::bench::CommandClient;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OPERATION FILE [ARGUMENT]\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  const std::string path = argv[2];
  const std::string arg = argc > 3 ? argv[3] : "";
  try {
    Program app;
    if (op == "open_first" || op == "open_last") {
      const auto start = Clock::now();
      const Json info =
          Json::parse(app.call("open_document", {{"path", path}}));
      const std::size_t pages = info["page_count"].get<std::size_t>();
      app.call(
          "render_page",
          {{"pageIndex", op == "open_first" ? 0 : pages - 1}, {"width", 800}});
      std::printf("%s %.1f\n", op.c_str(), ms_since(start));
      return 0;
    }
    const Json info = Json::parse(app.call("open_document", {{"path", path}}));
    const std::size_t pages = info["page_count"].get<std::size_t>();
    const auto page_arg = [&] {
      return arg.empty() ? pages / 2 : std::stoul(arg);
    };
    if (op == "rotate" || op == "rotate_save") {
      auto start = Clock::now();
      app.call("rotate_page", {{"pageIndex", page_arg()}, {"degrees", 90}});
      if (op == "rotate") {
        std::printf("%s %.1f\n", op.c_str(), ms_since(start));
        return 0;
      }
      const auto out = (std::filesystem::temp_directory_path() /
                        ("bench-save-" + std::to_string(::getpid()) + ".pdf"))
                           .string();
      start = Clock::now();
      app.call("save_document", {{"path", out}});
      std::printf("%s %.1f\n", op.c_str(), ms_since(start));
      std::filesystem::remove(out);
      return 0;
    }
    if (op == "redact") {
      // A block of text in the upper half of the page.
      const Json area = {{"page", page_arg()},
                         {"x", 72},
                         {"y", 500},
                         {"width", 300},
                         {"height", 60}};
      const auto start = Clock::now();
      app.call("apply_redactions", {{"areas", Json::array({area})}});
      std::printf("%s %.1f\n", op.c_str(), ms_since(start));
      return 0;
    }
    if (op == "redact_search") {
      const auto start = Clock::now();
      const std::string hits =
          app.call("redact_by_search", {{"query", arg}, {"isRegex", false}});
      std::printf("%s %.1f hits=%s\n", op.c_str(), ms_since(start),
                  hits.c_str());
      return 0;
    }
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), e.what());
    return 1;
  }
}
