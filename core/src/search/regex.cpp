// PCRE2 behind the Regex interface. Patterns are compiled in UTF mode with
// Unicode properties (UCP) so that \b, \w, \d and caseless matching know all
// letters; \C, which could split a UTF-8 character, is refused. Subjects are
// validated once and then matched with PCRE2_NO_UTF_CHECK.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "folvane/search/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <string>

#include "folvane/base/error.h"
#include "folvane/base/hex.h"
#include "folvane/base/utf.h"

namespace folvane::search {

namespace {

// Bounds for one match attempt. The match limit caps backtracking steps, the
// depth limit nested backtracking, the heap limit (KiB) the memory the
// interpreter may take; the JIT stack bounds compiled matching.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::uint32_t kHeapLimitKiB = 256 * 1024;
constexpr std::size_t kJitStackMin = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "Fehler " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer),
                     static_cast<std::size_t>(n));
}

bool jit_available() {
  static const bool available = [] {
    std::uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

[[noreturn]] void throw_match_error(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      throw FolvaneError::search(
          "Der Suchausdruck ist zu aufwendig (Grenze der Suche erreicht: " +
          pcre2_message(rc) + ")");
    case PCRE2_ERROR_NOMEMORY:
      throw FolvaneError::search("Nicht genug Speicher für die Suche");
    default:
      throw FolvaneError::search("Suche fehlgeschlagen: " + pcre2_message(rc));
  }
}

// Length of the UTF-8 sequence that starts with `lead` (1 for bytes that
// cannot start one, so scanning always advances).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

// Match data, context and JIT stack for one scan of one or more subjects.
class Scanner {
 public:
  Scanner(const pcre2_code* code, bool jit) : code_(code), jit_(jit) {
    data_ = pcre2_match_data_create_from_pattern(code, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    if (!data_ || !context_) {
      free();
      throw FolvaneError::search("Nicht genug Speicher für die Suche");
    }
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_depth_limit(context_, kDepthLimit);
    pcre2_set_heap_limit(context_, kHeapLimitKiB);
    if (jit_) {
      stack_ = pcre2_jit_stack_create(kJitStackMin, kJitStackMax, nullptr);
      if (stack_)
        pcre2_jit_stack_assign(context_, nullptr, stack_);
      else
        jit_ = false;
    }
  }
  ~Scanner() { free(); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // One attempt at `start`; returns false for no match, throws for errors.
  bool match(std::string_view subject, std::size_t start, std::uint32_t flags,
             MatchRange& out) {
    // pcre2_match takes the JIT code when the pattern has it and the flags
    // allow it, the interpreter otherwise.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), start, flags | PCRE2_NO_UTF_CHECK,
                         data_, context_);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw_match_error(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    out.start = ov[0];
    out.end = ov[1];
    // \K in a lookahead can report an end before the start; never hand out
    // an inverted range.
    if (out.end < out.start) out.end = out.start;
    return true;
  }

  // The byte range of capture group `group` of the last match; false when
  // the group does not exist or took no part in the match.
  bool group(std::uint32_t group, MatchRange& out) const {
    if (group >= pcre2_get_ovector_count(data_)) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    if (ov[2 * group] == PCRE2_UNSET || ov[2 * group + 1] == PCRE2_UNSET ||
        ov[2 * group + 1] < ov[2 * group])
      return false;
    out.start = ov[2 * group];
    out.end = ov[2 * group + 1];
    return true;
  }

 private:
  void free() {
    if (stack_) pcre2_jit_stack_free(stack_);
    if (context_) pcre2_match_context_free(context_);
    if (data_) pcre2_match_data_free(data_);
    stack_ = nullptr;
    context_ = nullptr;
    data_ = nullptr;
  }
  const pcre2_code* code_;
  bool jit_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Regex Regex::compile(std::string_view pattern, bool case_insensitive) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (case_insensitive) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                    pattern.size(), options, &error, &offset, nullptr);
  if (!code)
    throw FolvaneError::invalid_regex(
        std::string(pattern),
        pcre2_message(error) + " at offset " + std::to_string(offset));
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  impl->jit =
      jit_available() && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(impl));
}

void Regex::for_each_match(
    std::string_view subject,
    const std::function<bool(const MatchRange&)>& on_match) const {
  scan(subject,
       [&](const MatchRange& m, const Scanner&) { return on_match(m); });
}

void Regex::scan(std::string_view subject,
                 const std::function<bool(const MatchRange&, const Scanner&)>&
                     on_match) const {
  if (!utf::is_valid_utf8(subject))
    throw FolvaneError::search("Der durchsuchte Text ist kein gültiges UTF-8");
  Scanner scanner(impl_->code, impl_->jit);
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    MatchRange m;
    bool found;
    if (after_empty) {
      // The last match was empty at `pos`: a match may start here only when
      // it is not empty; otherwise move on by one whole character.
      found = scanner.match(subject, pos,
                            PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, m);
      if (!found) {
        if (pos >= subject.size()) return;
        pos += utf8_length(static_cast<unsigned char>(subject[pos]));
        found = scanner.match(subject, pos, 0, m);
      }
    } else {
      found = scanner.match(subject, pos, 0, m);
    }
    if (!found) return;
    if (!on_match(m, scanner)) return;
    after_empty = m.end == m.start;
    pos = m.end;
  }
}

