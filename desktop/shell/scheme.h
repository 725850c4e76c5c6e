// The asset server of the web view: answers requests of the program's own
// URL scheme from the stored page files, with the page policy as header.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "assets.h"

namespace folvane::shell {

inline constexpr const char* kAssetScheme = "folvane";
inline constexpr const char* kAssetOrigin = "folvane://localhost";

// Registers the scheme on `context` (once per context), secure and
// CORS-enabled, serving `table` with `policy` plus the script hash. The table
// and the policy must outlive the context.
void register_asset_scheme(WebKitWebContext* context,
                           const EmbeddedTable* table,
                           const std::string* policy);

}  // namespace folvane::shell
