// The fonts of a page's content as an editor of that content needs them:
// how a shown string splits into character codes, how far each code moves
// the pen, what it reads as, and -- judged from the font program itself,
// since a subset answers for glyphs it no longer holds -- which character
// codes draw a real glyph, so that new text is written only with glyphs the
// font has.
//
// Pure functions of the object model: no engine lock, any thread.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::content_fonts {

// One character code of a shown string: its value and where its bytes are.
struct Code {
  std::uint32_t value = 0;
  std::size_t offset = 0, length = 1;
};

class FontProgram;

class Font {
 public:
  // The font of a font dictionary; a dictionary the editor cannot measure
  // (a vertical or predefined CJK encoding, no widths to be had) is marked
  // as not `editable()`.
  explicit Font(QPDFObjectHandle dict);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // A standard font (Helvetica, Times-Roman, Courier and their styles)
  // written with WinAnsiEncoding and its widths: the font new characters
  // are drawn in when the text's own font lacks them.
  static QPDFObjectHandle standard_dictionary(QPDF& pdf,
                                              const std::string& name);

  bool editable() const { return editable_; }
  // Why not, in German, for messages.
  const std::string& why_not() const { return why_not_; }
  bool composite() const { return composite_; }

  // The codes of a shown string: single bytes for a simple font; for a
  // composite font as its encoding's code space says, else (an encoding
  // that is not editable) as its ToUnicode map's does.
  std::vector<Code> split(std::string_view bytes) const;
  // The advance of a code at font size 1, in text space (the glyph width
  // divided by 1000, or through the font matrix for a Type 3 font).
  double width(std::uint32_t code) const;
  // What the code reads as (UTF-8), from the font's ToUnicode map, else
  // from its glyph names; empty when unknown.
  std::string unicode(std::uint32_t code) const;
  // How a glyph's height compares with its width in text space, as
  // signed: 1 for every font but a Type 3 font, whose font matrix may
  // stretch its glyphs or turn them upside down (bitmap fonts written with
  // y down, drawn with a text matrix that turns them up again). Glyphs of
  // another font drawn in its place follow the same turn to stand as its
  // own glyphs do.
  double y_scale() const {
    return scale_ != 0 ? y_scale_ / std::abs(scale_) : 1;
  }
  // Top and bottom of the glyphs at font size 1, in text space.
  double ascent() const { return ascent_; }
  double descent() const { return descent_; }
  // The bytes that draw `c` with a glyph the font really holds; nothing
  // when it has none for it.
  std::optional<std::string> encode(char32_t c) const;
  // Whether word spacing applies to a code (the single byte 32).
  static bool word_space(const Code& c) {
    return c.length == 1 && c.value == 32;
  }

 private:
  bool has_glyph(std::uint32_t code) const;
  std::string glyph_name(std::uint32_t code) const;

  mutable QPDFObjectHandle dict_;
  bool editable_ = true;
  std::string why_not_;
  bool composite_ = false;
  bool type3_ = false;
  bool embedded_ = false;
  bool symbolic_ = false;
  bool from_names_ = false;  // simple font with a known encoding
  std::optional<std::string> standard_;
  // Composite: the code space and codes to CIDs.
  struct Range {
    std::string low, high;
  };
  std::vector<Range> codespace_;
  bool identity_ = true;
  std::map<std::uint32_t, std::uint32_t> cids_;
  std::vector<std::uint16_t> cid_to_gid_;  // empty: identity
  // Widths by code (simple) or CID (composite).
  std::map<std::uint32_t, double> widths_;
  double default_width_ = 0;
  double scale_ = 0.001;    // glyph space to text space
  double y_scale_ = 0.001;  // the same vertically (Type 3 fonts only)
  std::array<std::string, 256> names_{};
  std::map<std::uint32_t, std::string> to_unicode_;
  std::vector<Range> unicode_codespace_;  // the ToUnicode map's
  double ascent_ = 0.8, descent_ = -0.2;
  std::unique_ptr<FontProgram> program_;
};

// Fonts read once each: those kept as objects by their object, those
// written into resources directly by what they say.
class FontSet {
 public:
  // The font named `name` (with its slash) in `resources`; null when there
  // is none.
  const Font* find(QPDFObjectHandle resources, const std::string& name);

 private:
  std::map<QPDFObjGen, std::unique_ptr<Font>> by_object_;
  // Fonts written into the resources directly, by their text (two
  // resource dictionaries may give one name to different fonts).
  std::map<std::string, std::unique_ptr<Font>> direct_;
};

// The Unicode character a glyph name stands for, 0 when unknown.
char32_t glyph_name_unicode(const std::string& name);

}  // namespace folvane::content_fonts
