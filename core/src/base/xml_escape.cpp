/*
 * Escapes text for XML 1.0. The text is first decoded into code points, so ill-formed UTF-8
 * arrives as U+FFFD. Each code point is then written either as an entity or reference chosen by
 * the place, or re-encoded as itself, or as U+FFFD where xml_allows rejects it.
 */
#include "base/xml_escape.h"

#include "folvane/base/utf.h"

namespace folvane::xml {

namespace {

// XML 1.0's Char production: the three white-space controls, and everything else except the other
// C0 controls, surrogates, U+FFFE and U+FFFF.
bool xml_allows(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string escape(std::string_view text, Place place) {
  const bool attribute = place == Place::Attribute;
  std::string out;
  out.reserve(text.size());
  // The decoder takes a std::string, so the view is copied once.
  for (const char32_t c : utf::utf8_to_code_points(std::string(text))) {
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      // A carriage return is a reference in both places, because a raw one would be read back as a
      // line feed.
      case U'\r':
        out += "&#13;";
        break;
      case U'"':
        out += attribute ? "&quot;" : "\"";
        break;
      case U'\'':
        out += attribute ? "&apos;" : "'";
        break;
      case U'\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case U'\n':
        out += attribute ? "&#10;" : "\n";
        break;
      default:
        utf::append_utf8(out, xml_allows(c) ? c : U'\uFFFD');
    }
  }
  return out;
}

std::string representable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : utf::utf8_to_code_points(std::string(text)))
    utf::append_utf8(out, xml_allows(c) ? c : U'\uFFFD');
  return out;
}

}  // namespace folvane::xml
