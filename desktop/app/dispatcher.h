// The command dispatcher: the single entry point of every named command of
// the page. The GTK shell and the loopback test host call it; it never blocks
// its caller.
//
// Synchronous commands run one at a time, in arrival order, on one command
// thread. Long-running commands (marked in the table, see command_table.h)
// run on a worker pool. Every call is answered exactly once, also when the
// command throws, and also when the dispatcher is shut down before a queued
// command ran.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_table.h"
#include "event_sink.h"
#include "json_reply.h"
#include "state.h"

namespace folvane::app {

// ok == true: body is the reply as JSON text; ok == false: body is the error
// text.
using ReplyFn = std::function<void(bool ok, std::string body)>;

// The error text for a name that is not in the command table.
std::string command_not_found_text(const std::string& name);

class Dispatcher {
 public:
  // Starts the command thread and the worker pool around the state. The
  // table is the program's own unless a test passes another one (it must
  // outlive the dispatcher).
  Dispatcher(std::shared_ptr<EditorState> state,
             std::shared_ptr<EventSink> sink,
             const CommandTable& table = command_table(),
             std::size_t worker_threads = 4);
  ~Dispatcher();  // runs what is queued, then joins the threads
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Never blocks the caller. `reply` is called exactly once, on the command
  // thread, a worker thread, or (for a name not in the table, arguments that
  // are no JSON object, or a dispatcher shutting down) on the caller's thread.
  void call(std::string name, std::string args_json, ReplyFn reply);

  const std::shared_ptr<EditorState>& state() const { return state_; }

 private:
  class Queue {
   public:
    void start(std::size_t threads);
    void push(std::function<void()> job);
    void stop_and_join();

   private:
    void loop();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
  };

  std::shared_ptr<EditorState> state_;
  std::shared_ptr<EventSink> sink_;
  const CommandTable& table_;
  Queue commands_;  // one thread: arrival order, one at a time
  Queue workers_;   // long-running commands
};

// Runs one command on the calling thread and returns its outcome (used by the
// dispatcher's threads; exposed for tests and benchmarks).
struct Outcome {
  bool ok = false;
  std::string body;
};
Outcome run_command_now(const std::string& name, const std::string& args_json,
                        const std::shared_ptr<EditorState>& state,
                        const std::shared_ptr<EventSink>& sink);

}  // namespace folvane::app
