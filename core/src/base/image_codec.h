// Image decoding and encoding: PNG (libspng) and JPEG (libjpeg-turbo).
// Decoders recognise the format from the content and always produce 8-bit
// RGBA. Failures throw std::runtime_error with the codec's message; callers
// wrap it into the FolvaneError their operation names.
#pragma once

#include <cstddef>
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

// The same as an RGB PNG from pixels of three bytes in the order blue,
// green, red (a renderer's BGR bitmap), encoded where they are.
std::vector<std::uint8_t> encode_png_bgr(const std::uint8_t* pixels,
                                         std::uint32_t width,
                                         std::uint32_t height,
                                         std::size_t stride);

// Baseline JPEG from RGBA (alpha ignored); quality clamped to 1..100.
std::vector<std::uint8_t> encode_jpeg(const Rgba& image, int quality);

// The same from pixels of four bytes in the order blue, green, red and one
// ignored (a renderer's BGRx bitmap), `stride` bytes from row to row: the
// bitmap is encoded where it is, without a copy.
std::vector<std::uint8_t> encode_jpeg_bgrx(const std::uint8_t* pixels,
                                           std::uint32_t width,
                                           std::uint32_t height,
                                           std::size_t stride, int quality);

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

// 8-bit samples of one channel (gray) or three (RGB), packed row by row.
struct Samples {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> data;  // width * height * channels
};

// Decodes a gray or colour JPEG into its own channel count (gray stays one
// channel), using the decoder's DCT scaling to skip detail that a later
// reduction to `min_width` x `min_height` would throw away: the result is
// the smallest scaled size that is still at least that large (the full size
// when no scaling fits). CMYK JPEGs are refused. Writes into `out`, whose
// memory is reused: a caller that handles one image after another keeps
// its buffers instead of having fresh memory mapped for every image.
void decode_jpeg_samples(std::span<const std::uint8_t> jpeg,
                         std::uint32_t min_width, std::uint32_t min_height,
                         Samples& out);

// Baseline JPEG of gray (one channel) or colour (three channels, chroma
// subsampled 2x2) samples; quality clamped to 1..100.
std::vector<std::uint8_t> encode_jpeg_samples(const Samples& image,
                                              int quality);

// The samples reduced to `width` x `height` (each at most the source's) by
// averaging the source area under each target pixel, written into `out`
// (reused as above; not the source).
void downscale(const Samples& image, std::uint32_t width, std::uint32_t height,
               Samples& out);

// Width and height from a PNG header; false when the data is no PNG.
bool png_size(std::span<const std::uint8_t> png, std::uint32_t& width,
              std::uint32_t& height);

}  // namespace folvane::image
