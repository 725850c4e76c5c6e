/*
 * Implements the DER writers and reader: length octets, tag-length-value assembly over one or
 * several parts, and reading one element or a run of sibling elements from a span. Each read is
 * checked against the bytes that are left.
 */
#include "sign/der.h"

#include <string>

#include "folvane/base/error.h"

namespace folvane::sign::der {

// Example: 300 is 0x012C, so the digits are {0x01, 0x2C} and the result is {0x82, 0x01, 0x2C}; 127
// stays a single octet.
Bytes length(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  Bytes digits;
  for (std::size_t v = n; v != 0; v >>= 8)
    digits.insert(digits.begin(), static_cast<std::uint8_t>(v & 0xFF));
  Bytes out{static_cast<std::uint8_t>(0x80 + digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

Bytes tlv(std::uint8_t tag, View content) { return tlv(tag, {content}); }

// The total is summed first so the length octets can precede the parts and the buffer is reserved
// only once.
Bytes tlv(std::uint8_t tag, std::initializer_list<View> parts) {
  std::size_t total = 0;
  for (const View& p : parts) total += p.size();
  const Bytes len = length(total);
  Bytes out;
  out.reserve(1 + len.size() + total);
  out.push_back(tag);
  out.insert(out.end(), len.begin(), len.end());
  for (const View& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::size_t read_length(View data, std::size_t& used) {
  if (data.empty()) throw FolvaneError::signature("DER-Länge: Keine Daten");
  const std::uint8_t first = data[0];
  if (first < 0x80) {
    used = 1;
    return first;
  }
  // n counts the length octets after the first. The indefinite form 0x80 gives zero and is
  // refused, as is anything above four.
  const std::size_t n = first & 0x7F;
  if (n < 1 || n > 4)
    throw FolvaneError::signature("DER-Länge: Ungültige Anzahl Bytes: " +
                                  std::to_string(n));
  if (data.size() < 1 + n)
    throw FolvaneError::signature("DER-Länge: Unerwartetes Ende");
  std::size_t value = 0;
  for (std::size_t i = 1; i <= n; ++i) value = (value << 8) | data[i];
  used = 1 + n;
  return value;
}

Element read(View data) {
  if (data.empty()) throw FolvaneError::signature("DER-TLV: Leere Daten");
  std::size_t used = 0;
  // The length starts after the one-byte tag; read_length throws when nothing follows the tag.
  const std::size_t len = read_length(data.subspan(1), used);
  // This cannot wrap around, because read_length has confirmed that the used length octets follow
  // the tag.
  const std::size_t left = data.size() - 1 - used;
  if (len > left)
    throw FolvaneError::signature("DER-TLV: Länge " + std::to_string(len) +
                                  " übersteigt verfügbare Daten (" +
                                  std::to_string(left) + ")");
  Element e;
  e.tag = data[0];
  e.content = data.subspan(1 + used, len);
  e.size = 1 + used + len;
  return e;
}

// Throws on the first element that does not fit, so a run that is only partly valid yields no
// elements at all.
std::vector<Element> children(View content) {
  std::vector<Element> out;
  while (!content.empty()) {
    Element e = read(content);
    // Each step advances by the element's full size, which read() keeps within what is left, so
    // the loop ends.
    content = content.subspan(e.size);
    out.push_back(e);
  }
  return out;
}

}  // namespace folvane::sign::der
