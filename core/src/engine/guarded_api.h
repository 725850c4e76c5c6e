// The checked entry points the engine puts in place of seven of PDFium's own
// before a bound library is first used. FPDF_LoadMemDocument64 and
// FPDF_CloseDocument keep page_guard informed of the bytes behind each
// document (and hand PDFium the bytes document_guard leaves its oversized
// parts out of), FPDF_LoadPage checks the page against the decode limits
// first, throwing FolvaneError when it is over one (page_guard.h), and the
// calls that add, remove or move pages tell page_guard that page numbers
// changed. The binding itself (pdfium/binding.h) only binds: it knows nothing
// of these checks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/pdfium/binding.h"
#include "objects/xref_table.h"

namespace folvane::guarded_api {

// What the checked load reads of one version's bytes before PDFium gets
// them: their cross-reference data and what of them is left out over a
// limit (document_guard.h). Read at the first load of those bytes and kept
// by the document's view (parsed_copy.h), so that every later load of the
// same bytes, whatever loads them, reads neither again. The bytes must
// outlive it.
struct KeptLoad;
std::shared_ptr<KeptLoad> new_kept_load(std::span<const std::uint8_t> bytes);
// The bytes' own cross-reference data as kept by a load, where it was read
// for certain, names nothing in doubt and no part was left out; null
// otherwise (and before the first load).
std::shared_ptr<const XrefTable> plain_table(KeptLoad& kept);

// While a KeepingLoad scope is open on a thread, a load on that thread of
// exactly the kept bytes (no password) takes what was kept, or keeps what
// it reads.
class KeepingLoad {
 public:
  explicit KeepingLoad(std::shared_ptr<KeptLoad> kept);
  ~KeepingLoad();
  KeepingLoad(const KeepingLoad&) = delete;
  KeepingLoad& operator=(const KeepingLoad&) = delete;

 private:
  std::shared_ptr<KeptLoad> outer_;
};

// Replaces the seven entry points of `api` with their checked versions. The
// checks are installed for one library per process: `api` of another file
// keeps its entry points unchecked rather than calling into the first
// library; installing twice for the same library is harmless.
void install(pdfium::Api& api);

// For a process about to end: what the checks hold for `doc` goes as when
// it is closed, but PDFium's document is not freed (the caller uses it no
// more).
void abandon(FPDF_DOCUMENT doc);

// How many documents have been loaded from memory through the checked
// entry point in this process, so far (for tests that check that work is
// not repeated).
std::uint64_t documents_loaded();

}  // namespace folvane::guarded_api
