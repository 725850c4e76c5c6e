// JSON as the command layer writes it. Replies keep the key order of their
// records (ordered_json), numbers that are not finite are written as null
// (nlohmann's serializer does that), and text from PDFs or file names that is
// not valid UTF-8 is replaced rather than making dump() throw.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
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

// The reply as JSON text: compact, invalid UTF-8 replaced by U+FFFD.
std::string dump_reply(const Json& value);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A value that may be missing: the value, or null.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A JSON array of `to_json(item)` for every item, in order. Each reply
// record has one `to_json` overload; passing the overloaded name picks the
// one of the items' type.
template <typename Range>
Json json_list(const Range& items,
               Json (*to_json)(const std::ranges::range_value_t<Range>&)) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace folvane::app
