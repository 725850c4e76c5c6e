// PdfEngine: merging, and the outline that merging with bookmarks appends
// as an incremental update.
#include <charconv>
#include <string_view>

#include "log.h"
#include "qpdf_rewrite.h"
#include "renderer/engine.h"
#include "renderer/engine_pages_internal.h"
#include "renderer/session.h"

namespace folvane {

using namespace pages_detail;

namespace {

// Logger tag used by the warnings that outline_update writes when it gives up on the bookmarks.
constexpr const char* kLog = "folvane_core::renderer::engine";

// Message texts handed to the shared page-copy helpers, so every create, copy or save failure
// during a merge becomes a merge_split error that starts with one of these prefixes.
const CopyTexts kMergeTexts{
    &FolvaneError::merge_split,
    "Neues Dokument konnte nicht erstellt werden: ", "Seite ",
    " konnte nicht kopiert werden: ", "Dokument speichern fehlgeschlagen: "};

// Only space, LF and CR count as blanks here, so a tab or form feed before the number stops
// number_after.
bool is_blank(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r'; }

// Digits after `pos` (blanks skipped) up to `end`; none on overflow.
std::optional<std::uint64_t> number_after(ByteView bytes, std::size_t pos,
                                          std::size_t end) {
  while (pos < end && is_blank(bytes[pos])) ++pos;
  if (pos >= end) return std::nullopt;
  std::size_t stop = pos;
  while (stop < end && bytes[stop] >= '0' && bytes[stop] <= '9') ++stop;
  // No digit at all is not a number. For example, "startxref\nabc" yields nothing, while
  // "startxref\n 1234\n" stops at the second LF and yields 1234.
  if (stop == pos) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = reinterpret_cast<const char*>(bytes.data() + pos);
  const char* last = reinterpret_cast<const char*>(bytes.data() + stop);
  // from_chars fails with result_out_of_range for digit runs beyond the uint64 range, and that
  // case returns nothing rather than a cut-off value.
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::size_t find_in(ByteView bytes, std::size_t from, std::string_view what) {
  const std::string_view hay(reinterpret_cast<const char*>(bytes.data()),
                             bytes.size());
  // Returns npos when `what` does not occur at or after `from`.
  return hay.find(what, from);
}

// The position of the last cross-reference section ("startxref" near the
// end of the file).
std::optional<std::uint64_t> previous_xref(ByteView bytes) {
  // Only the last 1024 bytes are searched, so a 5000-byte file is searched from offset 3976. rfind
  // takes the last startxref in that window, which is the newest one.
  const std::size_t start = bytes.size() > 1024 ? bytes.size() - 1024 : 0;
  const std::string_view tail(
      reinterpret_cast<const char*>(bytes.data()) + start,
      bytes.size() - start);
  const std::size_t at = tail.rfind("startxref");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of "startxref", and the offset is measured in the whole buffer.
  return number_after(bytes, start + at + 9, bytes.size());
}

std::string xref_entry(std::uint64_t offset) {
  // Ten digits with leading zeros, then " 00000 n" and CR LF: 20 bytes.
  char digits[24];
  // At most 20 digits of a uint64 fit in the 24-byte buffer. Example: 1234 becomes "0000001234
  // 00000 n\r\n", while ten or more digits are kept unpadded.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, offset);
  const std::string number(digits, end);
  const std::string padded = number.size() < 10
                                 ? std::string(10 - number.size(), '0') + number
                                 : number;
  return padded + " 00000 n\r\n";
}

// The outline update for `merged`, or nothing when it cannot be built.
std::optional<std::string> outline_update(
    ByteView merged, const std::vector<TitledMergeInput>& inputs,
    const std::vector<std::size_t>& counts) {
  const std::size_t n = inputs.size();
  // No inputs means no bookmarks, so the merged file is left as it is.
  if (n == 0) return std::nullopt;
  const auto prev = previous_xref(merged);
  if (!prev) {
    log::warn(kLog, "Lesezeichen nicht angefügt: kein startxref gefunden");
    return std::nullopt;
  }
  qpdf_rewrite::UpdateBase base;
  try {
    // Any parse failure of the merged file only skips the outline; it does not fail the merge.
    base = qpdf_rewrite::read_update_base(merged);
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Lesezeichen nicht angefügt: ") + e.what());
    return std::nullopt;
  }
  // Without pages there is nothing a bookmark could point at.
  if (base.pages.empty()) return std::nullopt;

  // L is the current file length, so each new object's offset is L plus the text already built in
  // front of it.
  const std::uint64_t L = merged.size();
  // S is the first free object number. The outline root is S, the items are S+1..S+n and the new
  // catalog is S+n+1. Example: S=40 and n=3 give root 40, items 41–43, catalog 44 and /Size 45.
  const std::uint64_t S = base.next_object;
  std::string text;
  std::vector<std::uint64_t> offsets;
  const auto num = [](std::uint64_t v) { return std::to_string(v); };

  // The newline separates the update from the existing %%EOF and is counted before the first
  // offset is taken.
  text += "\n";
  offsets.push_back(L + text.size());
  text += num(S) + " 0 obj\n<< /Type /Outlines /First " + num(S + 1) +
          " 0 R /Last " + num(S + n) + " 0 R /Count " + num(n) +
          " >>\nendobj\n";
  // start_page is the merged index of each input's first page, summed from counts. With counts
  // {2,5}, item 0 points to page 0 and item 1 to page 2.
  std::size_t start_page = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // An input that added no pages can push start_page past the end; its bookmark then points at
    // the last page.
    const std::string& page = start_page < base.pages.size()
                                  ? base.pages[start_page]
                                  : base.pages.back();
    offsets.push_back(L + text.size());
    text += num(S + 1 + k) + " 0 obj\n<< /Title " +
            qpdf_rewrite::pdf_text_string(inputs[k].title) + " /Parent " +
            num(S) + " 0 R /Dest [" + page + " /Fit]";
    // Siblings are linked both ways; the first item has no /Prev and the last has no /Next.
    if (k > 0) text += " /Prev " + num(S + k) + " 0 R";
    if (k + 1 < n) text += " /Next " + num(S + 2 + k) + " 0 R";
    text += " >>\nendobj\n";
    start_page += counts[k];
  }
  // The catalog is written again as a new object, with the old entries plus /Outlines, and the
  // trailer's /Root points at this new copy.
  const std::uint64_t catalog = S + n + 1;
  offsets.push_back(L + text.size());
  text += num(catalog) + " 0 obj\n<< " + base.catalog_entries + "/Outlines " +
          num(S) + " 0 R >>\nendobj\n";

  // The xref offset is taken before "xref" is appended, because startxref must point at that
  // keyword.
  const std::uint64_t xref = L + text.size();
  text += "xref\n";
  for (std::size_t i = 0; i < offsets.size(); ++i)
    text += num(S + i) + " 1\n" + xref_entry(offsets[i]);
  // /Prev chains to the earlier xref so readers still find every object the update leaves
  // untouched. Info and ID are carried over when present.
  text += "trailer\n<< /Size " + num(S + n + 2) + " /Root " + num(catalog) +
          " 0 R /Prev " + num(*prev);
  if (!base.info.empty()) text += " " + base.info;
  if (!base.id.empty()) text += " " + base.id;
  text += " >>\nstartxref\n" + num(xref) + "\n%%EOF\n";
  return text;
}

}  // namespace

MergeResult PdfEngine::merge_pdf_buffers(
    const std::vector<MergeInput>& inputs) const {
  // Empty input is rejected before the engine lock is taken.
  if (inputs.empty())
    throw FolvaneError::merge_split(
        "Keine Dokumente zum Zusammenführen angegeben");
  // The lock covers every PDFium call in the merge, the save included.
  auto guard = lock();
  const auto& a = api();
  HeldDocument dest = create_held(a);
  if (!dest)
    throw FolvaneError::merge_split(kMergeTexts.create + last_error(a));
  MergeResult result;
  for (const auto& input : inputs) {
    HeldDocument src = load_held(a, input.bytes);
    std::vector<std::size_t> all;
    const std::vector<std::size_t>* pages = &input.pages;
    // An empty page list selects all pages of that input in their own order.
    if (pages->empty()) {
      all.resize(src.page_count());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      pages = &all;
    }
    append_pages(a, dest, src.get(), *pages, kMergeTexts);
    // The number of pages each input added, in input order, is what outline_update uses to find
    // where each bookmark starts.
    result.page_counts.push_back(pages->size());
  }
  // For example, when every input contributed no pages there is no document to save.
  if (dest.page_count() == 0)
    throw FolvaneError::merge_split(
        "Keine Seiten zum Zusammenführen vorhanden");
  result.bytes = save_held(a, dest, kMergeTexts);
  return result;
}

Bytes PdfEngine::merge_documents(const std::vector<MergeInput>& inputs) const {
  return merge_pdf_buffers(inputs).bytes;
}

Bytes PdfEngine::merge_documents_with_bookmarks(
    const std::vector<TitledMergeInput>& inputs) const {
  // Titles are dropped so the plain merge path can be reused; they are read again from `inputs` by
  // outline_update.
  std::vector<MergeInput> plain;
  plain.reserve(inputs.size());
  for (const auto& in : inputs) plain.push_back({in.bytes, in.pages});
  MergeResult merged = merge_pdf_buffers(plain);
  // Written without PDFium, so no lock is held.
  if (auto update = outline_update(merged.bytes, inputs, merged.page_counts))
    merged.bytes.insert(merged.bytes.end(), update->begin(), update->end());
  // When no update could be built, the bytes of the plain merge are returned unchanged.
  return std::move(merged.bytes);
}

std::optional<std::uint64_t> PdfEngine::find_tail_marker(
    ByteView bytes, std::string_view marker) {
  // Buffers under 5 bytes are too short to hold a marker and a number.
  if (bytes.size() < 5) return std::nullopt;
  // Only the last 2048 bytes are searched, forward from their start, so the first occurrence in
  // that window is taken; the digits after the marker are then parsed.
  const std::size_t start = bytes.size() > 2048 ? bytes.size() - 2048 : 0;
  const std::size_t at = find_in(bytes, start, marker);
  if (at == std::string_view::npos) return std::nullopt;
  return number_after(bytes, at + marker.size(), bytes.size());
}

}  // namespace folvane
