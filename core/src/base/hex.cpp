/*
 * Writes bytes as hex text, two digits per byte, high nibble first, in upper or lower case. The
 * bytes can be appended to a string, returned as a new string, or wrapped in angle brackets as a
 * PDF hex string. utf16 writes each code point as one or two big-endian UTF-16 units of four
 * uppercase digits each.
 */
#include "folvane/base/hex.h"

namespace folvane::hex {

namespace {

const char* table(Digits digits) {
  return digits == Digits::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void append(std::string& out, std::span<const std::uint8_t> bytes,
            Digits digits) {
  const char* d = table(digits);
  out.reserve(out.size() + 2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
}

std::string of(std::span<const std::uint8_t> bytes, Digits digits) {
  std::string out;
  append(out, bytes, digits);
  return out;
}

std::string of(std::string_view bytes, Digits digits) {
  return of(as_bytes(bytes), digits);
}

std::string pdf_string(std::string_view bytes, Digits digits) {
  std::string out = "<";
  append(out, as_bytes(bytes), digits);
  out += '>';
  return out;
}

std::string unit16(std::uint16_t value) {
  // The high byte goes first, so 0x00E9 becomes "00E9".
  const std::uint8_t two[] = {static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value & 0xFF)};
  return of(two, Digits::Upper);
}

std::string utf16(std::u32string_view text) {
  std::string out;
  out.reserve(4 * text.size());
  for (char32_t c : text) {
    // Values past U+10FFFF and lone surrogate values become U+FFFD, so every unit written is valid
    // UTF-16.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      // For example, U+1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D = D83D and 0xDC00 +
      // 0x200 = DE00.
      const char32_t v = c - 0x10000;
      out += unit16(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      out += unit16(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out += unit16(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

}  // namespace folvane::hex
