// One user action on a real document through the dispatcher, in a process of
// its own, from a fresh open: the program starts, opens the document and does
// the action at once (the background work that opening starts runs as it
// would), then saves where the user would. bench/real_documents.sh times the
// whole process beside the peer tool doing the same work in the same run.
//
//   bench_real_documents OPERATION FILE [ARGUMENT] [OUT]
//
// OPERATION:
//   open_page      open_document + render_page of page ARGUMENT (counted
//                  from 1, "last" for the last page), 800 pixels wide
//   rotate         rotate_page of page ARGUMENT (from 1) by 90 degrees
//   redact         apply_redactions of one area on page ARGUMENT (from 1):
//                  x 72, y 500, 300 x 60 points (bench/mutool_redact.js
//                  redacts the same area)
//   redact_search  redact_by_search of the word ARGUMENT
// With OUT the edit is saved there (save_document). The process then ends as
// the program ends (CommandClient::end_as_program).
//
// Prints "OPERATION TOTAL open OPEN action ACTION save SAVE" in milliseconds
// (TOTAL from before open_document; the script times the process too) and,
// for redact_search, the number of hits.
#include <chrono>
#include <cstdio>
#include <string>

#include "command_client.h"

namespace {

using folvane::app::Json;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OPERATION FILE ARGUMENT [OUT]\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  const std::string path = argv[2];
  const std::string arg = argv[3];
  const std::string out = argc > 4 ? argv[4] : "";
  try {
    folvane::bench::CommandClient app;
    const auto start = Clock::now();
    const Json info = Json::parse(app.call("open_document", {{"path", path}}));
    const auto opened = Clock::now();
    const std::size_t pages = info["page_count"].get<std::size_t>();
    const auto page = [&] {
      return arg == "last" ? pages - 1 : std::stoul(arg) - 1;
    };
    std::string extra;
    if (op == "open_page") {
      app.call("render_page", {{"pageIndex", page()}, {"width", 800}});
    } else if (op == "rotate") {
      app.call("rotate_page", {{"pageIndex", page()}, {"degrees", 90}});
    } else if (op == "redact") {
      // A block of text in the upper half of the page.
      const Json area = {{"page", page()},
                         {"x", 72},
                         {"y", 500},
                         {"width", 300},
                         {"height", 60}};
      app.call("apply_redactions", {{"areas", Json::array({area})}});
    } else if (op == "redact_search") {
      extra = " hits " + app.call("redact_by_search",
                                  {{"query", arg}, {"isRegex", false}});
    } else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
    const auto acted = Clock::now();
    if (!out.empty()) app.call("save_document", {{"path", out}});
    const auto saved = Clock::now();
    app.end_as_program();
    std::printf("%s %.1f open %.1f action %.1f save %.1f%s\n", op.c_str(),
                ms_between(start, saved), ms_between(start, opened),
                ms_between(opened, acted), ms_between(acted, saved),
                extra.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), e.what());
    return 1;
  }
}
