// Appearance streams of text-markup annotations (highlight, underline,
// strike-out), built on qpdf's object model. Without one, other viewers and
// printers may show nothing, and flattening has nothing to burn in.
//
// A pure function of its inputs: no engine lock, any thread.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

class QPDF;

namespace folvane::markup_appearance {

// Whether `annot` is a highlight, underline or strike-out annotation.
bool is_text_markup(QPDFObjectHandle annot);

// Gives a highlight, underline or strike-out annotation of `q` a normal
// appearance (/AP /N) drawn from its quadrilaterals (its rectangle when it
// has none), its colour (/C; yellow for a highlight, black otherwise when
// missing) and opacity (/CA): a highlight fills each quadrilateral blended
// by multiplying (the text beneath stays legible), an underline and a
// strike-out draw a line under or through it. /Rect grows to cover what is
// drawn, and the Print flag is set. An existing appearance is replaced.
// Returns false, changing nothing, for any other annotation or one without
// a usable area.
bool give_appearance(QPDF& q, QPDFObjectHandle annot);

}  // namespace folvane::markup_appearance
