#include "dispatcher.h"

#include <exception>
#include <new>

#include "command_error.h"
#include "command_table.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/log.h"
#include "folvane/base/thread_heap.h"

namespace folvane::app {

namespace {

constexpr const char* kLogTarget = "folvane_desktop";

// Answers the call exactly once: the destructor answers with an error when
// nothing else did (a body that ended without a reply, a queue torn down).
class ReplyGuard {
 public:
  ReplyGuard(std::string name, ReplyFn fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  ReplyGuard(ReplyGuard&& o) noexcept
      : name_(std::move(o.name_)), fn_(std::move(o.fn_)), done_(o.done_) {
    o.done_ = true;
  }
  ReplyGuard(const ReplyGuard&) = delete;
  ~ReplyGuard() {
    if (!done_)
      send(false,
           "Interner Fehler: Befehl " + name_ + " wurde ohne Antwort beendet");
  }
  void send(bool ok, std::string body) {
    if (done_) return;
    done_ = true;
    try {
      if (fn_) fn_(ok, std::move(body));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "Antwort auf " + name_ +
                                " konnte nicht zugestellt werden: " + e.what());
    } catch (...) {
    }
  }

 private:
  std::string name_;
  ReplyFn fn_;
  bool done_ = false;
};

Outcome fail(std::string text) { return {false, std::move(text)}; }

// Parses the argument object; an empty text or null counts as no arguments.
bool parse_args(const std::string& name, const std::string& text, Json& out,
                std::string& error) {
  if (text.empty()) {
    out = Json::object();
    return true;
  }
  try {
    out = Json::parse(text);
  } catch (const std::exception& e) {
    error = "invalid args for command `" + name + "`: " + e.what();
    return false;
  }
  if (out.is_null()) out = Json::object();
  if (!out.is_object()) {
    error = "invalid args for command `" + name +
            "`: expected a JSON object of arguments";
    return false;
  }
  return true;
}

Outcome run_entry(const CommandEntry& entry, const Json& args,
                  const std::shared_ptr<EditorState>& state,
                  const std::shared_ptr<EventSink>& sink) {
  try {
    CommandContext ctx(entry.name, state, sink);
    return {true, entry.run(ctx, args)};
  } catch (const FolvaneError& e) {
    return fail(e.what());
  } catch (const CommandError& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("Nicht genügend Arbeitsspeicher für " + entry.name);
  } catch (const std::exception& e) {
    log::error(kLogTarget,
               "Befehl " + entry.name + " fehlgeschlagen: " + e.what());
    return fail("Interner Fehler: " + failure_text(e));
  } catch (...) {
    return fail("Interner Fehler in " + entry.name);
  }
}

}  // namespace

std::string command_not_found_text(const std::string& name) {
  return "command " + name + " not found";
}

Outcome run_command_now(const std::string& name, const std::string& args_json,
                        const std::shared_ptr<EditorState>& state,
                        const std::shared_ptr<EventSink>& sink) {
  const CommandEntry* entry = command_table().find(name);
  if (!entry) return fail(command_not_found_text(name));
  Json args;
  std::string error;
  if (!parse_args(name, args_json, args, error)) return fail(error);
  return run_entry(*entry, args, state, sink);
}

void Dispatcher::Queue::start(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      // Commands load and draw documents here: their many allocations
      // fault fewer pages on a heap backed by huge pages.
      thread_heap::prefer_huge_pages();
      loop();
    });
}

void Dispatcher::Queue::push(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (stopping_) return;  // the job's guard answers when it is destroyed
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Dispatcher::Queue::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A command may grow this thread's arena past its first heap; the
    // heaps it adds are backed by huge pages too while it works.
    thread_heap::Work work;
    job();
  }
}

void Dispatcher::Queue::stop_and_join() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Dispatcher::Dispatcher(std::shared_ptr<EditorState> state,
                       std::shared_ptr<EventSink> sink,
                       const CommandTable& table, std::size_t worker_threads)
    : state_(std::move(state)), sink_(std::move(sink)), table_(table) {
  commands_.start(1);
  workers_.start(worker_threads == 0 ? 1 : worker_threads);
}

Dispatcher::~Dispatcher() {
  commands_.stop_and_join();
  workers_.stop_and_join();
}

void Dispatcher::call(std::string name, std::string args_json, ReplyFn reply) {
  auto guard = std::make_shared<ReplyGuard>(name, std::move(reply));
  const CommandEntry* entry = table_.find(name);
  if (!entry) {
    guard->send(false, command_not_found_text(name));
    return;
  }
  auto job = [this, entry, guard, name = std::move(name),
              args_json = std::move(args_json)] {
    Json args;
    std::string error;
    if (!parse_args(name, args_json, args, error)) {
      guard->send(false, error);
      return;
    }
    Outcome out = run_entry(*entry, args, state_, sink_);
    guard->send(out.ok, std::move(out.body));
  };
  // call() never throws: should queueing fail (out of memory), the call is
  // answered here instead, and only once.
  try {
    if (entry->runs_on == RunsOn::WorkerPool)
      workers_.push(std::move(job));
    else
      commands_.push(std::move(job));
  } catch (const std::exception& e) {
    guard->send(false, "Interner Fehler: " + failure_text(e));
  }
}

}  // namespace folvane::app
