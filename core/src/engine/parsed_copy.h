// The parsed copy of the open document that the engine keeps between calls
// inside a ParsedReuse scope (engine.h), and the view of its version that
// every step reads instead of reading the bytes again. Internal to the
// engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/guarded_api.h"
#include "engine/page_guard.h"
#include "engine/pdfium/binding.h"
#include "folvane/engine/engine.h"
#include "objects/kept_versions.h"

namespace folvane {

namespace page_copy {
class CopiedPages;
}

// Scan pages the size estimate drew as the compression draws them
// (engine_compress.cpp).
struct DrawnScans;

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

// The parsed view of one version of the open document: what reading that
// version costs beside PDFium's own parse, read once and shared by every
// step of a command and by the commands that follow, until the version
// changes (adopt_parsed) or the document closes (drop_parsed):
//   - its cross-reference data and what of it is left out over a limit,
//     taken by every load of the bytes (guarded_api::KeptLoad);
//   - the page-tree index, built in the background (page_guard.h), which
//     also tells an edit that no page is listed twice (EditedBytes);
//   - the page checks' verdicts and readings, taken over by every load of
//     the bytes, the kept copy's and a step's own copy alike
//     (page_guard::KeptChecks);
//   - PDFium's page count;
//   - qpdf's object model of the version where pages are copied from it
//     (the parts of a split, sent in batches), read at the first copy;
//   - the scan pages the size estimate drew, which the compression takes;
//   - whether qpdf and PDFium read its objects alike, judged at the first
//     write on qpdf's model.
// A view made under kIncomingVersion is kept once adopt_parsed names its
// version: bytes of two files opened one after the other may lie at the
// same address with the same length.
//
// The members are set when the view is made and not replaced after,
// except as noted; the view is shared (a step holds it while it works) and
// let go with its version.
struct PdfEngine::View {
  // Made first, let go last: the readings below of the version's bytes
  // take its cross-reference data, and every step of the version its qpdf
  // model (kept_versions.h).
  kept_versions::Keep keep;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t version = 0;
  std::shared_ptr<guarded_api::KeptLoad> load;
  std::shared_ptr<page_guard::KeptIndex> index;
  // Replaced by drop_parsed (the readings go with it).
  std::shared_ptr<page_guard::KeptChecks> checks;
  // Under the engine lock.
  std::optional<std::size_t> page_count;
  // Made by keep_incoming_view for bytes its caller keeps alive until the
  // view is adopted or dropped: a copy parsed under kIncomingVersion from
  // exactly these bytes reads it. Under the engine lock.
  bool claimed = false;
  // Under `copying`, held only to take or put back the model (CopySource).
  std::mutex copying;
  std::unique_ptr<page_copy::CopiedPages> copies;
  // The pages the size estimate drew, which the compression of the version
  // takes instead of drawing them again. Under the engine lock.
  std::shared_ptr<const DrawnScans> drawn_scans;
  // Whether readers part ways on the version (judge_readings), judged at
  // the first write that asks; under `judging`.
  std::mutex judging;
  std::shared_future<bool> readings;

  View(ByteView bytes, std::uint64_t version);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;
};

// qpdf's model of a document that pages are copied from: the view's, taken
// out of it for the time of one copy (no lock is held while the copy
// works) and put back after, into the view it came from (which may be
// let go meanwhile, and the model with it); without a view, or while
// another copy has it, one of its own.
class CopySource {
 public:
  CopySource(std::shared_ptr<PdfEngine::View> view, ByteView bytes);
  ~CopySource();
  CopySource(const CopySource&) = delete;
  CopySource& operator=(const CopySource&) = delete;
  page_copy::CopiedPages& get() { return *copies_; }

 private:
  std::shared_ptr<PdfEngine::View> view_;
  std::unique_ptr<page_copy::CopiedPages> copies_;
};

// Open around a load of a view's bytes (null: nothing is kept): the load
// takes what the view kept, or keeps what it reads there.
class ViewLoad {
 public:
  explicit ViewLoad(const PdfEngine::View* view);

 private:
  std::optional<page_guard::KeepingChecks> checks_;
  std::optional<guarded_api::KeepingLoad> load_;
};

}  // namespace folvane
