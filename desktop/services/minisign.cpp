/*
 * Reads minisign public-key and signature texts and checks them with libsodium's Ed25519. verify()
 * and trusted_comment() both split the texts with split_lines() and decode the key line and the
 * signature lines with decode_base64(). Both check each decoded length and that the signature's
 * key id equals the key's, then check the global signature over the signature bytes followed by
 * the trusted comment text. verify() checks the data first, either directly or through its BLAKE2b
 * digest. Each of them calls sodium_init() before any other libsodium function.
 */
#include "minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "folvane/base/hex.h"

namespace folvane::app::minisign {

namespace {

// The value 0 to 63 of a standard base64 character, or -1 for any other, including '-' and '_'.
int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// The key id stands between the two algorithm bytes and the key or signature, so a key line
// decodes to 2 + 8 + 32 = 42 bytes and a signature line to 2 + 8 + 64 = 74.
constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

}  // namespace

// is_space trims only at the two ends. Inside the text, a blank or tab is not skipped and ends the
// decoding with an error.
Decoded decode_base64(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  Decoded out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Padding is skipped wherever it stands, so "TW=E" decodes like "TWE".
    if (c == '=' || c == '\r' || c == '\n') continue;
    const int v = alphabet_value(c);
    if (v < 0) {
      // Name the whole UTF-8 character, not one of its bytes.
      std::size_t len = 1;
      // The lead byte gives the sequence length: from 0xC0 two bytes, from 0xE0 three, from 0xF0
      // four. ASCII and continuation bytes stay one, and the length is clamped at the end of the
      // text.
      const auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xF0)
        len = 4;
      else if (lead >= 0xE0)
        len = 3;
      else if (lead >= 0xC0)
        len = 2;
      // On an error, bytes is always empty.
      out.bytes.clear();
      out.error = "Ungültiges Base64-Zeichen: " +
                  std::string(text.substr(i, std::min(len, text.size() - i)));
      return out;
    }
    // Each character adds six bits, and once eight are held the top eight become the next byte.
    // Four characters make 24 bits, three bytes. Two characters make 12 bits, one byte, and the
    // four bits left over are dropped. Only the low 13 bits of acc are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return hex::of(bytes);
}

// An empty text gives one empty line, and a final '\n' gives an empty last line: "a\r\nb\n"
// becomes "a", "b", "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

namespace {

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

std::optional<PublicKey> read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  const Decoded key = decode_base64(lines[1]);
  // The first line, the untrusted comment, is never read; the second must decode to exactly 42
  // bytes beginning with "Ed".
  if (!key.error.empty() ||
      key.bytes.size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES ||
      key.bytes[0] != 'E' || key.bytes[1] != 'd')
    return std::nullopt;
  PublicKey k;
  std::copy_n(key.bytes.begin() + 2, kKeyIdSize, k.id.begin());
  std::copy_n(key.bytes.begin() + 2 + kKeyIdSize, k.key.size(), k.key.begin());
  return k;
}

}  // namespace

// Runs the same checks as verify() except the data signature; the signature's algorithm bytes are
// not looked at. comment is written only when the global signature holds.
std::string trusted_comment(std::string_view public_key_text,
                            std::string_view signature_text,
                            std::string& comment) {
  if (sodium_init() < 0) return "Kryptobibliothek nicht verfügbar";
  const auto key = read_public_key(public_key_text);
  if (!key) return "Öffentlicher Schlüssel ungültig";
  const auto sig_lines = split_lines(signature_text);
  if (sig_lines.size() < 4) return "Signatur unvollständig";
  const Decoded sig = decode_base64(sig_lines[1]);
  if (!sig.error.empty() ||
      sig.bytes.size() != 2 + kKeyIdSize + crypto_sign_BYTES)
    return "Signatur ungültig";
  if (!std::equal(key->id.begin(), key->id.end(), sig.bytes.begin() + 2))
    return "Signatur wurde mit einem anderen Schlüssel erstellt";
  const std::string& trusted = sig_lines[2];
  if (trusted.rfind(kTrustedPrefix, 0) != 0) return "Signatur unvollständig";
  const Decoded global = decode_base64(sig_lines[3]);
  if (!global.error.empty() || global.bytes.size() != crypto_sign_BYTES)
    return "Signatur ungültig";
  // The signed message is the 64 signature bytes followed by the comment text without its prefix
  // and without the '\r' that split_lines removed.
  const std::string text = trusted.substr(kTrustedPrefix.size());
  std::vector<std::uint8_t> signed_text(sig.bytes.begin() + 2 + kKeyIdSize,
                                        sig.bytes.end());
  signed_text.insert(signed_text.end(), text.begin(), text.end());
  if (crypto_sign_verify_detached(global.bytes.data(), signed_text.data(),
                                  signed_text.size(), key->key.data()) != 0)
    return "Vertrauenswürdiger Kommentar wurde verändert";
  comment = text;
  return {};
}

