// Content security policy helpers: the hash source of a script and the
// policy that is sent with a page once the script hashes are added.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace folvane::shell {

// "'sha256-" + standard base64 of the SHA-256 digest + "'" (53 characters).
std::string sha256_source(std::string_view content);

// Adds the hash sources to the policy's script-src directive. When the policy
// has none, one is added that starts from the default-src sources (so the
// page's own origin stays allowed) and ends with the hashes. Directive names
// are compared without regard to case; empty directives are dropped.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes);

}  // namespace folvane::shell
