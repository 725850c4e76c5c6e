/*
 * Serves the program's own scheme from the embedded asset table. Each request's URI is parsed;
 * only the host "localhost" is looked up, and its path selects an asset whose unpacked contents
 * become the body. The answer carries the stored policy plus the table's script hash, nosniff and
 * the asset's MIME type. Any URI that is not found or cannot be unpacked ends with a not-found
 * error.
 */
#include "scheme.h"

#include <libsoup/soup.h>

#include <cstring>
#include <optional>
#include <set>

#include "csp.h"

namespace folvane::shell {
namespace {

// Handed to WebKit as the request data; it only points at the table and policy, which the caller
// keeps alive.
struct Served {
  const EmbeddedTable* table;
  const std::string* policy;
};

void fail(WebKitURISchemeRequest* request, const char* uri) {
  GError* error =
      g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht gefunden: %s", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const Served*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // With the encoded flag, percent escapes stay in the path as sent, so the table lookup sees the
  // raw path.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const EmbeddedAsset* asset = nullptr;
  if (parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    if (host != nullptr && std::strcmp(host, "localhost") == 0) {
      asset = find_asset(*served->table, g_uri_get_path(parsed));
    }
    g_uri_unref(parsed);
  }
  std::optional<std::string> body;
  if (asset != nullptr) body = unpack(*asset);
  // Also reached when no asset was found, since the body then stays empty; this return keeps the
  // code below from dereferencing a null asset.
  if (!body) {
    fail(request, uri);
    return;
  }
  // The body moves to the heap so the GBytes can use its data without a copy; the free function
  // deletes the string when the last reference goes.
  auto* owned = new std::string(std::move(*body));
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size,
      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers =
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every page carries the script's hash; no page has hashes of its own.
  const std::string policy =
      policy_with_script_hashes(*served->policy, {served->table->script_hash});
  soup_message_headers_append(headers, "Content-Security-Policy",
                              policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The header list replaces what the response knew, its type included.
  soup_message_headers_set_content_type(headers, asset->mime_type, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here; the response was handed to the request
  // just before.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context,
                           const EmbeddedTable* table,
                           const std::string* policy) {
  // Contexts are never removed from the set, so a second call for the same context returns at once
  // instead of registering twice.
  static std::set<WebKitWebContext*> done;
  if (!done.insert(context).second) return;
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme, on_request, new Served{table, policy},
      [](gpointer p) { delete static_cast<Served*>(p); });
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec,
                                                              kAssetScheme);
}

}  // namespace folvane::shell
