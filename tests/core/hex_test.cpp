// The one writer of hex text.
#include "folvane/base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace folvane {
namespace {

TEST(HexTest, BytesUnitsAndTextAsDigitsAndBack) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex::of(bytes), "000fa5ff");
  EXPECT_EQ(hex::of(bytes, hex::Digits::Upper), "000FA5FF");
  EXPECT_EQ(hex::of(std::string_view("\x01(\x80", 3)), "012880");
  EXPECT_EQ(hex::of(std::string_view()), "");
  EXPECT_EQ(hex::pdf_string("\xFE\xFF"), "<FEFF>");
  EXPECT_EQ(hex::pdf_string("", hex::Digits::Lower), "<>");
  EXPECT_EQ(hex::unit16(0x00E9), "00E9");
  // Beyond U+FFFF a surrogate pair; what is no character, U+FFFD.
  EXPECT_EQ(hex::utf16(U"A\u00FC\U0001F600"), "004100FCD83DDE00");
  EXPECT_EQ(hex::utf16(std::u32string{0xD800, 0x110000}), "FFFDFFFD");
  // Read back: either case, nothing else.
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hex::digit(hex::of(std::string(1, static_cast<char>(v)))[1]), v);
    EXPECT_EQ(hex::digit(hex::of(std::string(1, static_cast<char>(v)),
                                 hex::Digits::Upper)[1]),
              v);
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'})
    EXPECT_EQ(hex::digit(c), -1) << c;
}

}  // namespace
}  // namespace folvane
