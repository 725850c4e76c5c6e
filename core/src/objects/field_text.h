// Text drawn with fonts of this system, embedded as subsets, for what the
// program writes into a document in any script: a field value in Cyrillic,
// Greek, Hebrew or Arabic that the field's own font (Helvetica, never
// embedded) cannot show. Every character is drawn with the first font in
// fontconfig's order for a sans-serif face (Liberation Sans, the metric
// clone of Helvetica, first) that holds it, shaped by HarfBuzz (Arabic
// joining forms, marks), laid out by the bidirectional algorithm (ICU), and
// each font used is embedded as a CID-keyed TrueType subset (HarfBuzz's
// subsetter) with the widths and a /ToUnicode map, so that every viewer
// shows the text and reads it back.
//
// Typical use:
//
//   field_text::Shaper shaper;
//   field_text::Line line = shaper.shape(U"Привет Ελλάδα");
//   // place line.glyphs (line.width in thousandths of the size), then
//   auto fonts = shaper.write_fonts(made, streams);  // resource per font
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

#include "folvane/objects/document.h"
#include "objects/incremental_update.h"

namespace folvane::field_text {

// One glyph of a line: its font (an index of the shaper's fonts), glyph id,
// where it stands (x from the line's start, y from the baseline, both in
// thousandths of the font size), the text it stands for, and the text of
// its cluster (the glyphs shaped from one piece of the text).
struct Glyph {
  std::size_t font = 0;
  unsigned gid = 0;
  double x = 0, y = 0;
  // The characters this glyph stands for: the one whose own glyph it is, or
  // those of its cluster that no glyph is the own glyph of (a ligature);
  // empty for a further glyph of such a cluster.
  std::u32string text;
  std::u32string cluster;
  // Where its cluster starts in the line's logical text, and where in the
  // cluster its first character stands: content written in this order
  // (each glyph placed where it is drawn) reads back in logical order also
  // in readers that keep the content's order (MuPDF).
  std::size_t logical = 0;
  std::size_t order = 0;
  bool rtl = false;  // shaped right to left
};

// One line laid out left to right as it is drawn.
struct Line {
  std::vector<Glyph> glyphs;
  double width = 0;  // thousandths of the font size
};

// The vertical extent of the fonts' faces, thousandths of the size.
struct Extent {
  double ascent = 800, descent = -200;
};

class Shaper {
 public:
  // `preferred`: the PostScript name of a face tried before all others
  // where the system has it (the face a form's own font is a subset of),
  // so that what it holds keeps that look.
  explicit Shaper(const std::string& preferred = {});
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // The line `logical` (no line breaks) laid out and shaped. A character no
  // font of the system holds is left out.
  Line shape(const std::u32string& logical);

  // The first font used, or the first candidate when none is yet.
  Extent extent();

  // Whether any character of `text` is held by no font of the system.
  bool misses_any(const std::u32string& text);

  // What glyph `gid` of font `font` reads as in the written font's
  // /ToUnicode map: the text it first stood for alone (empty for a glyph
  // seen only as a later glyph of its cluster).
  std::u32string read_as(std::size_t font, unsigned gid) const;

  // Writes a Type 0 font (Identity-H, CID-keyed TrueType subset with the
  // glyphs used, widths, /ToUnicode) for every font used so far; returns
  // one font dictionary per font index (null for a font not used). The
  // font programs and maps go into `streams`, their data into `keep`
  // (which must outlive the update's write).
  std::vector<QPDFObjectHandle> write_fonts(
      NewObjects& made, std::map<QPDFObjGen, AppendedStream>& streams,
      std::vector<std::unique_ptr<Bytes>>& keep);

  // Whether the system has a font for text at all (fontconfig found a
  // TrueType sans-serif face).
  bool available() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace folvane::field_text
