// Documents whose few bytes announce gigabytes, with the stream that
// inflates placed wherever a page or a document can reach one: the page
// check and every whole-document operation are tried against each place,
// including the ones no list of stream kinds names.
#pragma once

#include <cstdint>
#include <functional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

// A zlib stream of `size` blanks, at Deflate's best ratio (about 1,030 : 1):
// one compressed mebibyte repeated, so that 2 GiB take a moment to build.
std::string zlib_blanks(std::uint64_t size);

// One place for the stream that inflates. `place` puts `bomb` (a stream of
// the document holding the inflating data under /FlateDecode; the place
// may change its dictionary) where the place says, on `page` or in the
// document around it.
struct BombPlace {
  const char* name;
  std::function<void(QPDF& q, QPDFObjectHandle page, QPDFObjectHandle bomb)>
      place;
};

// Every place a bomb goes: what PDFium decodes to show page 2 (its content,
// a form inherited through the page tree, an image's data before its image
// decoder, an image's soft mask, a colour profile, a Type 0 font's CMap,
// a ToUnicode map, JBIG2 globals, PostScript and sampled functions, mesh
// shading data, a tiling pattern, a soft mask's group, a Type 3 glyph, a
// font program, an annotation's look, the form's resources under
// /NeedAppearances, a push button's icon) and what only whole-document
// writes decode (a page's own XMP packet).
const std::vector<BombPlace>& bomb_places();

// Three pages ("Eins", "Zwei", "Drei"), page 2 carrying `flate` (a zlib
// stream) where `where` puts it, written the way most producers write today
// (object streams, a cross-reference stream).
Bytes bomb_document(const BombPlace& where, const std::string& flate);

// Gives `page` one annotation of `subtype` (a square unless told) at
// `rect` (a PDF array's text) whose normal look is `look`, made a 50 by 50
// form: the place every inflating appearance goes.
void annotate_with_look(QPDF& q, QPDFObjectHandle page, QPDFObjectHandle look,
                        const char* rect, const char* subtype = "/Square");

// A look for annotate_with_look that shows `content` (operators naming the
// font /F1) in `font`.
QPDFObjectHandle look_in_font(QPDF& q, QPDFObjectHandle font,
                              const std::string& content);

}  // namespace folvane::testkit
