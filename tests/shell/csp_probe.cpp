// Test tool: loads a page with inline script, eval, an inline handler and
// images through the program's asset server in a real WebKitGTK view, with
// the program's script interface injected and a stand-in backend behind it,
// and prints what ran as one JSON line. Needs a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "assets.h"
#include "context.h"
#include "scheme.h"

namespace {

WebKitWebView* view = nullptr;
int exit_code = 1;
int polls = 0;

void reply(WebKitScriptMessageReply* r, JSCContext* c, const std::string& t) {
  JSCValue* v = jsc_value_new_string(c, t.c_str());
  webkit_script_message_reply_return_value(r, v);
  g_object_unref(v);
}

// The stand-in backend: "get_version" answers, every other command fails;
// the first poll for events carries one "open-file", later polls stay open.
gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                    WebKitScriptMessageReply* r, gpointer) {
  JSCContext* c = jsc_value_get_context(value);
  char* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  if (text.find("\"kind\":\"events\"") != std::string::npos) {
    if (polls++ == 0) {
      reply(r, c,
            "{\"ok\":true,\"value\":[{\"event\":\"open-file\","
            "\"payload\":\"/early.pdf\"},{\"drop\":true,\"paths\":"
            "[\"/d.pdf\"]}]}");
    } else {
      webkit_script_message_reply_ref(r);  // never answered
    }
  } else if (text.find("\"command\":\"get_version\"") != std::string::npos) {
    reply(r, c, "{\"ok\":true,\"value\":\"0.4.5\"}");
  } else {
    reply(r, c, "{\"ok\":false,\"error\":\"Kein Dokument geöffnet\"}");
  }
  return TRUE;
}

// What the page has found out so far; "settled" once every answer it waits
// for (the backend's, the images', the fetch's, the event's, the refused
// remote image's report) has come.
constexpr const char* kReadBack =
    "(() => { const r = {inline: window.__inline || 'blocked', self: "
    "window.__self || 'blocked', eval: window.__eval, handler: "
    "window.__handler || 'blocked', dataImg: window.__dataImg, remoteImg: "
    "window.__remoteImg, style: window.__style, bridge: window.__bridge, "
    "missing: window.__missing, version: window.__version, error: "
    "window.__error, early: window.__early, drop: window.__drop, webkit: "
    "typeof window.webkit, frozen: Object.isFrozen(window.folvane), "
    "violations: window.__violations}; const settled = ['dataImg', "
    "'remoteImg', 'missing', 'version', 'error', 'early', 'drop'].every("
    "(k) => r[k] !== undefined) && (r.remoteImg === 'loaded' || "
    "(r.violations || []).some((v) => v.startsWith('img-src'))); "
    "return (settled ? 'settled ' : 'waiting ') + JSON.stringify(r); })()";

// The page is asked again until it has settled, within a generous limit.
gint64 give_up_at = 0;
gboolean read_back(gpointer);

void on_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "evaluate failed: %s\n", error->message);
    g_error_free(error);
    gtk_main_quit();
    return;
  }
  char* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  g_object_unref(value);
  const bool settled = text.rfind("settled ", 0) == 0;
  if (!settled && g_get_monotonic_time() < give_up_at) {
    g_timeout_add(100, read_back, nullptr);
    return;
  }
  std::printf("%s\n", text.substr(text.find(' ') + 1).c_str());
  if (settled)
    exit_code = 0;
  else
    std::fprintf(stderr, "the page did not settle\n");
  gtk_main_quit();
}

gboolean read_back(gpointer) {
  webkit_web_view_evaluate_javascript(view, kReadBack, -1, nullptr, nullptr,
                                      nullptr, on_result, nullptr);
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) read_back(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_disable_setlocale();
  gtk_init(&argc, &argv);
  const auto& table = folvane::shell::embedded_table();
  static const std::string policy =
      folvane::shell::parse_context(table.context_json).csp;
  WebKitWebContext* context = webkit_web_context_get_default();
  folvane::shell::register_asset_scheme(context, &table, &policy);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      table.bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::folvane",
                   G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, "folvane", nullptr);
  view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  // A machine with every core busy may take long; a page that loads not
  // at all ends the probe.
  constexpr gint64 kLimitSeconds = 300;
  give_up_at = g_get_monotonic_time() + kLimitSeconds * G_USEC_PER_SEC;
  g_timeout_add_seconds(
      kLimitSeconds + 10,
      [](gpointer) -> gboolean {
        std::fprintf(stderr, "timed out\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  webkit_web_view_load_uri(view, "folvane://localhost/index.html");
  gtk_main();
  return exit_code;
}
