// Where backend events go: the GTK shell and the test host each provide one.
#pragma once

#include <string>

#include "json_reply.h"

namespace folvane::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload: a JSON value (path string, null or object). Failures are
  // ignored by the callers.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace folvane::app
