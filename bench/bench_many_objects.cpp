// Redaction on a file of a million small objects (a 40 MB file with a
// classic cross-reference table, every object reachable from the catalog):
// the work must stay within a gigabyte whatever the object count.
//
//   bench_many_objects --write FILE     writes the document
//   bench_many_objects --redact FILE    one area on page 1, as the command
//                                       runs it; prints seconds and the
//                                       peak resident size (ru_maxrss)
//   bench_many_objects --count FILE     page_count ten times (what every
//                                       load costs, the checks before
//                                       PDFium loads included)
//
// bench/many_objects_compare.sh runs both beside mutool clean.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace {

constexpr int kObjects = 1'000'000;

int write(const char* path) {
  const folvane::Bytes base =
      folvane::testkit::PdfBuilder()
          .page({.texts = {{.text = "Vertraulich: eine Million Objekte"}}})
          .build();
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  QPDFObjectHandle all = QPDFObjectHandle::newArray();
  for (int i = 0; i < kObjects; ++i)
    all.appendItem(q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /N " + std::to_string(i) + " /V (x) >>")));
  // Reachable, so every writer keeps them; a key no reader interprets.
  q.getRoot().replaceKey("/PieceInfo", all);
  QPDFWriter w(q, path);
  w.setObjectStreamMode(qpdf_o_disable);
  w.write();
  return 0;
}

int redact(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const folvane::Bytes doc((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
  const auto start = std::chrono::steady_clock::now();
  const folvane::Bytes out = folvane::testkit::engine().apply_redactions_secure(
      doc, std::vector<folvane::RedactionRect>{{0, 50, 50, 200, 40}});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "apply_redactions_secure: %.1f s, %zu -> %zu bytes, peak %.0f MiB\n",
      seconds, doc.size(), out.size(),
      static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

int count(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const folvane::Bytes doc((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
  const auto start = std::chrono::steady_clock::now();
  std::size_t pages = 0;
  for (int i = 0; i < 10; ++i)
    pages = folvane::testkit::engine().page_count(doc);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("page_count: %zu pages, %.3f s per load, peak %.0f MiB\n", pages,
              seconds / 10, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--redact") == 0)
    return redact(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--count") == 0) return count(argv[2]);
  std::fprintf(stderr,
               "Aufruf: %s --write DATEI | --redact DATEI | --count DATEI\n",
               argv[0]);
  return 2;
}
