// The program's life cycle: start-up, the single instance and the roads by
// which files reach it, the window with its web view, and closing. The
// page's messages are routed in page_messages.cpp.
#include "app.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets.h"
#include "commands_startup.h"
#include "context.h"
#include "file_io.h"
#include "folvane/base/log.h"
#include "launch_args.h"
#include "page_messages.h"
#include "scheme.h"
#include "shell_state.h"
#include "touchbar.h"
#include "updater.h"

namespace folvane::shell {

Shell* g_shell = nullptr;

namespace {

constexpr const char* kOrigin = kAssetOrigin;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// ---------------------------------------------------------------------------
// Files dragged onto the window from outside.

bool external_file_drag(GtkWidget* widget, GdkDragContext* drag) {
  // Drags that start inside the page (moving thumbnails, selecting text)
  // belong to the page.
  if (gtk_drag_get_source_widget(drag) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(drag); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) ==
        gdk_atom_intern_static_string("text/uri-list")) {
      return true;
    }
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint,
                        guint time, gpointer) {
  if (!external_file_drag(widget, drag)) return FALSE;
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint,
                      guint time, gpointer) {
  if (!external_file_drag(widget, drag)) return FALSE;
  g_shell->drop_requested = true;
  gtk_drag_get_data(widget, drag,
                    gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint,
                           GtkSelectionData* data, guint, guint time,
                           gpointer) {
  if (!g_shell->drop_requested) return;
  g_shell->drop_requested = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  std::vector<std::string> paths;
  if (raw != nullptr && len > 0) {
    paths = local_paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(raw), len));
  }
  gtk_drag_finish(drag, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  Json list = Json::array();
  for (auto& p : paths) list.push_back(std::move(p));
  log::debug(kShellTarget, "Dateien abgelegt: " + dump(list));
  queue_for_page(Json{{"drop", true}, {"paths", std::move(list)}});
}

// ---------------------------------------------------------------------------
// Window and web view.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  const bool own = target.rfind(std::string(kOrigin) + "/", 0) == 0;
  const bool blank = target == "about:blank" || target == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own || blank)) {
    webkit_policy_decision_use(decision);
  } else {
    // The page never leaves the program: other addresses open neither in
    // the window nor in a new one.
    log::warn(kShellTarget, "Navigation abgelehnt");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                               gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // A reloaded page starts a new poll; the old one has nobody to answer.
  if (event == WEBKIT_LOAD_COMMITTED) drop_poll();
}

void on_web_process_terminated(WebKitWebView*,
                               WebKitWebProcessTerminationReason, gpointer) {
  g_shell->web_process_alive = false;
  drop_poll();
  log::error(kShellTarget, "Der Web-Prozess wurde beendet");
}

// The page names the open document and the current page in its title
// ("Folvane – Seite 3/10"); the window shows it. A page without a title
// leaves the configured one.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (g_shell->window == nullptr) return;
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(g_shell->window,
                       title != nullptr && *title != '\0'
                           ? title
                           : g_shell->ctx.window.title.c_str());
}

constexpr const char* kUnsavedQuestion =
    "Das aktuelle Dokument enthält ungespeicherte Änderungen.\n\n"
    "Wenn Sie fortfahren, gehen diese Änderungen verloren. "
    "Trotzdem fortfahren?";

constexpr const char* kNoAnswerQuestion =
    "Das Programm antwortet nicht: ob das Dokument ungespeicherte Änderungen "
    "enthält, ist nicht bekannt.\n\n"
    "Wenn Sie fortfahren, gehen ungespeicherte Änderungen verloren. "
    "Trotzdem fortfahren?";

// A question with "Abbrechen" as its default (Enter, Escape and closing the
// question itself never throw changes away) and "Fortfahren" (or "OK").
GtkWidget* question_box(const char* title, const char* message,
                        GtkMessageType kind, const char* go_label) {
  GtkWidget* box = gtk_message_dialog_new(
      g_shell->window,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                  GTK_DIALOG_DESTROY_WITH_PARENT),
      kind, GTK_BUTTONS_NONE, "%s", message != nullptr ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), title);
  gtk_dialog_add_button(GTK_DIALOG(box), "_Abbrechen", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), go_label, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  return box;
}

