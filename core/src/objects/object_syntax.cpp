/*
 * A lexer and a recursive parser for PDF object syntax that read straight from raw file text,
 * checking shape and finding offsets without building any objects. The Lexer turns bytes into
 * tokens through the byte-class table. The Parser walks one value on top of it, appends every "n g
 * R" it meets to a caller's vector, and records the outer dictionary's /Length. The public readers
 * wrap the two: object heads and bodies, the check after stream data, and single integers, names,
 * strings, references, array items and dictionary entries. Most results are offsets or views into
 * the caller's text, and malformed input yields std::nullopt.
 */
#include "objects/object_syntax.h"

#include <array>
#include <charconv>
#include <climits>

#include "folvane/base/hex.h"

namespace folvane::object_syntax {

namespace {

// What each byte is to the lexer: white space, a delimiter, or regular
// (part of a number, keyword or name). A table: the lexer asks for every
// byte of every object it reads.
enum : unsigned char { kRegular = 0, kWhite = 1, kDelimiter = 2 };
// Built at compile time. Every byte not listed stays regular, including '+', '-', '.', '#' and all
// bytes above 127.
constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> t{};
  // NUL, tab, line feed, form feed, carriage return and space.
  for (unsigned char c : {0, 9, 10, 12, 13, 32}) t[c] = kWhite;
  // '{' and '}' also end a name or number; on their own they lex as Bad, since the default case
  // accepts only regular bytes.
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
    t[c] = kDelimiter;
  return t;
}();

inline bool white(unsigned char c) { return kClasses[c] == kWhite; }

}  // namespace

bool is_white(unsigned char c) { return white(c); }

bool is_delimiter(unsigned char c) { return kClasses[c] == kDelimiter; }

namespace {

// qpdf refuses objects nested deeper than this; so does this reader.
constexpr int kMaxDepth = 500;

// Names, numbers and keywords run over exactly these bytes, so any delimiter or white byte ends
// them.
inline bool is_regular(unsigned char c) { return kClasses[c] == kRegular; }

bool is_hex(unsigned char c) { return hex::digit(static_cast<char>(c)) >= 0; }

int hex_value(unsigned char c) { return hex::digit(static_cast<char>(c)); }

enum class Kind {
  End,
  Bad,
  Integer,
  Real,
  Name,
  String,
  DictOpen,
  DictClose,
  ArrayOpen,
  ArrayClose,
  Keyword,
};

// start and end are a half-open byte range in the lexer's text; integer is meaningful only when
// kind is Integer.
struct Token {
  Kind kind = Kind::End;
  std::size_t start = 0;
  std::size_t end = 0;
  long long integer = 0;
};

class Lexer {
 public:
  // The text is held as a view, so it must outlive the lexer and every view that text() returns.
  Lexer(std::string_view text, std::size_t at) : t_(text), p_(at) {}

  std::size_t pos() const { return p_; }
  // Lets the parser back up after looking ahead for the "g R" of a reference.
  void seek(std::size_t p) { p_ = p; }
  std::string_view text(const Token& t) const {
    return t_.substr(t.start, t.end - t.start);
  }

