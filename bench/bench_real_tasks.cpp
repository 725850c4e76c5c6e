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
//   bench_real_tasks search_folder FOLDER WORD [DOCUMENT]
//       search_folder of WORD in FOLDER (case-insensitive); prints the hits
//       and the files. With DOCUMENT open meanwhile, its pages are rendered
//       one after another while the search runs, as a user would leaf
//       through it, and the slowest and the median render are printed
//   bench_real_tasks search_files WORD FILE...
//       search_file_detail of WORD in each FILE in turn; prints the hits
//   bench_real_tasks compress FILE PROFILE OUT
//       open_document, compress_document with PROFILE at once (no estimate
//       before it), save_document to OUT; prints the result's size
//   bench_real_tasks strip FILE OUT
//       open_document, strip_metadata ("Metadaten entfernen"),
//       save_document to OUT
//   bench_real_tasks readings FILE
//       the judgement whether qpdf and PDFium read FILE alike, as the
//       writes on qpdf's model make it beside their work (no document
//       opened); prints whether they part
//   bench_real_tasks attach FILE DATA OUT
//       open_document, add_attachment of the file DATA, save_document to OUT
//       (OUT "-": not saved)
//   bench_real_tasks extract FILE INDEX OUT
//       open_document, save_attachment of attachment INDEX to OUT
//   bench_real_tasks cycles FILE N
//       N times open_document, render_page of the first page, close_document;
//       prints the resident memory after cycles 1, 10, 25, 50, 75, ..., N
//
// Prints "OPERATION MILLISECONDS" for the timed commands (the process's wall
// time, which the scripts take, also holds the start of the program).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "command_client.h"
#include "folvane/objects/readings.h"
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
  } else if (op == "search_folder") {
    const std::size_t pages = argc > 4 ? app.open(argv[4]) : 0;
    const auto start = Clock::now();
    std::promise<std::pair<bool, std::string>> reply;
    auto replied = reply.get_future();
    app.call_async("search_folder",
                   {{"folder", path},
                    {"query", arg(3, "font")},
                    {"caseSensitive", false},
                    {"wholeWord", false},
                    {"useRegex", false}},
                   [&](bool ok, std::string body) {
                     reply.set_value({ok, std::move(body)});
                   });
    std::vector<double> renders;
    for (std::size_t p = 0;
         pages > 0 &&
         replied.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         ++p) {
      const auto asked = Clock::now();
      app.call("render_page", {{"pageIndex", p % pages}, {"width", 800}});
      renders.push_back(ms_since(asked));
    }
    const auto [ok, body] = replied.get();
    if (!ok) throw std::runtime_error("search_folder: " + body);
    const Json summary = Json::parse(body);
    std::size_t hits = 0;
    for (const Json& r : summary["results"]) hits += r["hits"].size();
    std::printf("search_folder %.1f hits=%zu files=%zu skipped=%zu",
                ms_since(start), hits, summary["scanned"].get<std::size_t>(),
                summary["skipped"].get<std::size_t>());
    if (!renders.empty()) {
      std::sort(renders.begin(), renders.end());
      std::printf(" renders=%zu median=%.1f slowest=%.1f", renders.size(),
                  renders[renders.size() / 2], renders.back());
    }
    std::printf("\n");
  } else if (op == "search_files") {
    const auto start = Clock::now();
    std::size_t hits = 0;
    for (int i = 3; i < argc; ++i)
      hits += app.call("search_file_detail", {{"path", argv[i]},
                                              {"query", path},
                                              {"caseSensitive", false},
                                              {"wholeWord", false},
                                              {"useRegex", false}})["hits"]
                  .size();
    std::printf("search_files %.1f hits=%zu files=%d\n", ms_since(start), hits,
                argc - 3);
  } else if (op == "compress") {
    const auto start = Clock::now();
    app.open(path);
    const Json result =
        app.call("compress_document", {{"profile", arg(3, "balanced")}});
    app.call("save_document", {{"path", arg(4, "out.pdf")}});
    std::printf("compress %.1f size=%llu\n", ms_since(start),
                static_cast<unsigned long long>(
                    result.at("compressed_size").get<std::uint64_t>()));
  } else if (op == "strip") {
    const auto start = Clock::now();
    app.open(path);
    app.call("strip_metadata", Json::object());
    app.call("save_document", {{"path", arg(3, "out.pdf")}});
    std::printf("strip %.1f\n", ms_since(start));
  } else if (op == "readings") {
    const folvane::Bytes bytes = folvane::testkit::read_file(path);
    const auto start = Clock::now();
    const bool part = folvane::readers_part_ways(bytes);
    std::printf("readings %.1f part=%d\n", ms_since(start), part);
  } else if (op == "attach") {
    const auto start = Clock::now();
    app.open(path);
    app.call("add_attachment", {{"filePath", arg(3, "data.bin")}});
    if (arg(4, "out.pdf") != "-")
      app.call("save_document", {{"path", arg(4, "out.pdf")}});
    std::printf("attach %.1f\n", ms_since(start));
  } else if (op == "extract") {
    const auto start = Clock::now();
    app.open(path);
    app.call("save_attachment", {{"index", std::stoul(arg(3, "0"))},
                                 {"outputPath", arg(4, "out.bin")}});
    std::printf("extract %.1f\n", ms_since(start));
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
