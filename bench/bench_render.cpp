// Renders pages of a real document to PNG at 1000 px width through
// render_page_to_png: 40 pages from the middle of FILE, by default Debian's
// source2e.pdf (texlive-latex-base-doc), or with --generated the pages of a
// generated 20-page document. `bench_render --write-doc FILE` writes the
// generated document so that bench/render_compare.sh --generated can render
// the same pages with other tools (the real documents are compared there by
// default).
//
//   bench_render [--file FILE | --generated] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/image_codec.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace {

constexpr int kPages = 20;
std::string file = "/usr/share/doc/texlive-doc/latex/base/source2e.pdf";
bool generated = false;

const folvane::Bytes& generated_document() {
  static const folvane::Bytes doc = [] {
    folvane::testkit::PdfBuilder b;
    for (int i = 0; i < kPages; ++i) {
      folvane::testkit::PageSpec p;  // US Letter
      for (int line = 0; line < 40; ++line)
        p.texts.push_back(
            {56, 740.0 - line * 17, 11,
             "Zeile " + std::to_string(line + 1) +
                 ": Prüfbericht über Größe, Maße und Übergänge der Seite " +
                 std::to_string(i + 1)});
      p.images.push_back({350, 60, 200, 150, 64, 48, {30, 120, 200}});
      p.extra_content =
          "0.9 0.3 0.2 RG 2 w 50 50 m 560 760 l S 0.2 0.6 0.3 rg 400 600 120 "
          "80 re f\n";
      b.page(std::move(p));
    }
    return b.build();
  }();
  return doc;
}

const folvane::Bytes& document() {
  static const folvane::Bytes doc =
      generated ? generated_document() : folvane::testkit::read_file(file);
  return doc;
}

// The pages rendered in turn: all of the generated document, 40 from the
// middle of a real one.
std::pair<std::size_t, std::size_t> page_range() {
  const std::size_t pages = folvane::testkit::engine().page_count(document());
  if (pages <= 40) return {0, pages};
  return {pages / 2, 40};
}

void BM_RenderPageToPng(benchmark::State& state) {
  const auto& engine = folvane::testkit::engine();
  const auto& doc = document();
  const auto [first, count] = page_range();
  std::size_t k = 0;
  for (auto _ : state) {
    auto png = engine.render_page_to_png(doc, first + k, 1000);
    benchmark::DoNotOptimize(png.data());
    k = (k + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderPageToPng)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-doc") == 0) {
    std::ofstream out(argv[2], std::ios::binary);
    const auto& doc = generated_document();
    out.write(reinterpret_cast<const char*>(doc.data()), doc.size());
    std::cout << kPages << "\n";
    return 0;
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--generated") == 0)
      generated = true;
    else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc)
      file = argv[++i];
    else
      rest.push_back(argv[i]);
  }
  argc = static_cast<int>(rest.size());
  argv = rest.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

namespace {
// PNG encoding alone, on a rendered page, to see where the time goes.
void BM_EncodeRenderedPage(benchmark::State& state) {
  const auto png = folvane::testkit::engine().render_page_to_png(
      document(), page_range().first, 1000);
  const auto img = folvane::image::decode(png);
  for (auto _ : state) {
    auto out =
        folvane::image::encode_png(img.pixels.data(), img.width, img.height, 4);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRenderedPage)->Unit(benchmark::kMillisecond);
}  // namespace
