/*
 * Converts text between UTF-8, UTF-16 and code points, and cleans text for display. Every UTF-8
 * decoding goes through utf8_to_code_points, which turns each ill-formed sequence into U+FFFD;
 * replace_invalid_utf8 and utf8_to_utf16 re-encode its output and so share that rule. UTF-16 input
 * is paired into code points by units_to_utf8. Trimming uses ICU's UTF-8 macros and its
 * white-space property.
 */
#include "folvane/base/utf.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace folvane::utf {

// The range of the value picks the length. For example, U+00E9 gives 0xC0|0x03 = 0xC3 and
// 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

std::string units_to_utf8(const std::vector<char16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate followed by a low one is one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) +
                           (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

// Stops at the first zero unit. A trailing odd byte is ignored.
std::string utf16le_to_utf8(const std::vector<unsigned char>& buf) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return units_to_utf8(units);
}

// Reads up to `bytes` bytes, never past the buffer, and keeps zero units as U+0000.
std::string utf16le_to_utf8(const std::vector<unsigned char>& buf,
                            std::size_t bytes) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i + 1 < std::min(bytes, buf.size()); i += 2)
    units.push_back(static_cast<char16_t>(buf[i] | (buf[i + 1] << 8)));
  return units_to_utf8(units);
}

std::u32string utf8_to_code_points(const std::string& text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out += c;
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    int k = 1;
    // `k` stops at the first byte that is not a continuation, or at the end. On failure only those
    // `k` bytes are consumed, so E2 82 41 yields U+FFFD and then "A".
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    if (k < len || cp < min || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += U'\uFFFD';
      i += static_cast<std::size_t>(k);
      continue;
    }
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string replace_invalid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_to_code_points(text)) append_utf8(out, cp);
  return out;
}

// Code points from U+10000 up are split into a pair. For example, U+1F600 minus 0x10000 is 0xF600,
// which gives D800+0x3D = D83D and DC00+0x200 = DE00. A zero unit is appended at the end.
std::vector<unsigned short> utf8_to_utf16(const std::string& text) {
  std::vector<unsigned short> out;
  for (char32_t cp : utf8_to_code_points(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<unsigned short>(cp));
    }
  }
  out.push_back(0);
  return out;
}

// ICU's macros take 32-bit indices. U8_NEXT and U8_PREV give a negative value for an ill-formed
// sequence, so trimming stops there on either side. The backward scan never passes `begin`.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin),
                     static_cast<std::size_t>(end - begin));
}

// Stricter than utf8_to_code_points at the lead byte: C0, C1 and F5 to FF fail at once. A sequence
// cut short by the end of the text also fails.
bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, values beyond U+10FFFF, and surrogates.
    if ((len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Tab, line feed and carriage return each become one blank, and a CR LF pair becomes one blank, so
// "a\r\nb" gives "a b". Other C0 controls and DEL are dropped, as are C1 controls in their
// two-byte form C2 80 to C2 9F.
std::string without_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') {
      // A carriage return and line feed are one break.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // U+0080..U+009F
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace folvane::utf