// Fields are runs of characters other than blank and tab, and the first match wins. For
// "timestamp:1700000000\tfile:folvane" and the name "file", the result is "folvane". "filename:x"
// does not match, because the character after the name must be ':'. "file:" gives an empty value.
std::optional<std::string> comment_field(std::string_view comment,
                                         std::string_view name) {
  std::size_t at = 0;
  while (at < comment.size()) {
    while (at < comment.size() && (comment[at] == ' ' || comment[at] == '\t'))
      ++at;
    std::size_t end = at;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t')
      ++end;
    const std::string_view field = comment.substr(at, end - at);
    if (field.size() > name.size() && field.substr(0, name.size()) == name &&
        field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    at = end;
  }
  return std::nullopt;
}

std::string verify(std::span<const std::uint8_t> data,
                   std::string_view public_key_text,
                   std::string_view signature_text) {
  if (sodium_init() < 0) return "Kryptobibliothek nicht verfügbar";
  const auto key_lines = split_lines(public_key_text);
  if (key_lines.size() < 2) return "Öffentlicher Schlüssel ungültig";
  const Decoded key = decode_base64(key_lines[1]);
  if (!key.error.empty() ||
      key.bytes.size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES ||
      key.bytes[0] != 'E' || key.bytes[1] != 'd')
    return "Öffentlicher Schlüssel ungültig";

  const auto sig_lines = split_lines(signature_text);
  if (sig_lines.size() < 4) return "Signatur unvollständig";
  const Decoded sig = decode_base64(sig_lines[1]);
  if (!sig.error.empty() ||
      sig.bytes.size() != 2 + kKeyIdSize + crypto_sign_BYTES)
    return "Signatur ungültig";
  if (!std::equal(key.bytes.begin() + 2, key.bytes.begin() + 2 + kKeyIdSize,
                  sig.bytes.begin() + 2))
    return "Signatur wurde mit einem anderen Schlüssel erstellt";
  const std::uint8_t* pk = key.bytes.data() + 2 + kKeyIdSize;
  const std::uint8_t* signature = sig.bytes.data() + 2 + kKeyIdSize;

  bool good = false;
  // The algorithm bytes choose what was signed: "Ed" means the data itself, "ED" its unkeyed
  // 64-byte BLAKE2b digest. Any other pair is refused before the trusted comment is read.
  if (sig.bytes[0] == 'E' && sig.bytes[1] == 'd') {
    good = crypto_sign_verify_detached(signature, data.data(), data.size(),
                                       pk) == 0;
  } else if (sig.bytes[0] == 'E' && sig.bytes[1] == 'D') {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(),
                       nullptr, 0);
    good = crypto_sign_verify_detached(signature, digest.data(), digest.size(),
                                       pk) == 0;
  } else {
    return "Unbekanntes Signaturverfahren";
  }
  // The data is checked first, so a data mismatch is reported even when the comment lines are
  // broken too.
  if (!good) return "Signatur passt nicht zu den Daten";

  // The trusted comment is signed too (globally, with the signature).
  const std::string& trusted = sig_lines[2];
  if (trusted.rfind(kTrustedPrefix, 0) != 0) return "Signatur unvollständig";
  const Decoded global = decode_base64(sig_lines[3]);
  if (!global.error.empty() || global.bytes.size() != crypto_sign_BYTES)
    return "Signatur ungültig";
  // Because the data signature is part of what the global signature covers, a comment cannot be
  // moved onto another signature.
  std::vector<std::uint8_t> signed_text(signature,
                                        signature + crypto_sign_BYTES);
  const std::string comment = trusted.substr(kTrustedPrefix.size());
  signed_text.insert(signed_text.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.bytes.data(), signed_text.data(),
                                  signed_text.size(), pk) != 0)
    return "Vertrauenswürdiger Kommentar wurde verändert";
  return {};
}

}  // namespace folvane::app::minisign
