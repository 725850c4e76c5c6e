#include "base/image_codec.h"

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "folvane/base/failure_text.h"

namespace folvane::image {

namespace {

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
  throw std::runtime_error(
      std::string(what) + ": " +
      translated_failure(FailureSource::Image, spng_strerror(err)));
}

void check_size(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    throw std::runtime_error("Bildgröße " + std::to_string(w) + "x" +
                             std::to_string(h) + " wird nicht unterstützt");
}

Rgba decode_png(std::span<const std::uint8_t> data) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx)
    throw std::runtime_error("PNG-Decoder konnte nicht erstellt werden");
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
  if ((err = spng_decode_image(ctx.get(), img.pixels.data(), size,
                               SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)))
    spng_fail("PNG-Dekodierung fehlgeschlagen", err);
  return img;
}

// A decompressor with the JPEG's header read and its size checked.
struct JpegHeader {
  TjHandle tj;
  int width = 0, height = 0, colorspace = 0;
};

JpegHeader read_jpeg_header(std::span<const std::uint8_t> data) {
  JpegHeader h{TjHandle(tjInitDecompress())};
  if (!h.tj)
    throw std::runtime_error("JPEG-Decoder konnte nicht erstellt werden");
  int subsamp = 0;
  if (tjDecompressHeader3(h.tj.get(), data.data(), data.size(), &h.width,
                          &h.height, &subsamp, &h.colorspace) != 0)
    throw std::runtime_error(
        std::string("JPEG ungültig: ") +
        translated_failure(FailureSource::Image, tjGetErrorStr2(h.tj.get())));
  check_size(static_cast<std::uint32_t>(h.width),
             static_cast<std::uint32_t>(h.height));
  return h;
}

Rgba decode_jpeg(std::span<const std::uint8_t> data) {
  const JpegHeader header = read_jpeg_header(data);
  void* const tj = header.tj.get();
  const int w = header.width, h = header.height;
  Rgba img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  if (tjDecompress2(tj, data.data(), data.size(), img.pixels.data(), w, w * 4,
                    h, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj) == TJERR_FATAL)
    throw std::runtime_error(
        std::string("JPEG-Dekodierung fehlgeschlagen: ") +
        translated_failure(FailureSource::Image, tjGetErrorStr2(tj)));
  return img;
}

}  // namespace

namespace {

// Whether the marker segments before the image data hold Adobe's APP14
// marker.
bool has_adobe_marker(std::span<const std::uint8_t> d) {
  std::size_t pos = 2;  // behind SOI
  while (pos + 4 <= d.size()) {
    if (d[pos] != 0xFF) return false;
    const std::uint8_t marker = d[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) ||
        marker == 0x01) {  // segments without a length
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // image data, end
    const std::size_t length = (std::size_t{d[pos + 2]} << 8) | d[pos + 3];
    if (length < 2 || pos + 2 + length > d.size()) return false;
    if (marker == 0xEE && length >= 7 &&
        std::memcmp(d.data() + pos + 4, "Adobe", 5) == 0)
      return true;
    pos += 2 + length;
  }
  return false;
}

}  // namespace

JpegInfo jpeg_info(std::span<const std::uint8_t> data) {
  if (detect(data) != Format::Jpeg) throw std::runtime_error("kein JPEG");
  const JpegHeader header = read_jpeg_header(data);
  JpegInfo info;
  info.width = static_cast<std::uint32_t>(header.width);
  info.height = static_cast<std::uint32_t>(header.height);
  switch (header.colorspace) {
    case TJCS_GRAY:
      info.components = 1;
      break;
    case TJCS_RGB:
    case TJCS_YCbCr:
      info.components = 3;
      break;
    case TJCS_CMYK:
    case TJCS_YCCK:
      info.components = 4;
      info.inverted = has_adobe_marker(data);
      break;
    default:
      throw std::runtime_error("JPEG mit unbekanntem Farbraum");
  }
  return info;
}

Format detect(std::span<const std::uint8_t> d) {
  static const std::uint8_t png_sig[8] = {0x89, 'P',  'N',  'G',
                                          0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() >= 8 && std::memcmp(d.data(), png_sig, 8) == 0)
    return Format::Png;
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
    return Format::Jpeg;
  return Format::Unknown;
}

Rgba decode(std::span<const std::uint8_t> data) {
  switch (detect(data)) {
    case Format::Png:
      return decode_png(data);
    case Format::Jpeg:
      return decode_jpeg(data);
    default:
      throw std::runtime_error("Unbekanntes Bildformat (nur PNG und JPEG)");
  }
}

