// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), as the page sends
// and receives images.
#pragma once

#include <string>
#include <string_view>

#include "folvane/engine/engine.h"
#include "folvane/objects/document.h"

namespace folvane::app {

std::string base64_encode(ByteView data);
// Appends the encoding of `data` to `out`.
void base64_append(std::string& out, ByteView data);

// Strict decoding: padding required, no white space, canonical trailing bits.
// Throws Base64Error whose what() describes the fault in English:
// "Invalid symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {n}." or "Invalid padding".
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
Bytes base64_decode(std::string_view text);

}  // namespace folvane::app
