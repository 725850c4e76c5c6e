// Compression and saving through the command layer, one document per
// process so that its peak memory can be read from outside
// (bench/compress_compare.sh runs it under /usr/bin/time).
//
//   bench_compress --write-inputs DIR
//       writes scan.pdf (20 pages, 300 dpi colour JPEG), scan-gray.pdf,
//       report.pdf (a generated report, classic table), manual.pdf (600
//       typeset pages, object streams) and manual-large.pdf (1,221 pages)
//   bench_compress --compress IN PROFILE OUT
//       prints "estimate <bytes> result <bytes> seconds <s> estimate-seconds
//       <s>" for estimate_compression and compress_document (then
//       save_document): sizes, the compression's time and the estimate's
//   bench_compress --edit-save IN OUT
//       prints "size <bytes> seconds <s>" for rotate_page + save_document
//   bench_compress --layout-cost IN
//       prints "layout <s> layout-cpu <s>": what writing a complete rewrite
//       of IN with object streams again costs
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "base/qpdf_memory.h"
#include "command_client.h"
#include "dispatcher.h"
#include "json_reply.h"
#include "kit/check.h"
#include "kit/producer_docs.h"
#include "objects/save_layout.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;
using folvane::app::Json;
using Clock = std::chrono::steady_clock;

class Session : public folvane::bench::CommandClient {
 public:
  Json call(const std::string& name, const Json& args) {
    return call_json(name, args);
  }
};

void write(const fs::path& path, const folvane::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

folvane::Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return folvane::Bytes(std::istreambuf_iterator<char>(in),
                        std::istreambuf_iterator<char>());
}

// CPU time of this thread: on a busy machine closer to the cost than the
// wall time.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace folvane::testkit;
  try {
    if (argc == 3 && std::strcmp(argv[1], "--write-inputs") == 0) {
      const fs::path dir = argv[2];
      ScanSpec scan;
      scan.pages = 20;
      write(dir / "scan.pdf", producer_scan_pdf(scan));
      scan.kind = ScanSpec::Kind::Gray;
      write(dir / "scan-gray.pdf", producer_scan_pdf(scan));
      write(dir / "report.pdf", report_generator_pdf(120));
      write(dir / "manual.pdf", typeset_manual_pdf(600));
      write(dir / "manual-large.pdf", typeset_manual_pdf(1221));
      return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--compress") == 0) {
      Session s;
      s.call("open_document", {{"path", argv[2]}});
      const auto te = Clock::now();
      const Json estimate =
          s.call("estimate_compression", {{"profile", argv[3]}});
      const double estimate_seconds = seconds_since(te);
      const auto t0 = Clock::now();
      const Json result = s.call("compress_document", {{"profile", argv[3]}});
      s.call("save_document", {{"path", argv[4]}});
      const double t = seconds_since(t0);
      std::printf(
          "estimate %llu result %llu seconds %.2f estimate-seconds %.3f\n",
          static_cast<unsigned long long>(estimate.at(0).get<std::uint64_t>()),
          static_cast<unsigned long long>(fs::file_size(argv[4])), t,
          estimate_seconds);
      (void)result;
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--layout-cost") == 0) {
      // The layout step alone, on the document written with every object
      // on its own (as PDFium's rewrite writes it).
      const folvane::Bytes source = read_all(argv[2]);
      folvane::Bytes rewritten;
      {
        QPDF q;
        q.processMemoryFile("source",
                            reinterpret_cast<const char*>(source.data()),
                            source.size());
        QPDFWriter w(q);
        w.setObjectStreamMode(qpdf_o_disable);
        rewritten = folvane::write_to_bytes(w);
      }
      const auto t1 = Clock::now();
      const double c1 = cpu_seconds();
      const folvane::Bytes again =
          folvane::save_layout::like_source(rewritten, source);
      std::printf("layout %.3f layout-cpu %.3f size %zu\n", seconds_since(t1),
                  cpu_seconds() - c1, again.size());
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--edit-save") == 0) {
      Session s;
      s.call("open_document", {{"path", argv[2]}});
      const auto t0 = Clock::now();
      s.call("rotate_page", {{"pageIndex", 0}, {"degrees", 90}});
      s.call("save_document", {{"path", argv[3]}});
      const double t = seconds_since(t0);
      std::printf("size %llu seconds %.2f\n",
                  static_cast<unsigned long long>(fs::file_size(argv[3])), t);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: bench_compress --write-inputs DIR | --compress IN "
               "PROFILE OUT | --edit-save IN OUT\n";
  return 2;
}
