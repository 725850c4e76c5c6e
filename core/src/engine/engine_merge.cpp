// PdfEngine: merging on qpdf's object model (page_copy), with the outline
// of merging with bookmarks; PDFium's page import for inputs qpdf cannot
// take, the outline then appended as an incremental update.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "engine/document_guard.h"
#include "engine/engine_pages_internal.h"
#include "engine/session.h"
#include "folvane/engine/engine.h"
#include "objects/page_copy.h"

namespace folvane {

using namespace pages_detail;

namespace {

const CopyTexts kMergeTexts{
    &FolvaneError::merge_split,
    "Neues Dokument konnte nicht erstellt werden: ", "Seite ",
    " konnte nicht kopiert werden: ", "Dokument speichern fehlgeschlagen: "};

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r'; }

// Digits after `pos` (blanks skipped) up to `end`; none on overflow.
std::optional<std::uint64_t> number_after(ByteView bytes, std::size_t pos,
                                          std::size_t end) {
  while (pos < end && is_blank(bytes[pos])) ++pos;
  if (pos >= end) return std::nullopt;
  std::size_t stop = pos;
  while (stop < end && bytes[stop] >= '0' && bytes[stop] <= '9') ++stop;
  if (stop == pos) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = reinterpret_cast<const char*>(bytes.data() + pos);
  const char* last = reinterpret_cast<const char*>(bytes.data() + stop);
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::size_t find_in(ByteView bytes, std::size_t from, std::string_view what) {
  const std::string_view hay(reinterpret_cast<const char*>(bytes.data()),
                             bytes.size());
  return hay.find(what, from);
}

// The source page of every merged page, in merged order.
std::vector<page_copy::PageOrigin> merge_origins(
    const std::vector<MergeInput>& inputs,
    const std::vector<std::size_t>& counts) {
  std::vector<page_copy::PageOrigin> origins;
  for (std::size_t i = 0; i < inputs.size() && i < counts.size(); ++i) {
    if (inputs[i].pages.empty())
      for (std::size_t p = 0; p < counts[i]; ++p) origins.push_back({i, p});
    else
      for (std::size_t p : inputs[i].pages) origins.push_back({i, p});
  }
  return origins;
}

bool stop_asked(const MergeControl& c) { return c.stop && c.stop(); }

// Share of the writing that PDFium's save of the merged document stands
// for; the rest is the object-model pass that gives the copied pages their
// links and fields back.
constexpr double kSaveShare = 0.5;

// PDFium's save into memory, reporting its progress against the size the
// result is expected to have and refusing further blocks once a stop is
// asked (PDFium then ends the save as failed).
struct WatchedWriter {
  FPDF_FILEWRITE record;
  Bytes* out;
  double expected;
  const MergeControl* control;
  bool stopped = false;
  double reported = -1;
};

int write_watched(FPDF_FILEWRITE* self, const void* data, unsigned long size) {
  auto* w = reinterpret_cast<WatchedWriter*>(self);
  if (stop_asked(*w->control)) {
    w->stopped = true;
    return 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  try {
    w->out->insert(w->out->end(), p, p + size);
  } catch (...) {
    return 0;  // nothing may unwind through PDFium
  }
  if (w->control->writing) {
    const double share =
        std::min(1.0, static_cast<double>(w->out->size()) / w->expected) *
        kSaveShare;
    if (share - w->reported >= 0.01) {
      w->reported = share;
      w->control->writing(share);
    }
  }
  return 1;
}

// Hands the object-model pass's progress on as the rest of the writing.
page_copy::WriteWatch repair_watch(const MergeControl& control) {
  page_copy::WriteWatch watch;
  if (control.writing)
    watch.report = [&control](double share) {
      control.writing(kSaveShare + share * (1 - kSaveShare));
    };
  watch.stop = control.stop;
  return watch;
}

std::vector<ByteView> views_of(const std::vector<MergeInput>& inputs) {
  std::vector<ByteView> views;
  views.reserve(inputs.size());
  for (const auto& in : inputs) views.push_back(in.bytes);
  return views;
}

// The merge on qpdf's object model alone, read once and written once
// (page_copy::CopiedPages::merge), with the outline when `titles` are
// given. nullopt when qpdf cannot build it; PDFium merges then.
std::optional<MergeResult> merge_on_objects(
    const PdfEngine& engine, const std::vector<MergeInput>& inputs,
    const std::vector<std::string>& titles, const MergeProgress& progress,
    const MergeControl& control) {
  page_copy::CopiedPages copies(views_of(inputs));
  MergeResult result;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (stop_asked(control)) throw MergeStopped();
    const std::optional<std::size_t> count = copies.page_count(k);
    if (!count) return std::nullopt;
    // Page selections count pages as PDFium does; where it reads the file
    // otherwise (or not at all), its own merge decides. A file given again
    // was counted the first time.
    const ByteView mine = inputs[k].bytes;
    const bool counted = std::any_of(
        inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(k),
        [&](const MergeInput& in) {
          return in.bytes.size() == mine.size() &&
                 (in.bytes.data() == mine.data() ||
                  std::equal(in.bytes.begin(), in.bytes.end(), mine.begin()));
        });
    try {
      if (!counted && engine.page_count(mine) != *count) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    for (std::size_t p : inputs[k].pages)
      if (p >= *count) return std::nullopt;
    result.page_counts.push_back(
        inputs[k].pages.empty() ? *count : inputs[k].pages.size());
  }
  const std::vector<page_copy::PageOrigin> origins =
      merge_origins(inputs, result.page_counts);
  if (origins.empty())
    throw FolvaneError::merge_split(
        "Keine Seiten zum Zusammenführen vorhanden");
  // The copying reports file by file; the writing, once it starts, its
  // share.
  bool writing = false;
  page_copy::WriteWatch watch;
  watch.report = [&](double share) {
    if (!writing) {
      writing = true;
      if (progress) progress(inputs.size(), inputs.size());
    }
    if (control.writing && share > 0) control.writing(share);
  };
  watch.stop = control.stop;
  copies.watch_writes(std::move(watch));
  std::optional<Bytes> bytes;
  try {
    bytes =
        copies.merge(origins, titles, result.page_counts, [&](std::size_t k) {
          if (progress) progress(k, inputs.size());
        });
  } catch (const page_copy::Stopped&) {
    throw MergeStopped();
  }
  if (!bytes) return std::nullopt;
  result.bytes = std::move(*bytes);
  return result;
}

}  // namespace

MergeResult PdfEngine::merge_pdf_buffers(const std::vector<MergeInput>& inputs,
                                         const MergeProgress& progress,
                                         const MergeControl& control) const {
  if (inputs.empty())
    throw FolvaneError::merge_split(
        "Keine Dokumente zum Zusammenführen angegeben");
  if (auto done = merge_on_objects(*this, inputs, {}, progress, control)) {
    if (control.writing) control.writing(1.0);
    return std::move(*done);
  }
  MergeResult result;
  {
    auto guard = lock();
    const auto& a = api();
    HeldDocument dest = create_held(a);
    if (!dest)
      throw FolvaneError::merge_split(kMergeTexts.create + last_error(a));
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const MergeInput& input = inputs[k];
      if (stop_asked(control)) throw MergeStopped();
      if (progress) progress(k, inputs.size());
      HeldDocument src = load_held(a, input.bytes);
      std::vector<std::size_t> all;
      const std::vector<std::size_t>* pages = &input.pages;
      if (pages->empty()) {
        all.resize(src.page_count());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        pages = &all;
      }
      append_pages(a, dest, src.get(), *pages, kMergeTexts);
      result.page_counts.push_back(pages->size());
    }
    if (dest.page_count() == 0)
      throw FolvaneError::merge_split(
          "Keine Seiten zum Zusammenführen vorhanden");
    if (stop_asked(control)) throw MergeStopped();
    if (progress) progress(inputs.size(), inputs.size());
    double expected = 1;
    for (const auto& in : inputs)
      expected += static_cast<double>(in.bytes.size());
    WatchedWriter writer{
        {1, &write_watched}, &result.bytes, expected, &control};
    // A whole save decodes every XMP packet (document_guard.h).
    document_guard::check_whole_save(dest.get());
    const bool saved = a.FPDF_SaveAsCopy(dest.get(), &writer.record, 0) != 0;
    if (writer.stopped) throw MergeStopped();
    if (!saved) {
      throw kMergeTexts.error(std::string(kMergeTexts.save) + last_error(a));
    }
  }
  // Links and form fields of the inputs, on qpdf's object model; PDFium is
  // not involved, so no lock is held.
  page_copy::CopiedPages copies(views_of(inputs));
  copies.watch_writes(repair_watch(control));
  try {
    if (auto repaired = copies.restore_annotations(
            result.bytes, merge_origins(inputs, result.page_counts)))
      result.bytes = std::move(*repaired);
  } catch (const page_copy::Stopped&) {
    throw MergeStopped();
  }
  if (control.writing) control.writing(1.0);
  return result;
}

Bytes PdfEngine::merge_documents(const std::vector<MergeInput>& inputs,
                                 const MergeProgress& progress,
                                 const MergeControl& control) const {
  return merge_pdf_buffers(inputs, progress, control).bytes;
}

Bytes PdfEngine::merge_documents_with_bookmarks(
    const std::vector<TitledMergeInput>& inputs, const MergeProgress& progress,
    const MergeControl& control) const {
  std::vector<MergeInput> plain;
  std::vector<std::string> titles;
  plain.reserve(inputs.size());
  for (const auto& in : inputs) {
    plain.push_back({in.bytes, in.pages});
    titles.push_back(in.title);
  }
  if (plain.empty())
    throw FolvaneError::merge_split(
        "Keine Dokumente zum Zusammenführen angegeben");
  if (auto done = merge_on_objects(*this, plain, titles, progress, control)) {
    if (control.writing) control.writing(1.0);
    return std::move(done->bytes);
  }
  MergeResult merged = merge_pdf_buffers(plain, progress, control);
  // Written without PDFium, so no lock is held.
  page_copy::CopiedPages copies(views_of(plain));
  copies.watch_writes({{}, control.stop});
  try {
    if (auto with_outline = copies.append_merge_outline(
            merged.bytes, merge_origins(plain, merged.page_counts), titles,
            merged.page_counts))
      return std::move(*with_outline);
  } catch (const page_copy::Stopped&) {
    throw MergeStopped();
  }
  return std::move(merged.bytes);
}

std::optional<std::uint64_t> PdfEngine::find_tail_marker(
    ByteView bytes, std::string_view marker) {
  if (bytes.size() < 5) return std::nullopt;
  const std::size_t start = bytes.size() > 2048 ? bytes.size() - 2048 : 0;
  const std::size_t at = find_in(bytes, start, marker);
  if (at == std::string_view::npos) return std::nullopt;
  return number_after(bytes, at + marker.size(), bytes.size());
}

}  // namespace folvane