  // Skips white space and comments, then reads one token. At the end of the text it returns End
  // with an empty range. A Bad token may already have moved the position (an unterminated string
  // runs to the end), so callers stop on Bad.
  Token next() {
    skip_space();
    Token t;
    t.start = p_;
    if (p_ >= t_.size()) {
      t.end = p_;
      return t;
    }
    const auto c = static_cast<unsigned char>(t_[p_]);
    switch (c) {
      case '(':
        t.kind = literal_string() ? Kind::String : Kind::Bad;
        break;
      case '<':
        // at() returns -1 past the end, so a final '<' goes to hex_string and fails there instead
        // of reading out of range.
        if (at(p_ + 1) == '<') {
          p_ += 2;
          t.kind = Kind::DictOpen;
        } else {
          t.kind = hex_string() ? Kind::String : Kind::Bad;
        }
        break;
      case '>':
        if (at(p_ + 1) == '>') {
          p_ += 2;
          t.kind = Kind::DictClose;
        } else {
          t.kind = Kind::Bad;
        }
        break;
      case '[':
        ++p_;
        t.kind = Kind::ArrayOpen;
        break;
      case ']':
        ++p_;
        t.kind = Kind::ArrayClose;
        break;
      // A lone "/" is an empty name. #xx escapes stay raw in the token; name_char decodes them
      // later.
      case '/':
        ++p_;
        while (p_ < t_.size() && is_regular(static_cast<unsigned char>(t_[p_])))
          ++p_;
        t.kind = Kind::Name;
        break;
      // A run of regular bytes. It returns early because classify sets the kind itself.
      default:
        if (!is_regular(c)) {
          t.kind = Kind::Bad;
          break;
        }
        while (p_ < t_.size() && is_regular(static_cast<unsigned char>(t_[p_])))
          ++p_;
        t.end = p_;
        classify(t);
        return t;
    }
    t.end = p_;
    return t;
  }

 private:
  int at(std::size_t i) const {
    return i < t_.size() ? static_cast<unsigned char>(t_[i]) : -1;
  }

  // A comment runs from '%' to the end of its line; the line-end byte is then skipped as white
  // space on the next pass.
  void skip_space() {
    while (p_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (white(c)) {
        ++p_;
      } else if (c == '%') {
        while (p_ < t_.size() && t_[p_] != '\n' && t_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
  }

  // "(...)": balanced parentheses, a backslash takes the byte after it.
  bool literal_string() {
    // The position starts on the opening '(', so the first byte makes depth 1. For "(a(b)c)" depth
    // goes 1, 2, 1, 0, and the lexer stops just past the last ')'.
    int depth = 0;
    while (p_ < t_.size()) {
      const char c = t_[p_++];
      if (c == '\\') {
        if (p_ < t_.size()) ++p_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  // "<...>": hexadecimal digits and white space.
  bool hex_string() {
    // Passes the '<'. On success the position is just past '>'; any other byte fails at once.
    ++p_;
    while (p_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[p_++]);
      if (c == '>') return true;
      if (!is_hex(c) && !white(c)) return false;
    }
    return false;
  }

  // A run of regular characters: a number or a keyword.
  void classify(Token& t) const {
    const std::string_view s = t_.substr(t.start, t.end - t.start);
    // An optional sign, then digits with at most one dot. Any other byte makes a keyword: "1.2.3"
    // and "+" are keywords, while "-.5" is Real.
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool digits = false;
    bool dot = false;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] >= '0' && s[k] <= '9') {
        digits = true;
      } else if (s[k] == '.' && !dot) {
        dot = true;
      } else {
        t.kind = Kind::Keyword;
        return;
      }
    }
    if (!digits) {
      t.kind = Kind::Keyword;
      return;
    }
    if (dot) {
      t.kind = Kind::Real;
      return;
    }
    // std::from_chars takes no leading '+', so it is passed over; a '-' is parsed by from_chars. A
    // value too large for long long, such as 99999999999999999999, fails and becomes Real.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    const auto [ptr, ec] =
        std::from_chars(first, s.data() + s.size(), t.integer);
    t.kind = (ec == std::errc() && ptr == s.data() + s.size()) ? Kind::Integer
                                                               : Kind::Real;
  }

  std::string_view t_;
  std::size_t p_;
};

// The character of the name token `raw` at `i` with a #xx escape read,
// `i` left on its last byte.
char name_char(std::string_view raw, std::size_t& i) {
  // Only a '#' followed by two hex digits is decoded; otherwise the '#' stands for itself.
  // "/A#20B" reads as "A B".
  const char c = raw[i];
  if (c == '#' && i + 2 < raw.size() &&
      is_hex(static_cast<unsigned char>(raw[i + 1])) &&
      is_hex(static_cast<unsigned char>(raw[i + 2]))) {
    i += 2;
    return static_cast<char>(hex_value(static_cast<unsigned char>(raw[i - 1])) *
                                 16 +
                             hex_value(static_cast<unsigned char>(raw[i])));
  }
  return c;
}

// Whether the name token `raw` ("/Name", #xx escapes allowed) is `want`.
bool name_is(std::string_view raw, std::string_view want) {
  // Starts at 1 to pass the slash and compares decoded bytes, so "/Len#67th" equals "Length".
  std::size_t w = 0;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = name_char(raw, i);
    if (w >= want.size() || want[w] != c) return false;
    ++w;
  }
  return w == want.size();
}

// Only the shapes callers tell apart; every other value is Other.
enum class Shape { Other, Integer, Reference, Dictionary };

struct Read {
  Shape shape = Shape::Other;
  long long integer = 0;
  QPDFObjGen reference;
};

// refs_ grows by every reference found at any depth, in reading order, and is never cleared here.
class Parser {
 public:
  Parser(Lexer& lx, std::vector<QPDFObjGen>& refs) : lx_(lx), refs_(refs) {}