// The page's alert, confirm and leave warning (a reload) as native message
// dialogs, answered when the user has chosen. Text prompts keep the web
// view's own. Closing the window does not come here: it asks the page
// itself (on_delete_event).
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                          gpointer) {
  const WebKitScriptDialogType type =
      webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT || g_shell->window == nullptr) {
    return FALSE;
  }
  const bool leave = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  log::debug(kShellTarget, leave ? "Dialog der Seite: Verlassen bestätigen"
                                 : "Dialog der Seite: Meldung");
  GtkWidget* box = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    box = gtk_message_dialog_new(
        g_shell->window,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                    GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), g_shell->ctx.product_name.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  } else if (leave) {
    box = question_box("Ungespeicherte Änderungen", kUnsavedQuestion,
                       GTK_MESSAGE_WARNING, "_Fortfahren");
  } else {
    box = question_box(g_shell->ctx.product_name.c_str(),
                       webkit_script_dialog_get_message(dialog),
                       GTK_MESSAGE_INFO, "_OK");
  }
  g_signal_connect(box, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* script = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(script) !=
                         WEBKIT_SCRIPT_DIALOG_ALERT) {
                       webkit_script_dialog_confirm_set_confirmed(
                           script, response == GTK_RESPONSE_OK);
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                     webkit_script_dialog_close(script);
                     webkit_script_dialog_unref(script);
                   }),
                   webkit_script_dialog_ref(dialog));
  gtk_widget_show(box);
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer) {
  log::debug(kShellTarget, "Die Seite gibt das Fenster frei");
  if (g_shell->window != nullptr)
    gtk_widget_destroy(GTK_WIDGET(g_shell->window));
}

// ---------------------------------------------------------------------------
// Closing the window.
//
// A close request asks the page through the bridge whether it holds unsaved
// work (folvane.hasUnsavedWork()), and the window closes at once only when
// the page says no. Otherwise the user is asked, and only "Fortfahren"
// closes. The web view's own leave handler is not used: WebKit runs it only
// after a user interaction it counts (key presses do not), and it would ask
// a second time. No timeout closes the window: a busy page answers late,
// and further close requests meanwhile wait for that answer. Only a page
// that has stopped answering (the web view reports it unresponsive, or the
// answer is seconds overdue) leaves the decision to the user at the next
// close request.

void close_window_now() {
  if (g_shell->window != nullptr)
    gtk_widget_destroy(GTK_WIDGET(g_shell->window));
}

// `page_answered`: the page said it holds unsaved work; else it has not
// answered, and the question says so.
void ask_before_closing(bool page_answered) {
  Shell& s = *g_shell;
  // A later answer to a question still out changes nothing now.
  ++s.close_query;
  s.close_asked_at = 0;
  if (s.close_question != nullptr) {
    gtk_window_present(GTK_WINDOW(s.close_question));
    return;
  }
  log::debug(kShellTarget,
             "Fenster schließen: ungespeicherte Änderungen, "
             "der Benutzer wird gefragt");
  GtkWidget* box =
      question_box("Ungespeicherte Änderungen",
                   page_answered ? kUnsavedQuestion : kNoAnswerQuestion,
                   GTK_MESSAGE_WARNING, "_Fortfahren");
  s.close_question = box;
  g_signal_connect(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
        gtk_widget_destroy(GTK_WIDGET(d));
        if (g_shell == nullptr) return;
        g_shell->close_question = nullptr;
        if (response == GTK_RESPONSE_OK) {
          log::debug(kShellTarget, "Fenster schließen: Änderungen verworfen");
          close_window_now();
        } else {
          log::debug(kShellTarget, "Fenster schließen: abgebrochen");
        }
      }),
      nullptr);
  gtk_widget_show(box);
}

