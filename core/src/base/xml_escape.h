// Text written into XML 1.0 (the XMP packet, XFDF): the one escaper, so
// that every document the program writes holds the same well-formed XML for
// the same text.
#pragma once

#include <string>
#include <string_view>

namespace folvane::xml {

// Where the text goes: character data between tags, or an attribute value
// in double or single quotes.
enum class Place { Text, Attribute };

// The UTF-8 text with "&", "<" and ">" as entities and a carriage return as
// a character reference (a reader would turn a raw one into a line feed);
// for an attribute also both quotes as entities and tab and line feed as
// references (a reader would turn them into blanks). Characters XML 1.0
// cannot hold, not even as references (the other C0 controls, surrogates,
// U+FFFE, U+FFFF), and ill-formed UTF-8 become U+FFFD; every other
// character is copied unchanged.
std::string escape(std::string_view text, Place place);

// The UTF-8 text as XML 1.0 can hold it: what escape() replaces by U+FFFD
// replaced, nothing escaped.
std::string representable(std::string_view text);

}  // namespace folvane::xml
