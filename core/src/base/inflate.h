// Flate (zlib) data of a document decoded with a bound on what it may
// become, for readers of a file's own structure (its cross-reference
// streams, object streams, XMP packet) that work without qpdf's object
// model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace folvane::flate {

enum class Inflated { Whole, OverLimit, Damaged };

// Appends the decoded `in` to `out`, at most `limit` bytes: OverLimit as
// soon as more would come (`out` then holds `limit` bytes more), Damaged
// where the data is not well-formed zlib data; data after the end of the
// zlib stream is ignored, as readers do.
Inflated inflate(std::string_view in, std::size_t limit, std::string& out);

// Undoes PNG predictors (ISO 32000-1, 7.4.4.4, /Predictor 10 to 15): rows
// of a filter byte and `columns` bytes, one byte per pixel. False for a
// filter byte that is not one of PNG's or a last row cut short.
bool undo_png_rows(std::string& data, std::size_t columns);

}  // namespace folvane::flate
