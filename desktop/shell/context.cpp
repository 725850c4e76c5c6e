/*
 * Reads the compiled-in JSON context into an AppContext, checking each required key and its type
 * and throwing std::runtime_error with a message that names the key and the part it belongs to
 * ("context", "window", "updater" and so on). Three small helpers fetch a member, a string or a
 * bounded size. parse_context walks through identity, the single window, the policy, the plugin
 * settings and the capabilities in that order. The window must be read before the capabilities,
 * because only capabilities that list its label contribute permissions.
 */
#include "context.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace folvane::shell {
namespace {

using Json = nlohmann::json;

// Throws when `obj` is not an object or lacks `key`; `where` only labels the message, e.g.
// "missing key `csp` in security".
const Json& member(const Json& obj, const char* key, const char* where) {
  if (!obj.is_object() || !obj.contains(key)) {
    throw std::runtime_error(std::string("missing key `") + key + "` in " +
                             where);
  }
  return obj.at(key);
}

std::string text(const Json& obj, const char* key, const char* where) {
  const Json& v = member(obj, key, where);
  if (!v.is_string()) {
    throw std::runtime_error(std::string("`") + key + "` in " + where +
                             " is not a string");
  }
  return v.get<std::string>();
}

// Accepts only JSON integers from 1 to 100000, so the cast to int cannot overflow: 800 passes,
// while 0, -5, 800.5, "800" and 200000 all throw.
int size(const Json& obj, const char* key, const char* where) {
  const Json& v = member(obj, key, where);
  if (!v.is_number_integer() || v.get<long long>() <= 0 ||
      v.get<long long>() > 100000) {
    throw std::runtime_error(std::string("`") + key + "` in " + where +
                             " is not a positive size");
  }
  return static_cast<int>(v.get<long long>());
}

}  // namespace

AppContext parse_context(std::string_view json_text) {
  Json root;
  try {
    root = Json::parse(json_text);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error(std::string("context is not valid JSON: ") +
                             e.what());
  }
  AppContext ctx;
  ctx.product_name = text(root, "productName", "context");
  ctx.version = text(root, "version", "context");
  ctx.identifier = text(root, "identifier", "context");
  const Json& pkg = member(root, "package", "context");
  ctx.package_name = text(pkg, "name", "package");
  ctx.package_description = text(pkg, "description", "package");

  const Json& windows = member(root, "windows", "context");
  // Any count other than one, including an empty list, is refused, because the capabilities below
  // are matched against this single label.
  if (!windows.is_array() || windows.size() != 1) {
    throw std::runtime_error("the context must configure exactly one window");
  }
  const Json& w = windows.at(0);
  ctx.window.label = text(w, "label", "window");
  ctx.window.url = text(w, "url", "window");
  ctx.window.title = text(w, "title", "window");
  ctx.window.width = size(w, "width", "window");
  ctx.window.height = size(w, "height", "window");
  ctx.window.min_width = size(w, "minWidth", "window");
  ctx.window.min_height = size(w, "minHeight", "window");

  ctx.csp = text(member(root, "security", "context"), "csp", "security");

  const Json& plugins = member(root, "plugins", "context");
  const Json& shell = member(plugins, "shell", "plugins");
  const Json& open = member(shell, "open", "shell");
  if (!open.is_boolean()) throw std::runtime_error("`open` is not a flag");
  ctx.shell_open = open.get<bool>();
  const Json& updater = member(plugins, "updater", "plugins");
  const Json& endpoints = member(updater, "endpoints", "updater");
  // Endpoints keep their order; a non-string entry anywhere rejects the whole context.
  if (!endpoints.is_array() || endpoints.empty()) {
    throw std::runtime_error("`endpoints` must list at least one address");
  }
  for (const Json& e : endpoints) {
    if (!e.is_string()) throw std::runtime_error("an endpoint is no string");
    ctx.updater_endpoints.push_back(e.get<std::string>());
  }
  ctx.updater_pubkey = text(updater, "pubkey", "updater");

  const Json& caps = member(root, "capabilities", "context");
  if (!caps.is_array()) throw std::runtime_error("`capabilities` is no list");
  for (const Json& cap : caps) {
    const Json& wins = member(cap, "windows", "capability");
    const Json& perms = member(cap, "permissions", "capability");
    if (!wins.is_array() || !perms.is_array()) {
      throw std::runtime_error(
          "a capability needs window and permission lists");
    }
    // A capability counts when any string in its windows list equals this window's label;
    // non-string names are ignored rather than rejected.
    bool ours = false;
    for (const Json& name : wins) {
      ours = ours ||
             (name.is_string() && name.get<std::string>() == ctx.window.label);
    }
    // Permissions of capabilities for other windows are skipped without being checked, while a
    // non-string permission in a matching capability throws; duplicates across capabilities
    // collapse in the set.
    if (!ours) continue;
    for (const Json& p : perms) {
      if (!p.is_string()) throw std::runtime_error("a permission is no string");
      ctx.permissions.insert(p.get<std::string>());
    }
  }
  return ctx;
}

}  // namespace folvane::shell
