#include "base64.h"

#include <array>

namespace folvane::app {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

[[noreturn]] void invalid_symbol(unsigned char c, std::size_t offset) {
  throw Base64Error("Invalid symbol " + std::to_string(c) + ", offset " +
                    std::to_string(offset) + ".");
}

}  // namespace

void base64_append(std::string& out, ByteView data) {
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  const std::uint8_t* p = data.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v =
        (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string base64_encode(ByteView data) {
  std::string out;
  base64_append(out, data);
  return out;
}

Bytes base64_decode(std::string_view text) {
  Bytes out;
  if (text.empty()) return out;
  if (text.size() % 4 != 0) {
    // Name the first byte outside the alphabet if there is one. Otherwise a
    // length one past a full quantum cannot be base64 at all, and two or
    // three symbols left over lack their padding.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (kTable[c] < 0 && c != '=') invalid_symbol(c, i);
    }
    if (text.size() % 4 == 1)
      throw Base64Error("Invalid input length: " + std::to_string(text.size()));
    throw Base64Error("Invalid padding");
  }
  out.reserve(text.size() / 4 * 3);
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only in the last quantum, only at its end, at most two.
        if (i != last || k < 2) invalid_symbol(c, i + k);
        ++pad;
        v[k] = 0;
        continue;
      }
      // A symbol after padding: the first "=" is the fault.
      if (pad > 0) invalid_symbol('=', i + k - pad);
      if (kTable[c] < 0) invalid_symbol(c, i + k);
      v[k] = kTable[c];
    }
    const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
    // Bits below the last encoded byte must be zero (canonical form).
    if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15))) {
      const std::size_t off = i + 3 - pad;
      throw Base64Error("Invalid last symbol " +
                        std::to_string(static_cast<unsigned char>(text[off])) +
                        ", offset " + std::to_string(off) + ".");
    }
  }
  return out;
}

}  // namespace folvane::app
