#include "base/image_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace folvane::image {
namespace {

// The PNG writer filters and deflates in bands, each a few rows at a time,
// and settles a row equal to the one above without filtering it; libspng
// (an independent decoder that checks CRCs and the zlib checksum) must read
// back every byte: of noisy gradients (every filter gets chosen), of a page
// that is mostly white with runs of equal rows, and of rows of zeros; also
// from a renderer's blue-first pixels, reordered row by row (also the row
// above each band's first).
TEST(PngEncodeTest, RoundTripsThroughAnIndependentDecoder) {
  enum Pattern { Noise, Page, Zeros };
  struct Case {
    std::uint32_t w, h;
    int channels;
    std::size_t padding;  // extra bytes per row in the source
    Pattern pattern;
    bool bgr = false;
  } cases[] = {{1, 1, 4, 0, Noise},          {3, 200, 4, 0, Noise},
               {257, 1031, 4, 12, Noise},    {640, 480, 3, 0, Noise},
               {5, 64, 3, 7, Noise},         {800, 1132, 4, 0, Page},
               {4000, 300, 4, 4, Page},      {20000, 10, 4, 0, Page},
               {300, 150, 4, 0, Zeros},      {7, 9, 3, 0, Zeros},
               {1, 1, 3, 0, Noise, true},    {257, 1031, 3, 12, Noise, true},
               {800, 1035, 3, 0, Page, true}};
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    const std::size_t pitch = c.w * c.channels + c.padding;
    std::vector<std::uint8_t> src(pitch * c.h);
    for (std::size_t y = 0; y < c.h; ++y)
      for (std::size_t x = 0; x < c.w * c.channels; ++x) {
        std::uint8_t& v = src[y * pitch + x];
        switch (c.pattern) {
          case Noise:
            v = static_cast<std::uint8_t>((x * 3 + y * 5) +
                                          (rng() % 4 == 0 ? rng() : 0));
            break;
          case Page:
            // White, with lines of "text" in every third band of 16 rows.
            v = (y / 16) % 3 == 1 && (x / 24) % 2 == 0
                    ? static_cast<std::uint8_t>(rng())
                    : 255;
            break;
          case Zeros:
            v = 0;
            break;
        }
      }
    const auto png = c.bgr
                         ? encode_png_bgr(src.data(), c.w, c.h, pitch)
                         : encode_png(src.data(), c.w, c.h, c.channels, pitch);
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(png_size(png, w, h));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    const Rgba back = decode(png);
    for (std::size_t y = 0; y < c.h; ++y)
      for (std::size_t x = 0; x < c.w; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const int from = c.bgr && ch < 3 ? 2 - ch : ch;
          const std::uint8_t want =
              ch < c.channels ? src[y * pitch + x * c.channels + from] : 255;
          ASSERT_EQ(back.pixels[(y * c.w + x) * 4 + ch], want)
              << c.w << "x" << c.h << " at " << x << "," << y << " channel "
              << ch;
        }
  }
}

TEST(ImageDecodeTest, RefusesWhatItCannotRead) {
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_THROW(decode(gif), std::runtime_error);
  std::vector<std::uint8_t> png =
      encode_png(std::vector<std::uint8_t>(16 * 16 * 4, 9).data(), 16, 16, 4);
  png.resize(png.size() / 2);
  EXPECT_THROW(decode(png), std::runtime_error);
  EXPECT_THROW(encode_png(nullptr, 0, 10, 4), std::runtime_error);
}

TEST(JpegTest, EncodeAndDecode) {
  Rgba img{32, 16, std::vector<std::uint8_t>(32 * 16 * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4)
    img.pixels[i] = 200, img.pixels[i + 1] = 40, img.pixels[i + 2] = 40,
    img.pixels[i + 3] = 255;
  const auto jpeg = encode_jpeg(img, 90);
  EXPECT_EQ(detect(jpeg), Format::Jpeg);
  const auto back = decode(jpeg);
  EXPECT_EQ(back.width, 32u);
  EXPECT_NEAR(back.pixels[0], 200, 6);
  EXPECT_NEAR(back.pixels[1], 40, 6);
}

}  // namespace
}  // namespace folvane::image
