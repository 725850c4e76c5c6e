#include "link_check.h"

#include <gtest/gtest.h>

namespace folvane::shell {
namespace {

TEST(LinkCheck, OnlyWebMailAndTelephoneLinksPass) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"http://example.com/a?b=c", true},
      {"mailto:anna@example.com", true},
      {"tel:+49301234", false},  // "+" is no word character
      {"tel:0301234", true},
      {"https://bücher.de", true},
      {"HTTPS://example.com", false},
      {"https://e", false},  // nothing after the word character
      {"https://ex", true},
      {"mailto:a", false},
      {"https:///etc/passwd", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"example.com", false},
      {"", false},
      {" https://example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_link_allowed(c.url), c.allowed) << c.url;
  }
}

// Every character that turns the direction of the text around it, wherever
// it stands: the address read would not be the one opened. Percent-encoded
// (as the page sends them) they are plain text.
TEST(LinkCheck, DirectionControlsAreRefusedAnywhere) {
  const char32_t controls[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                               0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  };
  for (char32_t c : controls) {
    const std::string mark = utf8(c);
    for (const std::string& url :
         {"https://example.org/" + mark + "gpj.exe",
          "https://exa" + mark + "mple.org/a", "mailto:anna" + mark + "@x.de",
          "https://example.org/a" + mark}) {
      EXPECT_FALSE(external_link_allowed(url))
          << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_TRUE(external_link_allowed("https://example.org/%E2%80%AEgpj.exe"));
  // Neighbours of the family that change no direction stay allowed.
  EXPECT_TRUE(external_link_allowed("https://example.org/a​b"));
  EXPECT_TRUE(external_link_allowed("https://example.org/⁥x"));
}

TEST(LinkCheck, InvalidUtf8IsRefused) {
  EXPECT_FALSE(external_link_allowed("https://ex\xff\xfe"));
}

}  // namespace
}  // namespace folvane::shell
