// The application context: identity, the one window, the page's content
// security policy, the settings of the built-in services and the page's
// permissions. It is compiled into the program as JSON text and parsed once
// at start-up; afterwards it is only read.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::shell {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  WindowConfig window;
  std::string csp;
  bool shell_open = false;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  // Permission sets granted to the window of `window.label`.
  std::set<std::string> permissions;

  bool permits(std::string_view permission) const {
    return permissions.count(std::string(permission)) != 0;
  }
};

// Parses the context; throws std::runtime_error naming what is missing or
// wrong. Exactly one window is expected.
AppContext parse_context(std::string_view json_text);

}  // namespace folvane::shell
