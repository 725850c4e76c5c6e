// File names of the split outputs. Every name is a single component inside
// the chosen folder: a name pattern with a path in it is refused, and titles
// taken from bookmarks keep only letters, digits, spaces, "-" and "_".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace folvane::app {

// Longest output name in bytes. Leaves room for the temporary name an output
// is first written under, within the usual 255-byte limit of a file name.
inline constexpr std::size_t kMaxOutputNameBytes = 200;

// The file number: at least three digits, zero-padded (001, 999, 1000).
std::string file_number_text(std::size_t k);

// Refuses (CommandError) a pattern without "{n}", one holding a path
// separator or NUL, and one whose names would be too long.
void check_name_pattern(std::string_view pattern);

// The pattern with every "{n}" replaced by the file number. CommandError when
// the name is longer than kMaxOutputNameBytes.
std::string pattern_file_name(std::string_view pattern, std::size_t k);

// "{number}_{title}.pdf": the title with every character other than a
// Unicode letter or digit, a space, "-" or "_" replaced by "_", trimmed, and
// shortened (at a character boundary) so the name fits kMaxOutputNameBytes.
std::string bookmark_file_name(std::size_t k, std::string_view title);

}  // namespace folvane::app