// The page's answer to the close request number `query`.
void on_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
  const unsigned query = GPOINTER_TO_UINT(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(
      WEBKIT_WEB_VIEW(view), result, &error);
  // Without an answer (the page's check failed, the page is not ours) the
  // page cannot say that nothing is lost: the user decides.
  const bool unsaved = value == nullptr || !jsc_value_is_boolean(value) ||
                       jsc_value_to_boolean(value);
  if (error != nullptr) {
    log::warn(kShellTarget, std::string("Die Seite konnte nicht antworten: ") +
                                error->message);
    g_clear_error(&error);
  }
  if (value != nullptr) g_object_unref(value);
  if (g_shell == nullptr || g_shell->view != WEBKIT_WEB_VIEW(view) ||
      query != g_shell->close_query || g_shell->close_asked_at == 0) {
    return;
  }
  g_shell->close_asked_at = 0;
  if (unsaved) {
    ask_before_closing(value != nullptr);
  } else {
    log::debug(kShellTarget, "Fenster schließen: nichts Ungespeichertes");
    close_window_now();
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  Shell& s = *g_shell;
  // Without a page to ask, the window closes at once.
  if (s.view == nullptr || !s.web_process_alive) return FALSE;
  if (s.close_question != nullptr) {
    gtk_window_present(GTK_WINDOW(s.close_question));
    return TRUE;
  }
  if (s.close_asked_at != 0) {
    // Still no answer. A busy page is waited for; once the web view finds
    // it unresponsive, or the answer is long overdue, a further request
    // leaves the decision to the user (never closes by itself).
    constexpr gint64 kOverdue = 5 * G_USEC_PER_SEC;
    if (!webkit_web_view_get_is_web_process_responsive(s.view) ||
        g_get_monotonic_time() - s.close_asked_at >= kOverdue) {
      log::warn(kShellTarget, "Die Seite antwortet nicht");
      ask_before_closing(false);
    }
    return TRUE;
  }
  s.close_asked_at = g_get_monotonic_time();
  const unsigned query = ++s.close_query;
  log::debug(kShellTarget, "Fenster schließen: die Seite wird gefragt");
  webkit_web_view_evaluate_javascript(s.view, "window.folvane.hasUnsavedWork()",
                                      -1, nullptr, nullptr, nullptr,
                                      on_close_answer, GUINT_TO_POINTER(query));
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer) {
  drop_poll();
  g_shell->window = nullptr;
  g_shell->view = nullptr;
  g_shell->close_question = nullptr;
  g_shell->close_asked_at = 0;
}

// The window icon, drawn once: the page's document mark on a 512 x 512 RGBA
// canvas.
GdkPixbuf* window_icon() {
  constexpr int kSize = 512;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  const double r = 96;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kSize - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, kSize - r, kSize - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, kSize - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.12, 0.20, 0.40);
  cairo_fill_preserve(cr);
  cairo_clip(cr);
  cairo_rectangle(cr, kSize * 0.62, 0, kSize * 0.38, kSize * 0.38);
  cairo_set_source_rgb(cr, 0.96, 0.64, 0.38);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return icon;
}

// Printing goes through the shell's own print operation (run_print). The web
// view's printing of a page or frame is never used: it prints what the
// frame shows on screen, and a frame laid out without size gave no pages and
// failed without a word.
gboolean on_web_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  log::warn(kShellTarget, "Drucken über den Web-Inhalt unterdrückt");
  return TRUE;
}

// The page brings its own menus. WebKit's default one offers "Reload" (which
// throws away every open tab and unsaved change), "Back", "Stop" and "Open
// Image in New Window", none of which make sense here: it is never shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                         WebKitHitTestResult*, gpointer) {
  log::debug(kTarget, "Kontextmenü des Web-Inhalts unterdrückt");
  return TRUE;
}

void create_window() {
  Shell& s = *g_shell;
  static bool icon_set = false;
  if (!icon_set) {
    icon_set = true;
    if (GdkPixbuf* icon = window_icon()) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
  const WindowConfig& wc = s.ctx.window;

  WebKitWebContext* web = webkit_web_context_get_default();
  register_asset_scheme(web, &embedded_table(), &s.ctx.csp);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      embedded_table().bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::folvane",
                   G_CALLBACK(on_page_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kHandlerName, nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                   "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, log::enabled("folvane_desktop::page", log::Level::Debug));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog),
                   nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed),
                   nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(on_web_print), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(on_drag_data_received), nullptr);

  GtkWidget* window = gtk_application_window_new(s.app);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  // The window's name, by which the shell finds it.
  gtk_widget_set_name(window, wc.label.c_str());

  s.window = GTK_WINDOW(window);
  s.view = view;
  s.web_process_alive = true;
  gtk_widget_show_all(window);
}

// ---------------------------------------------------------------------------
// Start-up steps on the running instance.

void send_open_file(const std::string& path) {
  if (g_shell->sink) g_shell->sink->emit("open-file", Json(path));
}

void delayed_open_file(const std::string& path, guint delay_ms) {
  auto* copy = new std::string(path);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        send_open_file(*static_cast<std::string*>(data));
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer data) { delete static_cast<std::string*>(data); });
}

