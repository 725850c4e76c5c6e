// The command table: every command the dispatcher knows, by exact name, with
// where it runs and its argument keys in reading order.
//
// Commands are grouped by area, one source file per area
// (commands_lifecycle.cpp, commands_view.cpp, ...). Each area defines one
// registration function
//
//   void register_<area>_commands(CommandTable& table);
//
// and is listed once in command_areas.inc. Inside it, a command is added with
// its keys and a body whose parameters after the context are the arguments,
// in key order, with their C++ types (see args.h for the supported types):
//
//   table.add("render_page", {"pageIndex", "width"},
//             [](CommandContext& ctx, std::size_t page_index,
//                std::uint32_t width) -> Json { ... });
//
// The table reads and converts every argument before the body runs, so a
// missing or ill-typed argument is answered with the English argument message
// before any state or lock is touched. The body returns the reply (anything
// convertible to Json; void replies null; JsonText is passed through as
// ready JSON text) or throws: CommandError (its text),
// FolvaneError (its German display text), ArgError (the English text).
//
// table.add_task(...) registers a long-running command with the same
// signature: it runs on the worker pool, so the command thread is not held;
// its arguments are read there with the same readers and messages. The pool
// is bounded: a task must never wait for work it queues to the same pool.
//
// table.add_document(...) and table.add_document_task(...) register document
// work: a command that changes the open document or writes a file made from
// it (it runs in one of the frames of command_frame.h that take the document
// lock for writing, or writes the document out). The page sends document
// work one command at a time and never while a document is being opened;
// the build hands it the list (tools/document_commands.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "args.h"
#include "event_sink.h"
#include "json_reply.h"
#include "state.h"

namespace folvane::app {

// What a command body receives besides its arguments.
class CommandContext {
 public:
  CommandContext(std::string_view name, std::shared_ptr<EditorState> state,
                 std::shared_ptr<EventSink> sink)
      : name_(name), state_(std::move(state)), sink_(std::move(sink)) {}

  std::string_view name() const { return name_; }
  EditorState& state() const { return *state_; }
  const PdfEngine& engine() const { return state_->engine(); }
  // A handle to the state that a body may keep beyond its own run.
  const std::shared_ptr<EditorState>& shared_state() const { return state_; }

  // Sends an event to the page. Returns false (and sends nothing) when the
  // name holds a character other than a letter, a digit, "-", "/", ":" or
  // "_", or when delivery fails; callers normally ignore the result.
  bool emit_json_event(const std::string& event, const Json& payload) const;
  // A copy of the sink for work that outlives the command.
  const std::shared_ptr<EventSink>& sink() const { return sink_; }

