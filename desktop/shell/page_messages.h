// The bridge's messages from the page and the events to it: the one script
// message handler of the web view routes each message by its kind (a
// command to the dispatcher, a dialog, printing, a link for the desktop, the
// event poll) and answers it exactly once; events and file drops wait here
// until the page's poll carries them.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "commands_startup.h"
#include "event_sink.h"
#include "shell_state.h"

namespace folvane::shell {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kHandlerName = "folvane";

// Delivers events (and notices) from any thread through the main loop.
class MainLoopSink : public app::EventSink, public app::NotificationSink {
 public:
  void notify(const std::string& title, const std::string& body) override;
  void emit(const std::string& event, const Json& payload) override;
};

// Queues an event or a drop for the page; main thread.
void queue_for_page(Json item);

// Forgets the page's waiting poll (the page reloaded, went away or the
// window closed).
void drop_poll();

// A system notice on behalf of the application; safe from any thread.
void post_notification(const std::string& title, const std::string& body);

// The handler of "script-message-with-reply-received::folvane".
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer);

}  // namespace folvane::shell
