// The document command frame: the four shapes and what each leaves behind.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "command_frame.h"
#include "folvane/base/error.h"

namespace folvane::app::testing {
namespace {

using testkit::simple_pdf;

// Set by the test before copy_then_replaced runs; the command stores it into the document while it
// is still reading its copy.
Bytes g_replacement;  // what "copy_then_replaced" stores while it works

// A table built once, just for these tests, with one or two commands for each frame shape:
// change_pages, edit_document, read_document and read_document_copy.
const CommandTable& frame_table() {
  static const CommandTable table = [] {
    CommandTable t;
    t.add("turn", {"pageIndex"}, [](CommandContext& ctx, std::size_t page) {
      return change_pages(ctx.state(), [&](ByteView doc) {
        return ctx.engine().rotate_page(doc, page, 90);
      });
    });
    // From 3 pages this deletes index 2, and the command answers with the new count, 2.
    t.add("drop_last_page", [](CommandContext& ctx) {
      return change_pages(ctx.state(), [&](ByteView doc) {
        return ctx.engine().delete_page(doc, ctx.engine().page_count(doc) - 1);
      });
    });
    // Four bytes that no engine can count pages in, so change_pages has to fail after the call has
    // succeeded.
    t.add("garble", [](CommandContext& ctx) {
      // The engine call succeeds but its result cannot be counted.
      return change_pages(ctx.state(), [](ByteView) {
        return Bytes{'%', 'P', 'D', 'F'};
      });
    });
    // Edited pairs the new bytes with the value the command answers, here "gedreht".
    t.add("edit_with_value", [](CommandContext& ctx) {
      return edit_document(ctx.state(), [&](ByteView doc) {
        return Edited<std::string>{ctx.engine().rotate_page(doc, 0, 180),
                                   "gedreht"};
      });
    });
    t.add("edit_failing", [](CommandContext& ctx) {
      return edit_document(ctx.state(), [](ByteView) -> Bytes {
        throw FolvaneError::edit("geht nicht");
      });
    });
    t.add("size", [](CommandContext& ctx) {
      return read_document(ctx.state(),
                           [](ByteView doc) { return doc.size(); });
    });
    // This can take the document lock inside the closure only because read_document_copy does not
    // hold the lock while the closure runs; taking it twice on one thread throws, as the last test
    // shows.
    t.add("copy_then_replaced", [](CommandContext& ctx) {
      return read_document_copy(ctx.state(), [&](const Bytes& copy) {
        // Another thread stores a new version while this one works.
        ctx.state().lock_document().replace(g_replacement);
        return ctx.engine().page_count(copy);
      });
    });
    return t;
  }();
  return table;
}

class FrameTest : public AppTest {
 protected:
  void SetUp() override {
    // The dispatcher shares the fixture's state and sink but uses this table in place of the
    // app's.
    dispatcher_ = std::make_unique<Dispatcher>(state_, sink_, frame_table());
  }
  // Opens through the state itself (this table has no open_document).
  void open_bytes(const Bytes& pdf) {
    install_document(*state_, pdf, "x.pdf", testkit::engine().page_count(pdf));
  }
};

TEST_F(FrameTest, NoDocumentTakesNoSnapshot) {
  for (const char* name : {"turn", "drop_last_page", "edit_with_value", "size",
                           "copy_then_replaced"}) {
    const Json args =
        std::string(name) == "turn" ? Json{{"pageIndex", 0}} : Json::object();
    EXPECT_EQ(err(name, args), "Kein Dokument geöffnet") << name;
  }
  // With no document and no pageIndex the reply is the argument error, so arguments are read
  // before the document is checked.
  EXPECT_EQ(err("turn"),
            "invalid args `pageIndex` for command `turn`: "
            "command turn missing required key pageIndex");
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(FrameTest, PageChangingStoresBytesAndCount) {
  open_bytes(simple_pdf(3));
  state_->redo_stack.lock()->push_back(HeldBytes(Bytes{'x'}));
  EXPECT_EQ(ok("drop_last_page"), 2);
  EXPECT_EQ(*state_->page_count.lock(), 2u);
  EXPECT_EQ(testkit::engine().page_count(current_bytes()), 2u);
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(redo_depth(), 0u);
  testkit::expect_sound_pdf(current_bytes());
}

TEST_F(FrameTest, FailedPageChangeKeepsDocumentAndItsUndoEntry) {
  open_bytes(simple_pdf(2));
  const Bytes before = current_bytes();
  // Fills the text cache so that the check below shows a failed change drops it.
  cached_page_texts(*state_);
  state_->redo_stack.lock()->push_back(HeldBytes(Bytes{'x'}));
  // turn fails in the engine (page 5 of 2) and garble fails when counting; both keep bytes, count
  // and snapshot, but still clear redo and the text cache.
  for (const char* name : {"turn", "garble"}) {
    const Json args =
        std::string(name) == "turn" ? Json{{"pageIndex", 5}} : Json::object();
    EXPECT_FALSE(err(name, args).empty()) << name;
    EXPECT_EQ(current_bytes(), before) << name;
    EXPECT_EQ(*state_->page_count.lock(), 2u) << name;
    EXPECT_EQ(state_->undo_stack.lock()->back().copy(), before) << name;
    EXPECT_EQ(redo_depth(), 0u) << name;
    EXPECT_FALSE(*state_->text_cache.lock()) << name;
  }
  // Each of the two failures left its own snapshot on the undo stack.
  EXPECT_EQ(undo_depth(), 2u);
}

TEST_F(FrameTest, EditingShapes) {
  open_bytes(simple_pdf(1));
  const Bytes before = current_bytes();
  EXPECT_EQ(ok("edit_with_value"), "gedreht");
  EXPECT_NE(current_bytes(), before);
  EXPECT_EQ(*state_->page_count.lock(), 1u);
  EXPECT_EQ(*state_->document_path.lock(), "x.pdf");

  const Bytes edited = current_bytes();
  EXPECT_EQ(err("edit_failing"), "Bearbeitungsfehler: geht nicht");
  EXPECT_EQ(current_bytes(), edited);
  // One snapshot from the successful edit and one from the failed edit.
  EXPECT_EQ(undo_depth(), 2u);
}

TEST_F(FrameTest, ReadingShapesChangeNothing) {
  open_bytes(simple_pdf(2));
  push_undo_snapshot(*state_, current_bytes());
  state_->redo_stack.lock()->push_back(HeldBytes(Bytes{'r'}));
  const auto cache = cached_page_texts(*state_);
  EXPECT_EQ(ok("size"), current_bytes().size());
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_EQ(redo_depth(), 1u);
  EXPECT_EQ(*state_->text_cache.lock(), cache);

  // The copying form answers from the bytes as they were when copied.
  g_replacement = simple_pdf(5);
  // The answer is 2, from the copy, although the document now holds the 5-page replacement.
  EXPECT_EQ(ok("copy_then_replaced"), 2);
  EXPECT_EQ(current_bytes(), g_replacement);
}

}  // namespace
}  // namespace folvane::app::testing

namespace folvane::app::testing {
namespace {

TEST_F(AppTest, AskingForTheDocumentLockTwiceFailsInsteadOfHanging) {
  open(simple_pdf(1));
  {
    auto doc = state_->lock_document();
    // Taking the lock again on the same thread throws instead of deadlocking; cached_page_texts
    // takes the same lock.
    EXPECT_THROW(state_->lock_document(), std::logic_error);
    EXPECT_THROW(cached_page_texts(*state_), std::logic_error);
    doc.unlock();
    EXPECT_NO_THROW(state_->lock_document());
  }
  // Another thread still waits for the lock as usual: it gets it only after
  // this one has said that it lets go. Whether the other thread waits is
  // seen by the system (it sleeps in the lock), not guessed from a pause.
  auto doc = state_->lock_document();
  std::atomic<pid_t> waiter{0};
  std::atomic<bool> released{false};
  std::atomic<int> got{-1};  // 1: after the release, 0: before it
  std::thread t([&] {
    waiter = ::gettid();
    auto other = state_->lock_document();
    got = released ? 1 : 0;
  });
  // Reads the waiter's state letter from /proc; it follows the last ") " because the thread name
  // may itself contain parentheses. S means asleep, which here is waiting in the lock.
  auto sleeping = [&] {
    std::ifstream stat("/proc/self/task/" + std::to_string(waiter.load()) +
                       "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto end = text.rfind(") ");
    return end != std::string::npos && end + 2 < text.size() &&
           text[end + 2] == 'S';
  };
  // Polls for at most about 30 seconds (30000 times 1 ms) until the waiter sleeps or has somehow
  // taken the lock.
  for (int i = 0; i < 30000 && got == -1 && (waiter == 0 || !sleeping()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(got, -1) << "the lock was taken while held";
  // Set before unlocking, so a thread that gets the lock only after the release always reads 1.
  released = true;
  doc.unlock();
  t.join();
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace folvane::app::testing
