// The record the desktop builds when it reads a PDF file from disk. This is
// the only place where a file is tested for being a PDF before the engine
// sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "folvane/base/bytes.h"

namespace folvane {

struct PdfDocument {
  Bytes bytes;
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> author;
  // Quick estimate from the raw bytes, at least 1. Never used as the real
  // page count (that comes from PdfEngine::page_count).
  std::size_t page_count = 1;

  // Throws FolvaneError::InvalidPdf when the bytes are too short or do not
  // start with "%PDF".
  static PdfDocument from_bytes_with_path(Bytes bytes, std::string path);

  std::string size_human() const;
};

// Throws FolvaneError::InvalidPdf when `bytes` are too short or do not
// start with "%PDF".
void check_pdf_header(ByteView bytes);

// The size text for a byte count (B, KB, MB, GB with units of 1024).
std::string size_human(std::uint64_t n);

// Counts "/Type /Page" (one blank) not followed by S/s; exposed for tests.
std::size_t estimate_page_count(const Bytes& bytes);

}  // namespace folvane
