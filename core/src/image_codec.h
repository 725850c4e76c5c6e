// Image decoding and encoding: PNG (libspng) and JPEG (libjpeg-turbo).
// Decoders recognise the format from the content and always produce 8-bit
// RGBA. Failures throw std::runtime_error with the codec's message; callers
// wrap it into the FolvaneError their operation names.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace folvane::image {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, row-major
};

enum class Format { Unknown, Png, Jpeg };
Format detect(std::span<const std::uint8_t> data);

// Decodes PNG or JPEG (by content). Images above 30000 pixels per side or
// 400 megapixels are refused.
Rgba decode(std::span<const std::uint8_t> data);

// PNG, 8 bits per channel, no interlacing, fast compression with adaptive
// per-row filtering. `channels` is 3 (RGB) or 4 (RGBA).
// `stride` is the distance between rows in bytes (0: tightly packed).
std::vector<std::uint8_t> encode_png(const std::uint8_t* pixels,
                                     std::uint32_t width, std::uint32_t height,
                                     int channels, std::size_t stride = 0);

// Baseline JPEG from RGBA (alpha ignored); quality clamped to 1..100.
std::vector<std::uint8_t> encode_jpeg(const Rgba& image, int quality);

// What a JPEG's header says, for embedding the JPEG as it is (its DCT data
// kept, nothing decoded). Throws std::runtime_error when the header cannot
// be read or the colour space is none of gray, RGB/YCbCr, CMYK/YCCK.
struct JpegInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 3;  // 1 (gray), 3 (RGB) or 4 (CMYK)
  // Four components with an Adobe marker: stored inverted, the way Adobe's
  // applications write CMYK, so a reader must invert them back.
  bool inverted = false;
};
JpegInfo jpeg_info(std::span<const std::uint8_t> jpeg);

// Width and height from a PNG header; false when the data is no PNG.
bool png_size(std::span<const std::uint8_t> png, std::uint32_t& width,
              std::uint32_t& height);

}  // namespace folvane::image
