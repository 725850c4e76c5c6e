// The dispatcher's own rules: ordering, the worker pool, exactly one reply,
// argument reading, reply encoding.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "app_fixture.h"
#include "args.h"
#include "base64.h"
#include "command_frame.h"

namespace folvane::app::testing {
namespace {

using namespace std::chrono_literals;

// A small table of its own, so the rules can be watched.
struct Probe {
  // Guards log, which each "step" appends to from whichever thread the dispatcher runs it on.
  std::mutex m;
  // The ids of "step" calls in the order their bodies ran; the ordering test compares it with the
  // order the calls were sent.
  std::vector<std::string> log;
  // How many "step" bodies are inside at this moment; a body that finds it above zero on entry
  // counts an overlap.
  std::atomic<int> running{0};
  // Steps that began while another step was still inside; zero means the command thread ran them
  // one at a time.
  std::atomic<int> overlap{0};
  // Holds "long_task" in its wait loop until a test sets it; the tests that start a task set it to
  // false first.
  std::atomic<bool> release_task{false};
};

// A function-local static: built on first use and shared by every test in the process.
Probe& probe() {
  static Probe p;
  return p;
}

// Built once by the immediately invoked lambda; DispatcherTest hands it to the dispatcher in place
// of the application's command table.
const CommandTable& probe_table() {
  static const CommandTable table = [] {
    CommandTable t;
    // Reads "id" from the argument object and replies with it, so the body is the id as a JSON
    // string (id 3 gives "\"3\"").
    t.add("step", {"id"}, [](CommandContext&, std::string id) {
      auto& p = probe();
      // fetch_add returns the count from before this step entered; anything but 0 means another
      // step is inside.
      if (p.running.fetch_add(1) != 0) p.overlap++;
      // The sleep widens the window in which two steps run together, so an overlap would be
      // counted.
      std::this_thread::sleep_for(2ms);
      {
        std::lock_guard g(p.m);
        p.log.push_back(id);
      }
      p.running--;
      return id;
    });
    // Registered with add_task; the task test shows a step answered while this one still waits.
    t.add_task("long_task", [](CommandContext& ctx) {
      while (!probe().release_task) std::this_thread::sleep_for(1ms);
      // The only event the task test expects in the sink.
      ctx.emit_json_event("task-done", Json::object({{"ok", true}}));
      ctx.emit_json_event("bad name!", nullptr);  // refused, not sent
      // The reply body becomes "7".
      return 7;
    });
    // Throws a value that is no exception; the reply names the command: "Interner Fehler in
    // throws_int".
    t.add("throws_int", [](CommandContext&) -> Json { throw 42; });
    // A std::exception, whose what() ends the reply: "Interner Fehler: kaputt".
    t.add("throws_logic",
          [](CommandContext&) -> Json { throw std::logic_error("kaputt"); });
    // NaN, infinity and a string ending in the lone byte 0xFF, to watch how replies are encoded.
    t.add("non_finite", [](CommandContext&) {
      Json j = Json::object();
      j["a"] = std::nan("");
      j["b"] = INFINITY;
      j["text"] = std::string("ok\xff");
      return j;
    });
    // Returns nothing; the call succeeds with the body "null".
    t.add("void_reply", [](CommandContext&) {});
    return t;
  }();
  return table;
}

class DispatcherTest : public AppTest {
 protected:
  // Replaces the fixture's dispatcher with one on the probe table, keeping the fixture's state and
  // sink, so call() reaches the probe commands.
  void SetUp() override {
    dispatcher_ = std::make_unique<Dispatcher>(state_, sink_, probe_table());
  }
};

TEST_F(DispatcherTest, SynchronousCommandsRunInArrivalOrderOneAtATime) {
  std::vector<std::future<Outcome>> replies;
  // Each callback owns its promise by shared_ptr, as replies arrive on another thread while the
  // vector holding them may still grow.
  std::vector<std::shared_ptr<std::promise<Outcome>>> promises;
  for (int i = 0; i < 40; ++i) {
    auto p = std::make_shared<std::promise<Outcome>>();
    replies.push_back(p->get_future());
    // All 40 are queued before any reply is awaited, so they wait behind one another.
    dispatcher_->call("step", Json({{"id", std::to_string(i)}}).dump(),
                      [p](bool ok, std::string body) {
                        p->set_value({ok, std::move(body)});
                      });
  }
  // Replies are read in sending order; id i must answer "\"i\"".
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(replies[i].get().body, "\"" + std::to_string(i) + "\"");
  std::lock_guard g(probe().m);
  ASSERT_EQ(probe().log.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(probe().log[i], std::to_string(i));
  // No step body began while another was inside.
  EXPECT_EQ(probe().overlap, 0);
}

TEST_F(DispatcherTest, TasksDoNotHoldTheCommandThread) {
  // Reset so the task waits for this test to release it.
  probe().release_task = false;
  std::promise<Outcome> task;
  // The task's promise is captured by reference; f.get() below keeps this frame alive until the
  // callback has run.
  dispatcher_->call("long_task", "{}", [&](bool ok, std::string body) {
    task.set_value({ok, std::move(body)});
  });
  // A synchronous command completes while the task still runs.
  EXPECT_EQ(call("step", {{"id", "x"}}).body, "\"x\"");
  auto f = task.get_future();
  // No reply within 20 ms: the task is still in its loop.
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  probe().release_task = true;
  EXPECT_EQ(f.get().body, "7");
  // Only "task-done" reaches the sink; the event with the bad name is not sent.
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "task-done");
}

TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnce) {
  std::atomic<int> count{0};
  std::promise<void> all;
  // Five endings: a thrown non-exception, a thrown std::logic_error, no return value, an unknown
  // name, and "step" with an array in place of an argument object.
  const char* names[] = {"throws_int", "throws_logic", "void_reply", "nope",
                         "step"};
  std::vector<Outcome> outs(5);
  for (int i = 0; i < 5; ++i)
    dispatcher_->call(names[i], i == 4 ? "[1]" : "{}",
                      [&, i](bool ok, std::string body) {
                        // Written on the dispatcher's threads; read only after the fifth answer
                        // and the later call.
                        outs[i] = {ok, body};
                        // The fifth answer releases the wait; a sixth would make set_value throw
                        // on an already set promise.
                        if (++count == 5) all.set_value();
                      });
  all.get_future().wait();
  // A call sent now runs on the same command thread after every job above
  // has ended and let go of its reply (a second reply would come then):
  // once it is answered, whatever would answer twice has had its chance.
  EXPECT_EQ(call("step", {{"id", "danach"}}).body, "\"danach\"");
  // Still five after the later call: no call was answered twice.
  EXPECT_EQ(count, 5);
  EXPECT_FALSE(outs[0].ok);
  EXPECT_EQ(outs[0].body, "Interner Fehler in throws_int");
  EXPECT_EQ(outs[1].body, "Interner Fehler: kaputt");
  EXPECT_TRUE(outs[2].ok);
  EXPECT_EQ(outs[2].body, "null");
  EXPECT_EQ(outs[3].body, "command nope not found");
  EXPECT_EQ(outs[4].body,
            "invalid args for command `step`: expected a JSON object of "
            "arguments");
}

// Three tasks queued, none able to finish until release_task is set.
TEST_F(DispatcherTest, QueuedCallsAreAnsweredWhenTheDispatcherGoes) {
  probe().release_task = false;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i)
    dispatcher_->call("long_task", "{}",
                      [&](bool, std::string) { answered++; });
  // Sets the flag 30 ms later, while the reset below is already under way.
  std::thread release([] {
    std::this_thread::sleep_for(30ms);
    probe().release_task = true;
  });
  // Destroying the dispatcher with tasks still waiting; once it returns and release is joined,
  // each of the three callbacks must have run.
  dispatcher_.reset();
  release.join();
  EXPECT_EQ(answered, 3);
}