void Regex::for_each_replacement(
    std::string_view subject, std::string_view replacement,
    bool literal_replacement,
    const std::function<void(const MatchRange&, std::string&&)>& on_match)
    const {
  std::size_t copied = 0;  // subject bytes before this are replaced or kept
  scan(subject, [&](const MatchRange& m, const Scanner& scanner) {
    MatchRange range{std::max(m.start, copied), 0};
    range.end = std::max(m.end, range.start);
    copied = range.end;
    std::string text;
    if (literal_replacement) {
      text.assign(replacement);
    } else {
      expand_template(
          replacement,
          [&](const std::string_view name, std::string& into) {
            std::uint32_t number = 0;
            bool numeric = !name.empty();
            for (char c : name) {
              if (c < '0' || c > '9') {
                numeric = false;
                break;
              }
              // Larger numbers than any pattern can have name no group.
              number = number > 100000 ? number : number * 10 + (c - '0');
            }
            if (!numeric) {
              const std::string key(name);
              const int n = pcre2_substring_number_from_name(
                  impl_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
              if (n < 0) return;
              number = static_cast<std::uint32_t>(n);
            }
            MatchRange g;
            if (scanner.group(number, g))
              into.append(subject, g.start, g.end - g.start);
          },
          text);
    }
    on_match(range, std::move(text));
    return true;
  });
}

std::pair<std::string, std::size_t> Regex::replace_all(
    std::string_view subject, std::string_view replacement,
    bool literal_replacement) const {
  std::string out;
  std::size_t count = 0;
  std::size_t copied = 0;  // subject bytes before this are in `out`
  for_each_replacement(subject, replacement, literal_replacement,
                       [&](const MatchRange& m, std::string&& text) {
                         out.append(subject, copied, m.start - copied);
                         out += text;
                         copied = m.end;
                         ++count;
                       });
  out.append(subject, copied, std::string_view::npos);
  return {std::move(out), count};
}

void expand_template(
    std::string_view tmpl,
    const std::function<void(std::string_view, std::string&)>& group,
    std::string& out) {
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tmpl.substr(i));
      return;
    }
    out.append(tmpl.substr(i, dollar - i));
    i = dollar + 1;
    if (i < tmpl.size() && tmpl[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (i < tmpl.size() && tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        group(tmpl.substr(i + 1, close - i - 1), out);
        i = close + 1;
        continue;
      }
      out += '$';  // no complete braced name: the dollar stays
      continue;
    }
    std::size_t end = i;
    while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
    if (end == i) {
      out += '$';
      continue;
    }
    group(tmpl.substr(i, end - i), out);
    i = end;
  }
}

std::vector<MatchRange> Regex::find_all(std::string_view subject,
                                        std::size_t limit) const {
  std::vector<MatchRange> out;
  for_each_match(subject, [&](const MatchRange& m) {
    out.push_back(m);
    return limit == 0 || out.size() < limit;
  });
  return out;
}

bool Regex::is_match(std::string_view subject) const {
  bool found = false;
  for_each_match(subject, [&](const MatchRange&) {
    found = true;
    return false;
  });
  return found;
}

std::string escape_literal(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (u >= '0' && u <= '9') ||
                       (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!plain) {
      // A backslash before a letter or digit would start an escape; before
      // other ASCII characters it always means the character itself. NUL
      // and other control characters are written as \x{..} so the pattern
      // stays readable in error messages.
      if (u < 0x20 || u == 0x7F) {
        out += "\\x{";
        hex::append(out, std::span(&u, 1));
        out += '}';
        continue;
      }
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace folvane::search
