// The shell service's check of an external link before it is handed to the
// desktop: "mailto:" or "tel:" followed by a word character, or http(s)
// "://" followed by a word character, and at least one more character after
// that. Everything else (file:, ftp:, javascript:, bare words) is refused,
// and so is an address holding a character that turns the direction of the
// text (Unicode's Bidi_Control), which would show the user another address
// than the one opened.
#pragma once

#include <string_view>

namespace folvane::shell {

bool external_link_allowed(std::string_view url);

}  // namespace folvane::shell
