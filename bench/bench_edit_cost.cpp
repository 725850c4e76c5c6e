// What redaction and text replacement cost on a large document: the work
// must follow the pages touched, not the page count. A generated manual of
// 1,000 distinct pages (45 lines of text and five links each, object
// streams), with the
// word "Vertraulich" on 134 of them:
//   - apply_redactions_secure with one area on one page, and with ten areas
//     on ten pages (engine);
//   - redact_by_search and replace_text_in_document of that word through
//     the dispatcher, as the page sends them (each run on a freshly opened
//     copy).
// Goals: one area within 2 s, the 134-hit redaction within 10 s.
//
// And small files that ask an edit for far more than their size, each edit
// of them in a fresh process (--benchmark_filter=BM_HostileEdit/K/E, K the
// file, E 0 replace, 1 search redaction, 2 only the file made and opened,
// what the other two include): 0 a 100 MB string in a few
// kilobytes, 1 a font with a million widths, 2 the word "the" 45 times,
// replaced by a megabyte of text (redaction: of "the"). Goal: every edit
// answers or refuses within seconds and under 1 GB.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_client.h"
#include "dispatcher.h"
#include "folvane/engine/engine.h"
#include "json_reply.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "state.h"

namespace {

using folvane::app::Json;

constexpr int kPages = 1000;
constexpr const char* kWord = "Vertraulich";

bool has_word(int page) { return page % 7 == 3 && page < 7 * 134; }

const folvane::Bytes& manual() {
  static const folvane::Bytes bytes = [] {
    folvane::testkit::PdfBuilder b;
    for (int p = 0; p < kPages; ++p) {
      folvane::testkit::PageSpec spec;
      spec.width = 595;
      spec.height = 842;
      for (int line = 0; line < 45; ++line) {
        std::string text = "Seite " + std::to_string(p + 1) + ", Zeile " +
                           std::to_string(line + 1) +
                           ": Prüfung der Übergabe und Lieferung";
        if (line == 20 && has_word(p)) text += " " + std::string(kWord);
        spec.texts.push_back({56, 800.0 - 17 * line, 10, text});
      }
      // Cross references as typesetting systems write them: every page
      // links to others and out.
      for (int k = 0; k < 4; ++k)
        spec.links.push_back(
            {56.0 + 120 * k, 30, 100, 12, "", (p * 31 + k * 257) % kPages});
      spec.links.push_back({500, 30, 60, 12, "https://example.org", -1});
      b.page(spec);
    }
    const folvane::Bytes plain = b.build();
    QPDF q;
    q.processMemoryFile("manual", reinterpret_cast<const char*>(plain.data()),
                        plain.size());
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setObjectStreamMode(qpdf_o_generate);
    w.write();
    auto buf = w.getBufferSharedPointer();
    return folvane::Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  }();
  return bytes;
}

const std::string& manual_path() {
  static folvane::testkit::TempDir dir;
  static const std::string path = dir.write("manual.pdf", manual()).string();
  return path;
}

// Areas over line 21 of `count` pages spread over the document.
std::vector<folvane::RedactionRect> areas(int count) {
  std::vector<folvane::RedactionRect> out;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t page =
        static_cast<std::uint64_t>((i * 97 + 500) % kPages);
    out.push_back({page, 56, 842 - (800 - 17 * 20) - 10, 120, 14, 0, 0, 0});
  }
  return out;
}

void BM_ApplyRedactions(benchmark::State& state) {
  const auto& doc = manual();
  const auto rects = areas(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        folvane::testkit::engine().apply_redactions_secure(doc, rects));
}
BENCHMARK(BM_ApplyRedactions)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

using OpenDocument = folvane::bench::CommandClient;

void BM_RedactBySearch(benchmark::State& state) {
  OpenDocument doc;
  for (auto _ : state) {
    state.PauseTiming();
    doc.call("open_document", {{"path", manual_path()}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        doc.call("redact_by_search", {{"query", kWord}, {"isRegex", false}}));
  }
}
BENCHMARK(BM_RedactBySearch)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReplaceText(benchmark::State& state) {
  OpenDocument doc;
  for (auto _ : state) {
    state.PauseTiming();
    doc.call("open_document", {{"path", manual_path()}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        doc.call("replace_text_in_document", {{"search", kWord},
                                              {"replace", "Öffentlich"},
                                              {"caseSensitive", true},
                                              {"useRegex", false}}));
  }
}
BENCHMARK(BM_ReplaceText)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HostileEdit(benchmark::State& state) {
  namespace kit = folvane::testkit;
  static kit::TempDir dir;
  const int kind = static_cast<int>(state.range(0));
  const int edit = static_cast<int>(state.range(1));
  const folvane::Bytes pdf = kind == 0   ? kit::long_string_pdf(100'000'000)
                             : kind == 1 ? kit::many_widths_pdf(1'000'000)
                                         : kit::repeated_word_pdf();
  const std::string path =
      dir.write("hostile" + std::to_string(kind) + ".pdf", pdf).string();
  const std::string replacement =
      kind == 2 ? std::string(1'000'000, 'x') : std::string("THE");
  OpenDocument doc;
  int refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    doc.call("open_document", {{"path", path}});
    state.ResumeTiming();
    try {
      if (edit == 1)
        doc.call("redact_by_search", {{"query", "the"}, {"isRegex", false}});
      else if (edit == 0)
        doc.call("replace_text_in_document", {{"search", "the"},
                                              {"replace", replacement},
                                              {"caseSensitive", true},
                                              {"useRegex", false}});
    } catch (const std::runtime_error&) {
      ++refused;  // a refusal is an answer too
    }
  }
  state.counters["refused"] = refused;
}
BENCHMARK(BM_HostileEdit)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
