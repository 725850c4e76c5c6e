/*
 * Encrypts with AES (CBC or ECB) and RC4 through OpenSSL's EVP interface and draws random bytes,
 * turning each refusal by OpenSSL into an encryption FolvaneError through fail. Each entry point
 * picks its cipher by key size and creates a fresh EVP context owned by a unique_ptr, so the
 * context is freed on every path, a throw included. It then initialises the context and hands it
 * to run, which encrypts the whole input in one update call and one final call. The RC4 cipher is
 * fetched once and shared by all later calls.
 */
#include "base/cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

#include "folvane/base/error.h"

namespace folvane::cipher {

namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Declared noreturn so the cipher pickers below may end in a call to it without a return
// statement.
[[noreturn]] void fail(std::string text) {
  throw FolvaneError::encryption(std::move(text));
}

// Only 16- and 32-byte keys are accepted; a 24-byte key, which AES-192 would take, is refused like
// any other size.
const EVP_CIPHER* aes_cbc(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_cbc();
  if (key_size == 32) return EVP_aes_256_cbc();
  fail("AES-Schlüssel mit " + std::to_string(key_size) + " Bytes");
}

const EVP_CIPHER* aes_ecb(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_ecb();
  if (key_size == 32) return EVP_aes_256_ecb();
  fail("AES-Schlüssel mit " + std::to_string(key_size) + " Bytes");
}

// OpenSSL 3 keeps RC4 in its legacy provider. It is loaded into a library
// context of its own, so that the process's default context keeps exactly
// the providers it has.
const EVP_CIPHER* rc4_cipher() {
  // The fetch runs once, thread-safely, on first use; if the context or the provider cannot be
  // had, the cached null makes every later RC4 call fail at initialisation instead of trying
  // again.
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context || !OSSL_PROVIDER_load(context, "legacy")) return nullptr;
    return EVP_CIPHER_fetch(context, "RC4", nullptr);
  }();
  return cipher;
}

// OpenSSL takes lengths as int, so sizes above INT_MAX are refused instead of being truncated.
int length_of(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX))
    fail("Daten zu groß für eine Verschlüsselung am Stück");
  return static_cast<int>(n);
}

// Encrypts `data` into `out` in one pass; returns the bytes written.
std::size_t run(EVP_CIPHER_CTX* ctx, ByteView data, std::uint8_t* out,
                const char* what) {
  // With padding on, the final call can add up to one block after what the update wrote; the AES
  // callers leave 32 spare bytes in `out` for it.
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx, out, &n, data.data(), length_of(data.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx, out + n, &tail) != 1)
    fail(std::string(what) + "-Verschlüsselung fehlgeschlagen");
  return static_cast<std::size_t>(n + tail);
}

}  // namespace

void random_bytes(std::uint8_t* out, std::size_t n) {
  // OpenSSL's generator is seeded from the operating system and kept per
  // thread.
  if (RAND_bytes(out, length_of(n)) != 1)
    fail("Zufallszahlen konnten nicht erzeugt werden");
}

std::size_t detail::aes_cbc_seal(ByteView key, ByteView data,
                                 std::uint8_t* out) {
  const EVP_CIPHER* cipher = aes_cbc(key.size());
  // The first 16 bytes of `out` receive the random IV, which is also the IV the context starts
  // from; the ciphertext follows it, so a 20-byte input padded to 32 bytes yields 16 + 32 = 48
  // bytes.
  random_bytes(out, 16);
  Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), out) != 1)
    fail("AES konnte nicht initialisiert werden");
  return 16 + run(ctx.get(), data, out + 16, "AES");
}

Bytes aes_blocks(ByteView key, ByteView iv, ByteView data) {
  const EVP_CIPHER* cipher =
      iv.empty() ? aes_ecb(key.size()) : aes_cbc(key.size());
  // The key size is checked first; ECB takes no IV, so nullptr is passed to the init call when
  // `iv` is empty.
  if (!iv.empty() && iv.size() != 16) fail("AES-IV ohne 16 Bytes");
  Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                 iv.empty() ? nullptr : iv.data()) != 1)
    fail("AES konnte nicht initialisiert werden");
  // With padding off, input that is not a whole number of 16-byte blocks makes the final call
  // fail, which run reports as an error.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The buffer has room to spare and is shrunk to the count run returns.
  Bytes out(data.size() + 32);
  out.resize(run(ctx.get(), data, out.data(), "AES"));
  return out;
}

std::size_t detail::rc4(ByteView key, ByteView data, std::uint8_t* out) {
  const EVP_CIPHER* cipher = rc4_cipher();
  Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The key's length is set before the key: RC4's default is 16 bytes.
  if (!cipher || !ctx || key.empty() || key.size() > 256 ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), length_of(key.size())) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1)
    fail("RC4 konnte nicht initialisiert werden");
  // RC4 is a stream cipher, so run writes exactly as many bytes as it reads, matching the
  // data.size() buffer the template allocates.
  return run(ctx.get(), data, out, "RC4");
}

}  // namespace folvane::cipher