namespace {

// PNG encoding is done here rather than through libspng or libpng: page
// images are large (a 1000 px page is about 5 MB of RGBA) and adaptive
// filtering dominates their encoding time. Rows are filtered and deflated in
// bands on several threads; each band's deflate stream ends on a sync flush
// so the bands concatenate into one zlib stream (the Adler-32 sums are
// combined). Measured on a rendered text page: libspng 52 ms, libpng 36 ms,
// this encoder well under 10 ms on four cores at the same output size.

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4],
               const std::uint8_t* data, std::size_t len) {
  put_be32(out, static_cast<std::uint32_t>(len));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (len) out.insert(out.end(), data, data + len);
  const auto crc = crc32(0L, out.data() + type_at, static_cast<uInt>(len + 4));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

// The sum of a filtered row's bytes read as signed values: the cost the
// adaptive choice below compares. Summed in blocks so that the 32-bit sums
// (which vectorise well) cannot overflow.
std::uint64_t filter_cost(const std::uint8_t* v, std::size_t n) {
  std::uint64_t total = 0;
  for (std::size_t from = 0; from < n; from += std::size_t{1} << 24) {
    const std::size_t to = std::min(n, from + (std::size_t{1} << 24));
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; ++i) {
      const int s = static_cast<std::int8_t>(v[i]);
      sum += static_cast<std::uint32_t>(s < 0 ? -s : s);
    }
    total += sum;
  }
  return total;
}

