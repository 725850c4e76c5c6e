// Bytes written as hexadecimal digits: the one writer of hex text in the
// program (digests and fingerprints, certificate serials, token ids, PDF
// hexadecimal strings and the document /ID), and the value of a digit read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace folvane::hex {

enum class Digits { Lower, Upper };

// Two digits for each byte, the high half first.
void append(std::string& out, std::span<const std::uint8_t> bytes,
            Digits digits = Digits::Lower);
std::string of(std::span<const std::uint8_t> bytes,
               Digits digits = Digits::Lower);
std::string of(std::string_view bytes, Digits digits = Digits::Lower);

// A PDF hexadecimal string: "<", the bytes, ">".
std::string pdf_string(std::string_view bytes, Digits digits = Digits::Upper);

// The four capital digits of a 16-bit value (one UTF-16 unit or two-byte
// code in a PDF hexadecimal string).
std::string unit16(std::uint16_t value);

// The text in UTF-16 (a surrogate pair for a character beyond U+FFFF, and
// U+FFFD for what is no character), four capital digits a unit.
std::string utf16(std::u32string_view text);

// The value of a hexadecimal digit (either case), -1 for any other byte.
constexpr int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace folvane::hex
