// What start-up hands to the page besides the window: the merge queue that
// "--merge" launches fill and the page empties, the open-source notices, and
// the four small commands built on them.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "event_sink.h"

namespace folvane::app {

// Implemented by event sinks that can post system notifications (the GTK
// shell's does, through GNotification).
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Posts a system notification on behalf of the application when the sink
// supports them (update available, a long recognition run finished). A
// command posts through the sink of its context, also from the worker pool:
// show_notification(ctx.sink(), title, body). Returns false when the sink
// cannot post them (the loopback test host's); callers ignore failures.
bool show_notification(const std::shared_ptr<EventSink>& sink,
                       const std::string& title, const std::string& body);

// The temporary folder joined with "folvane_merge_queue.txt".
std::string merge_queue_path();

// Appends one line per path ("\n"-terminated) to the queue file, creating it
// when missing, even when `paths` is empty. The file is opened without
// following a symbolic link, must be a regular file of this user and is
// readable by the user only. Paths that are not valid UTF-8 or hold a line
// break are skipped: they could not be read back as one entry. Returns false
// when the file could not be opened or written (start-up goes on).
bool append_to_merge_queue(const std::vector<std::string>& paths,
                           const std::string& queue_file = merge_queue_path());

// Takes the queue over and returns its entries: the file is first renamed
// away (so a launch appending meanwhile starts a new queue) and then read
// and deleted. A missing file gives no entries.
std::vector<std::string> take_merge_queue(
    const std::string& queue_file = merge_queue_path());

// Splits queue text into entries: lines at "\n", a "\r" that ends a line
// removed, each trimmed of Unicode white space, empty and non-UTF-8 lines
// dropped; duplicates stay.
std::vector<std::string> parse_merge_queue(std::string_view text);

// The notices of the components the program ships: PDFium first, then the
// libraries linked into the program. Each record has the keys name,
// version, license, url, description, in that order.
nlohmann::ordered_json third_party_licenses();

}  // namespace folvane::app
