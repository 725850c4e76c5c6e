// Typed reading of command arguments.
//
// A command receives one JSON object of arguments. Each argument is read by
// its camelCase key and converted to the parameter's C++ type through
// ArgTraits<T>. Failures produce the command layer's English message:
//
//   invalid args `{key}` for command `{command}`: {reason}
//
// where the reason is "command {command} missing required key {key}" for a
// missing key, or the JSON reader's "invalid type: {found}, expected {what}"
// / "invalid value: {found}, expected {what}" for a value that does not fit.
//
// Supported types: std::string, OutputPath, bool, double, float, the unsigned
// integers std::uint8_t/16/32/64 (non-negative JSON integers without fraction
// or exponent, range-checked), std::int32_t/int64_t, std::optional<T> (absent
// or null gives nullopt), std::vector<T> (a JSON array), and Json (any value,
// taken as it is). Records are read by specialising ArgTraits for the record
// type, typically with RecordReader:
//
//   template <> struct ArgTraits<RedactionArea> {
//     static RedactionArea read(const Json& v) {
//       RecordReader r(v, "RedactionArea");
//       return {r.field<std::size_t>("page"), r.field<double>("x"), ...};
//     }
//   };
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command_error.h"
#include "json_reply.h"

namespace folvane::app {

// Thrown by ArgTraits<T>::read with the JSON reader's reason; the caller adds
// the key and the command.
struct ArgValueError {
  std::string reason;
};

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": how a found value is named in reasons.
std::string describe_unexpected(const Json& v);
[[noreturn]] void throw_invalid_type(const Json& v, std::string_view expected);
[[noreturn]] void throw_invalid_value(const Json& v, std::string_view expected);

// The full English message for a key of a command.
std::string arg_error_text(std::string_view key, std::string_view command,
                           std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

template <typename T, typename Enable = void>
struct ArgTraits;  // specialise for every argument type

template <>
struct ArgTraits<std::string> {
  static std::string read(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

// A path the command writes to (a file, or a folder it writes into). Read
// as a string and checked before the command runs (check_output_path in
// file_io.h): a relative path is refused with the German text, whatever the
// command would have done first.
struct OutputPath {
  std::string path;
};

template <>
struct ArgTraits<OutputPath> {
  static OutputPath read(const Json& v);
};

template <>
struct ArgTraits<bool> {
  static bool read(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct ArgTraits<double> {
  static double read(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
  }
};

template <>
struct ArgTraits<float> {
  static float read(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f32");
    return static_cast<float>(v.get<double>());
  }
};

namespace detail {
template <typename T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "integer";
}
}  // namespace detail

// Whole numbers: a JSON integer (no fraction, no exponent) within range.
template <typename T>
struct ArgTraits<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const Json& v) {
    const char* name = detail::int_name<T>();
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw_invalid_value(v, name);
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 ||
            static_cast<std::uint64_t>(n) >
                static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          throw_invalid_value(v, name);
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          throw_invalid_value(v, name);
      }
      return static_cast<T>(n);
    }
    throw_invalid_type(v, name);
  }
};

template <>
struct ArgTraits<Json> {
  static Json read(const Json& v) { return v; }
};

template <typename T>
struct ArgTraits<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(ArgTraits<T>::read(e));
    return out;
  }
};

template <typename T>
struct ArgTraits<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return ArgTraits<T>::read(v);
  }
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Whether an argument key names a path or paths ("path", "paths",
// "outputDir", "imagePath", ...): such values are checked for a NUL before
// the command runs.
bool is_path_key(std::string_view key);
// Throws CommandError with the German NUL-path text when `value` (a string,
// or an array of strings) holds a NUL character.
void refuse_nul_in_path(const Json& value);

// Reads one argument of a command from its argument object. A missing key
// (or null) is nullopt for an optional type and an ArgError otherwise. A
// path argument holding a NUL is refused here, for every command.
template <typename T>
T read_command_arg(const Json& args, std::string_view key,
                   std::string_view command) {
  const auto it = args.find(std::string(key));
  if (it != args.end() && is_path_key(key)) refuse_nul_in_path(*it);
  if (it == args.end()) {
    if constexpr (is_optional<T>::value) {
      return std::nullopt;
    } else {
      throw ArgError(
          arg_error_text(key, command, missing_key_reason(command, key)));
    }
  }
  try {
    return ArgTraits<T>::read(*it);
  } catch (const ArgValueError& e) {
    throw ArgError(arg_error_text(key, command, e.reason));
  }
}

// The elements of a record given as a JSON array of its fields in field
// order. Errors are ArgValueError reasons: a value that is neither array nor
// object "invalid type: {found}, expected struct {name}", too few elements
// "invalid length {n}, expected struct {name} with {count} elements", too
// many "invalid length {n}, expected fewer elements in array".
std::vector<Json> read_tuple_record(const Json& v, std::string_view record_name,
                                    std::size_t count);

// Reads the snake_case fields of a record argument (a JSON object). Errors
// are ArgValueError reasons, so they end up inside the argument's message:
// "missing field `{}`", or the field value's invalid type/value reason.
class RecordReader {
 public:
  RecordReader(const Json& v, std::string_view record_name) : v_(v) {
    if (!v.is_object())
      throw_invalid_type(v, "struct " + std::string(record_name));
  }
  template <typename T>
  T field(std::string_view name) const {
    const auto it = v_.find(std::string(name));
    // A path inside a record is refused like a path argument.
    if (it != v_.end() && is_path_key(name)) refuse_nul_in_path(*it);
    if (it == v_.end()) {
      if constexpr (is_optional<T>::value) {
        return std::nullopt;
      } else {
        throw ArgValueError{"missing field `" + std::string(name) + "`"};
      }
    }
    return ArgTraits<T>::read(*it);
  }

 private:
  const Json& v_;
};

}  // namespace folvane::app
