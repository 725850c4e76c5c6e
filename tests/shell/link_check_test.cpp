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

TEST(LinkCheck, InvalidUtf8IsRefused) {
  EXPECT_FALSE(external_link_allowed("https://ex\xff\xfe"));
}

}  // namespace
}  // namespace folvane::shell
