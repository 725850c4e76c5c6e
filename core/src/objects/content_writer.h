// Writing content streams: every piece put into a content stream, whether
// kept from the content as it was or written anew, stands apart from its
// neighbours as the content syntax requires. Producers write operators
// without a blank before a delimiter ("Td(text)Tj", "Tf[...]TJ"); written
// right behind such an operator, "93 Tz" makes "Tf93" -- one unknown
// keyword to every strict reader, which then loses the rest of the page.
//
// Every rewrite of a content stream (text edits, redaction, image moves,
// forms written into their page) joins its pieces here.
//
// Pure functions: no engine lock, any thread.
#pragma once

#include <string>
#include <string_view>

namespace folvane::content_writer {

// Whether the byte `before`, directly followed by `after`, would join the
// two tokens they end and begin into one (two regular characters, "<"
// before "<", ">" before ">", or a bare "/" before a regular character).
bool runs_together(char before, char after);

// Appends `piece` to `out`, with one blank between them where they would
// otherwise run together. Both must end and begin at a token boundary
// (never inside a string, a comment or inline image data), and `out` must
// not end in a comment: a piece appended there would be part of it.
void append(std::string& out, std::string_view piece);

}  // namespace folvane::content_writer
