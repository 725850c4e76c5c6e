// Runs in its own process: once PDFium is loaded, the loader finds it by its
// bare name, so refusals must be checked before any successful load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

std::string error_of(const std::string& path) {
  try {
    PdfEngine::create(path);
  } catch (const FolvaneError& e) {
    return e.what();
  }
  return "(kein Fehler)";
}

TEST(EngineCreateTest, RefusalsThenCandidates) {
  const std::string prefix =
      "Rendering-Fehler: PDFium-Bibliothek nicht gefunden. Bitte pdfium.dll / "
      "libpdfium.so ins Programmverzeichnis legen. Fehler: ";
  const auto missing = error_of("/nonexistent/folder");
  EXPECT_EQ(missing.rfind(prefix, 0), 0u) << missing;

  // A library that opens but lacks the exports is refused like a missing one.
  testkit::TempDir tmp;
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1",
                             tmp.path() / "libpdfium.so");
  const auto lacking = error_of(tmp.path().string());
  EXPECT_EQ(lacking.rfind(prefix, 0), 0u) << lacking;
  EXPECT_NE(lacking.find("libpdfium.so"), std::string::npos) << lacking;

  const std::string dir = FOLVANE_PDFIUM_DIR;
  const auto by_folder = PdfEngine::create(dir);
  const auto by_file = PdfEngine::create(dir + "/libpdfium.so");
  ASSERT_NE(by_folder, nullptr);
  ASSERT_NE(by_file, nullptr);

  // Two engines on the same library share one lock: PDFium is never used
  // from two threads at once.
  const Bytes pdf = testkit::simple_pdf(1);
  std::atomic<bool> done{false};
  std::thread other;
  {
    auto held = by_folder->lock();
    other = std::thread([&] {
      by_file->page_count(pdf);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
  }
  other.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace folvane
