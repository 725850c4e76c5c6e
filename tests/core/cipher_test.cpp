// The core's one place for ciphers: AES for protection and for updates of
// AES files, RC4 for updates of older files, checked against published
// test vectors and against OpenSSL's own decryption.
#include "base/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "folvane/base/error.h"

namespace folvane {
namespace {

Bytes hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(CipherTest, AesCbcSizesAndRoundTrip) {
  for (const std::size_t key_size : {16u, 32u}) {
    const Bytes key(key_size, 7);
    const EVP_CIPHER* cipher =
        key_size == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    for (std::size_t n : {0u, 15u, 16u, 100u}) {
      const Bytes data(n, 'a');
      const Bytes sealed = cipher::aes_cbc_seal<Bytes>(key, data);
      EXPECT_EQ(sealed.size(), 16 + (n / 16 + 1) * 16) << n;
      unsigned char plain[160];
      int a = 0, b = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), sealed.data());
      EVP_DecryptUpdate(ctx, plain, &a, sealed.data() + 16,
                        static_cast<int>(sealed.size() - 16));
      ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain + a, &b), 1);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(Bytes(plain, plain + a + b), data);
      // The same bytes into text, as the appending writer takes them.
      EXPECT_EQ(cipher::aes_cbc_seal<std::string>(key, data).size(),
                sealed.size());
    }
  }
  const Bytes key(32, 7);
  // Fresh IVs: the same data never encrypts the same way twice.
  EXPECT_NE(cipher::aes_cbc_seal<Bytes>(key, Bytes(5, 1)),
            cipher::aes_cbc_seal<Bytes>(key, Bytes(5, 1)));
  EXPECT_THROW(cipher::aes_cbc_seal<Bytes>(Bytes(10, 1), Bytes(5, 1)),
               FolvaneError);
}

TEST(CipherTest, KnownAnswers) {
  // AES (FIPS-197, appendix C), one block without padding, ECB and CBC
  // from a zero IV alike.
  const Bytes block = hex("00112233445566778899aabbccddeeff");
  const Bytes zero_iv(16, 0);
  const struct {
    std::string key, out;
  } aes[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : aes) {
    EXPECT_EQ(cipher::aes_blocks(hex(c.key), {}, block), hex(c.out)) << c.key;
    EXPECT_EQ(cipher::aes_blocks(hex(c.key), zero_iv, block), hex(c.out))
        << c.key;
  }
  // RC4 with keys of several lengths, as the files' keys of 5 to 16 bytes
  // are.
  const struct {
    std::string key, plain, out;
  } rc4[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const auto& c : rc4) {
    EXPECT_EQ(cipher::rc4<Bytes>(text(c.key), text(c.plain)), hex(c.out))
        << c.key;
    EXPECT_EQ(cipher::rc4<Bytes>(text(c.key), hex(c.out)), text(c.plain))
        << c.key;
  }
}

}  // namespace
}  // namespace folvane
