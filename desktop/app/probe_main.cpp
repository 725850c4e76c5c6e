/*
 * Command-line check of the PDF engine: without an argument it reports the loaded PDFium library;
 * with a file it prints page count, size text and the first page's size in points, exiting with 1
 * on any exception.
 */
#include <fstream>
#include <iostream>
#include <iterator>

#include "document.h"
#include "log.h"
#include "renderer/engine.h"

int main(int argc, char** argv) {
  folvane::log::init();
  try {
    auto engine = folvane::PdfEngine::create(FOLVANE_PDFIUM_DIR);
    if (argc < 2) {
      std::cout << "PDFium geladen: " << engine->library_file() << "\n";
      return 0;
    }
    std::ifstream in(argv[1], std::ios::binary);
    folvane::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    auto doc =
        folvane::PdfDocument::from_bytes_with_path(std::move(bytes), argv[1]);
    const auto n = engine->page_count(doc.bytes);
    std::cout << argv[1] << ": " << n << " Seiten, " << doc.size_human()
              << "\n";
    // A document without pages skips the size query of page 0.
    if (n > 0) {
      auto [w, h] = engine->page_dimensions(doc.bytes, 0);
      std::cout << "Seite 1: " << w << " x " << h << " pt\n";
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
