/*
 * Checks that a byte buffer starts with the PDF header and wraps it in a PdfDocument, with a page
 * count guessed by scanning the raw bytes rather than parsing them. Also formats byte counts as B,
 * KB, MB or GB for display.
 */
#include "folvane/objects/document.h"

#include <cmath>
#include <cstring>

#include "folvane/base/error.h"
#include "folvane/base/number_format.h"

namespace folvane {

std::size_t estimate_page_count(const Bytes& bytes) {
  // Invalid UTF-8 would be replaced before the scan; the needle is ASCII and
  // replacement never produces ASCII bytes, so scanning the raw bytes finds
  // the same matches.
  static constexpr std::string_view needle = "/Type /Page";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                        bytes.size());
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    std::size_t next = pos + needle.size();
    // Only a match not followed by S or s is counted, so "/Type /Pages" tree nodes are skipped; a
    // match at the very end of the data counts.
    if (next >= text.size() || (text[next] != 'S' && text[next] != 's'))
      ++count;
    pos = next;
  }
  // When nothing matches, one page is reported, so the estimate is never zero.
  return count == 0 ? 1 : count;
}

void check_pdf_header(ByteView bytes) {
  if (bytes.size() < 4)
    throw FolvaneError::invalid_pdf("Datei zu klein für ein gültiges PDF");
  if (std::memcmp(bytes.data(), "%PDF", 4) != 0)
    throw FolvaneError::invalid_pdf("Kein gültiger PDF-Header (%PDF) gefunden");
}

PdfDocument PdfDocument::from_bytes_with_path(Bytes bytes, std::string path) {
  check_pdf_header(bytes);
  PdfDocument doc;
  // The estimate is taken before the bytes are moved into the document.
  doc.page_count = estimate_page_count(bytes);
  doc.bytes = std::move(bytes);
  doc.path = std::move(path);
  return doc;
}

std::string size_human(std::uint64_t n) {
  constexpr double kb = 1024.0, mb = kb * 1024.0, gb = mb * 1024.0;
  const double d = static_cast<double>(n);
  if (n < 1024) return std::to_string(n) + " B";
  // For example, 1536 bytes gives 1536 / 1024 = 1.5 in KB.
  if (d < mb) return format_fixed(d / kb, 1) + " KB";
  if (d < gb) return format_fixed(d / mb, 1) + " MB";
  return format_fixed(d / gb, 2) + " GB";
}

std::string PdfDocument::size_human() const {
  return folvane::size_human(bytes.size());
}

}  // namespace folvane