TEST_F(DispatcherTest, RepliesWriteNonFiniteAsNullAndReplaceBadUtf8) {
  // NaN and infinity are written as null, and the lone 0xFF becomes U+FFFD (bytes EF BF BD).
  EXPECT_EQ(call("non_finite").body,
            "{\"a\":null,\"b\":null,\"text\":\"ok\xEF\xBF\xBD\"}");
}

}  // namespace

// Record arguments as later command areas read them.
struct Area {
  // An unsigned size, so a page of -2 is refused as "expected u64".
  std::size_t page;
  double x;
  // Absent and null both read as nullopt.
  std::optional<std::string> note;
};

}  // namespace folvane::app::testing

// Lets read_command_arg read an Area from a JSON object; RecordReader names "Area" in type errors
// and the missing field in its own.
template <>
struct folvane::app::ArgTraits<folvane::app::testing::Area> {
  static testing::Area read(const Json& v) {
    RecordReader r(v, "Area");
    return {r.field<std::size_t>("page"), r.field<double>("x"),
            r.field<std::optional<std::string>>("note")};
  }
};

namespace folvane::app::testing {
namespace {

TEST(ArgReading, RecordsAndListsWithTheirErrorTexts) {
  // Reads "areas" as a list of Area for a command called apply_areas; both names appear only in
  // error texts.
  const auto read = [](const char* json) {
    return read_command_arg<std::vector<Area>>(Json::parse(json), "areas",
                                               "apply_areas");
  };
  const auto areas =
      read(R"({"areas":[{"page":1,"x":2.5},{"page":0,"x":1,"note":"n"}]})");
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].page, 1u);
  EXPECT_FALSE(areas[0].note);
  EXPECT_EQ(*areas[1].note, "n");

