// The four start-up commands through the real command table, and the Touch
// Bar responder's button handler.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include "commands_startup.h"
#include "dispatcher.h"
#include "file_io.h"
#include "kit/check.h"
#include "touchbar.h"

namespace folvane::app {
namespace {

// Borrows the shared test engine without owning it: the no-op deleter means the engine is never
// deleted when the last EditorState holding it goes away.
std::shared_ptr<EditorState> make_state() {
  return std::make_shared<EditorState>(std::shared_ptr<const PdfEngine>(
      &testkit::engine(), [](const PdfEngine*) {}));
}

// Drops every event and is no NotificationSink, so show_notification refuses it, as the
// notification test below expects.
class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

// State and sink are function-local statics, created on the first call and shared by every later
// call in these tests; args default to an empty JSON object.
Outcome run(const std::string& name, const std::string& args = "{}") {
  static auto state = make_state();
  static auto sink = std::make_shared<NullSink>();
  return run_command_now(name, args, state, sink);
}

TEST(StartupCommands, SmallRepliesAndArgumentChecks) {
  // The body is JSON text, so a string reply keeps its quotes.
  EXPECT_EQ(run("get_install_method").body, "\"standalone\"");
  const auto jump = run("update_jump_list", R"({"paths":["/a.pdf","/b.pdf"]})");
  EXPECT_TRUE(jump.ok);
  EXPECT_EQ(jump.body, "null");
  EXPECT_TRUE(run("update_jump_list", R"({"paths":[]})").ok);
  // Every element of "paths" must be a string; a number fails, and the error text names the field.
  const auto bad = run("update_jump_list", R"({"paths":[1]})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.body.find("paths"), std::string::npos);
  // A missing "paths" is refused just like a wrong one.
  EXPECT_FALSE(run("update_jump_list", "{}").ok);
}

TEST(StartupCommands, PendingMergeFilesEmptiesTheQueueOfTheTempFolder) {
  testkit::TempDir dir;
  const auto old = get_env("TMPDIR");
  // Points TMPDIR at the test folder so that merge_queue_path resolves there and the queue never
  // touches the real temporary folder.
  set_env("TMPDIR", dir.path().string());
  ASSERT_EQ(merge_queue_path(),
            (dir.path() / "folvane_merge_queue.txt").string());
  EXPECT_EQ(run("get_pending_merge_files").body, "[]");
  ASSERT_TRUE(append_to_merge_queue({"/a/Ä.pdf", "/b/b.pdf"}));
  // The command takes the queue, so the entries come back in the order they were written and a
  // second call finds nothing; the non-ASCII name stays UTF-8 in the JSON.
  EXPECT_EQ(run("get_pending_merge_files").body, "[\"/a/Ä.pdf\",\"/b/b.pdf\"]");
  EXPECT_EQ(run("get_pending_merge_files").body, "[]");
  // An unset TMPDIR is restored as an empty string, not removed.
  set_env("TMPDIR", old.value_or(""));
}

TEST(StartupCommands, NoticesCreditTheShippedComponentsPdfiumFirst) {
  const auto out = run("get_third_party_licenses");
  ASSERT_TRUE(out.ok);
  const auto list = Json::parse(out.body);
  ASSERT_TRUE(list.is_array());
  ASSERT_GE(list.size(), 10u);
  EXPECT_EQ(list[0]["name"], "PDFium");
  EXPECT_EQ(list[0]["license"], "Apache-2.0, BSD");
  EXPECT_EQ(list[0]["description"], "PDF-Rendering-Engine von Google Chromium");
  std::set<std::string> names;
  for (const auto& e : list) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_string() && !v.get<std::string>().empty()) << k;
    }
    // The keys are compared in order, so each entry must carry exactly these five keys, in this
    // order, each holding a non-empty string.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "license",
                                              "url", "description"}));
    names.insert(e["name"].get<std::string>());
  }
  for (const char* shipped : {"qpdf", "OpenSSL", "GTK", "GLib", "WebKitGTK",
                              "libsoup", "cairo", "PCRE2", "ICU", "spdlog"}) {
    EXPECT_TRUE(names.count(shipped)) << shipped;
  }
  // Nothing the program does not contain.
  for (const char* absent :
       {"Tesseract OCR", "Leptonica", "Microsoft Edge WebView2"}) {
    EXPECT_FALSE(names.count(absent)) << absent;
  }
}