void show_fatal_dialog(const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(
      g_shell->window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
      "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Schließen", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), g_shell->ctx.product_name.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Starts the program anew from its (replaced) executable with the same
// arguments; the process image is replaced, so the window and the
// single-instance name go with it.
[[noreturn]] void restart_from(const std::string& exe,
                               const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  log::info(kTarget, "Neustart nach dem Update: " + exe);
  std::fflush(nullptr);
  ::execv(exe.c_str(), argv.data());
  log::error(kTarget, "Neustart fehlgeschlagen: " + os_error_text(errno));
  std::_Exit(0);
}

void configure_updater() {
  Shell& s = *g_shell;
  app::update::UpdaterSettings us;
  us.endpoints = s.ctx.updater_endpoints;
  us.pubkey = s.ctx.updater_pubkey;
  us.current_version = s.ctx.version;
  // Resolved now: once an update has replaced the file, /proc/self/exe names
  // the old, deleted one.
  std::error_code ec;
  us.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  us.restart = [exe = us.executable, args = s.argv] {
    restart_from(exe, args);
  };
  app::update::configure(std::move(us));
}

void app_setup() {
  Shell& s = *g_shell;
  const std::string folder = resource_folder();
  // A folder name that is not UTF-8 cannot be handed on as text.
  const bool text_ok = g_utf8_validate(
      folder.data(), static_cast<gssize>(folder.size()), nullptr);
  try {
    s.engine = std::shared_ptr<const PdfEngine>(
        PdfEngine::create(text_ok ? folder : "./../"));
  } catch (const std::exception& e) {
    char* shown =
        g_utf8_make_valid(folder.c_str(), static_cast<gssize>(folder.size()));
    const std::string message =
        std::string("PDFium-Bibliothek nicht gefunden (gesucht in: ") + shown +
        ").\nBitte pdfium.dll (Windows), libpdfium.so (Linux) oder "
        "libpdfium.dylib (macOS) ins Programmverzeichnis kopieren.\nFehler: " +
        e.what();
    g_free(shown);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    log::error(kTarget, message);
    // Started from a desktop launcher there is no visible standard error.
    show_fatal_dialog(message);
    std::_Exit(101);
  }
  log::info(kTarget, "PDFium geladen: " + s.engine->library_file());
  s.state = std::make_shared<app::EditorState>(s.engine);
  s.dispatcher = std::make_unique<app::Dispatcher>(s.state, s.sink);
  configure_updater();

  touchbar::register_responder_class();
  std::weak_ptr<MainLoopSink> weak = s.sink;
  touchbar::set_app_handle([weak](const std::string& event, const Json& p) {
    if (auto sink = weak.lock()) sink->emit(event, p);
  });
  log::info("folvane_desktop::touchbar",
            "Touch Bar registriert (Linux: Aktion \"touchbar-button\")");

  std::error_code cwd_error;
  const auto cwd = std::filesystem::current_path(cwd_error);
  if (auto path = start_file_argument(
          s.argv, cwd_error ? std::filesystem::path() : cwd))
    delayed_open_file(*path, 500);
  s.set_up = true;
}

void ensure_window() {
  Shell& s = *g_shell;
  if (s.window != nullptr) return;
  create_window();
  if (!s.set_up) app_setup();
  const std::string url = std::string(kOrigin) + "/" + s.ctx.window.url;
  webkit_web_view_load_uri(s.view, url.c_str());
}

void present_window() {
  if (g_shell->window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(g_shell->window));
  gtk_window_present(g_shell->window);
  if (g_shell->view != nullptr)
    gtk_widget_grab_focus(GTK_WIDGET(g_shell->view));
}

std::vector<std::string> command_line_args(GApplicationCommandLine* cmd) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> out;
  for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  g_strfreev(argv);
  return out;
}