// Filters one row with each of the five filters and writes the one with the
// smallest sum of absolute (signed) values, the usual adaptive heuristic.
// `prev` is the row above (all zeros for the first row). Each filter is
// worked out in a loop of its own without branches, which the compiler
// turns into vector code; a row equal to the one above (most rows of a
// rendered page are white) is settled without filtering at all.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev,
                std::size_t stride, int bpp, std::uint8_t* scratch,
                std::uint8_t* out) {
  const std::size_t n = std::min<std::size_t>(bpp, stride);
  if (std::memcmp(row, prev, stride) == 0) {
    // Up makes every byte 0, the least cost; only a row of zeros costs
    // nothing unfiltered as well, and None comes first.
    const bool zeros =
        row[0] == 0 && std::memcmp(row, row + 1, stride - 1) == 0;
    out[0] = zeros ? 0 : 2;
    std::memset(out + 1, 0, stride);
    return;
  }
  std::uint8_t* const sub = scratch;
  std::uint8_t* const up = scratch + stride;
  std::uint8_t* const avg = scratch + 2 * stride;
  std::uint8_t* const pth = scratch + 3 * stride;
  // The first pixel has nothing to its left (a = c = 0).
  for (std::size_t i = 0; i < n; ++i) {
    sub[i] = row[i];
    up[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    avg[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
    pth[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
  }
  for (std::size_t i = n; i < stride; ++i)
    sub[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
  for (std::size_t i = n; i < stride; ++i)
    up[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
  for (std::size_t i = n; i < stride; ++i)
    avg[i] =
        static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
  for (std::size_t i = n; i < stride; ++i) {
    const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
    const int pa = std::abs(b - c), pb = std::abs(a - c),
              pc = std::abs(a + b - 2 * c);
    const int p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    pth[i] = static_cast<std::uint8_t>(row[i] - p);
  }
  const std::uint8_t* cand[5] = {row, sub, up, avg, pth};
  std::uint64_t cost[5];
  for (int f = 0; f < 5; ++f) cost[f] = filter_cost(cand[f], stride);
  int best = 0;
  for (int f = 1; f < 5; ++f)
    if (cost[f] < cost[best]) best = f;
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, cand[best], stride);
}

struct Band {
  std::uint32_t first_row = 0, rows = 0;
  std::vector<std::uint8_t> deflated;
  uLong adler = 1;
  uLong raw_len = 0;
  std::string error;
};

// Deflates what `zs` holds as input onto the end of `out`, growing it as
// needed, until the input is taken (and, with a flush, written out).
bool deflate_into(z_stream& zs, std::vector<std::uint8_t>& out, int flush) {
  for (;;) {
    if (out.size() - zs.total_out < 32768)
      out.resize(std::max<std::size_t>(out.size() * 2, zs.total_out + 65536));
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(
        std::min<std::size_t>(out.size() - zs.total_out, 1u << 30));
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_END) return true;
    if (rc == Z_BUF_ERROR) return zs.avail_in == 0 && flush != Z_FINISH;
    if (rc != Z_OK) return false;
    if (flush != Z_FINISH && zs.avail_in == 0 && zs.avail_out != 0) return true;
  }
}

// Row `y` of the image as it is written, in `into` where its bytes must be
// reordered first (three-byte pixels stored blue first), else in place.
const std::uint8_t* row_at(const std::uint8_t* pixels, std::size_t stride,
                           std::size_t pitch, bool bgr, std::size_t y,
                           std::uint8_t* into) {
  const std::uint8_t* row = pixels + y * pitch;
  if (!bgr) return row;
  for (std::size_t i = 0; i + 2 < stride; i += 3) {
    into[i] = row[i + 2];
    into[i + 1] = row[i + 1];
    into[i + 2] = row[i];
  }
  return into;
}

void encode_band(const std::uint8_t* pixels, std::size_t stride,
                 std::size_t pitch, int bpp, bool bgr, bool last, Band& band) {
  // Rows are filtered and deflated some tens of kilobytes at a time: a
  // buffer of the whole band would be zeroed, faulted in and read again
  // from memory, which costs more than the filtering itself, and every
  // band's buffer is fresh memory of a thread of its own.
  const std::uint32_t chunk_rows = static_cast<std::uint32_t>(
      std::max<std::size_t>(1, (64u << 10) / (stride + 1)));
  std::vector<std::uint8_t> filtered((stride + 1) *
                                     std::min(chunk_rows, band.rows));
  // Four filtered candidates, the row above the first (zeros), then two
  // rows reordered (this one and the one above) for blue-first pixels.
  std::vector<std::uint8_t> scratch(stride * (bgr ? 7 : 5));
  const std::uint8_t* const zeros = scratch.data() + 4 * stride;
  std::uint8_t* here = bgr ? scratch.data() + 5 * stride : nullptr;
  std::uint8_t* above = bgr ? scratch.data() + 6 * stride : nullptr;
  const std::uint8_t* prev = band.first_row ? row_at(pixels, stride, pitch, bgr,
                                                     band.first_row - 1, above)
                                            : zeros;
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    band.error = "deflateInit2 fehlgeschlagen";
    return;
  }
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};
  band.deflated.reserve((stride + 1) * band.rows / 16 + 1024);
  for (std::uint32_t r = 0; r < band.rows;) {
    const std::uint32_t n = std::min(chunk_rows, band.rows - r);
    for (std::uint32_t k = 0; k < n; ++k, ++r) {
      const std::uint8_t* row =
          row_at(pixels, stride, pitch, bgr, band.first_row + r, here);
      filter_row(row, prev, stride, bpp, scratch.data(),
                 filtered.data() + k * (stride + 1));
      prev = row;
      if (bgr) std::swap(here, above);
    }
    const auto len = static_cast<uInt>(n * (stride + 1));
    band.adler = adler32(band.adler, filtered.data(), len);
    band.raw_len += len;
    zs.next_in = filtered.data();
    zs.avail_in = len;
    const int flush =
        r < band.rows ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    if (!deflate_into(zs, band.deflated, flush)) {
      band.error = "deflate fehlgeschlagen";
      return;
    }
  }
  band.deflated.resize(zs.total_out);
}

}  // namespace

