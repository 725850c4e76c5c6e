// The one escaper of text written into XML (the XMP packet, XFDF).
#include "base/xml_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

using namespace std::string_literals;

TEST(XmlEscapeTest, EachPlaceEscapesWhatItsReaderWouldChange) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text, as_text, as_attribute;
  } cases[] = {
      {"<a href='x'>&\"ü", "&lt;a href='x'&gt;&amp;\"ü",
       "&lt;a href=&apos;x&apos;&gt;&amp;&quot;ü"},
      // A reader turns a raw carriage return into a line feed everywhere,
      // and tabs and line feeds into blanks in an attribute.
      {"a\tb\nc\rd", "a\tb\nc&#13;d", "a&#9;b&#10;c&#13;d"},
      // What XML 1.0 cannot hold, not even as a reference, and ill-formed
      // UTF-8: U+FFFD; the rest of the text stays.
      {"n\0m\x01\x1f"s, "n" + fffd + "m" + fffd + fffd,
       "n" + fffd + "m" + fffd + fffd},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF|\xff|\xF0\x9F\x98\x80",
       fffd + "|" + fffd + "|" + fffd + "|\xF0\x9F\x98\x80",
       fffd + "|" + fffd + "|" + fffd + "|\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml::escape(c.text, xml::Place::Text), c.as_text) << c.text;
    EXPECT_EQ(xml::escape(c.text, xml::Place::Attribute), c.as_attribute)
        << c.text;
  }
  EXPECT_EQ(xml::representable("a\x01<\xff"), "a" + fffd + "<" + fffd);
}

}  // namespace
}  // namespace folvane