void second_instance(const std::vector<std::string>& argv,
                     const std::string& cwd) {
  ensure_window();
  present_window();
  const Handover h = classify_second_launch(argv, cwd);
  if (h.kind == Handover::Kind::MergeReady) {
    log::info(kTarget, "Zweiter Start: Dateien zum Zusammenführen bereit");
    g_shell->sink->emit("merge-files-ready", nullptr);
  } else if (h.kind == Handover::Kind::OpenFile) {
    log::info(kTarget, "Zweiter Start: Datei öffnen");
    send_open_file(h.path);
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer) {
  if (!g_application_command_line_get_is_remote(cmd)) {
    ensure_window();
    return 0;
  }
  const char* cwd = g_application_command_line_get_cwd(cmd);
  second_instance(command_line_args(cmd), cwd ? cwd : "");
  g_application_command_line_set_exit_status(cmd, 0);
  return 0;
}

void on_activate(GApplication*, gpointer) {
  ensure_window();
  present_window();
}

// The desktop asks the running program to open files (open-with, a file
// manager through D-Bus activation).
void on_open(GApplication*, GFile** files, gint n_files, const gchar*,
             gpointer) {
  ensure_window();
  present_window();
  for (gint i = 0; i < n_files; ++i) {
    char* path = g_file_get_path(files[i]);
    if (path == nullptr) continue;  // not a local file
    char* text = g_filename_display_name(path);
    if (ends_with_pdf(text)) delayed_open_file(text, 300);
    g_free(text);
    g_free(path);
  }
}

void on_touchbar_action(GSimpleAction*, GVariant* parameter, gpointer) {
  touchbar::button_pressed(g_variant_get_int32(parameter));
}

void on_startup(GApplication* app, gpointer) {
  GSimpleAction* action =
      g_simple_action_new("touchbar-button", G_VARIANT_TYPE_INT32);
  g_signal_connect(action, "activate", G_CALLBACK(on_touchbar_action), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

// ---------------------------------------------------------------------------
// The context on its own thread.

struct ContextBuild {
  std::optional<AppContext> ctx;
  std::string error;
};

void* build_context_thread(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    const EmbeddedTable& table = embedded_table();
    AppContext ctx = parse_context(table.context_json);
    // Every stored asset must unpack; a damaged table is a build fault.
    for (std::size_t i = 0; i < table.count; ++i) {
      if (!unpack(table.assets[i])) {
        throw std::runtime_error(std::string("asset ") + table.assets[i].path +
                                 " does not unpack");
      }
    }
    if (find_asset(table, "/" + ctx.window.url) == nullptr) {
      throw std::runtime_error("the window's page " + ctx.window.url +
                               " is not stored");
    }
    build->ctx = std::move(ctx);
  } catch (const std::exception& e) {
    build->error = e.what();
  }
  return nullptr;
}

AppContext build_context() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") +
          std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (!build.ctx) {
    std::fprintf(stderr,
                 "error while running folvane application: building the "
                 "application context failed during creation: %s\n",
                 build.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*build.ctx);
}

}  // namespace

std::string resource_folder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path installed = exe.parent_path() / ".." / "lib" / "folvane";
    if (fs::is_directory(installed, ec)) {
      return installed.lexically_normal().string();
    }
    return exe.parent_path().string();
  }
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    fatal("Weder Programm- noch Arbeitsordner bestimmbar: " + ec.message());
  }
  return cwd.string();
}

int run_app(int argc, char** argv) {
  log::init();
  std::vector<std::string> args(argv, argv + argc);

  if (auto paths = merge_launch_paths(args)) {
    // The running instance may work in another folder than this launch.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    for (auto& p : *paths) p = absolute_against(p, ec ? "" : cwd);
    if (!app::append_to_merge_queue(*paths)) {
      log::warn(kTarget,
                "Zusammenführungsliste konnte nicht geschrieben werden");
    }
  }

  // Numbers must never be formatted with the user's decimal comma: GTK is
  // kept from setting the whole locale, and only the character type and the
  // language of GTK's own texts (file chooser, dialogs) follow the user.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");

  Shell shell;
  shell.ctx = build_context();
  shell.argv = args;
  shell.sink = std::make_shared<MainLoopSink>();
  g_shell = &shell;

  if (!g_application_id_is_valid(shell.ctx.identifier.c_str())) {
    fatal(
        "Fehler beim Starten der Folvane-Anwendung: ungültige "
        "Anwendungskennung " +
        shell.ctx.identifier);
  }
  g_set_prgname(shell.ctx.identifier.c_str());
  g_set_application_name(shell.ctx.product_name.c_str());
  shell.app = gtk_application_new(
      shell.ctx.identifier.c_str(),
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                     G_APPLICATION_HANDLES_OPEN));
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line),
                   nullptr);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(shell.app, "open", G_CALLBACK(on_open), nullptr);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    fatal(std::string("Fehler beim Starten der Folvane-Anwendung: ") +
          (error ? error->message : "unbekannter Fehler"));
  }
  if (g_application_get_is_remote(G_APPLICATION(shell.app))) {
    log::info(kTarget, "Folvane läuft bereits: Argumente übergeben");
  }
  // A second launch hands its arguments and folder to the running instance
  // here and gets its exit status back.
  const int status = g_application_run(G_APPLICATION(shell.app), argc, argv);

  touchbar::clear_app_handle();
  drop_poll();
  // The process ends: the parsed copy of the open document is not freed
  // object by object (engine.h).
  if (shell.engine) shell.engine->abandon_parsed();
  shell.dispatcher.reset();
  g_object_unref(shell.app);
  g_shell = nullptr;
  return status;
}

}  // namespace folvane::shell
