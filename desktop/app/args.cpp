/*
 * Holds the non-template half of typed argument reading. ArgTraits readers call throw_invalid_type
 * and throw_invalid_value, which name the offending JSON value through describe_unexpected and
 * throw an ArgValueError holding only the reason. read_command_arg then catches that error and
 * wraps it with arg_error_text. Path arguments are screened separately: is_path_key picks them by
 * key, and refuse_nul_in_path or check_output_path throw CommandError, which passes through
 * read_command_arg's catch unchanged.
 */
#include "args.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "file_io.h"

namespace folvane::app {

namespace {

// Floats as a plain decimal (never an exponent), with ".0" for whole values,
// the way the JSON reader names them.
std::string float_text(double d) {
  // Fixed notation with no precision is the shortest round-trip form, and any finite double fits
  // in 512 characters; on failure the text is just "?".
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  std::string s(buf.data(), end);
  // Keeps whole values looking like floats, for example 2.0 formats as "2" and becomes "2.0",
  // while 1.5 stays "1.5".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A text quoted with debug-style escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") +
             "`";
    // Both integer kinds are named "integer", so a value reads the same however the JSON reader
    // stored it.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted(v.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void throw_invalid_type(const Json& v, std::string_view expected) {
  throw ArgValueError{"invalid type: " + describe_unexpected(v) +
                      ", expected " + std::string(expected)};
}

void throw_invalid_value(const Json& v, std::string_view expected) {
  throw ArgValueError{"invalid value: " + describe_unexpected(v) +
                      ", expected " + std::string(expected)};
}

std::string arg_error_text(std::string_view key, std::string_view command,
                           std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" +
         std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " +
         std::string(key);
}

// The array must hold exactly `count` elements: with count 3, a 2-element array gives "invalid
// length 2, expected struct X with 3 elements", and a 4-element array gives "expected fewer
// elements".
std::vector<Json> read_tuple_record(const Json& v, std::string_view record_name,
                                    std::size_t count) {
  const std::string name = "struct " + std::string(record_name);
  if (!v.is_array()) throw_invalid_type(v, name);
  if (v.size() < count)
    throw ArgValueError{"invalid length " + std::to_string(v.size()) +
                        ", expected " + name + " with " +
                        std::to_string(count) + " elements"};
  if (v.size() > count)
    throw ArgValueError{"invalid length " + std::to_string(v.size()) +
                        ", expected fewer elements in array"};
  return std::vector<Json>(v.begin(), v.end());
}

// The suffix test is case-sensitive, so "imagePath" and "outputDir" match but "pathList" does not.
bool is_path_key(std::string_view key) {
  auto ends_with = [key](std::string_view end) {
    return key.size() >= end.size() &&
           key.substr(key.size() - end.size()) == end;
  };
  return key == "path" || key == "paths" || key == "dir" || key == "folder" ||
         ends_with("Path") || ends_with("Paths") || ends_with("Dir") ||
         ends_with("Folder");
}

OutputPath ArgTraits<OutputPath>::read(const Json& v) {
  OutputPath out{ArgTraits<std::string>::read(v)};
  // The check's failure is thrown as CommandError, not ArgValueError, so its message is not
  // prefixed with the key and command.
  if (auto ec = check_output_path(out.path)) throw CommandError(ec.message());
  return out;
}

// Only a string, or the strings directly inside an array, are inspected; other values are left for
// the type check to reject.
void refuse_nul_in_path(const Json& value) {
  auto holds_nul = [](const Json& v) {
    return v.is_string() &&
           v.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  bool nul = holds_nul(value);
  if (value.is_array())
    for (const auto& e : value) nul = nul || holds_nul(e);
  if (nul) throw CommandError(kNulPathText);
}

}  // namespace folvane::app
