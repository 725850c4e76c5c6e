// JSON as the command layer writes it. Replies keep the key order of their
// records (ordered_json), numbers that are not finite are written as null
// (nlohmann's serializer does that), and text from PDFs or file names that is
// not valid UTF-8 is replaced rather than making dump() throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace folvane::app {

using Json = nlohmann::ordered_json;

// A reply already written as JSON text, passed through unchanged. Only for
// replies whose size makes a second pass matter (rendered pages); the writer
// is responsible for valid JSON.
struct JsonText {
  std::string text;
};

// A text as a JSON string literal (quoted, escaped, invalid UTF-8 replaced).
std::string json_string(std::string_view text);

// The reply as JSON text: compact, invalid UTF-8 replaced by U+FFFD.
std::string dump_reply(const Json& value);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A JSON array of `to_json(item)` for every item, in order.
template <typename Range, typename ToJson>
Json json_list(const Range& items, ToJson&& to_json) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace folvane::app
