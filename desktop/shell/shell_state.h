// The program's state, shared by the window's life cycle (app.cpp) and the
// routing of the page's messages (page_messages.cpp). Touched on the main
// thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "context.h"
#include "dispatcher.h"
#include "folvane/engine/engine.h"
#include "state.h"

namespace folvane::shell {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTarget = "folvane_desktop";
inline constexpr const char* kShellTarget = "folvane_desktop::shell";

inline std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class MainLoopSink;

struct Shell {
  AppContext ctx;
  std::vector<std::string> argv;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool web_process_alive = true;
  bool set_up = false;

  std::shared_ptr<const PdfEngine> engine;
  std::shared_ptr<app::EditorState> state;
  std::shared_ptr<MainLoopSink> sink;
  std::unique_ptr<app::Dispatcher> dispatcher;

  // Events for the page and the pending poll that will carry them.
  std::deque<Json> events;
  WebKitScriptMessageReply* poll = nullptr;
  JSCContext* poll_context = nullptr;

  // Drag and drop of files from outside the program.
  bool drop_requested = false;

  // Closing the window. While the page is being asked whether it holds
  // unsaved changes, `close_query` counts the question (a later answer of an
  // earlier question is ignored) and `close_asked_at` holds when it was
  // asked (monotonic microseconds; 0: nothing asked). `close_question` is
  // the question to the user while it is on screen.
  unsigned close_query = 0;
  gint64 close_asked_at = 0;
  GtkWidget* close_question = nullptr;
};

extern Shell* g_shell;

}  // namespace folvane::shell
