// Text extraction plus search over a real document: a plain case-insensitive
// query and a regular expression, each from the document bytes to the list
// of hits. After the benchmarks the same work is timed against
// `pdftotext | grep` on the same file and the ratio is printed (target: not
// slower than that pipeline, ratio <= 1).
//
//   bench_text [--file FILE] [--generated] [benchmark options]
//
// FILE defaults to Debian's source2e.pdf (texlive-latex-base-doc, 1,221
// pages); --generated searches a generated 1,000-page document instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "folvane/search/search.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace {

constexpr int kPages = 1000;
// The generated document's queries and the real manual's. Grep's -P and
// PCRE2 read the expressions the same way.
const char* plain_query = "font";
const char* regex_query = "\\bfont\\s+(size|shape|series|family)\\b";
std::string file = "/usr/share/doc/texlive-doc/latex/base/source2e.pdf";
bool generated = false;

const folvane::Bytes& document() {
  static const folvane::Bytes doc = [] {
    if (!generated) return folvane::testkit::read_file(file);
    folvane::testkit::PdfBuilder b;
    for (int i = 0; i < kPages; ++i) {
      folvane::testkit::PageSpec p;  // US Letter, 40 lines of text
      for (int line = 0; line < 40; ++line) {
        std::string text = "Zeile " + std::to_string(line + 1) + ": ";
        text += line % 7 == 3 ? "Das Angebot für Größe und Maße gilt bis Ende."
                              : "Übersicht über Prüfungen, Kosten und Termine.";
        if (line == 20)
          text = "Rechnung Nr. " + std::to_string(1000 + i) + " vom Juli";
        p.texts.push_back({56, 740.0 - line * 17, 11, text});
      }
      b.page(std::move(p));
    }
    return b.build();
  }();
  return doc;
}

folvane::SearchOptions options(bool regex) {
  folvane::SearchOptions o;
  o.context_bytes = 40;
  o.case_sensitive = false;
  o.use_regex = regex;
  return o;
}

std::size_t extract_and_search(bool regex) {
  const auto texts = folvane::testkit::engine().extract_all_text(document());
  return folvane::search::search_in_text(
             texts, regex ? regex_query : plain_query, options(regex))
      .total;
}

void BM_ExtractAndSearchPlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(extract_and_search(false));
}
BENCHMARK(BM_ExtractAndSearchPlain)->Unit(benchmark::kMillisecond);

void BM_ExtractAndSearchRegex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(extract_and_search(true));
}
BENCHMARK(BM_ExtractAndSearchRegex)->Unit(benchmark::kMillisecond);

// The search alone, on texts extracted once (the page-text cache case).
void BM_SearchCachedTexts(benchmark::State& state) {
  static const auto texts =
      folvane::testkit::engine().extract_all_text(document());
  const bool regex = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(folvane::search::search_in_text(
        texts, regex ? regex_query : plain_query, options(regex)));
}
BENCHMARK(BM_SearchCachedTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double best_seconds(const std::function<void()>& f, int runs = 5) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - t0)
                              .count());
  }
  return best;
}

void compare_with_pipeline() {
  folvane::testkit::TempDir dir;
  const auto copy = dir.write("bench_text.pdf", document()).string();
  const std::size_t pages = folvane::testkit::engine().page_count(document());
  const std::string pipe = "pdftotext -enc UTF-8 '" + copy + "' - | grep ";
  struct Row {
    const char* name;
    bool regex;
    std::string command;
  } const rows[] = {
      {"plain", false, pipe + "-c -i -F '" + plain_query + "'"},
      {"regex", true, pipe + "-c -i -P '" + regex_query + "'"},
  };
  std::cout << "\nVergleich mit pdftotext | grep ("
            << (generated ? std::string("generiert") : file) << ", " << pages
            << " Seiten, beste von 5 Läufen):\n";
  for (const auto& r : rows) {
    std::size_t hits = 0;
    const double ours =
        best_seconds([&] { hits = extract_and_search(r.regex); });
    std::string lines;
    const double theirs =
        best_seconds([&] { lines = folvane::testkit::run(r.command).output; });
    while (!lines.empty() && (lines.back() == '\n')) lines.pop_back();
    std::printf("  %s\n", r.command.c_str());
    std::printf(
        "  %-5s  folvane %.3f s (%zu Treffer)   pdftotext|grep %.3f s (%s "
        "Zeilen)   Verhältnis %.2f %s\n",
        r.name, ours, hits, theirs, lines.c_str(), ours / theirs,
        ours <= theirs ? "(Ziel erreicht)" : "(langsamer als die Pipeline)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--generated") == 0) {
      generated = true;
      plain_query = "Angebot";
      regex_query = "\\bRechnung\\s+Nr\\.\\s*\\d{3}7\\b";
    } else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
      file = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(rest.size());
  argv = rest.data();
  benchmark::Initialize(&argc, argv);
  document();  // built once, outside every timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_pipeline();
  return 0;
}
