/*
 * Answers the page's script messages and carries events from the application to the page.
 * on_page_message parses each message, and handle_message checks its permission and routes it by
 * kind to command invocation, the event poll, dialogs, printing or opening external links. Work
 * that finishes on other threads moves to the main thread through run_on_main_thread before a
 * reply is sent, and PendingReply keeps the reply and its JavaScript context referenced until
 * then. Events are queued in the shared Shell state and delivered in batches whenever the page has
 * a poll waiting.
 */
#include "page_messages.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "dialogs.h"
#include "file_io.h"
#include "folvane/base/log.h"
#include "link_check.h"
#include "main_thread.h"
#include "print.h"

namespace folvane::shell {
namespace {

// Events wait for the page's poll; a page that never asks must not make the
// queue grow without bound.
constexpr std::size_t kMaxQueuedEvents = 10000;

// Declared ahead because queue_for_page calls it before its definition.
void flush_events();

}  // namespace

void queue_for_page(Json item) {
  // At the limit the oldest event is dropped, so the queue holds at most 10000 items and the
  // newest survive.
  if (g_shell->events.size() >= kMaxQueuedEvents) g_shell->events.pop_front();
  g_shell->events.push_back(std::move(item));
  flush_events();
}

void MainLoopSink::notify(const std::string& title, const std::string& body) {
  post_notification(title, body);
}

void MainLoopSink::emit(const std::string& event, const Json& payload) {
  if (log::enabled(kShellTarget, log::Level::Debug)) {
    log::debug(kShellTarget,
               "Ereignis an die Seite: " + event + " " + dump(payload));
  }
  // The event is copied onto the heap for the main thread, and the destroy function frees it; an
  // event that arrives when g_shell is null is discarded.
  auto* item = new Json{{"event", event}, {"payload", payload}};
  run_on_main_thread(
      [](gpointer data) -> gboolean {
        if (g_shell != nullptr) {
          queue_for_page(std::move(*static_cast<Json*>(data)));
        }
        return G_SOURCE_REMOVE;
      },
      item, [](gpointer data) { delete static_cast<Json*>(data); });
}

// A system notice on behalf of the application (update available, a long
// recognition run finished). Safe from any thread; failures are dropped.
void post_notification(const std::string& title, const std::string& body) {
  struct Notice {
    std::string title, body;
  };
  run_on_main_thread(
      [](gpointer data) -> gboolean {
        auto* n = static_cast<Notice*>(data);
        // Without the shell or its application there is nothing to send through, so the notice is
        // discarded.
        if (g_shell == nullptr || g_shell->app == nullptr) {
          return G_SOURCE_REMOVE;
        }
        GNotification* notice = g_notification_new(n->title.c_str());
        g_notification_set_body(notice, n->body.c_str());
        g_application_send_notification(G_APPLICATION(g_shell->app), nullptr,
                                        notice);
        g_object_unref(notice);
        return G_SOURCE_REMOVE;
      },
      new Notice{title, body},
      [](gpointer data) { delete static_cast<Notice*>(data); });
}

namespace {

// ---------------------------------------------------------------------------
// Replies to the page's messages.

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context,
                const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void reply_ok(WebKitScriptMessageReply* reply, JSCContext* context,
              const std::string& value_json) {
  // value_json is inserted unescaped, so it must already be JSON text: "null" gives
  // {"ok":true,"value":null}.
  reply_text(reply, context, "{\"ok\":true,\"value\":" + value_json + "}");
}

void reply_error(WebKitScriptMessageReply* reply, JSCContext* context,
                 const std::string& error) {
  // The error goes through the JSON library, so any quotes in it are escaped.
  reply_text(reply, context, dump(Json{{"ok", false}, {"error", error}}));
}

// A reply that is answered later, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // Takes its own references so the reply and the context outlive the signal handler; copying is
  // deleted so that each reference is released exactly once.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

void flush_events() {
  Shell& s = *g_shell;
  // Nothing is sent until the page has a poll waiting and at least one event is queued; all queued
  // events then go out together in one array.
  if (s.poll == nullptr || s.events.empty()) return;
  Json items = Json::array();
  for (auto& e : s.events) items.push_back(std::move(e));
  s.events.clear();
  WebKitScriptMessageReply* reply = s.poll;
  JSCContext* context = s.poll_context;
  // The poll slot is cleared before the reply is sent, so the poll is answered only once and the
  // next poll can be stored.
  s.poll = nullptr;
  s.poll_context = nullptr;
  reply_ok(reply, context, dump(items));
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace

void drop_poll() {
  Shell& s = *g_shell;
  if (s.poll == nullptr) return;
  // Releases an unanswered poll without replying to it.
  webkit_script_message_reply_unref(s.poll);
  g_object_unref(s.poll_context);
  s.poll = nullptr;
  s.poll_context = nullptr;
}

namespace {

void run_invoke(const Json& msg, WebKitScriptMessageReply* reply,
                JSCContext* context) {
  const auto command = msg.value("command", std::string());
  // A missing command becomes the empty string and missing args an empty object; a command that is
  // not a string makes value throw, and on_page_message turns that into an error reply.
  const Json args = msg.contains("args") ? msg.at("args") : Json::object();
  if (log::enabled(kShellTarget, log::Level::Debug)) {
    log::debug(kShellTarget, "Befehl aufgerufen: " + command);
  }
  auto pending = std::make_shared<PendingReply>(reply, context);
  // The dispatcher's callback may run on another thread, so the outcome is packed into a heap Done
  // and the reply is sent on the main thread; the shared PendingReply keeps the reply alive in the
  // meantime.
  g_shell->dispatcher->call(
      command, dump(args), [pending](bool ok, std::string body) mutable {
        struct Done {
          std::shared_ptr<PendingReply> pending;
          bool ok;
          std::string body;
        };
        auto* done = new Done{std::move(pending), ok, std::move(body)};
        run_on_main_thread(
            [](gpointer data) -> gboolean {
              auto* d = static_cast<Done*>(data);
              if (d->ok) {
                reply_ok(d->pending->reply, d->pending->context, d->body);
              } else {
                reply_error(d->pending->reply, d->pending->context, d->body);
              }
              return G_SOURCE_REMOVE;
            },
            done, [](gpointer data) { delete static_cast<Done*>(data); });
      });
}

void run_shell_open(const Json& msg, WebKitScriptMessageReply* reply,
                    JSCContext* context) {
  const auto url = msg.value("url", std::string());
  // Both the context flag and the link check must allow the link; a refused link is answered at
  // once, with the address in the message.
  if (!g_shell->ctx.shell_open || !external_link_allowed(url)) {
    log::warn(kShellTarget, "Externer Link abgelehnt");
    reply_error(reply, context, "Externer Link nicht erlaubt: " + url);
    return;
  }
  auto* pending = new PendingReply(reply, context);
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Owns the PendingReply from here on and frees it after exactly one reply.
        std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          reply_ok(p->reply, p->context, "null");
        } else {
          reply_error(p->reply, p->context,
                      std::string("Link konnte nicht geöffnet werden: ") +
                          (error ? error->message : "unbekannter Fehler"));
          g_clear_error(&error);
        }
      },
      pending);
}

void run_dialog(const Json& msg, WebKitScriptMessageReply* reply,
                JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  // Every copy of `done` shares the same PendingReply; each dialog function calls it once, from
  // its GTK response handler.
  auto done = [pending](const Json& value) {
    if (log::enabled(kShellTarget, log::Level::Debug)) {
      log::debug(kShellTarget, "Dialog beantwortet: " + dump(value));
    }
    reply_ok(pending->reply, pending->context, dump(value));
  };
  const auto type = msg.value("type", std::string());
  log::debug(kShellTarget, "Dialog geöffnet: " + type);
  // Options that are missing or not an object become an empty object, so every option falls back
  // to its default.
  const Json options = msg.contains("options") && msg.at("options").is_object()
                           ? msg.at("options")
                           : Json::object();
  if (type == "open") {
    show_open_dialog(g_shell->window, options, done);
  } else if (type == "save") {
    show_save_dialog(g_shell->window, options, done);
  } else if (type == "confirm") {
    show_confirm_dialog(g_shell->window, msg.value("message", std::string()),
                        options, done);
  } else {
    // An unknown type is answered here; `done` is then never called, and the pending reference is
    // released unused.
    reply_error(reply, context, "Unbekannter Dialog: " + type);
  }
}

// Prints the pages the page's print dialog chose (0-based) from a copy of
// the document as it is now: later edits or another document opened while
// the job runs do not change what is printed.
void run_print(const Json& msg, WebKitScriptMessageReply* reply,
               JSCContext* context) {
  std::vector<std::size_t> pages;
  if (msg.contains("pages") && msg.at("pages").is_array()) {
    for (const auto& p : msg.at("pages")) {
      // Every entry must be a non-negative integer: [0, 2] prints the first and third pages, while
      // [1, -1] or [1.5] is refused outright.
      if (!p.is_number_unsigned()) {
        reply_error(reply, context, "Ungültige Seitenauswahl zum Drucken");
        return;
      }
      pages.push_back(p.get<std::size_t>());
    }
  }
  // A selection that is missing, not an array or empty is refused.
  if (pages.empty()) {
    reply_error(reply, context, "Keine Seiten zum Drucken gewählt");
    return;
  }
  std::string title = msg.value("title", std::string());
  if (title.empty()) title = g_shell->ctx.product_name;
  log::debug(kShellTarget,
             "Drucken: " + std::to_string(pages.size()) + " Seite(n)");
  auto pending = std::make_shared<PendingReply>(reply, context);
  // The print_document answer must parse as a JSON string, which becomes the file handed to
  // print_pages; the selection and the title travel with the callback to the main thread.
  g_shell->dispatcher->call(
      "print_document", "{}",
      [pending, pages = std::move(pages), title = std::move(title)](
          bool ok, std::string body) mutable {
        struct Copied {
          std::shared_ptr<PendingReply> pending;
          std::vector<std::size_t> pages;
          std::string title;
          bool ok;
          std::string body;
        };
        auto* copied = new Copied{std::move(pending), std::move(pages),
                                  std::move(title), ok, std::move(body)};
        run_on_main_thread(
            [](gpointer data) -> gboolean {
              auto* c = static_cast<Copied*>(data);
              // Copying the shared pointer keeps the reply alive for the print callback after
              // Copied is deleted.
              auto p = c->pending;
              if (!c->ok || g_shell == nullptr || g_shell->window == nullptr) {
                reply_error(p->reply, p->context,
                            c->ok ? "Kein Fenster zum Drucken"
                                  : "Drucken fehlgeschlagen: " + c->body);
                return G_SOURCE_REMOVE;
              }
              // Parsing without exceptions turns malformed text into a discarded value, which
              // fails the string check below.
              const Json file = Json::parse(c->body, nullptr, false);
              if (!file.is_string()) {
                reply_error(p->reply, p->context,
                            "Drucken fehlgeschlagen: keine Druckkopie");
                return G_SOURCE_REMOVE;
              }
              // Any non-empty value other than "0" prints without showing the dialog.
              const auto quiet =
                  app::get_env("FOLVANE_PRINT_WITHOUT_DIALOG").value_or("");
              print_pages(
                  g_shell->window, g_shell->engine, file.get<std::string>(),
                  std::move(c->pages), c->title, !quiet.empty() && quiet != "0",
                  [p](const PrintOutcome& outcome) {
                    log::debug(
                        kShellTarget,
                        std::string("Drucken beendet: ") +
                            (outcome.kind == PrintOutcome::Kind::Printed
                                 ? "gedruckt"
                             : outcome.kind == PrintOutcome::Kind::Cancelled
                                 ? "abgebrochen"
                                 : outcome.error));
                    // Printed answers true, Cancelled answers false, and Failed answers an error
                    // carrying the outcome's message.
                    if (outcome.kind == PrintOutcome::Kind::Failed) {
                      reply_error(p->reply, p->context, outcome.error);
                    } else {
                      reply_ok(p->reply, p->context,
                               outcome.kind == PrintOutcome::Kind::Printed
                                   ? "true"
                                   : "false");
                    }
                  });
              return G_SOURCE_REMOVE;
            },
            copied, [](gpointer data) { delete static_cast<Copied*>(data); });
      });
}

void handle_message(const Json& msg, WebKitScriptMessageReply* reply,
                    JSCContext* context) {
  const auto kind = msg.value("kind", std::string());
  const AppContext& ctx = g_shell->ctx;
  if (kind == "invoke") {
    // The application's own commands are always permitted.
    run_invoke(msg, reply, context);
  } else if (kind == "events" && ctx.permits("core:default")) {
    // A new poll replaces any earlier one, which is released unanswered; queued events are flushed
    // into the new poll at once.
    drop_poll();
    g_shell->poll = webkit_script_message_reply_ref(reply);
    g_shell->poll_context = JSC_CONTEXT(g_object_ref(context));
    flush_events();
  } else if (kind == "dialog" && ctx.permits("dialog:default")) {
    run_dialog(msg, reply, context);
  } else if (kind == "print" && ctx.permits("core:default")) {
    run_print(msg, reply, context);
  } else if (kind == "shell-open" && ctx.permits("shell:default")) {
    run_shell_open(msg, reply, context);
  } else {
    // Unknown kinds and kinds whose permission the context lacks get the same answer: events and
    // print need core:default, dialog needs dialog:default, and shell-open needs shell:default.
    reply_error(reply, context, "Nicht erlaubt: " + kind);
  }
}

}  // namespace

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  Json msg;
  {
    char* text = jsc_value_to_string(value);
    // Invalid JSON, or a value that cannot be converted to text, becomes a discarded value, which
    // the object check below rejects.
    msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  // Whatever a script sends, a malformed message is answered, never fatal.
  try {
    if (!msg.is_object()) throw std::invalid_argument("no object");
    handle_message(msg, reply, context);
  } catch (const std::exception&) {
    reply_error(reply, context, "Ungültige Nachricht an die Anwendung");
  }
  // The message counts as handled even when the answer was an error.
  return TRUE;
}

}  // namespace folvane::shell
