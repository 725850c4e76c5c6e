// Commands called by name with JSON through the real Dispatcher, against the
// test process's engine.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.h"
#include "json_reply.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "state.h"

namespace folvane::app::testing {

// The keys of a reply object in their order.
inline std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

inline std::shared_ptr<const PdfEngine> shared_engine() {
  // The kit's engine lives for the whole process; share it without owning.
  return std::shared_ptr<const PdfEngine>(std::shared_ptr<void>(),
                                          &testkit::engine());
}

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard g(m_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard g(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : state_(std::make_shared<EditorState>(shared_engine())),
        sink_(std::make_shared<RecordingSink>()),
        dispatcher_(std::make_unique<Dispatcher>(state_, sink_)) {}

  Outcome call(const std::string& name, const Json& args = Json::object()) {
    std::promise<Outcome> p;
    auto f = p.get_future();
    dispatcher_->call(name, args.dump(), [&p](bool ok, std::string body) {
      p.set_value(Outcome{ok, std::move(body)});
    });
    return f.get();
  }
  // The parsed reply; fails the test when the command failed.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    Outcome o = call(name, args);
    EXPECT_TRUE(o.ok) << name << ": " << o.body;
    if (!o.ok) return nullptr;
    return Json::parse(o.body);
  }
  // The error text; fails the test when the command succeeded.
  std::string err(const std::string& name, const Json& args = Json::object()) {
    Outcome o = call(name, args);
    EXPECT_FALSE(o.ok) << name << " replied " << o.body;
    return o.ok ? std::string() : o.body;
  }

  std::string write_pdf(const std::string& name, const Bytes& data) {
    return dir_.write(name, data).string();
  }
  // Writes the document and opens it.
  std::string open(const Bytes& data, const std::string& name = "doc.pdf") {
    const std::string p = write_pdf(name, data);
    ok("open_document", {{"path", p}});
    return p;
  }
  Bytes current_bytes() { return state_->lock_document().copy(); }
  std::size_t undo_depth() { return state_->undo_stack.lock()->size(); }
  std::size_t redo_depth() { return state_->redo_stack.lock()->size(); }

  testkit::TempDir dir_;
  std::shared_ptr<EditorState> state_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace folvane::app::testing
