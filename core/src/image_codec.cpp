/*
 * Decodes PNG and JPEG bytes into 8-bit RGBA and encodes pixel buffers back to PNG or JPEG with
 * libspng and libjpeg-turbo. decode picks the codec from the leading signature bytes through
 * detect, and each decoder reads the header and passes its size through check_size before
 * allocating pixels. Codec contexts live in unique_ptr wrappers, so every throw path frees them;
 * failures surface as std::runtime_error carrying the codec's message.
 */
#include "image_codec.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace folvane::image {

namespace {

// Bounds for every decoded image; the side limit is also handed to libspng, which then refuses
// oversize headers itself.
constexpr std::uint32_t kMaxSide = 30000;
constexpr std::uint64_t kMaxPixels = 400'000'000;

struct SpngDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngDeleter>;

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

[[noreturn]] void spng_fail(const char* what, int err) {
  throw std::runtime_error(std::string(what) + ": " + spng_strerror(err));
}

// Sides are checked before the product, so w * h stays at most 30000 * 30000 and cannot overflow;
// 20000x20000 gives exactly 400000000 and passes, 30000x30000 gives 900000000 and is refused.
void check_size(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    throw std::runtime_error("Bildgröße " + std::to_string(w) + "x" +
                             std::to_string(h) + " wird nicht unterstützt");
}

Rgba decode_png(std::span<const std::uint8_t> data) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) throw std::runtime_error("PNG-Decoder konnte nicht erstellt werden");
  // Chunks with bad CRCs are read and used instead of rejected, for critical and ancillary chunks
  // alike.
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 256u << 20);
  int err = spng_set_png_buffer(ctx.get(), data.data(), data.size());
  if (err) spng_fail("PNG ungültig", err);
  spng_ihdr ihdr{};
  if ((err = spng_get_ihdr(ctx.get(), &ihdr))) spng_fail("PNG ungültig", err);
  check_size(ihdr.width, ihdr.height);
  size_t size = 0;
  if ((err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)))
    spng_fail("PNG ungültig", err);
  Rgba img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  img.pixels.resize(size);
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha, so palette and colour-keyed images keep their
  // transparency.
  if ((err = spng_decode_image(ctx.get(), img.pixels.data(), size,
                               SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)))
    spng_fail("PNG-Dekodierung fehlgeschlagen", err);
  return img;
}

Rgba decode_jpeg(std::span<const std::uint8_t> data) {
  TjHandle tj(tjInitDecompress());
  if (!tj) throw std::runtime_error("JPEG-Decoder konnte nicht erstellt werden");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &w, &h, &subsamp,
                          &colorspace) != 0)
    throw std::runtime_error(std::string("JPEG ungültig: ") +
                             tjGetErrorStr2(tj.get()));
  // A negative size from the header becomes a huge unsigned value here and is refused as too
  // large.
  check_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  Rgba img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  // Only a fatal error throws; after a non-fatal warning the image is returned as far as
  // libjpeg-turbo decoded it.
  if (tjDecompress2(tj.get(), data.data(), data.size(), img.pixels.data(), w,
                    w * 4, h, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    throw std::runtime_error(std::string("JPEG-Dekodierung fehlgeschlagen: ") +
                             tjGetErrorStr2(tj.get()));
  return img;
}

}  // namespace

// PNG needs its full eight-byte signature; JPEG is recognised by the start-of-image bytes FF D8
// and the FF of the following marker.
Format detect(std::span<const std::uint8_t> d) {
  static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() >= 8 && std::memcmp(d.data(), png_sig, 8) == 0) return Format::Png;
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
    return Format::Jpeg;
  return Format::Unknown;
}

Rgba decode(std::span<const std::uint8_t> data) {
  switch (detect(data)) {
    case Format::Png: return decode_png(data);
    case Format::Jpeg: return decode_jpeg(data);
    default:
      throw std::runtime_error("Unbekanntes Bildformat (nur PNG und JPEG)");
  }
}

std::vector<std::uint8_t> encode_png(const std::uint8_t* pixels,
                                     std::uint32_t width, std::uint32_t height,
                                     int channels) {
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::runtime_error("PNG-Encoder konnte nicht erstellt werden");
  // The output stays in libspng's buffer until spng_get_png_buffer hands it over; level 1 favours
  // speed over size.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  // Any channel count other than 4 is encoded as RGB, and len below assumes rows packed without
  // padding.
  ihdr.color_type = channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                  : SPNG_COLOR_TYPE_TRUECOLOR;
  int err = spng_set_ihdr(ctx.get(), &ihdr);
  if (err) spng_fail("PNG-Kopf ungültig", err);
  const std::size_t len = static_cast<std::size_t>(width) * height * channels;
  if ((err = spng_encode_image(ctx.get(), pixels, len, SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE)))
    spng_fail("PNG-Kodierung", err);
  size_t out_len = 0;
  // The returned buffer now belongs to this code, so it is copied into the vector and released
  // with free.
  void* buf = spng_get_png_buffer(ctx.get(), &out_len, &err);
  if (!buf) spng_fail("PNG-Puffer", err);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf),
                                static_cast<std::uint8_t*>(buf) + out_len);
  std::free(buf);
  return out;
}

std::vector<std::uint8_t> encode_jpeg(const Rgba& image, int quality) {
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  TjHandle tj(tjInitCompress());
  if (!tj) throw std::runtime_error("JPEG-Encoder konnte nicht erstellt werden");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (tjCompress2(tj.get(), image.pixels.data(), static_cast<int>(image.width),
                  static_cast<int>(image.width) * 4,
                  static_cast<int>(image.height), TJPF_RGBA, &buf, &len,
                  TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
    // tjCompress2 may have allocated buf before failing; tjFree also takes the null buf starts as.
    tjFree(buf);
    throw std::runtime_error(std::string("JPEG-Kodierung fehlgeschlagen: ") +
                             tjGetErrorStr2(tj.get()));
  }
  std::vector<std::uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

bool png_size(std::span<const std::uint8_t> png, std::uint32_t& width,
              std::uint32_t& height) {
  // Width and height are read big-endian at offsets 16 and 20, after the 8-byte signature and the
  // first chunk's length and type.
  if (detect(png) != Format::Png || png.size() < 24) return false;
  auto be32 = [&](std::size_t o) {
    return (std::uint32_t(png[o]) << 24) | (std::uint32_t(png[o + 1]) << 16) |
           (std::uint32_t(png[o + 2]) << 8) | std::uint32_t(png[o + 3]);
  };
  width = be32(16);
  height = be32(20);
  return true;
}

}  // namespace folvane::image
