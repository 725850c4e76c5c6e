// The shell service's check of an external link before it is handed to the
// desktop: "mailto:" or "tel:" followed by a word character, or http(s)
// "://" followed by a word character, and at least one more character after
// that. Everything else (file:, ftp:, javascript:, bare words) is refused.
#pragma once

#include <string_view>

namespace folvane::shell {

bool external_link_allowed(std::string_view url);

}  // namespace folvane::shell
