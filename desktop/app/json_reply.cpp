#include "json_reply.h"

namespace folvane::app {

std::string dump_reply(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string lossy_utf8(std::string_view text) {
  // Let the serializer do the replacing, then strip the quotes it adds. Its
  // escapes are undone by reading the string back.
  const Json s = std::string(text);
  const std::string quoted =
      s.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

}  // namespace folvane::app
