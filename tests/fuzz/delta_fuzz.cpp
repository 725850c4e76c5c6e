// libFuzzer target: any byte string as a patch against a fixed base must end
// in a result or a DeltaError, never in a crash, an overread or a huge
// allocation; a result always has the digest its header announced.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

#include "delta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const std::vector<std::uint8_t> base = [] {
    std::vector<std::uint8_t> b(256);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }();
  auto r = folvane::delta::apply_patch(base, {data, size});
  if (auto* out = std::get_if<std::vector<std::uint8_t>>(&r)) {
    unsigned char digest[32];
    SHA256(out->data(), out->size(), digest);
    if (size < 56 || std::memcmp(digest, data + 24, 32) != 0) std::abort();
  }
  return 0;
}
