// Failure types of the command layer. The dispatcher turns each of them into
// the command's error reply (the text exactly as given).
#pragma once

#include <stdexcept>
#include <string>

namespace folvane::app {

// A command's own failure; what() is the reply text (German for the
// commands' own messages).
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

// A missing or ill-typed argument: the English message naming the key and
// the command, "invalid args `{key}` for command `{command}`: {reason}".
class ArgError : public CommandError {
 public:
  using CommandError::CommandError;
};

// The text of every command that needs the open document when there is none.
inline constexpr const char* kNoDocument = "Kein Dokument geöffnet";

}  // namespace folvane::app