TEST(StartupCommands, NotificationsGoToSinksThatSupportThem) {
  // Implements both interfaces, so show_notification can reach notify; each notice is recorded as
  // "title|body".
  struct Notifying : EventSink, NotificationSink {
    std::vector<std::string> seen;
    void emit(const std::string&, const Json&) override {}
    void notify(const std::string& t, const std::string& b) override {
      seen.push_back(t + "|" + b);
    }
  };
  auto notifying = std::make_shared<Notifying>();
  EXPECT_TRUE(show_notification(notifying, "Folvane — OCR abgeschlossen",
                                "4 Seite(n) erkannt, 0 Zeichen extrahiert."));
  EXPECT_EQ(notifying->seen,
            (std::vector<std::string>{"Folvane — OCR abgeschlossen|4 Seite(n) "
                                      "erkannt, 0 Zeichen extrahiert."}));
  EXPECT_FALSE(show_notification(std::make_shared<NullSink>(), "t", "b"));
  // A null sink gives false, just as a sink without notifications does.
  EXPECT_FALSE(show_notification(nullptr, "t", "b"));

  // A long-running command on the worker pool reaches the shell's notices
  // through the sink its context carries, as a recognition run or an update
  // check does when it ends.
  CommandTable table;
  // A task runs on the worker pool and gets the dispatcher's sink through its context; its bool
  // result becomes the JSON reply "true".
  table.add_task("notify_when_done", [](CommandContext& ctx) {
    return show_notification(ctx.sink(), "Folvane", "fertig");
  });
  // The reply callback runs on another thread; the promise carries its Outcome back to the test,
  // which waits at most ten seconds.
  std::promise<Outcome> done;
  {
    // The dispatcher lives in its own block, so it is destroyed before the notices are counted.
    Dispatcher dispatcher(make_state(), notifying, table);
    dispatcher.call("notify_when_done", "{}", [&](bool ok, std::string body) {
      done.set_value(Outcome{ok, std::move(body)});
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    const Outcome out = future.get();
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.body, "true");
  }
  // Two notices: the direct call above and the one the task sent.
  ASSERT_EQ(notifying->seen.size(), 2u);
  EXPECT_EQ(notifying->seen[1], "Folvane|fertig");
}

}  // namespace
}  // namespace folvane::app

namespace folvane::shell::touchbar {
namespace {

TEST(TouchBar, ItemIdentifiersFollowTheApplicationIdentifier) {
  // Each identifier is the application identifier plus a suffix, in button order.
  EXPECT_EQ(default_item_identifiers("de.folvane.Folvane"),
            (std::vector<std::string>{
                "de.folvane.Folvane.prevPage", "de.folvane.Folvane.nextPage",
                "de.folvane.Folvane.search", "de.folvane.Folvane.zoomOut",
                "de.folvane.Folvane.zoomIn"}));
}

TEST(TouchBar, ButtonTagsSendTheirEventsThroughTheSlot) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  clear_app_handle();
  // With the slot cleared, a press sends nothing.
  button_pressed(1);  // empty slot: nothing, no crash
  set_app_handle([&](const std::string& e, const nlohmann::ordered_json& p) {
    sent.emplace_back(e, p);
  });
  // Tags 0 to 4 map to the five events in order; 5 and -1 fall outside and send nothing, so
  // exactly five events arrive, each with a null payload.
  for (long tag : {0L, 1L, 2L, 3L, 4L, 5L, -1L}) button_pressed(tag);
  const std::vector<std::string> expected = {
      "touchbar-prev-page", "touchbar-next-page", "touchbar-open-search",
      "touchbar-zoom-out", "touchbar-zoom-in"};
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, expected[i]);
    EXPECT_TRUE(sent[i].second.is_null());
  }
  // A failing send is dropped.
  set_app_handle([](const std::string&, const nlohmann::ordered_json&) {
    throw std::runtime_error("no page");
  });
  // An exception thrown by the handler is swallowed by button_pressed.
  EXPECT_NO_THROW(button_pressed(0));
  clear_app_handle();
  EXPECT_TRUE(register_responder_class());
  // Registering succeeds only once; a second call reports false.
  EXPECT_FALSE(register_responder_class());
}

}  // namespace
}  // namespace folvane::shell::touchbar