namespace {

std::vector<std::uint8_t> encode_png_as(const std::uint8_t* pixels,
                                        std::uint32_t width,
                                        std::uint32_t height, int channels,
                                        std::size_t pitch, bool bgr) {
  if (width == 0 || height == 0 || (channels != 3 && channels != 4))
    throw std::runtime_error("ungültige Bildgröße " + std::to_string(width) +
                             "x" + std::to_string(height));
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  if (stride > (1u << 28) / 2 ||
      static_cast<std::uint64_t>(stride + 1) * height > (1ull << 31))
    throw std::runtime_error("Bild zu groß für die PNG-Kodierung");
  if (pitch == 0) pitch = stride;
  if (pitch < stride) throw std::runtime_error("ungültiger Zeilenabstand");

  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t bands_wanted = std::max<std::uint32_t>(
      1, std::min<std::uint32_t>({hw, 8u, height / 64}));
  std::vector<Band> bands(bands_wanted);
  const std::uint32_t per = (height + bands_wanted - 1) / bands_wanted;
  std::uint32_t row = 0;
  for (auto& b : bands) {
    b.first_row = row;
    b.rows = std::min(per, height - row);
    row += b.rows;
  }
  while (!bands.empty() && bands.back().rows == 0) bands.pop_back();
  {
    std::vector<std::thread> workers;
    workers.reserve(bands.size());
    std::size_t inline_from = bands.size();
    for (std::size_t i = 1; i < bands.size(); ++i) {
      try {
        workers.emplace_back(encode_band, pixels, stride, pitch, channels, bgr,
                             i + 1 == bands.size(), std::ref(bands[i]));
      } catch (const std::system_error&) {
        // No thread to be had: the remaining bands are encoded here.
        inline_from = i;
        break;
      }
    }
    encode_band(pixels, stride, pitch, channels, bgr, bands.size() == 1,
                bands[0]);
    for (std::size_t i = inline_from; i < bands.size(); ++i)
      encode_band(pixels, stride, pitch, channels, bgr, i + 1 == bands.size(),
                  bands[i]);
    for (auto& t : workers) t.join();
  }
  for (const auto& b : bands)
    if (!b.error.empty()) throw std::runtime_error(b.error);

  std::vector<std::uint8_t> out;
  std::size_t total = 64;
  for (const auto& b : bands) total += b.deflated.size() + 12;
  out.reserve(total);
  static const std::uint8_t sig[8] = {0x89, 'P',  'N',  'G',
                                      0x0D, 0x0A, 0x1A, 0x0A};
  out.insert(out.end(), sig, sig + 8);
  std::uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;                      // bit depth
  ihdr[9] = channels == 4 ? 6 : 2;  // RGBA or RGB
  ihdr[10] = ihdr[11] = ihdr[12] =
      0;  // deflate, adaptive filtering, no interlace
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);

  uLong adler = 1;
  for (const auto& b : bands)
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.raw_len));
  std::vector<std::uint8_t> idat;
  idat.reserve(total);
  idat.push_back(0x78);  // zlib header: deflate, 32 KiB window, fastest
  idat.push_back(0x01);
  for (const auto& b : bands)
    idat.insert(idat.end(), b.deflated.begin(), b.deflated.end());
  for (int i = 3; i >= 0; --i)
    idat.push_back(static_cast<std::uint8_t>(adler >> (8 * i)));
  put_chunk(out, "IDAT", idat.data(), idat.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const std::uint8_t* pixels,
                                     std::uint32_t width, std::uint32_t height,
                                     int channels, std::size_t stride) {
  return encode_png_as(pixels, width, height, channels, stride, false);
}

std::vector<std::uint8_t> encode_png_bgr(const std::uint8_t* pixels,
                                         std::uint32_t width,
                                         std::uint32_t height,
                                         std::size_t stride) {
  return encode_png_as(pixels, width, height, 3, stride, true);
}

