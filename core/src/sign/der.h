// A small DER toolkit for the signature code: definite-length writers for the
// few constructed types a CMS SignedData and a time-stamp request need, and a
// reader of single-byte-tag elements for the replies we take apart.
//
// Writers never fail. Readers throw FolvaneError::Signature with German texts
// the user reads behind "Signaturfehler: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace folvane::sign::der {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// The definite length octets of n: one byte below 128, else 0x81..0x84 and
// the fewest big-endian bytes that hold n.
Bytes length(std::size_t n);

// tag, length(content), content.
Bytes tlv(std::uint8_t tag, View content);
// tag around the concatenation of the parts.
Bytes tlv(std::uint8_t tag, std::initializer_list<View> parts);

inline Bytes sequence(std::initializer_list<View> parts) {
  return tlv(0x30, parts);
}
inline Bytes set(std::initializer_list<View> parts) { return tlv(0x31, parts); }
inline Bytes context(std::uint8_t n, std::initializer_list<View> parts) {
  return tlv(static_cast<std::uint8_t>(0xA0 + n), parts);
}
inline Bytes octet_string(View content) { return tlv(0x04, content); }

// One element as read from the front of a byte span.
struct Element {
  std::uint8_t tag = 0;
  View content;          // the content octets
  std::size_t size = 0;  // tag + length octets + content
};

// Reads the length that starts at data[0]; `used` is set to the number of
// length octets. Long forms of 1 to 4 octets are accepted, non-minimal ones
// included; the indefinite form is refused.
std::size_t read_length(View data, std::size_t& used);

// Reads the element at the start of `data` (one-byte tags only); the content
// must fit in what follows.
Element read(View data);

// The elements of a constructed content, in order, each read with read().
std::vector<Element> children(View content);

}  // namespace folvane::sign::der
