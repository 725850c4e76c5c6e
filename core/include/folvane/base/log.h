// Structured logging: one line per event on standard output with a UTC time
// stamp, the level, the target (module path such as
// "folvane_core::renderer::engine") and the message. Colours unless NO_COLOR
// is set to a non-empty value. The variable FOLVANE_LOG holds directives
// "level" or "target=level", comma-separated (INFO when unset); a directive
// applies to its target and every target below it ("a" covers "a::b"), the
// longest match wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace folvane::log {

enum class Level { Error = 0, Warn, Info, Debug, Trace, Off };

// Sets up the sink and reads FOLVANE_LOG and NO_COLOR. Safe to call more
// than once; the first call wins. Logging before init() initialises with the
// environment as it is.
void init();

// For tests: applies a filter text as if it were FOLVANE_LOG. Returns the
// standard-error line it would print, or nothing when the text is accepted.
std::optional<std::string> apply_filter(std::optional<std::string_view> text);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(target, Level::Error, m); }
inline void warn(std::string_view target, std::string_view m) { write(target, Level::Warn, m); }
inline void info(std::string_view target, std::string_view m) { write(target, Level::Info, m); }
inline void debug(std::string_view target, std::string_view m) { write(target, Level::Debug, m); }

}  // namespace folvane::log