  // Every error text starts with this prefix, the missing key included; each case gives what
  // follows it.
  const std::string pre = "invalid args `areas` for command `apply_areas`: ";
  const std::pair<const char*, std::string> cases[] = {
      {R"({})", "command apply_areas missing required key areas"},
      {R"({"areas":{"page":1}})", "invalid type: map, expected a sequence"},
      {R"({"areas":[{"x":1}]})", "missing field `page`"},
      {R"({"areas":[7]})", "invalid type: integer `7`, expected struct Area"},
      {R"({"areas":[{"page":-2,"x":1}]})",
       "invalid value: integer `-2`, expected u64"},
      {R"({"areas":[{"page":0,"x":true}]})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"areas":[{"page":0,"x":1,"note":3}]})",
       "invalid type: integer `3`, expected a string"},
  };
  // Each case must throw ArgError with exactly its text; being accepted fails the test.
  for (const auto& [json, reason] : cases) {
    try {
      read(json);
      ADD_FAILURE() << json << " was accepted";
    } catch (const ArgError& e) {
      EXPECT_EQ(e.what(), pre + reason) << json;
    }
  }
  // Optional arguments: absent and null are both "not given".
  EXPECT_FALSE((read_command_arg<std::optional<std::uint16_t>>(
      Json::parse(R"({"n":null})"), "n", "c")));
  // 70000 is above uint16's 65535, so it is refused rather than cut down.
  EXPECT_THROW((read_command_arg<std::optional<std::uint16_t>>(
                   Json::parse(R"({"n":70000})"), "n", "c")),
               ArgError);
  // 255 is the top of uint8 and still accepted.
  EXPECT_EQ(
      (read_command_arg<std::uint8_t>(Json::parse(R"({"b":255})"), "b", "c")),
      255);
}

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 6 reach every ending: no padding, "==" and "=".
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const Bytes b(s.begin(), s.end());
    EXPECT_EQ(base64_decode(base64_encode(b)), b) << s;
  }
  // Two bytes give three characters and one "=".
  EXPECT_EQ(base64_encode(Bytes{'f', 'o'}), "Zm8=");
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm9=", "Zm8=Zm8=", "Zm 8"})
    EXPECT_THROW(base64_decode(bad), Base64Error) << bad;
  // The four messages.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm 8", "Invalid symbol 32, offset 2."},
      {"Zm8=\n", "Invalid symbol 10, offset 4."},
      {"Zm8=Z", "Invalid input length: 5"},
      {"Zm8", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm=8", "Invalid symbol 61, offset 2."},
      {"Zm8=Zm8=", "Invalid symbol 61, offset 3."},
  };
  // Each text must throw Base64Error with exactly its message; offsets count from 0, so the space
  // in "Zm 8" is offset 2.
  for (const auto& [text, message] : cases) {
    try {
      base64_decode(text);
      ADD_FAILURE() << text;
    } catch (const Base64Error& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
}

}  // namespace
}  // namespace folvane::app::testing