 private:
  std::string_view name_;
  std::shared_ptr<EditorState> state_;
  std::shared_ptr<EventSink> sink_;
};

enum class RunsOn { CommandThread, WorkerPool };

struct CommandEntry {
  std::string name;
  RunsOn runs_on = RunsOn::CommandThread;
  // Changes the open document or writes a file made from it.
  bool document_work = false;
  std::vector<std::string> keys;
  // Reads the arguments from the object and runs the body; returns the reply
  // as JSON text.
  std::function<std::string(CommandContext&, const Json& args)> run;
};

namespace detail {

template <typename F>
struct body_traits : body_traits<decltype(&F::operator())> {};
template <typename C, typename R, typename Ctx, typename... A>
struct body_traits<R (C::*)(Ctx, A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename Ctx, typename... A>
struct body_traits<R (C::*)(Ctx, A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename Ctx, typename... A>
struct body_traits<R (*)(Ctx, A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <typename Tuple, std::size_t N, std::size_t... I>
Tuple read_args([[maybe_unused]] const Json& args,
                [[maybe_unused]] std::string_view command,
                const std::array<std::string, N>& keys,
                std::index_sequence<I...>) {
  // Braced initialisation evaluates left to right: keys are read in order
  // and the first failure ends the reading.
  return Tuple{read_command_arg<std::tuple_element_t<I, Tuple>>(args, keys[I],
                                                                command)...};
}

template <typename F, typename Tuple, std::size_t... I>
std::string call_body(F& body, CommandContext& ctx, Tuple& values,
                      std::index_sequence<I...>) {
  using R = std::decay_t<typename body_traits<F>::result>;
  if constexpr (std::is_void_v<R>) {
    body(ctx, std::move(std::get<I>(values))...);
    return "null";
  } else if constexpr (std::is_same_v<R, JsonText>) {
    return body(ctx, std::move(std::get<I>(values))...).text;
  } else {
    return dump_reply(Json(body(ctx, std::move(std::get<I>(values))...)));
  }
}

}  // namespace detail

class CommandTable {
 public:
  // A command without arguments.
  template <typename F>
  void add(std::string name, F body) {
    add_impl<0>(std::move(name), RunsOn::CommandThread, {}, std::move(body));
  }
  // A command with arguments: one key per body parameter after the context.
  template <std::size_t N, typename F>
  void add(std::string name, const char* const (&keys)[N], F body) {
    add_impl<N>(std::move(name), RunsOn::CommandThread, to_array(keys),
                std::move(body));
  }
  // Long-running commands, run on the worker pool.
  template <typename F>
  void add_task(std::string name, F body) {
    add_impl<0>(std::move(name), RunsOn::WorkerPool, {}, std::move(body));
  }
  template <std::size_t N, typename F>
  void add_task(std::string name, const char* const (&keys)[N], F body) {
    add_impl<N>(std::move(name), RunsOn::WorkerPool, to_array(keys),
                std::move(body));
  }

  // Document work, as add and add_task.
  template <typename F>
  void add_document(std::string name, F body) {
    add_impl<0>(std::move(name), RunsOn::CommandThread, {}, std::move(body),
                true);
  }
  template <std::size_t N, typename F>
  void add_document(std::string name, const char* const (&keys)[N], F body) {
    add_impl<N>(std::move(name), RunsOn::CommandThread, to_array(keys),
                std::move(body), true);
  }
  template <typename F>
  void add_document_task(std::string name, F body) {
    add_impl<0>(std::move(name), RunsOn::WorkerPool, {}, std::move(body), true);
  }
  template <std::size_t N, typename F>
  void add_document_task(std::string name, const char* const (&keys)[N],
                         F body) {
    add_impl<N>(std::move(name), RunsOn::WorkerPool, to_array(keys),
                std::move(body), true);
  }

  // Exact, case-sensitive match; nullptr when the name is not in the table.
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // The names of the document work commands, in registration order.
  std::vector<std::string> document_work_names() const;

 private:
  template <std::size_t N>
  static std::array<std::string, N> to_array(const char* const (&keys)[N]) {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = keys[i];
    return out;
  }

  template <std::size_t N, typename F>
  void add_impl(std::string name, RunsOn runs_on,
                std::array<std::string, N> keys, F body,
                bool document_work = false) {
    using Tuple = typename detail::body_traits<F>::args;
    static_assert(std::tuple_size_v<Tuple> == N,
                  "one argument key per body parameter after the context");
    CommandEntry entry;
    entry.name = name;
    entry.runs_on = runs_on;
    entry.document_work = document_work;
    entry.keys.assign(keys.begin(), keys.end());
    entry.run = [keys, body = std::move(body), command = name](
                    CommandContext& ctx,
                    const Json& args) mutable -> std::string {
      auto values = detail::read_args<Tuple>(args, command, keys,
                                             std::make_index_sequence<N>{});
      return detail::call_body(body, ctx, values,
                               std::make_index_sequence<N>{});
    };
    insert(std::move(entry));
  }
  void insert(CommandEntry entry);

  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Declarations of every area's registration function.
#define FOLVANE_COMMAND_AREA(fn) void fn(CommandTable& table);
#include "command_areas.inc"
#undef FOLVANE_COMMAND_AREA

// The table with every area registered, built once.
const CommandTable& command_table();

}  // namespace folvane::app
