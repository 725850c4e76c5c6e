// The command layer as the page reaches it, for the benchmarks: a dispatcher
// around an editor state of its own, each command answered before the call
// returns.
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "dispatcher.h"
#include "json_reply.h"
#include "kit/check.h"
#include "state.h"

namespace folvane::bench {

class CommandClient {
 public:
  CommandClient()
      : state_(
            std::make_shared<app::EditorState>(std::shared_ptr<const PdfEngine>(
                std::shared_ptr<void>(), &testkit::engine()))),
        dispatcher_(state_, nullptr) {}

  // For a benchmark that is one run of the program: what the program does as
  // it ends (desktop/shell/app.cpp), letting go of the parsed copy of the
  // open document without freeing it. Only for the last client of a
  // process.
  void end_as_program() { testkit::engine().abandon_parsed(); }

  // The reply's body; std::runtime_error naming the command on an error.
  std::string call(const std::string& name, const app::Json& args) {
    std::promise<std::pair<bool, std::string>> p;
    dispatcher_.call(name, args.dump(), [&](bool ok, std::string body) {
      p.set_value({ok, std::move(body)});
    });
    auto [ok, body] = p.get_future().get();
    if (!ok) throw std::runtime_error(name + ": " + body);
    return body;
  }

  // The reply parsed (null for a command that replies nothing).
  app::Json call_json(const std::string& name, const app::Json& args) {
    const std::string body = call(name, args);
    return body.empty() ? app::Json() : app::Json::parse(body);
  }

  void call_async(const std::string& name, const app::Json& args,
                  app::ReplyFn reply) {
    dispatcher_.call(name, args.dump(), std::move(reply));
  }

 private:
  std::shared_ptr<app::EditorState> state_;
  app::Dispatcher dispatcher_;
};

}  // namespace folvane::bench
