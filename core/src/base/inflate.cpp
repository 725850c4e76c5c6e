#include "base/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace folvane::flate {

Inflated inflate(std::string_view in, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Inflated::Damaged;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::size_t left = limit;
  // Room for what the data most likely becomes, reserved once: growing by
  // doubling would copy the decoded bytes again and again into fresh
  // memory, and on a large object stream touching new pages costs more
  // than inflating them. Pages reserved but never written are not touched.
  const std::size_t likely =
      std::min(limit, in.size() > (SIZE_MAX - (1 << 16)) / 8
                          ? limit
                          : in.size() * 8 + (1 << 16));
  if (out.capacity() - out.size() < likely) out.reserve(out.size() + likely);
  Inflated result = Inflated::Damaged;
  char buf[1 << 16];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - z.avail_out;
    if (got > left) {
      out.append(buf, left);
      result = Inflated::OverLimit;
      break;
    }
    out.append(buf, got);
    left -= got;
    if (rc == Z_STREAM_END) {
      result = Inflated::Whole;
      break;
    }
    if (rc != Z_OK) break;
    // Input used up without the end of the stream: cut short.
    if (z.avail_in == 0 && got == 0) break;
  }
  inflateEnd(&z);
  return result;
}

bool undo_png_rows(std::string& data, std::size_t columns) {
  const std::size_t row = columns + 1;
  if (columns == 0 || data.size() % row != 0) return false;
  std::string out;
  out.resize(data.size() / row * columns);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* prior = nullptr;
  for (std::size_t r = 0; r < data.size() / row; ++r) {
    const unsigned char type = in[r * row];
    const unsigned char* src = in + r * row + 1;
    unsigned char* dst = o + r * columns;
    for (std::size_t i = 0; i < columns; ++i) {
      const int a = i > 0 ? dst[i - 1] : 0;
      const int b = prior ? prior[i] : 0;
      const int c = (prior && i > 0) ? prior[i - 1] : 0;
      int v = src[i];
      switch (type) {
        case 0:
          break;
        case 1:
          v += a;
          break;
        case 2:
          v += b;
          break;
        case 3:
          v += (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b),
                    pc = std::abs(p - c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return false;
      }
      dst[i] = static_cast<unsigned char>(v);
    }
    prior = dst;
  }
  data = std::move(out);
  return true;
}

}  // namespace folvane::flate
