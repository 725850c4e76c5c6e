/*
 * Builds the one command table by running each area's registration function and looks commands up
 * by exact name through a map from name to position in the entry vector. Emitting an event checks
 * the name's characters and turns any failure of the sink into false.
 */
#include "command_table.h"

#include <stdexcept>

namespace folvane::app {

namespace {

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Only ASCII letters, digits and "-", "/", ":", "_" pass. For example, "page:ready" is
    // accepted, while any byte of a UTF-8 sequence fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                    c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

CommandTable build_table() {
  CommandTable table;
// Each line of command_areas.inc becomes the call fn(table), so areas register in their listed
// order.
#define FOLVANE_COMMAND_AREA(fn) fn(table);
#include "command_areas.inc"
#undef FOLVANE_COMMAND_AREA
  return table;
}

}  // namespace

bool CommandContext::emit_json_event(const std::string& event,
                                     const Json& payload) const {
  if (!sink_ || !valid_event_name(event)) return false;
  try {
    sink_->emit(event, payload);
    return true;
  } catch (...) {
    return false;
  }
}

void CommandTable::insert(CommandEntry entry) {
  // A duplicate throws before anything is stored, so the map and vector stay in step.
  if (index_.count(entry.name))
    throw std::logic_error("command registered twice: " + entry.name);
  // Taken before push_back, the size is the new entry's index.
  index_.emplace(entry.name, entries_.size());
  entries_.push_back(std::move(entry));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

std::vector<std::string> CommandTable::document_work_names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.document_work) out.push_back(e.name);
  return out;
}

const CommandTable& command_table() {
  // Built on the first call; a duplicate registration throws there.
  static const CommandTable table = build_table();
  return table;
}

}  // namespace folvane::app