  // One value; `top` (the outermost value) also collects its /Length.
  std::optional<Read> value(int depth, Value* top) {
    return value(lx_.next(), depth, top);
  }

  // The value that token `t`, just read, begins.
  std::optional<Read> value(const Token& t, int depth, Value* top) {
    // Bounds the recursion: a value nested at depth 501 fails.
    if (depth > kMaxDepth) return std::nullopt;
    if (top) top->start = t.start;
    switch (t.kind) {
      case Kind::Integer: {
        // An integer may begin "n g R", so two tokens are read ahead. Otherwise the lexer seeks
        // back, and in "[1 2 3]" the 2 and 3 are read again as values of their own.
        const std::size_t back = lx_.pos();
        const Token g = lx_.next();
        if (g.kind == Kind::Integer) {
          const Token r = lx_.next();
          if (r.kind == Kind::Keyword && lx_.text(r) == "R") {
            // The object number must be 1..INT_MAX and the generation 0..65535. Anything else
            // fails the whole value rather than falling back to integers.
            if (t.integer <= 0 || t.integer > INT_MAX || g.integer < 0 ||
                g.integer > 65535)
              return std::nullopt;
            const QPDFObjGen og(static_cast<int>(t.integer),
                                static_cast<int>(g.integer));
            refs_.push_back(og);
            return Read{Shape::Reference, 0, og};
          }
        }
        lx_.seek(back);
        return Read{Shape::Integer, t.integer, {}};
      }
      // The lexer alone checks reals, names and strings; they report as Other.
      case Kind::Real:
      case Kind::Name:
      case Kind::String:
        return Read{};
      case Kind::Keyword: {
        const std::string_view k = lx_.text(t);
        // Any other keyword, such as a stray "R" or "endobj", fails the value.
        if (k == "true" || k == "false" || k == "null") return Read{};
        return std::nullopt;
      }
      case Kind::ArrayOpen:
        for (;;) {
          const Token n = lx_.next();
          if (n.kind == Kind::ArrayClose) return Read{};
          if (n.kind == Kind::End || n.kind == Kind::Bad) return std::nullopt;
          if (!value(n, depth + 1, nullptr)) return std::nullopt;
        }
      // Keys must be names. With an odd number of items, the closing ">>" arrives as a value and
      // fails through the default case.
      case Kind::DictOpen:
        for (;;) {
          const Token key = lx_.next();
          if (key.kind == Kind::DictClose)
            return Read{Shape::Dictionary, 0, {}};
          if (key.kind != Kind::Name) return std::nullopt;
          const auto v = value(depth + 1, nullptr);
          if (!v) return std::nullopt;
          // Only the outermost dictionary records /Length. A later /Length overwrites an earlier
          // one, and one that is neither an integer nor a reference leaves what was recorded.
          if (top && name_is(lx_.text(key), "Length")) {
            if (v->shape == Shape::Integer) top->length = v->integer;
            if (v->shape == Shape::Reference)
              top->length_reference = v->reference;
          }
        }
      default:
        return std::nullopt;
    }
  }