namespace folvane::app::testing {
namespace {

TEST(CommandTableTest, LifecycleAndViewCommandsWithKeysInOrder) {
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"open_document", {"path"}},
      {"open_document_with_password", {"path", "password"}},
      {"get_page_count", {}},
      {"get_pdf_file_page_count", {"path"}},
      {"close_document", {}},
      {"save_document", {"path"}},
      {"save_document_incremental", {"path"}},
      {"undo", {}},
      {"redo", {}},
      {"print_document", {}},
      {"save_text_file", {"path", "content"}},
      {"get_version", {}},
      {"render_page", {"pageIndex", "width"}},
      {"get_page_dimensions", {"pageIndex", "dpi"}},
      {"get_all_page_dimensions", {"dpi"}},
      {"get_bookmarks", {}},
      {"get_page_links", {"pageIndex"}},
      {"extract_text", {"pageIndex"}},
      {"extract_document_text", {}},
      {"list_attachments", {}},
      {"save_attachment", {"index", "outputPath"}},
      {"add_attachment", {"filePath"}},
      {"remove_attachment", {"index"}},
      {"compare_with_file", {"path"}},
      {"render_compare_page", {"path", "pageIndex", "width"}},
      {"save_clipboard_image", {"base64Data"}},
  };
  const CommandTable& table = command_table();  // throws on a double entry
  // Each command must exist, take exactly these keys in this order, and run on the command thread.
  for (const auto& [name, keys] : expected) {
    const CommandEntry* e = table.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->keys, keys) << name;
    EXPECT_EQ(e->runs_on, RunsOn::CommandThread) << name;
  }
}

}  // namespace
}  // namespace folvane::app::testing

namespace folvane::app::testing {
namespace {

TEST(CommandTableTest, PageMergeAndSplitCommandsWithKeysInOrder) {
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"rotate_page", {"pageIndex", "degrees"}},
      {"delete_page", {"pageIndex"}},
      {"insert_blank_page", {"atIndex"}},
      {"insert_page_from_file",
       {"sourcePath", "sourcePageIndex", "targetIndex"}},
      {"insert_image_as_page", {"imagePath", "atIndex"}},
      {"duplicate_page", {"pageIndex"}},
      {"move_page", {"fromIndex", "toIndex"}},
      {"extract_pages", {"pageIndices", "outputPath"}},
      {"merge_documents", {"paths", "taskId"}},
      {"merge_documents_with_pages", {"files", "preserveBookmarks", "taskId"}},
      {"preview_merge", {"files"}},
      {"split_document",
       {"strategy", "n", "ranges", "outputDir", "namePattern", "firstNumber"}},
      {"split_by_bookmarks", {"outputDir"}},
  };
  const CommandTable& table = command_table();
  // Same checks as the table above, for page, merge and split commands.
  for (const auto& [name, keys] : expected) {
    const CommandEntry* e = table.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->keys, keys) << name;
    EXPECT_EQ(e->runs_on, RunsOn::CommandThread) << name;
  }
  // Names match exactly: another letter case is not the command.
  EXPECT_EQ(table.find("Rotate_Page"), nullptr);
}

}  // namespace
}  // namespace folvane::app::testing
