// What the command layer adds to rendering: render_page through the loopback
// test host (HTTP, JSON, base64) and through the dispatcher alone, against
// the engine's bare render_page_to_png of the same page at 1000 px. Prints
// the ratio host / engine at the end (target: at most 1.10). The host's reply
// is checked but not parsed on this side: reading it is the page's work.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/host_process.h"
#include "base64.h"
#include "command_client.h"
#include "json_reply.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace {

using folvane::app::Json;
constexpr std::uint32_t kWidth = 1000;

const folvane::testkit::TempDir& workdir() {
  static folvane::testkit::TempDir dir;
  return dir;
}

// A text-heavy A4 page with an image and vector graphics.
const std::string& document_path() {
  static const std::string path = [] {
    const auto bytes = folvane::testkit::report_page_pdf();
    return workdir().write("bench.pdf", bytes).string();
  }();
  return path;
}

// folvane_test_host started once for the whole run.
class Host {
 public:
  Host() {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", process_.port());
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    invoke("open_document", {{"path", document_path()}});
  }
  ~Host() { client_.reset(); }
  Json invoke(const std::string& command, const Json& args) {
    return Json::parse(invoke_raw(command, args));
  }
  // The reply text as it arrives, unparsed: reading it is the page's work.
  std::string invoke_raw(const std::string& command, const Json& args) {
    Json body = {{"command", command}, {"args", args}};
    auto res = client_->Post("/__invoke", body.dump(), "application/json");
    return res ? res->body : std::string();
  }

 private:
  static std::string pages_dir() {
    const auto pages = workdir().path() / "pages";
    std::filesystem::create_directories(pages);
    return pages.string();
  }
  folvane::testkit::HostProcess process_{pages_dir()};
  std::unique_ptr<httplib::Client> client_;
};

Host& host() {
  static Host h;
  return h;
}

void BM_EngineRenderPageToPng(benchmark::State& state) {
  const auto bytes = folvane::testkit::read_file(document_path());
  const auto& engine = folvane::testkit::engine();
  for (auto _ : state)
    benchmark::DoNotOptimize(engine.render_page_to_png(bytes, 0, kWidth));
}

// The reply's share: base64 of the PNG and the JSON text around it.
void BM_RenderReplyEncoding(benchmark::State& state) {
  const auto bytes = folvane::testkit::read_file(document_path());
  const auto png =
      folvane::testkit::engine().render_page_to_png(bytes, 0, kWidth);
  state.counters["png_bytes"] = static_cast<double>(png.size());
  for (auto _ : state) {
    std::string text = "{\"png_base64\":\"";
    text.reserve(text.size() + (png.size() + 2) / 3 * 4 + 96);
    folvane::app::base64_append(text, png);
    text += "\",\"width\":1000}";
    benchmark::DoNotOptimize(text);
  }
}

void BM_DispatcherRenderPage(benchmark::State& state) {
  folvane::bench::CommandClient client;
  const auto call = [&](const std::string& name, const Json& args) {
    return client.call(name, args);
  };
  call("open_document", {{"path", document_path()}});
  const Json args = {{"pageIndex", 0}, {"width", kWidth}};
  for (auto _ : state) benchmark::DoNotOptimize(call("render_page", args));
}

void BM_TestHostRenderPage(benchmark::State& state) {
  Host& h = host();
  const Json args = {{"pageIndex", 0}, {"width", kWidth}};
  for (auto _ : state) {
    const std::string r = h.invoke_raw("render_page", args);
    if (r.rfind("{\"ok\":true,\"reply\":{\"png_base64\":\"", 0) != 0) {
      state.SkipWithError("render_page through the host failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_EngineRenderPageToPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderReplyEncoding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherRenderPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestHostRenderPage)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark for the ratio: the median
// of repetitions when there are any, else the single run's mean.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = r.GetAdjustedRealTime();
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name) &&
                 r.iterations > 0) {
        times[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  const auto engine = t.find("BM_EngineRenderPageToPng");
  const auto disp = t.find("BM_DispatcherRenderPage");
  const auto hosted = t.find("BM_TestHostRenderPage");
  if (engine != t.end() && engine->second > 0) {
    if (disp != t.end())
      std::printf("Dispatcher / Engine: %.3f\n", disp->second / engine->second);
    if (hosted != t.end())
      std::printf("Test-Host / Engine:  %.3f (Ziel: <= 1.10)\n",
                  hosted->second / engine->second);
  }
  benchmark::Shutdown();
  return 0;
}
