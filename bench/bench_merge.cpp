// Merging 50 generated documents of 20 pages each and splitting a 1000-page
// document into single pages, each including writing the results to disk.
// Every page carries internal links, as the manuals people merge and split
// do: they have to be carried over to the copies.
// `bench_merge --write-inputs DIR` writes the same inputs (in01.pdf ..
// in50.pdf, big.pdf) so that bench/merge_compare.sh can run qpdf on them.
// `bench_merge --command KIND ...` runs one user action through the command
// layer, as the page does, and exits, so that the script can weigh the
// whole process beside qpdf and pdftotext:
//   split OUTDIR FILE       open FILE, split_document "each" into OUTDIR
//   split-batches OUTDIR FILE
//                           the same as the page sends it: one
//                           split_document of 50 single-page ranges after
//                           the other
//   merge OUTFILE FILE...   merge_documents of the files, save_document
//   merge-bookmarks OUTFILE FILE...
//                           the same with one bookmark per file and the
//                           files' own outlines (merge_documents_with_pages)
//   text FILE [whole]       open FILE, read every page's text (in the
//                           page's prefetch runs, or at once), search,
//                           close; prints the resident memory after the
//                           close in kB
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_client.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace {

namespace fs = std::filesystem;
using folvane::Bytes;

constexpr int kInputs = 50, kInputPages = 20, kBigPages = 1000;

Bytes make_document(int pages, int tag) {
  folvane::testkit::PdfBuilder b;
  for (int i = 0; i < pages; ++i) {
    folvane::testkit::PageSpec p;  // US Letter
    for (int line = 0; line < 25; ++line)
      p.texts.push_back({56, 740.0 - line * 20, 11,
                         "Dokument " + std::to_string(tag) + ", Seite " +
                             std::to_string(i + 1) + ", Zeile " +
                             std::to_string(line + 1) +
                             ": Größe und Übergänge"});
    p.images.push_back({350, 60, 200, 150, 32, 24, {30, 120, 200}});
    // Internal links on every page, as hyperref writes them: the contents,
    // the next page, a reference further away.
    using Kind = folvane::testkit::LinkSpec::Kind;
    p.links.push_back({56, 760, 80, 12, "", 0, Kind::Dest});
    p.links.push_back({156, 760, 80, 12, "", (i + 1) % pages, Kind::Dest});
    p.links.push_back({256, 760, 80, 12, "", (i * 7 + 3) % pages, Kind::GoTo});
    b.page(std::move(p));
  }
  return b.build();
}

const std::vector<Bytes>& inputs() {
  static const std::vector<Bytes> docs = [] {
    std::vector<Bytes> v;
    for (int i = 0; i < kInputs; ++i)
      v.push_back(make_document(kInputPages, i + 1));
    return v;
  }();
  return docs;
}

const Bytes& big() {
  static const Bytes doc = make_document(kBigPages, 0);
  return doc;
}

void write(const fs::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
}

struct OutDir {
  fs::path path = fs::temp_directory_path() /
                  ("folvane-bench-" + std::to_string(::getpid()));
  OutDir() { fs::create_directories(path); }
  ~OutDir() { fs::remove_all(path); }
};

void BM_Merge50x20(benchmark::State& state) {
  const auto& engine = folvane::testkit::engine();
  std::vector<folvane::MergeInput> in;
  for (const auto& d : inputs()) in.push_back({d, {}});
  OutDir dir;
  for (auto _ : state)
    write(dir.path / "merged.pdf", engine.merge_documents(in));
}
BENCHMARK(BM_Merge50x20)->Unit(benchmark::kMillisecond);

void BM_Merge50x20WithBookmarks(benchmark::State& state) {
  const auto& engine = folvane::testkit::engine();
  std::vector<folvane::TitledMergeInput> in;
  for (std::size_t i = 0; i < inputs().size(); ++i)
    in.push_back(
        {inputs()[i], {}, "Dokument " + std::to_string(i + 1) + ".pdf"});
  OutDir dir;
  for (auto _ : state)
    write(dir.path / "merged.pdf", engine.merge_documents_with_bookmarks(in));
}
BENCHMARK(BM_Merge50x20WithBookmarks)->Unit(benchmark::kMillisecond);

void BM_Split1000(benchmark::State& state) {
  const auto& engine = folvane::testkit::engine();
  std::vector<folvane::PageGroup> groups;
  for (std::size_t i = 0; i < kBigPages; ++i) groups.push_back({i});
  const auto& doc = big();
  OutDir dir;
  for (auto _ : state) {
    std::size_t k = 0;
    engine.split_by_groups_each(doc, groups, [&](folvane::Bytes part) {
      write(dir.path / ("p-" + std::to_string(++k) + ".pdf"), part);
    });
  }
}
BENCHMARK(BM_Split1000)->Unit(benchmark::kMillisecond);

// Resident memory of this process in kB.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int run_command(const std::vector<std::string>& args) {
  using folvane::app::Json;
  folvane::bench::CommandClient client;
  auto call = [&](const std::string& name, const Json& a) {
    return client.call_json(name, a);
  };
  const std::string& kind = args.at(0);
  if (kind == "split") {
    call("open_document", {{"path", args.at(2)}});
    call("split_document", {{"strategy", "each"},
                            {"outputDir", args.at(1)},
                            {"namePattern", "p-{n}.pdf"}});
  } else if (kind == "split-batches") {
    const std::size_t pages =
        call("open_document", {{"path", args.at(2)}})["page_count"];
    constexpr std::size_t kBatch = 50;  // as the page's split
    for (std::size_t first = 1; first <= pages; first += kBatch) {
      Json ranges = Json::array();
      for (std::size_t p = first; p < first + kBatch && p <= pages; ++p)
        ranges.push_back({p, p});
      call("split_document", {{"strategy", "ranges"},
                              {"ranges", ranges},
                              {"outputDir", args.at(1)},
                              {"namePattern", "seite_{n}.pdf"},
                              {"firstNumber", first}});
    }
  } else if (kind == "merge") {
    call("merge_documents",
         {{"paths", std::vector<std::string>(args.begin() + 2, args.end())}});
    call("save_document", {{"path", args.at(1)}});
  } else if (kind == "merge-bookmarks") {
    // As the merge dialog sends it with "Lesezeichen übernehmen" ticked.
    Json files = Json::array();
    for (auto it = args.begin() + 2; it != args.end(); ++it)
      files.push_back({{"path", *it}});
    call("merge_documents_with_pages",
         {{"files", files}, {"preserveBookmarks", true}});
    call("save_document", {{"path", args.at(1)}});
  } else if (kind == "text") {
    const Json info = call("open_document", {{"path", args.at(1)}});
    const std::size_t pages = info["page_count"];
    // As the page reads it in the background, or (whole) at once, as a
    // search does when nothing was read before.
    const bool whole = args.size() > 2 && args[2] == "whole";
    std::size_t known = 0;
    while (known < pages)
      known = call("prefetch_text",
                   whole ? Json::object() : Json{{"maxPages", 200}})
                  .get<std::size_t>();
    call("search_document", {{"query", "seite"}});
    call("close_document", Json::object());
    std::cout << resident_kb() << "\n";
  } else {
    throw std::runtime_error("unknown command kind " + kind);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--command") == 0) {
    try {
      return run_command(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "--write-inputs") == 0) {
    const fs::path dir = argv[2];
    for (std::size_t i = 0; i < inputs().size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "in%02zu.pdf", i + 1);
      write(dir / name, inputs()[i]);
    }
    write(dir / "big.pdf", big());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
