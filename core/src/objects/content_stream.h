// What the rewrites of a page's content share: its matrices, its decoded
// text, its operations (read by content_tokenizer, the one reader of
// content), numbers as content writes them, and the page's content
// replaced. And one such rewrite: moving or scaling one image of a page on
// the PDF object model (qpdf), without PDFium: the operator that draws the
// image is wrapped as "q X cm /Name Do Q", so only the image moves and
// everything else in the content keeps its bytes.
//
// Pure functions of their inputs: no engine lock, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

#include "folvane/base/bytes.h"
#include "objects/content_tokenizer.h"

class QPDF;

namespace folvane::editor {

// (a, b, c, d, e, f) as in PDF: (x, y) goes to (a x + c y + e, b x + d y + f).
using ContentMatrix = std::array<double, 6>;

inline constexpr ContentMatrix kIdentity{1, 0, 0, 1, 0, 0};

// A x B: applies A first, then B.
ContentMatrix multiply_matrices(const ContentMatrix& a, const ContentMatrix& b);
// None when |det| < 1e-12.
std::optional<ContentMatrix> invert_matrix(const ContentMatrix& m);

// One operation of a content stream: its operands and operator, and the
// byte range [start, end) it covers in the content (first operand to the end
// of the operator).
using ContentOperation = content_tokenizer::Operation;

// The page's content as one text to edit, decoded within the limits;
// throws the limit's error, or Edit "Content-Stream nicht lesbar: {}".
std::string editable_content(QPDFObjectHandle page);

// content_tokenizer::read_operations: throws Edit "Content-Stream nicht
// auswertbar: {}" when the reader has to guess at any part of it (an
// unbalanced delimiter, a token it cannot read).
std::vector<ContentOperation> parse_content(const std::string& content);

// The current transformation matrix in force before operation k, from the
// q, Q and cm operators before it (everything else is ignored).
ContentMatrix ctm_before_operation(const std::vector<ContentOperation>& ops,
                                   std::size_t k);

// Appends the keys (with their slash) of the image XObjects of a resource
// dictionary; form XObjects and broken references are passed over.
void collect_image_xobject_names(std::vector<std::string>& names,
                                 QPDFObjectHandle resources);

// Whether the content holds the inline-image operator BI
// (content_tokenizer::has_inline_image).
bool has_inline_image(const std::string& content);

// The document with the image draw number `image_ordinal` (counted among the
// page's top-level draws of image XObjects) placed by its old placement
// followed by `m` (user space). The page's content becomes one new stream;
// the whole document is written anew. Throws Edit or PageOutOfRange.
//
// `expected_centre`, when given, is where the caller sees that image (the
// centre of its box in user space): a draw whose placement has another
// centre is not the caller's image (the two counts disagree, say because a
// draw names an image the renderer does not resolve), and is refused rather
// than moved.
Bytes transform_image_draw(
    ByteView doc, std::size_t page_index, std::size_t image_ordinal,
    const ContentMatrix& m,
    const std::optional<std::array<double, 2>>& expected_centre = std::nullopt);

// Sets /Contents of the page to one new stream holding `content`, Flate
// compressed when that makes it smaller.
void replace_page_contents(QPDF& pdf, QPDFObjectHandle page,
                           const std::string& content);

// The shortest plain decimal that reads back as the same single-precision
// value ("1", "0.5", "-0.1"; never an exponent, never "-0").
std::string format_content_number(double value);

}  // namespace folvane::editor
