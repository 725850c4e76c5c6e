// The parsed copy of the open document that the engine keeps between calls
// inside a ParsedReuse scope (engine.h). Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/page_guard.h"
#include "engine/pdfium/binding.h"
#include "folvane/engine/engine.h"

namespace folvane {

struct PdfEngine::ParsedCopy {
  // The bytes the copy was parsed from (PDFium reads from them lazily, so
  // they must stay alive and unchanged while the copy is open) and their
  // version.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t version = 0;
  FPDF_DOCUMENT doc = nullptr;
  FPDF_FORMHANDLE form = nullptr;
  // PDFium keeps a pointer to this record for the life of the environment.
  FPDF_FORMFILLINFO form_info{};
};

// The page-tree index kept for the bytes of one version. A copy parsed under
// kIncomingVersion gets an index of its own that is kept once adopt_parsed
// names its version: bytes of two files opened one after the other may lie
// at the same address with the same length.
struct PdfEngine::KeptPages {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t version = 0;
  std::shared_ptr<page_guard::KeptIndex> index;
};

}  // namespace folvane
