// The Touch Bar responder. Linux has no Touch Bar, so nothing is shown; what
// remains is the responder's contract: five item identifiers and a button
// handler that turns a button's tag into one of the five page events. The
// program reaches the handler through its "touchbar-button" action (see
// app.cpp), so a desktop shortcut or a hardware-button daemon can use it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::shell::touchbar {

// Sends an event with a payload to the page; failures are dropped.
using Emitter = std::function<void(const std::string& event,
                                   const nlohmann::ordered_json& payload)>;

// The application identifier followed by ".prevPage", ".nextPage",
// ".search", ".zoomOut" and ".zoomIn", in that order.
std::vector<std::string> default_item_identifiers(std::string_view app_id);

// The event of a button tag (0 to 4); nothing for any other tag.
std::optional<std::string> event_for_tag(long tag);

// Declares the responder once per process; returns true on the first call.
bool register_responder_class();

// Puts the application handle into the process-wide slot, replacing any.
void set_app_handle(Emitter emitter);
void clear_app_handle();

// The button handler: sends the event of `tag` with a null payload through
// the handle in the slot; does nothing for an unknown tag or an empty slot.
void button_pressed(long tag);

}  // namespace folvane::shell::touchbar
