// The one check every PDF/A export in the tests goes through: qpdf --check
// without a warning, the export's own verifier, every font embedded
// (pdffonts), the PDF/A-2b identification, and what pdfa_check.py reads with
// an XML parser of its own: the document information and the XMP packet
// saying the same, no empty information entry, no image the viewer is asked
// to smooth, every button widget with a dictionary of state appearances, no
// signature whose byte range leaves part of the file out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"
#include "folvane/objects/pdfa.h"

namespace folvane::testkit {

struct FontRow {
  std::string name;
  bool embedded;
};
// pdffonts' table: the name and the "emb" column of every font.
std::vector<FontRow> pdffonts(const Bytes& pdf);

// What pdfa_check.py reads from the file.
struct PdfaFacts {
  std::string part, conformance;           // of the XMP identification
  std::vector<std::string> disagreements;  // information against XMP
  std::vector<std::string> interpolated;   // images asking for smoothing
  std::vector<std::string> buttons;  // button widgets without state appearances
  std::vector<std::string> signatures;  // byte ranges short of the whole file
};
PdfaFacts pdfa_facts(const Bytes& pdf);

// The shared check of an exported file (see above).
void expect_pdfa(const Bytes& pdf, const std::string& label = "");

// pdfa::convert_to_pdfa followed by expect_pdfa on its result.
Bytes exported_pdfa(std::span<const std::uint8_t> pdf,
                    const std::optional<std::string>& title,
                    pdfa::Report* report = nullptr);

}  // namespace folvane::testkit
