/*
 * Filters and writes log lines per target, with levels set by directive text read from
 * FOLVANE_LOG. One process-wide State behind a mutex holds the parsed directives, one stdout sink
 * and a cached logger per target; each public call takes the lock and initialises it on first use.
 * enabled and write take the level of the longest matching target directive, or else the default
 * one. write fetches its logger under the lock but formats and emits outside it, escaping control
 * characters so each event stays on one line. apply_filter swaps the directives at run time.
 */
#include "folvane/base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "folvane/base/hex.h"
#include "folvane/base/utf.h"

namespace folvane::log {

namespace {

struct Directive {
  // The empty-target directive is the default; parse and apply_locked always place it first.
  std::string target;  // empty: the default
  Level level;
};

struct State {
  std::mutex mutex;
  bool initialised = false;
  std::vector<Directive> directives{{"", Level::Info}};
  std::shared_ptr<spdlog::sinks::sink> sink;
  // std::less<> allows find with a string_view target without building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State s;
  return s;
}

// Writes the level in capitals, padded to five characters.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::warn:
        name = "WARN ";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      // Only trace reaches this branch, because to_spd returns nothing other than the four named
      // levels and trace.
      default:
        name = "TRACE";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// One event, one line: line breaks and other control characters in a
// message (file names and error texts can hold them) are written as escapes,
// so a message can neither split its line nor forge the next one.
std::string one_line(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass through unchanged, so UTF-8 text stays readable; a byte such as
    // 0x1B becomes \x followed by its hex.
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      hex::append(out, std::span(&u, 1));
    }
  }
  return out;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s)
    l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Parses directives; returns an error text on failure.
std::optional<std::string> parse(std::string_view text,
                                 std::vector<Directive>& out) {
  out.clear();
  // The default is reset to Info first, so a text naming only targets keeps Info as the default.
  out.push_back({"", Level::Info});
  std::size_t start = 0;
  // Example: "debug, net=trace" sets the default to Debug and adds {"net", Trace}. Empty parts
  // such as those in "a,,b" are skipped; an empty text leaves only the Info default.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = trim(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) {
      if (end == text.size()) break;
      continue;
    }
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        out.front().level = *lvl;
        continue;
      }
      // A bare target enables everything for it.
      if (part.find_first_of(" \t") != std::string_view::npos)
        return "ungültige Direktive '" + std::string(part) + "'";
      // Example: a bare "net" becomes {"net", Trace}.
      out.push_back({std::string(part), Level::Trace});
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level = trim(part.substr(eq + 1));
    auto lvl = parse_level(level);
    // "=debug" and "net=loud" are refused, and the whole filter fails.
    if (target.empty() || !lvl)
      return "ungültige Direktive '" + std::string(part) + "'";
    out.push_back({std::string(target), *lvl});
  }
  return std::nullopt;
}

void ensure_sink(State& s) {
  if (s.sink) return;
  // Colour escapes only help a person at a terminal; in a file, a pipe or the
  // journal they are noise. NO_COLOR (set to any text) always wins.
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color && *no_color) && ::isatty(STDOUT_FILENO) == 1;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(
      spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  // The sink passes every level because filtering is done by effective before any logger is
  // reached.
  sink->set_level(spdlog::level::trace);
  s.sink = sink;
}

std::optional<std::string> apply_locked(State& s,
                                        std::optional<std::string_view> text) {
  if (!text) {
    s.directives = {{"", Level::Info}};
    return std::nullopt;
  }
  if (!utf::is_valid_utf8(*text)) {
    // Bad UTF-8 falls back to Info, while a parse error turns logging off.
    s.directives = {{"", Level::Info}};
    return "FOLVANE_LOG ist kein gültiger Text (UTF-8); es gilt INFO";
  }
  std::vector<Directive> parsed;
  if (auto err = parse(*text, parsed)) {
    // An unparsable filter writes nothing at all.
    s.directives = {{"", Level::Off}};
    return "FOLVANE_LOG konnte nicht gelesen werden: " + *err;
  }
  s.directives = std::move(parsed);
  return std::nullopt;
}

void init_locked(State& s) {
  if (s.initialised) return;
  // The flag is set first so this runs once. apply_filter also sets it, so after an early
  // apply_filter the environment is never read.
  s.initialised = true;
  ensure_sink(s);
  const char* env = std::getenv("FOLVANE_LOG");
  std::optional<std::string_view> text;
  if (env) text = std::string_view(env);
  // The message goes straight to stderr because it concerns the logging setup itself.
  if (auto line = apply_locked(s, text)) std::cerr << *line << std::endl;
}

// The default's level holds only until a target directive matches. Among matches the longest wins,
// and on equal length the later one wins. Example: with {"net",Debug} and {"net::tcp",Warn},
// "net::tcp::conn" gets Warn, while "network" matches neither and gets the default.
Level effective(const State& s, std::string_view target) {
  Level level = Level::Info;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : s.directives) {
    if (d.target.empty()) {
      if (!found) level = d.level;
      continue;
    }
    const bool match =
        target == d.target ||
        (target.size() > d.target.size() && target.starts_with(d.target) &&
         target.substr(d.target.size()).starts_with("::"));
    if (match && d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
      found = true;
    }
  }
  return level;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    default:
      return spdlog::level::trace;
  }
}

}  // namespace

void init() {
  auto& s = state();
  std::lock_guard g(s.mutex);
  init_locked(s);
}

std::optional<std::string> apply_filter(std::optional<std::string_view> text) {
  auto& s = state();
  std::lock_guard g(s.mutex);
  if (!s.initialised) {
    s.initialised = true;
    ensure_sink(s);
  }
  return apply_locked(s, text);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::lock_guard g(s.mutex);
  init_locked(s);
  const Level max = effective(s, target);
  // Off is tested on its own before the ordered comparison.
  return max != Level::Off && level <= max;
}

void write(std::string_view target, Level level, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::lock_guard g(s.mutex);
    init_locked(s);
    const Level max = effective(s, target);
    if (max == Level::Off || level > max) return;
    auto it = s.loggers.find(target);
    if (it == s.loggers.end()) {
      auto l = std::make_shared<spdlog::logger>(std::string(target), s.sink);
      l->set_level(spdlog::level::trace);
      // Every line is flushed at once, so output is not left in a buffer.
      l->flush_on(spdlog::level::trace);
      it = s.loggers.emplace(std::string(target), l).first;
    }
    logger = it->second;
  }
  // The message is passed as an argument to "{}", so braces inside it are not read as format
  // fields.
  logger->log(to_spd(level), "{}", one_line(message));
}

}  // namespace folvane::log
