/*
 * Finds a page file in a build's embedded table by request path and unpacks its Brotli stream,
 * checking the length against the stored one. It also packs data into such streams and picks a
 * MIME type from a file ending.
 */
#include "assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <stdexcept>

namespace folvane::shell {

const EmbeddedAsset* find_asset(const EmbeddedTable& table,
                                std::string_view path) {
  // Cutting at the first "?" or "#" makes "/index.html?x=1" match "/index.html"; the scan is
  // linear and the first equal path wins.
  path = path.substr(0, path.find_first_of("?#"));
  for (std::size_t i = 0; i < table.count; ++i) {
    if (path == table.assets[i].path) return &table.assets[i];
  }
  return nullptr;
}

std::optional<std::string> unpack(const EmbeddedAsset& asset) {
  std::string out(asset.unpacked_size, '\0');
  std::size_t out_size = out.size();
  // One more byte than expected lets a longer stream show itself as an error.
  out.resize(out_size + 1);
  out_size = out.size();
  const auto rc =
      BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // A shorter stream also fails here, because out_size then reports fewer bytes than stored.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.unpacked_size) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

std::string pack(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t out_size = out.size();
  // Brotli gives a zero bound when the input is too large, so that case throws too.
  if (out.empty() ||
      !BrotliEncoderCompress(
          BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
          data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
          &out_size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

const char* mime_type_for(std::string_view path) {
  const auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           path.substr(path.size() - suffix.size()) == suffix;
  };
  // The endings are compared case-sensitively, so ".HTML" falls through to octet-stream.
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace folvane::shell