 private:
  Lexer& lx_;
  std::vector<QPDFObjGen>& refs_;
};

// start was set by the parser. end is the position after the value's last token, which for a lone
// integer is just after it because of the seek back. Length fields are kept only for a dictionary.
std::optional<Value> value_at(Lexer& lx, std::vector<QPDFObjGen>& references) {
  Value v;
  Parser parser(lx, references);
  const auto r = parser.value(0, &v);
  if (!r) return std::nullopt;
  v.end = lx.pos();
  if (r->shape == Shape::Integer) v.integer = r->integer;
  v.dictionary = r->shape == Shape::Dictionary;
  if (!v.dictionary) {
    v.length.reset();
    v.length_reference.reset();
  }
  return v;
}

// Reads exactly one token. `got` receives it even on a mismatch, so the caller can test it for
// another word.
bool keyword(Lexer& lx, std::string_view word, Token* got = nullptr) {
  const Token t = lx.next();
  if (got) *got = t;
  return t.kind == Kind::Keyword && lx.text(t) == word;
}

}  // namespace

// `references` is appended to, not cleared.
std::optional<Value> read_value(std::string_view text, std::size_t at,
                                std::vector<QPDFObjGen>& references) {
  Lexer lx(text, at);
  return value_at(lx, references);
}

namespace {

// Reads "n g obj" from where `lx` stands.
std::optional<Head> head_at(Lexer& lx, bool any_generation) {
  const Token n = lx.next();
  const Token g = lx.next();
  if (n.kind != Kind::Integer || g.kind != Kind::Integer || n.integer <= 0 ||
      n.integer > INT_MAX || g.integer < 0 ||
      g.integer > (any_generation ? INT_MAX : 65535))
    return std::nullopt;
  if (!keyword(lx, "obj")) return std::nullopt;
  return Head{
      QPDFObjGen(static_cast<int>(n.integer), static_cast<int>(g.integer)),
      n.start};
}

}  // namespace

std::optional<Head> read_head(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  Lexer lx(text, at);
  return head_at(lx, true);
}

std::optional<Stored> read_stored(std::string_view text, std::size_t at,
                                  std::vector<QPDFObjGen>& references,
                                  bool any_generation) {
  Lexer lx(text, at);
  const auto head = head_at(lx, any_generation);
  if (!head) return std::nullopt;
  Stored s;
  s.start = head->start;
  s.id = head->id;
  auto v = value_at(lx, references);
  if (!v) return std::nullopt;
  s.value = *v;
  Token after;
  if (keyword(lx, "endobj", &after)) {
    s.end = after.end;
    return s;
  }
  // After the value comes "endobj" or "stream", and a stream is accepted only after a dictionary.
  if (after.kind != Kind::Keyword || lx.text(after) != "stream" ||
      !s.value.dictionary)
    return std::nullopt;
  // "stream" is followed by CR LF or LF (a lone CR is read as well).
  std::size_t p = after.end;
  if (p < text.size() && text[p] == '\r') ++p;
  if (p < text.size() && text[p] == '\n') ++p;
  // Nothing was passed, so no end of line followed "stream".
  if (p == after.end) return std::nullopt;
  s.stream = true;
  s.data = p;
  return s;
}

std::optional<std::size_t> stream_end(std::string_view text, std::size_t data,
                                      std::uint64_t length) {
  // Compares length with the bytes left instead of computing data + length, which could wrap. With
  // text of 100 bytes and data at 90, a length of 10 passes and 11 fails.
  if (data > text.size() || length > text.size() - data) return std::nullopt;
  // The lexer skips white space, so an end of line before "endstream" is accepted.
  Lexer lx(text, data + static_cast<std::size_t>(length));
  if (!keyword(lx, "endstream")) return std::nullopt;
  Token end;
  if (!keyword(lx, "endobj", &end)) return std::nullopt;
  return end.end;
}

// Returns the raw text of the first entry whose decoded key matches `key` (given without a slash),
// from the value's start to just after its last token. Reaching ">>" means no such entry.
std::optional<std::string_view> dictionary_entry(std::string_view text,
                                                 std::string_view key) {
  Lexer lx(text, 0);
  if (lx.next().kind != Kind::DictOpen) return std::nullopt;
  std::vector<QPDFObjGen> refs;
  Parser parser(lx, refs);
  for (;;) {
    const Token k = lx.next();
    if (k.kind == Kind::DictClose || k.kind != Kind::Name) return std::nullopt;
    Value v;
    if (!parser.value(1, &v)) return std::nullopt;
    if (name_is(lx.text(k), key))
      return text.substr(v.start, lx.pos() - v.start);
  }
}

// Keys are decoded and given a "/" again; order and duplicates are kept. Values stay raw text
// views.
std::optional<std::vector<std::pair<std::string, std::string_view>>>
dictionary_entries(std::string_view text) {
  Lexer lx(text, 0);
  if (lx.next().kind != Kind::DictOpen) return std::nullopt;
  std::vector<QPDFObjGen> refs;
  Parser parser(lx, refs);
  std::vector<std::pair<std::string, std::string_view>> out;
  for (;;) {
    const Token k = lx.next();
    if (k.kind == Kind::DictClose) return out;
    if (k.kind != Kind::Name) return std::nullopt;
    Value v;
    if (!parser.value(1, &v)) return std::nullopt;
    auto key = name(lx.text(k));
    if (!key) return std::nullopt;
    out.emplace_back("/" + *key, text.substr(v.start, lx.pos() - v.start));
  }
}

// Each item is a view of its own text. Nested references are collected but discarded.
std::optional<std::vector<std::string_view>> array_items(
    std::string_view text) {
  Lexer lx(text, 0);
  if (lx.next().kind != Kind::ArrayOpen) return std::nullopt;
  std::vector<QPDFObjGen> refs;
  Parser parser(lx, refs);
  std::vector<std::string_view> out;
  for (;;) {
    const Token t = lx.next();
    if (t.kind == Kind::ArrayClose) return out;
    if (t.kind == Kind::End || t.kind == Kind::Bad) return std::nullopt;
    Value v;
    if (!parser.value(t, 1, &v)) return std::nullopt;
    out.push_back(text.substr(v.start, lx.pos() - v.start));
  }
}

// Only the first token is checked; the rest of the text is not validated.
bool is_array(std::string_view text) {
  Lexer lx(text, 0);
  return lx.next().kind == Kind::ArrayOpen;
}

bool is_dictionary(std::string_view text) {
  Lexer lx(text, 0);
  return lx.next().kind == Kind::DictOpen;
}

// The whole text must be exactly "n g R"; anything after it fails.
std::optional<QPDFObjGen> reference(std::string_view text) {
  std::vector<QPDFObjGen> refs;
  Lexer lx(text, 0);
  // Only a number begins a reference: an array of thousands of kids is not
  // read through to learn that it is none.
  const Token first = lx.next();
  if (first.kind != Kind::Integer) return std::nullopt;
  Parser parser(lx, refs);
  const auto r = parser.value(first, 0, nullptr);
  if (!r || r->shape != Shape::Reference || lx.next().kind != Kind::End)
    return std::nullopt;
  return r->reference;
}

// Every item must be a reference, and "[]" gives an empty vector. The vector is the parser's
// collected refs.
std::optional<std::vector<QPDFObjGen>> reference_array(std::string_view text) {
  std::vector<QPDFObjGen> refs;
  Lexer lx(text, 0);
  if (lx.next().kind != Kind::ArrayOpen) return std::nullopt;
  Parser parser(lx, refs);
  for (;;) {
    const Token t = lx.next();
    if (t.kind == Kind::ArrayClose) break;
    const auto r = parser.value(t, 1, nullptr);
    if (!r || r->shape != Shape::Reference) return std::nullopt;
  }
  if (lx.next().kind != Kind::End) return std::nullopt;
  return refs;
}

// One integer alone: "12 0 R" fails because another token follows.
std::optional<long long> integer(std::string_view text) {
  Lexer lx(text, 0);
  const Token t = lx.next();
  if (t.kind != Kind::Integer || lx.next().kind != Kind::End)
    return std::nullopt;
  return t.integer;
}

// Returns the decoded name without its slash: "/A#42" gives "AB".
std::optional<std::string> name(std::string_view text) {
  Lexer lx(text, 0);
  const Token t = lx.next();
  if (t.kind != Kind::Name || lx.next().kind != Kind::End) return std::nullopt;
  const std::string_view raw = lx.text(t);
  std::string out;
  for (std::size_t i = 1; i < raw.size(); ++i) out += name_char(raw, i);
  return out;
}

std::optional<std::string> string_bytes(std::string_view text) {
  Lexer lx(text, 0);
  const Token t = lx.next();
  if (t.kind != Kind::String || lx.next().kind != Kind::End)
    return std::nullopt;
  const std::string_view raw = lx.text(t);
  std::string out;
  // raw[0] is '<' or '(', as the lexer only accepts strings that start and end that way.
  if (raw[0] == '<') {
    // Digits in pairs, white space passed over; a last digit alone is
    // followed by 0.
    int high = -1;
    // Stops before the closing '>'. "<414>" gives 0x41, then the lone 4 becomes 0x40.
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (white(c)) continue;
      if (high < 0) {
        high = hex_value(c);
      } else {
        out += static_cast<char>(high * 16 + hex_value(c));
        high = -1;
      }
    }
    if (high >= 0) out += static_cast<char>(high * 16);
    return out;
  }
  // Between the outer parentheses: escapes undone, an end of line written
  // as one line feed, a backslash before an end of line dropped with it.
  const std::string_view body = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A bare CR or a CR LF in the body becomes one line feed.
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += '\n';
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) break;
    const char e = body[i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      // A backslash before CR LF continues the line; both end-of-line bytes are dropped.
      case '\r':
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        break;
      case '\n':
        break;
      default:
        // Up to three octal digits: "\101" gives 0x41, "\0053" gives 0x05 then '3', and "\777"
        // keeps only 511 & 0xff, 0xFF.
        if (e >= '0' && e <= '7') {
          // One to three octal digits; what overflows a byte is dropped.
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' &&
                          body[i + 1] <= '7';
               ++k)
            v = v * 8 + (body[++i] - '0');
          out += static_cast<char>(v & 0xff);
        } else {
          // "\(", "\)", "\\" and any other byte stand for themselves.
          out += e;
        }
    }
  }
  return out;
}

