// The ciphers the core encrypts with, in one place: AES and RC4 through
// OpenSSL's EVP interface, and the random bytes their keys and IVs come
// from. Protection writes AES-256 files with them; the appending writer
// seals the objects of an update with the key of whatever file it extends
// (RC4, AES-128 or AES-256).
//
// Failures (OpenSSL refusing a key or a cipher) are
// FolvaneError::Encryption. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folvane/base/bytes.h"

namespace folvane::cipher {

// `n` bytes from OpenSSL's generator, seeded from the operating system.
void random_bytes(std::uint8_t* out, std::size_t n);

namespace detail {
std::size_t aes_cbc_seal(ByteView key, ByteView data, std::uint8_t* out);
std::size_t rc4(ByteView key, ByteView data, std::uint8_t* out);
}  // namespace detail

// AES-CBC with a key of 16 or 32 bytes (AES-128, AES-256), a fresh random
// IV and PKCS#7 padding: the IV followed by the encrypted data, as PDF
// stores an encrypted string or stream. `Out`: Bytes or std::string.
template <typename Out>
Out aes_cbc_seal(ByteView key, ByteView data) {
  Out out(data.size() + 32, 0);
  out.resize(detail::aes_cbc_seal(key, data,
                                  reinterpret_cast<std::uint8_t*>(out.data())));
  return out;
}

// AES without padding over whole 16-byte blocks, with a key of 16 or 32
// bytes: CBC from `iv` (16 bytes), or ECB when `iv` is empty.
Bytes aes_blocks(ByteView key, ByteView iv, ByteView data);

// RC4 with a key of 1 to 256 bytes (encrypting and decrypting are one).
template <typename Out>
Out rc4(ByteView key, ByteView data) {
  Out out(data.size(), 0);
  out.resize(
      detail::rc4(key, data, reinterpret_cast<std::uint8_t*>(out.data())));
  return out;
}

}  // namespace folvane::cipher
