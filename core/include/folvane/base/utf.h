// Conversions between UTF-8, UTF-16 and code points for PDFium's text
// interfaces (UTF-16LE buffers) and our UTF-8 strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folvane::utf {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// UTF-16LE (a NUL-terminated buffer as PDFium fills it, length in bytes) to
// UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const std::vector<unsigned char>& buf);
// The first `bytes` bytes of `buf` as UTF-16LE text to UTF-8, NUL characters
// inside the text kept as they are (a text's length, not its first NUL,
// ends it); unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const std::vector<unsigned char>& buf,
                            std::size_t bytes);
// UTF-8 to NUL-terminated UTF-16 (PDFium's FPDF_WCHAR); invalid sequences
// become U+FFFD.
std::vector<unsigned short> utf8_to_utf16(const std::string& text);
// UTF-8 to code points; invalid sequences become U+FFFD.
std::u32string utf8_to_code_points(const std::string& text);
// The text itself when it is well-formed UTF-8, else a copy in which every
// ill-formed sequence is replaced by U+FFFD.
std::string replace_invalid_utf8(const std::string& text);

// The text (UTF-8) without surrounding Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// The text (UTF-8) without control characters (C0, DEL, C1): line breaks and
// tabs become one blank, the others (junk of a font's Unicode map) are left
// out. Text shown to the user never holds them.
std::string without_control_chars(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace folvane::utf