// Reads tokens directly, so a real or a reference ("1 0 R" meets the keyword R) fails the array.
std::optional<std::vector<long long>> integer_array(std::string_view text) {
  Lexer lx(text, 0);
  if (lx.next().kind != Kind::ArrayOpen) return std::nullopt;
  std::vector<long long> out;
  for (;;) {
    const Token t = lx.next();
    if (t.kind == Kind::ArrayClose) break;
    if (t.kind != Kind::Integer) return std::nullopt;
    out.push_back(t.integer);
  }
  if (lx.next().kind != Kind::End) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<int, std::size_t>>> object_stream_head(
    std::string_view data, std::size_t count) {
  // Limits the count by the data length before reserving, so a large count cannot force a large
  // allocation. The offsets are not checked against the data.
  if (count > data.size() / 2) return std::nullopt;
  std::vector<std::pair<int, std::size_t>> out;
  out.reserve(count);
  Lexer lx(data, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const Token n = lx.next();
    const Token off = lx.next();
    if (n.kind != Kind::Integer || off.kind != Kind::Integer ||
        n.integer <= 0 || n.integer > INT_MAX || off.integer < 0)
      return std::nullopt;
    out.emplace_back(static_cast<int>(n.integer),
                     static_cast<std::size_t>(off.integer));
  }
  return out;
}

}  // namespace folvane::object_syntax
