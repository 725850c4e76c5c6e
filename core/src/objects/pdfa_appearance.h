// Normal appearances for annotations and form fields that come without one,
// drawn from the annotation's own entries (rectangle, colour, quadrilaterals,
// ink, text, field value), so that every viewer and printer shows the same.
#pragma once

#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>

namespace folvane::pdfa {

// The normal appearance of `annot`: a form XObject whose bounding box is the
// annotation's rectangle, or for a check box or radio button a dictionary of
// its on and off states. Nothing for a kind it cannot draw, and nothing for
// text with characters outside WinAnsi (text is drawn in Helvetica).
std::optional<QPDFObjectHandle> make_appearance(QPDF& q,
                                                QPDFObjectHandle annot);

// The WinAnsi bytes of UTF-8 text (a tab becomes a space); nothing when a
// character has no WinAnsi code.
std::optional<std::string> win_ansi_bytes(const std::string& utf8);

}  // namespace folvane::pdfa
