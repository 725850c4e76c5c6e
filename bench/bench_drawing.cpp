// Freehand strokes of growing length on a one-page document: the time per
// point should stay flat (the page content is written once per stroke, not
// once per segment). Run with --benchmark_counters_tabular=true to read the
// per-point cost.
#include <benchmark/benchmark.h>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace {

using folvane::Bytes;

void BM_Freehand(benchmark::State& state) {
  folvane::testkit::PageSpec page;
  page.texts.push_back({72, 720, 12, "Freihand"});
  const Bytes doc = folvane::testkit::PdfBuilder().page(page).build();
  folvane::StrokePoints points;
  const auto n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i)
    points.emplace_back(50 + 500.0 * i / n, 400 + (i % 13) * 3.0);
  const auto& engine = folvane::testkit::engine();
  for (auto _ : state) {
    Bytes out = engine.add_freehand_to_page_styled(doc, 0, points, 25, 64, 147,
                                                   folvane::ShapeStyle{});
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_Freehand)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
