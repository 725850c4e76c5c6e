// The command layer on large documents: the work of one command must not grow
// with the page count. Documents of 6, 2,000 and 20,000 copies of one
// text-heavy page with an image (object streams, as real files), each open
// in a dispatcher of its own; the commands the page sends to open a document
// and show a page, timed per page count (get_all_page_dimensions is the one
// command whose work grows with the document: it lists every page). Prints the
// ratio of the largest document to the smallest for each command at the end
// (render_page target: at most 1.2), and for the last page and a page size
// while the text is read in the background, the ratio to the idle figure
// (target: at most 1.5).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "command_client.h"
#include "dispatcher.h"
#include "json_reply.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "state.h"

namespace {

using folvane::app::Json;

const folvane::testkit::TempDir& workdir() {
  static folvane::testkit::TempDir dir;
  return dir;
}

// `pages` copies of the page (each its own page object, content shared).
const std::string& document(int pages) {
  static std::map<int, std::string> paths;
  auto& path = paths[pages];
  if (!path.empty()) return path;
  const auto page = folvane::testkit::report_page_pdf();
  QPDF q;
  q.processMemoryFile("seite", reinterpret_cast<const char*>(page.data()),
                      page.size());
  QPDFPageDocumentHelper helper(q);
  auto first = helper.getAllPages().at(0);
  for (int i = 1; i < pages; ++i)
    helper.addPage(first.shallowCopyPage(), false);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto buf = w.getBufferSharedPointer();
  const folvane::Bytes bytes(buf->getBuffer(),
                             buf->getBuffer() + buf->getSize());
  path = workdir()
             .write("seiten-" + std::to_string(pages) + ".pdf", bytes)
             .string();
  return path;
}

// A dispatcher around a state of its own with the document open.
class OpenDocument : public folvane::bench::CommandClient {
 public:
  explicit OpenDocument(int pages) {
    call("open_document", {{"path", document(pages)}});
  }
};

const Json kRender = {{"pageIndex", 3}, {"width", 800}};

void BM_RenderPage(benchmark::State& state) {
  OpenDocument doc(static_cast<int>(state.range(0)));
  doc.call("render_page", kRender);
  for (auto _ : state)
    benchmark::DoNotOptimize(doc.call("render_page", kRender));
}

void BM_PageDimensions(benchmark::State& state) {
  OpenDocument doc(static_cast<int>(state.range(0)));
  const Json args = {{"pageIndex", 3}, {"dpi", 72.0}};
  for (auto _ : state)
    benchmark::DoNotOptimize(doc.call("get_page_dimensions", args));
}

void BM_AllPageDimensions(benchmark::State& state) {
  OpenDocument doc(static_cast<int>(state.range(0)));
  const Json args = {{"dpi", 72.0}};
  for (auto _ : state)
    benchmark::DoNotOptimize(doc.call("get_all_page_dimensions", args));
}

void BM_OpenDocument(benchmark::State& state) {
  const auto& path = document(static_cast<int>(state.range(0)));
  OpenDocument doc(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(doc.call("open_document", {{"path", path}}));
}

// What the page waits for from opening to the first page's image: it asks
// for the first page before all page sizes.
void BM_OpenToFirstPage(benchmark::State& state) {
  const auto& path = document(static_cast<int>(state.range(0)));
  OpenDocument doc(1);
  for (auto _ : state) {
    doc.call("open_document", {{"path", path}});
    benchmark::DoNotOptimize(
        doc.call("render_page", {{"pageIndex", 0}, {"width", 800}}));
  }
}

// Keeps the text for searching being read, as the page does after opening:
// one prefetch run after another, each sent when the last one answered. When
// all is read the document is opened again, so reading never ends while the
// benchmark runs.
class BackgroundText {
 public:
  BackgroundText(OpenDocument& doc, int pages)
      : doc_(doc), path_(document(pages)), pages_(pages) {
    next();
  }
  ~BackgroundText() {
    stop_ = true;
    stopped_.get_future().wait();
  }

 private:
  void next() {
    if (stop_) {
      stopped_.set_value();
      return;
    }
    doc_.call_async("prefetch_text", {{"maxPages", 200}},
                    [this](bool ok, std::string body) {
                      if (ok && Json::parse(body) >= pages_)
                        reopen();
                      else
                        next();
                    });
  }
  void reopen() {
    doc_.call_async("open_document", {{"path", path_}},
                    [this](bool, std::string) { next(); });
  }
  OpenDocument& doc_;
  std::string path_;
  int pages_;
  std::atomic<bool> stop_{false};
  std::promise<void> stopped_;
};

// The last page, as End shows it, on an idle program and while the text is
// being read: the second must stay within 1.5 x the first.
void BM_RenderLastPage(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  OpenDocument doc(pages);
  const Json args = {{"pageIndex", pages - 1}, {"width", 800}};
  doc.call("render_page", args);
  for (auto _ : state) benchmark::DoNotOptimize(doc.call("render_page", args));
}

void BM_RenderLastPageWhileTextIsRead(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  OpenDocument doc(pages);
  const Json args = {{"pageIndex", pages - 1}, {"width", 800}};
  doc.call("render_page", args);
  BackgroundText text(doc, pages);
  for (auto _ : state) benchmark::DoNotOptimize(doc.call("render_page", args));
}

void BM_PageDimensionsWhileTextIsRead(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  OpenDocument doc(pages);
  const Json args = {{"pageIndex", 3}, {"dpi", 72.0}};
  BackgroundText text(doc, pages);
  for (auto _ : state)
    benchmark::DoNotOptimize(doc.call("get_page_dimensions", args));
}

void page_counts(benchmark::internal::Benchmark* b) {
  b->Arg(6)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RenderPage)->Apply(page_counts);
BENCHMARK(BM_PageDimensions)->Apply(page_counts);
BENCHMARK(BM_AllPageDimensions)->Apply(page_counts);
BENCHMARK(BM_OpenDocument)->Apply(page_counts);
BENCHMARK(BM_OpenToFirstPage)->Apply(page_counts);
BENCHMARK(BM_RenderLastPage)->Apply(page_counts);
BENCHMARK(BM_RenderLastPageWhileTextIsRead)->Apply(page_counts);
BENCHMARK(BM_PageDimensionsWhileTextIsRead)->Apply(page_counts);

// Keeps the time per iteration of every run (the median when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median =
          r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
                     !medians_.count(r.run_name.str()))) {
        times[r.run_name.function_name][r.run_name.args] =
            r.GetAdjustedRealTime();
        if (median) medians_[r.run_name.str()] = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, double>> times;

 private:
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, by_pages] : reporter.times) {
    const auto small = by_pages.find("6");
    const auto large = by_pages.find("20000");
    if (small != by_pages.end() && large != by_pages.end() && small->second > 0)
      std::printf("%s: 20000 / 6 Seiten = %.2f\n", name.c_str(),
                  large->second / small->second);
  }
  // Visible work while the text is read, against the same work idle.
  for (const auto& [busy, idle] :
       {std::pair{"BM_RenderLastPageWhileTextIsRead", "BM_RenderLastPage"},
        std::pair{"BM_PageDimensionsWhileTextIsRead", "BM_PageDimensions"}}) {
    const auto b = reporter.times.find(busy);
    const auto i = reporter.times.find(idle);
    if (b == reporter.times.end() || i == reporter.times.end()) continue;
    for (const auto& [pages, t] : b->second)
      if (auto it = i->second.find(pages);
          it != i->second.end() && it->second > 0)
        std::printf("%s: %s Seiten, gegen ohne Textlesen = %.2f\n", busy,
                    pages.c_str(), t / it->second);
  }
  benchmark::Shutdown();
  return 0;
}
