// Runs in its own process: once PDFium is loaded, the loader finds it by its
// bare name, so refusals must be checked before any successful load.
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/check.h"
#include "renderer/engine.h"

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
  EXPECT_NE(PdfEngine::create(dir), nullptr);                    // the folder
  EXPECT_NE(PdfEngine::create(dir + "/libpdfium.so"), nullptr);  // the file
}

}  // namespace
}  // namespace folvane
