// Documents written the way common producers write them, for the compression
// tests and benchmarks: what a scanner or an image-to-PDF tool writes (one
// image per page, its JPEG data embedded as it is), what a typesetting system
// writes (object streams, a cross-reference stream, content at the best Flate
// level, links and named destinations), and what a report generator writes
// (a classic table, every object plain, content at the default Flate level,
// images wrapped in ASCII85).
#pragma once

#include <string>

#include "folvane/objects/document.h"

namespace folvane::testkit {

struct ScanSpec {
  int pages = 1;
  int dpi = 300;
  double width = 595.28, height = 841.89;  // A4
  enum class Kind { Color, Gray, OneBit } kind = Kind::Color;
  int jpeg_quality = 92;  // colour and gray pages are JPEG
  // Colour and gray: the JPEG data as it is (DCTDecode); one-bit: Flate.
};
Bytes producer_scan_pdf(const ScanSpec& spec);

// `pages` pages of typeset text (45 lines, an embedded font shared by all
// pages, six links and three named destinations per page, an outline entry
// every other page), written with object streams and a cross-reference
// stream, content compressed at Flate level 9.
Bytes typeset_manual_pdf(int pages);

// `pages` pages of a generated report: text, a table drawn with lines, a
// chart image (ASCII85 + Flate) every third page, an embedded TrueType font,
// content at Flate level 6, classic cross-reference table, no object streams.
Bytes report_generator_pdf(int pages);

// Written by reportlab as installed by scripts/setup.sh: `body` is Python
// run with a reportlab canvas `c` (Debian's python3 and python3-reportlab)
// before it is saved. Throws std::runtime_error when it fails.
Bytes reportlab_pdf(const std::string& body);

// Printed through ghostscript's ps2pdf, as man pages and listings reach
// people: a man page in roff set by groff (`groff -man -Tps`, what
// `man -t` runs), and a text file set by enscript in `font` (such as
// "Times-Roman10"). Ghostscript writes many word gaps as character spacing
// or a new position instead of a blank. Throw std::runtime_error when a
// program fails.
Bytes groff_man_pdf(const std::string& roff);
// A LaTeX document typeset by XeLaTeX (texlive-xetex; polyglossia and the
// bidi package for right-to-left languages, Amiri for Arabic script).
Bytes xelatex_pdf(const std::string& source);
Bytes enscript_pdf(const std::string& text, const std::string& font);
// A LaTeX document set by latex and printed as bitmaps by `dvips -Ppk`,
// then through ps2pdf: every font a Type 3 font of bitmap glyphs whose
// font matrix turns y down (0.012 0 0 -0.012), drawn with a text matrix
// that turns it up again (1 0 0 -1).
Bytes dvips_bitmap_pdf(const std::string& latex);

// A document typeset from `source` (plain TeX) by a TeX engine on this
// machine, as its users get it: `program` is "pdftex" or "luatex" (both
// with their plain format, from texlive-base). pdftex writes object
// streams, a cross-reference stream and its banner (/PTEX.Fullbanner) into
// the document information. Throws std::runtime_error with the engine's
// log when it fails.
Bytes plain_tex_pdf(const std::string& program, const std::string& source);
// A LaTeX document set by pdflatex twice, as its users run it, so that
// what the first run writes for the next (hyperref's bookmarks, the table
// of contents) is in the document. Throws std::runtime_error with the log
// when it fails.
Bytes pdflatex_pdf(const std::string& source);

// The bytes of a TrueType font program on this machine (Liberation), for
// fixtures that embed a font.
const std::string& embedded_font_program();

}  // namespace folvane::testkit
