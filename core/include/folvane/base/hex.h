// Bytes written as hexadecimal digits: the one writer of hex text in the
// program (digests and fingerprints, certificate serials, token ids, PDF
// hexadecimal strings and the document /ID).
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

}  // namespace folvane::hex
