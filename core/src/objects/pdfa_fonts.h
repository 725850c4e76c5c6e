// Font programs for fonts a document names but does not carry: the 14
// standard fonts come from the metric clones of the URW base 35 set
// (Debian's fonts-urw-base35), any other font from the system through
// fontconfig when a font of exactly that name is installed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

namespace folvane::pdfa {

// Metrics of one font read from its AFM file.
struct FontMetrics {
  std::string font_name;
  std::array<double, 4> bbox{0, 0, 1000, 1000};
  double italic_angle = 0;
  double ascent = 0, descent = 0, cap_height = 0, x_height = 0;
  double stem_v = 80;
  bool fixed_pitch = false;
  std::map<std::string, double> widths;    // by glyph name
  std::array<std::string, 256> builtin{};  // the font's own encoding
};
FontMetrics parse_afm(const std::string& text);

// A Type 1 program as a PDF font file holds it: the clear-text part, the
// encrypted part in binary, and the trailer of zeros.
struct Type1Program {
  std::string data;
  std::size_t length1 = 0, length2 = 0, length3 = 0;
};
// From the ASCII (PFA, also with a binary encrypted part) or the segmented
// binary (PFB) form; nothing when the bytes are neither.
std::optional<Type1Program> type1_program(const std::string& file);

// The standard font a name stands for ("Helvetica-Bold"; also the usual
// names of Arial, Times New Roman and Courier New, whose metrics are the
// same), without a subset prefix. Nothing for any other name.
std::optional<std::string> standard_font_for(const std::string& base_font);

// The standard font for the generic stand-ins PDFium writes when it fills a
// field with characters the field's font lacks (ChromeSansMM, ChromeSerifMM).
std::optional<std::string> pdfium_substitute_for(const std::string& name);

// The file stem in fonts-urw-base35 ("NimbusSans-Bold") of a standard font.
std::string urw_file_stem(const std::string& standard_font);

// The metrics of a standard font ("Times-Roman") from its clone, read once
// per process and kept; null when the clone is not installed.
const FontMetrics* standard_font_metrics(const std::string& standard_font);

// The glyph names of a named simple-font encoding (WinAnsiEncoding,
// MacRomanEncoding, StandardEncoding); nothing for another name.
std::optional<std::array<std::string, 256>> named_encoding(
    const std::string& name);

}  // namespace folvane::pdfa
