/*
 * Keeps content tokens apart when pieces are joined: runs_together checks the last byte and the
 * next, and append adds one blank only where those two would merge.
 */
#include "objects/content_writer.h"

#include "objects/object_syntax.h"

namespace folvane::content_writer {

namespace {

bool regular(char c) {
  const auto u = static_cast<unsigned char>(c);
  return !object_syntax::is_white(u) && !object_syntax::is_delimiter(u);
}

}  // namespace

bool runs_together(char before, char after) {
  if (regular(before) && regular(after)) return true;
  if ((before == '<' && after == '<') || (before == '>' && after == '>'))
    return true;
  // A bare "/" followed by "A" would read as the name /A, so a blank is needed between them.
  return before == '/' && regular(after);
}

void append(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  if (!out.empty() && runs_together(out.back(), piece.front())) out += ' ';
  out.append(piece);
}

}  // namespace folvane::content_writer
