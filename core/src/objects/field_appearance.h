// Appearances of form fields whose value the field's own font cannot show.
//
// A field's default appearance (/DA) names a font of the form's resources,
// mostly Helvetica, which no document embeds. PDFium draws the characters
// such a font lacks (Cyrillic, Greek, Hebrew, Arabic) with a font of its own
// that it names in the appearance without embedding it ("ChromeSansMM"):
// other viewers then show boxes or nothing, and flattening burns that in.
// The same holds for a font the form embeds as a subset of the glyphs its
// document used, which lacks most others. Such a value gets an appearance
// of our own instead, drawn with fonts of the system embedded as subsets
// (field_text.h; the face of the form's own font first, where the system
// has it), as the field would show
// it: its size, colour, alignment, background and border, one line, lines
// for a multi-line field, cells for a comb field, turned with the widget.
// The form then no longer asks viewers to draw appearances of their own
// (/NeedAppearances), which would replace it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::field_appearance {

// Marks a widget given an appearance of our own for flattening, so that
// the flattening keeps it rather than having PDFium draw a new one; the
// widget leaves the page when it is burnt in.
inline constexpr const char* kOwnAppearance = "/FolvaneOwnAppearance";

// Whether the value of `widget` (a text field or combo box, not a password
// or rich-text field) holds a character that the font its default
// appearance names cannot show: a character beyond Windows-1252 while that
// font is not embedded, or one for which an embedded font (mostly a subset
// of the glyphs its document used) has no glyph in its program. `form` is
// the catalog's /AcroForm.
bool needs_own(QPDFObjectHandle widget, QPDFObjectHandle form);

// needs_own() of annotation `annot` of page `page` (0-based); false when
// the bytes cannot be read.
bool needs_own_at(std::span<const std::uint8_t> doc, std::size_t page,
                  std::size_t annot);

// Whether `text` (UTF-8) holds a character beyond Windows-1252, the only
// ones a field's standard font shows: without one no field needs an
// appearance of our own.
bool beyond_standard_fonts(const std::string& text);

// The pages (0-based, as PDFium numbers them) that show a widget without a
// normal appearance, when the form asks viewers to draw appearances
// (/NeedAppearances): they must get one before the form stops asking.
// Empty otherwise, and when the bytes cannot be read.
std::vector<std::uint64_t> pages_lacking_appearances(
    std::span<const std::uint8_t> doc);

// `doc` with an appearance of our own for every widget of the field whose
// widget is annotation `annot` of page `page` (0-based), when needs_own()
// says so, at the size its /DA gives (fitted to the widget where that is 0),
// appended as an update; nullopt when none needs one or the bytes cannot be
// read.
std::optional<Bytes> with_own_appearance(std::span<const std::uint8_t> doc,
                                         std::size_t page, std::size_t annot);

// For flattening: every text and combo widget that needs_own(), drawn at
// the size flattening gives it (`sizes` by "{page}-{annotation index}",
// else its /DA size when that is at least 0.5, else 0.7 times its height
// within 6 to 14 points) and marked with kOwnAppearance; nullopt when none
// needs one.
std::optional<Bytes> for_flattening(std::span<const std::uint8_t> doc,
                                    const std::map<std::string, float>& sizes);

}  // namespace folvane::field_appearance
