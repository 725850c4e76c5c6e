// The page's files, stored in the program as Brotli streams and unpacked
// when the web view asks for them. Only the stored paths exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folvane::shell {

struct EmbeddedAsset {
  const char* path;  // with its leading "/"
  const char* mime_type;
  const std::uint8_t* data;  // bare Brotli stream
  std::size_t size;
  std::size_t unpacked_size;
};

// The table of a build; written by the asset embedder.
struct EmbeddedTable {
  const EmbeddedAsset* assets;
  std::size_t count;
  // "'sha256-…'" of the page script, added to the policy of every page.
  const char* script_hash;
  const char* context_json;   // the application context
  const char* bridge_script;  // injected before the page's own script
};
const EmbeddedTable& embedded_table();

// The path part of a request address (no query or fragment) looked up in
// `table`; nullptr for any other path.
const EmbeddedAsset* find_asset(const EmbeddedTable& table,
                                std::string_view path);

// Unpacks one asset; nothing when the stream is damaged or its length is not
// the stored one.
std::optional<std::string> unpack(const EmbeddedAsset& asset);

// Packs data as one bare Brotli stream (quality 11).
std::string pack(std::string_view data);

// The MIME type by file ending, as the asset server reports it.
const char* mime_type_for(std::string_view path);

}  // namespace folvane::shell
