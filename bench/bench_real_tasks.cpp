// One user action on a real document through the command layer, in a
// process of its own, so that the comparison scripts can time the whole
// process beside the peer tool doing the same work (both sides open and read
// the file, both write their result to disk).
//
//   bench_real_tasks render FILE FIRST COUNT [WIDTH]
//       open_document, render_page of COUNT pages from FIRST (0-based) at
//       WIDTH pixels (default 1000)
//   bench_real_tasks search FILE WORD
//       open_document, search_document (reads every page's text first, as
//       the first search does); prints the number of pages with hits
//   bench_real_tasks pdfa FILE OUT
//       open_document, export_pdfa to OUT
//   bench_real_tasks sign FILE OUT [P12]
//       open_document, sign_document_crypto with the PKCS#12 file P12
//       (password "geheim"; without it a fresh RSA-2048 identity is made
//       before the clock starts), save_document to OUT
//   bench_real_tasks cycles FILE N
//       N times open_document, render_page of the first page, close_document;
//       prints the resident memory after cycles 1, 10, 25, 50, 75, ..., N
//
// Prints "OPERATION MILLISECONDS" for the timed commands (the process's wall
// time, which the scripts take, also holds the start of the program).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "command_client.h"
#include "kit/check.h"
#include "kit/sign_kit.h"

namespace {

using folvane::app::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// Resident memory of this process in kB.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class Program : public folvane::bench::CommandClient {
 public:
  Json call(const std::string& name, const Json& args) {
    return call_json(name, args);
  }
  std::size_t open(const std::string& path) {
    return call("open_document", {{"path", path}})["page_count"]
        .get<std::size_t>();
  }
};

int run(int argc, char** argv) {
  const std::string op = argv[1];
  const std::string path = argv[2];
  const auto arg = [&](int i, const char* fallback) {
    return std::string(argc > i ? argv[i] : fallback);
  };
  Program app;
  if (op == "render") {
    const auto start = Clock::now();
    const std::size_t pages = app.open(path);
    const std::size_t first = std::stoul(arg(3, "0"));
    const std::size_t count = std::stoul(arg(4, "20"));
    const std::uint32_t width = std::stoul(arg(5, "1000"));
    for (std::size_t p = first; p < first + count && p < pages; ++p)
      app.call("render_page", {{"pageIndex", p}, {"width", width}});
    std::printf("render %.1f\n", ms_since(start));
  } else if (op == "search") {
    const auto start = Clock::now();
    app.open(path);
    const Json hits = app.call("search_document", {{"query", arg(3, "font")}});
    std::printf("search %.1f pages=%zu\n", ms_since(start), hits.size());
  } else if (op == "pdfa") {
    const auto start = Clock::now();
    app.open(path);
    app.call("export_pdfa", {{"outputPath", arg(3, "out.pdf")}});
    std::printf("pdfa %.1f\n", ms_since(start));
  } else if (op == "sign") {
    folvane::testkit::TempDir dir;
    const std::string p12 =
        argc > 4 ? std::string(argv[4])
                 : folvane::testkit::make_signing_files(dir.path())
                       .modern_p12.string();
    const auto start = Clock::now();
    app.open(path);
    app.call("sign_document_crypto",
             {{"certPath", p12},
              {"password", folvane::testkit::kP12Password},
              {"reason", "Freigabe"}});
    app.call("save_document", {{"path", arg(3, "out.pdf")}});
    std::printf("sign %.1f\n", ms_since(start));
  } else if (op == "cycles") {
    const int n = std::stoi(arg(3, "100"));
    std::printf("cycles before %ld\n", resident_kb());
    for (int i = 1; i <= n; ++i) {
      app.open(path);
      app.call("render_page", {{"pageIndex", 0}, {"width", 800}});
      app.call("close_document", Json::object());
      if (i == 1 || i == 10 || i % 25 == 0 || i == n)
        std::printf("cycle %d %ld\n", i, resident_kb());
    }
    std::printf("peak %ld\n", peak_kb());
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OPERATION FILE [ARGUMENTS]\n", argv[0]);
    return 2;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
}
