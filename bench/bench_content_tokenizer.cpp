// Reading the content of every page of a real document: the tokens of the
// one content tokenizer, the operations built from them, and, for
// comparison, qpdf's own content parser (an object per token through a
// scratch document), which the readers of content used before.
//
//   bench_content_tokenizer [--file FILE] [benchmark options]
//
// FILE defaults to Debian's source2e.pdf (texlive-latex-base-doc, 1,221
// pages, 13.6 MB of decoded content).
#include <benchmark/benchmark.h>

#include <cstring>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "kit/check.h"
#include "objects/content_tokenizer.h"
#include "objects/decode_limits.h"

namespace {

namespace ct = folvane::content_tokenizer;

std::string file = "/usr/share/doc/texlive-doc/latex/base/source2e.pdf";

const std::vector<std::string>& contents() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    const folvane::Bytes pdf = folvane::testkit::read_file(file);
    QPDF q;
    folvane::read_bytes(q, pdf);
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages())
      out.push_back(folvane::limits::page_content(page.getObjectHandle()));
    return out;
  }();
  return all;
}

std::size_t bytes() {
  std::size_t n = 0;
  for (const auto& c : contents()) n += c.size();
  return n;
}

void BM_Tokens(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& c : contents()) {
      ct::Tokenizer tokens(c);
      ct::Token t;
      while (tokens.next(t)) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes()));
}
BENCHMARK(BM_Tokens)->Unit(benchmark::kMillisecond);

void BM_Operations(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& c : contents()) n += ct::read_operations(c).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes()));
}
BENCHMARK(BM_Operations)->Unit(benchmark::kMillisecond);

class Count : public QPDFObjectHandle::ParserCallbacks {
 public:
  void handleObject(QPDFObjectHandle, size_t, size_t) override { ++n; }
  void handleEOF() override {}
  std::size_t n = 0;
};

void BM_QpdfContentParser(benchmark::State& state) {
  for (auto _ : state) {
    Count count;
    for (const auto& c : contents()) {
      QPDF scratch;
      scratch.emptyPDF();
      scratch.setSuppressWarnings(true);
      QPDFObjectHandle::parseContentStream(
          QPDFObjectHandle::newStream(&scratch, c), &count);
    }
    benchmark::DoNotOptimize(count.n);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes()));
}
BENCHMARK(BM_QpdfContentParser)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--file") == 0) {
      file = argv[i + 1];
      for (int k = i; k + 2 < argc + 1; ++k) argv[k] = argv[k + 2];
      argc -= 2;
      break;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