namespace {

std::vector<std::uint8_t> encode_jpeg_as(const std::uint8_t* pixels,
                                         std::uint32_t width,
                                         std::uint32_t height,
                                         std::size_t stride, int format,
                                         int quality) {
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  TjHandle tj(tjInitCompress());
  if (!tj)
    throw std::runtime_error("JPEG-Encoder konnte nicht erstellt werden");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (tjCompress2(tj.get(), pixels, static_cast<int>(width),
                  static_cast<int>(stride), static_cast<int>(height), format,
                  &buf, &len, TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
    tjFree(buf);
    throw std::runtime_error(
        std::string("JPEG-Kodierung fehlgeschlagen: ") +
        translated_failure(FailureSource::Image, tjGetErrorStr2(tj.get())));
  }
  std::vector<std::uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const Rgba& image, int quality) {
  return encode_jpeg_as(image.pixels.data(), image.width, image.height,
                        std::size_t{image.width} * 4, TJPF_RGBA, quality);
}

std::vector<std::uint8_t> encode_jpeg_bgrx(const std::uint8_t* pixels,
                                           std::uint32_t width,
                                           std::uint32_t height,
                                           std::size_t stride, int quality) {
  return encode_jpeg_as(pixels, width, height, stride, TJPF_BGRX, quality);
}

void decode_jpeg_samples(std::span<const std::uint8_t> data,
                         std::uint32_t min_width, std::uint32_t min_height,
                         Samples& img) {
  const JpegHeader header = read_jpeg_header(data);
  void* const tj = header.tj.get();
  if (header.colorspace == TJCS_CMYK || header.colorspace == TJCS_YCCK)
    throw std::runtime_error("CMYK-JPEG wird nicht umkodiert");
  img.channels = header.colorspace == TJCS_GRAY ? 1 : 3;
  int w = header.width, h = header.height;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const int sw = TJSCALED(header.width, factors[i]);
    const int sh = TJSCALED(header.height, factors[i]);
    if (sw >= static_cast<int>(min_width) &&
        sh >= static_cast<int>(min_height) && sw * 1.0 * sh < w * 1.0 * h) {
      w = sw;
      h = sh;
    }
  }
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.data.resize(static_cast<std::size_t>(w) * h * img.channels);
  if (tjDecompress2(tj, data.data(), data.size(), img.data.data(), w,
                    w * img.channels, h,
                    img.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj) == TJERR_FATAL)
    throw std::runtime_error(
        std::string("JPEG-Dekodierung fehlgeschlagen: ") +
        translated_failure(FailureSource::Image, tjGetErrorStr2(tj)));
}

std::vector<std::uint8_t> encode_jpeg_samples(const Samples& image,
                                              int quality) {
  quality = std::clamp(quality, 1, 100);
  if (image.channels != 1 && image.channels != 3)
    throw std::runtime_error("JPEG-Kodierung: nicht unterstützte Kanalzahl");
  TjHandle tj(tjInitCompress());
  if (!tj)
    throw std::runtime_error("JPEG-Encoder konnte nicht erstellt werden");
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const bool gray = image.channels == 1;
  if (tjCompress2(tj.get(), image.data.data(), static_cast<int>(image.width),
                  static_cast<int>(image.width) * image.channels,
                  static_cast<int>(image.height), gray ? TJPF_GRAY : TJPF_RGB,
                  &buf, &len, gray ? TJSAMP_GRAY : TJSAMP_420, quality,
                  0) != 0) {
    tjFree(buf);
    throw std::runtime_error(
        std::string("JPEG-Kodierung fehlgeschlagen: ") +
        translated_failure(FailureSource::Image, tjGetErrorStr2(tj.get())));
  }
  std::vector<std::uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

namespace {

// For each target position along one axis: the source positions it covers
// and how much of each, the weights of one target summing to 1.
struct Span {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Span> area_spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> spans(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double a = i * scale, b = std::min<double>(src, (i + 1) * scale);
    const auto first = static_cast<std::uint32_t>(a);
    spans[i].first = first;
    for (std::uint32_t s = first; s < src && s < b; ++s) {
      const double lo = std::max<double>(a, s), hi = std::min<double>(b, s + 1);
      spans[i].weights.push_back(static_cast<float>((hi - lo) / scale));
    }
  }
  return spans;
}

}  // namespace

void downscale(const Samples& image, std::uint32_t width, std::uint32_t height,
               Samples& out) {
  width = std::clamp<std::uint32_t>(width, 1, std::max(image.width, 1u));
  height = std::clamp<std::uint32_t>(height, 1, std::max(image.height, 1u));
  const int c = image.channels;
  out.width = width;
  out.height = height;
  out.channels = c;
  out.data.resize(static_cast<std::size_t>(width) * height * c);
  const auto xs = area_spans(image.width, width);
  const auto ys = area_spans(image.height, height);
  // Each source row is reduced horizontally once; neighbouring target rows
  // share at most the source row between them, which is kept.
  std::vector<float> row(static_cast<std::size_t>(width) * c);
  std::vector<float> acc(row.size());
  std::int64_t row_of = -1;
  auto reduce_row = [&](std::uint32_t sy) {
    if (row_of == sy) return;
    const std::uint8_t* src =
        image.data.data() + static_cast<std::size_t>(sy) * image.width * c;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Span& hx = xs[x];
      const std::uint8_t* p = src + static_cast<std::size_t>(hx.first) * c;
      float* dst = row.data() + static_cast<std::size_t>(x) * c;
      for (int ch = 0; ch < c; ++ch) dst[ch] = 0;
      for (std::size_t j = 0; j < hx.weights.size(); ++j, p += c)
        for (int ch = 0; ch < c; ++ch) dst[ch] += hx.weights[j] * p[ch];
    }
    row_of = sy;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Span& vy = ys[y];
    for (std::size_t k = 0; k < vy.weights.size(); ++k) {
      reduce_row(vy.first + static_cast<std::uint32_t>(k));
      const float wy = vy.weights[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wy * row[i];
    }
    std::uint8_t* dst =
        out.data.data() + static_cast<std::size_t>(y) * width * c;
    for (std::size_t i = 0; i < acc.size(); ++i)
      dst[i] =
          static_cast<std::uint8_t>(std::clamp(acc[i] + 0.5f, 0.0f, 255.0f));
  }
}

bool png_size(std::span<const std::uint8_t> png, std::uint32_t& width,
              std::uint32_t& height) {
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
