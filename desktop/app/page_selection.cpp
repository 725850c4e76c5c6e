/*
 * Turns a typed selection into 0-based page indices: the text is split at commas, each trimmed
 * part is one page or one range a-b, and every number is checked against the page count before its
 * indices are appended. ensure_room keeps the list within selection_limit, and the first failing
 * part throws CommandError with a German message naming it.
 */
#include "page_selection.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "command_error.h"
#include "folvane/base/utf.h"

namespace folvane::app {

namespace {

// One unsigned decimal of at most 64 bits: digits only, one optional
// leading plus sign.
bool parse_page_number(std::string_view text, std::uint64_t& out) {
  // Only one leading plus is dropped, so "++5" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // The digit loop has already ruled out signs and spaces, so from_chars fails here only on a
  // value past 64 bits.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string str(std::uint64_t n) { return std::to_string(n); }

[[noreturn]] void fail(const std::string& text) { throw CommandError(text); }

std::uint64_t page_number_or_fail(std::string_view text) {
  std::uint64_t n = 0;
  if (!parse_page_number(text, n))
    fail("Ungültige Seitennummer: " + std::string(text));
  return n;
}

void ensure_room(std::size_t have, std::uint64_t more, std::size_t limit) {
  // Written as have > limit - more so no sum can overflow; with limit 100000, have 99999 and more
  // 2 it fails.
  if (more > limit || have > limit - more)
    fail("Seitenauswahl umfasst zu viele Seiten (höchstens " + str(limit) +
         ")");
}

}  // namespace

std::vector<std::size_t> parse_page_selection(std::string_view text,
                                              std::size_t page_count) {
  std::vector<std::size_t> out;
  const std::uint64_t total = page_count;
  // With page_count 0 a blank text gives an empty list.
  if (utf::trim_unicode_space(text).empty()) {
    out.resize(page_count);
    for (std::size_t i = 0; i < page_count; ++i) out[i] = i;
    return out;
  }
  const std::size_t limit = selection_limit(page_count);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = utf::trim_unicode_space(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start));
    const std::size_t hyphen = part.find('-');
    if (hyphen != std::string_view::npos) {
      // A second hyphen, as in "1-2-3" or "1--3", makes the part invalid, so no negative number
      // can be written.
      if (part.find('-', hyphen + 1) != std::string_view::npos)
        fail("Ungültiger Bereich: " + std::string(part));
      const std::uint64_t a =
          page_number_or_fail(utf::trim_unicode_space(part.substr(0, hyphen)));
      const std::uint64_t b =
          page_number_or_fail(utf::trim_unicode_space(part.substr(hyphen + 1)));
      if (a == 0 || b == 0 || a > total || b > total)
        fail("Seitenbereich " + str(a) + "-" + str(b) +
             " außerhalb des Dokuments (" + str(total) + " Seiten)");
      if (b < a)
        fail("Startseite (" + str(a) + ") muss <= Endseite (" + str(b) +
             ") sein");
      // Both ends are within the page count here, so the range is small.
      ensure_room(out.size(), b - a + 1, limit);
      // The range is inclusive and shifted to 0-based: "2-4" appends 1, 2 and 3.
      for (std::uint64_t p = a; p <= b; ++p)
        out.push_back(static_cast<std::size_t>(p - 1));
    } else {
      // An empty part, such as after the trailing comma of "1,", fails here as an invalid page
      // number.
      const std::uint64_t p = page_number_or_fail(part);
      if (p == 0 || p > total)
        fail("Seite " + str(p) + " außerhalb des Dokuments (" + str(total) +
             " Seiten)");
      ensure_room(out.size(), 1, limit);
      out.push_back(static_cast<std::size_t>(p - 1));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace folvane::app
