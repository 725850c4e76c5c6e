// Opening, saving, closing, undo/redo and the state rules behind them.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <string_view>
#include <thread>

#include "app_fixture.h"
#include "file_io.h"
#include "kit/producer_docs.h"
#include "size_text.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;
using testkit::PdfBuilder;
using testkit::simple_pdf;

Bytes text_pdf(std::vector<std::string> texts) {
  PdfBuilder b;
  for (auto& t : texts) {
    testkit::PageSpec p;
    if (!t.empty()) p.texts.push_back({72, 720, 12, t});
    b.page(p);
  }
  return b.build();
}

class LifecycleTest : public AppTest {};

TEST_F(LifecycleTest, OpenRepliesDocumentInfoInFieldOrder) {
  const Bytes pdf = simple_pdf(3);
  const std::string path = write_pdf("drei.pdf", pdf);
  const Outcome o = call("open_document", {{"path", path}});
  ASSERT_TRUE(o.ok) << o.body;
  const std::string expected =
      "{\"path\":" + Json(path).dump() +
      ",\"page_count\":3,\"file_size\":" + Json(size_human(pdf.size())).dump() +
      ",\"title\":null,\"author\":null}";
  EXPECT_EQ(o.body, expected);
  EXPECT_EQ(ok("get_page_count"), 3);
  EXPECT_EQ(current_bytes(), pdf);
  EXPECT_EQ(*state_->document_path.lock(), path);
}

TEST_F(LifecycleTest, FailedOpenKeepsPreviousDocumentAndHistory) {
  const std::string first = open(simple_pdf(2), "first.pdf");
  ok("add_attachment", {{"filePath", write_pdf("a.txt", {'x'})}});
  const Bytes before = current_bytes();
  ASSERT_EQ(undo_depth(), 1u);

  const std::string missing = (dir_.path() / "fehlt.pdf").string();
  EXPECT_EQ(err("open_document", {{"path", missing}}),
            "Datei nicht gefunden: " + missing);
  const std::string not_pdf = write_pdf("text.pdf", {'h', 'a', 'l', 'l', 'o'});
  EXPECT_EQ(err("open_document", {{"path", not_pdf}})
                .rfind("Ungültiges PDF-Format: ", 0),
            0u);
  testkit::EncryptSpec enc;
  enc.user = "geheim";
  const std::string locked =
      write_pdf("locked.pdf", PdfBuilder().numbered_pages(1).build(enc));
  EXPECT_EQ(err("open_document", {{"path", locked}}), "Passwort erforderlich");

  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(*state_->document_path.lock(), first);
  EXPECT_EQ(ok("get_page_count"), 2);
  EXPECT_EQ(undo_depth(), 1u);
}

TEST_F(LifecycleTest, OpenWithPasswordStoresDecryptedCopy) {
  testkit::EncryptSpec enc;
  enc.user = "geheim";
  const Bytes locked = PdfBuilder().numbered_pages(2).build(enc);
  const std::string path = write_pdf("locked.pdf", locked);
  EXPECT_EQ(err("open_document_with_password",
                {{"path", path}, {"password", "falsch"}}),
            "Falsches Passwort");
  const Json info = ok("open_document_with_password",
                       {{"path", path}, {"password", "geheim"}});
  EXPECT_EQ(info["path"], path);
  EXPECT_EQ(info["page_count"], 2);
  EXPECT_EQ(info["file_size"], compact_size_text(locked.size()));
  EXPECT_TRUE(info["title"].is_null());
  EXPECT_TRUE(info["author"].is_null());
  // The stored bytes open without a password.
  EXPECT_EQ(testkit::engine().page_count(current_bytes()), 2u);

  const std::string missing = (dir_.path() / "nope.pdf").string();
  EXPECT_EQ(err("open_document_with_password",
                {{"path", missing}, {"password", "x"}}),
            "No such file or directory (os error 2)");
}

TEST(PasswordFileSize, Steps) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},
      {1024, "1 KB"},       {1800, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},  {5368709120ull, "5120.0 MB"},
  };
  for (const auto& [n, text] : cases)
    EXPECT_EQ(compact_size_text(n), text) << n;
}

TEST_F(LifecycleTest, NoDocumentAnswers) {
  for (const char* name :
       {"get_page_count", "undo", "redo", "print_document",
        "extract_document_text", "list_attachments", "get_bookmarks"})
    EXPECT_EQ(err(name), "Kein Dokument geöffnet") << name;
  EXPECT_EQ(err("save_document", {{"path", (dir_.path() / "x.pdf").string()}}),
            "Kein Dokument geöffnet");
  EXPECT_TRUE(ok("close_document").is_null());
}

TEST_F(LifecycleTest, UndoKeepsFiftyVersions) {
  open(simple_pdf(1));
  const Bytes original = current_bytes();
  std::vector<Bytes> versions{original};
  for (int i = 0; i < 51; ++i) {
    const std::string f = write_pdf(
        std::string("f").append(std::to_string(i)).append(".txt"), {'a'});
    EXPECT_EQ(ok("add_attachment", {{"filePath", f}}), i + 1);
    versions.push_back(current_bytes());
  }
  EXPECT_EQ(undo_depth(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(ok("undo"), 1);
    EXPECT_EQ(current_bytes(), versions[50 - i]) << "undo " << i + 1;
  }
  EXPECT_EQ(err("undo"), "Nichts zum Rückgängigmachen");
  // The version before the first edit is gone: the oldest kept one has one
  // attachment.
  EXPECT_EQ(ok("list_attachments").size(), 1u);
  EXPECT_EQ(redo_depth(), 50u);
  EXPECT_EQ(ok("redo"), 1);
  EXPECT_EQ(current_bytes(), versions[2]);
}

// The history holds the versions themselves, shared with the document,
// not copies: an edit of a large (mapped) file costs no second copy of it
// in the undo stack, nor in the file kept for its signatures, and undo and
// redo move versions without copying them.
TEST_F(LifecycleTest, HistoryHoldsVersionsWithoutCopyingThem) {
  open(simple_pdf(2));
  std::vector<const std::uint8_t*> held{state_->lock_document().held().data()};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}}), 2);
    held.push_back(state_->lock_document().held().data());
    EXPECT_EQ(state_->undo_stack.lock()->back().data(), held[i]) << i;
  }
  {
    const auto bases = base_files_of_held(*state_);
    ASSERT_FALSE(bases.empty());
    EXPECT_EQ(bases.front().bytes.data(), held[0]);
  }
  EXPECT_EQ(ok("undo"), 2);
  EXPECT_EQ(state_->lock_document().held().data(), held[2]);
  EXPECT_EQ(state_->redo_stack.lock()->back().data(), held[3]);
  EXPECT_EQ(ok("redo"), 2);
  EXPECT_EQ(state_->lock_document().held().data(), held[3]);
}

TEST_F(LifecycleTest, NewEditClearsRedo) {
  open(simple_pdf(1));
  ok("add_attachment", {{"filePath", write_pdf("a.txt", {'a'})}});
  ok("add_attachment", {{"filePath", write_pdf("b.txt", {'b'})}});
  ok("undo");
  EXPECT_EQ(redo_depth(), 1u);
  ok("add_attachment", {{"filePath", write_pdf("c.txt", {'c'})}});
  EXPECT_EQ(err("redo"), "Nichts zum Wiederherstellen");
}

TEST_F(LifecycleTest, FailedEditKeepsItsUndoEntry) {
  open(simple_pdf(1));
  ok("add_attachment", {{"filePath", write_pdf("a.txt", {'a'})}});
  ok("undo");
  const Bytes before = current_bytes();
  const std::size_t depth = undo_depth();
  EXPECT_FALSE(err("remove_attachment", {{"index", 7}}).empty());
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(undo_depth(), depth + 1);
  EXPECT_EQ(redo_depth(), 0u);
  EXPECT_EQ(ok("undo"), 1);
  EXPECT_EQ(current_bytes(), before);
}

TEST_F(LifecycleTest, UndoOfUncountableVersionLosesNothing) {
  open(simple_pdf(2));
  const Bytes good = current_bytes();
  const Bytes broken = {'%', 'P', 'D', 'F', '-', 'x'};
  push_undo_snapshot(*state_, broken);
  EXPECT_EQ(err("undo").rfind("Ungültiges PDF-Format: ", 0), 0u);
  EXPECT_EQ(current_bytes(), good);
  EXPECT_EQ(ok("get_page_count"), 2);
  ASSERT_EQ(undo_depth(), 1u);
  EXPECT_EQ(state_->undo_stack.lock()->back().copy(), broken);
  EXPECT_EQ(redo_depth(), 0u);

  // The same for redo.
  state_->undo_stack.lock()->clear();
  state_->redo_stack.lock()->push_back(broken);
  EXPECT_FALSE(err("redo").empty());
  EXPECT_EQ(current_bytes(), good);
  EXPECT_EQ(redo_depth(), 1u);
  EXPECT_EQ(undo_depth(), 0u);
}

TEST_F(LifecycleTest, CloseKeepsHistoryUntilNextOpen) {
  open(simple_pdf(1));
  ok("add_attachment", {{"filePath", write_pdf("a.txt", {'a'})}});
  EXPECT_TRUE(ok("close_document").is_null());
  EXPECT_EQ(err("undo"), "Kein Dokument geöffnet");
  EXPECT_EQ(undo_depth(), 1u);
  EXPECT_FALSE(state_->document_path.lock()->has_value());
  open(simple_pdf(2), "other.pdf");
  EXPECT_EQ(undo_depth(), 0u);
  EXPECT_EQ(err("undo"), "Nichts zum Rückgängigmachen");
}

TEST_F(LifecycleTest, SaveWritesBytesAndSetsPath) {
  open(simple_pdf(2));
  ok("add_attachment", {{"filePath", write_pdf("a.txt", {'a'})}});
  const std::string target = (dir_.path() / "gespeichert.pdf").string();
  EXPECT_TRUE(ok("save_document", {{"path", target}}).is_null());
  EXPECT_EQ(testkit::read_file(target), current_bytes());
  EXPECT_EQ(*state_->document_path.lock(), target);
  testkit::expect_sound_pdf(testkit::read_file(target));

  const std::string bad = (dir_.path() / "fehlt" / "x.pdf").string();
  EXPECT_EQ(err("save_document", {{"path", bad}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(*state_->document_path.lock(), target);
}

// A large file is held mapped as opened: whatever another program does to
// the file afterwards, the open document is the file as it was opened, and
// saving over the very file it was opened from writes it as it is.
TEST_F(LifecycleTest, TheOpenDocumentStaysAsOpenedWhenItsFileChanges) {
  if (!testkit::file_leases_granted(dir_.path()))
    GTEST_SKIP() << "no read lease on this file system: files are read whole";
  // Filler that does not compress makes the file large enough to be mapped.
  std::string filler(2u << 20, '\0');
  std::uint32_t x = 55;
  for (char& c : filler)
    c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const Bytes pdf = testkit::PdfBuilder()
                        .page({.texts = {{.text = "Eins"}}})
                        .page({.texts = {{.text = "Zwei"}}})
                        .attachment("filler.bin", filler)
                        .build();
  ASSERT_GT(pdf.size(), HeldBytes::kMapFrom);
  struct Case {
    const char* what;
    std::string command;  // run on the file's path
  };
  const Case cases[] = {
      {"emptied", "sh -c ': >\"$0\"'"},
      {"cut short",
       "python3 -c 'import os,sys; os.truncate(sys.argv[1], 4096)'"},
      {"overwritten in place",
       "sh -c 'printf %%PDF-broken | dd conv=notrunc status=none of=\"$0\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = open(pdf, "gross.pdf");
    ASSERT_TRUE(state_->lock_document().held().is_mapped());
    const auto r = testkit::run(c.command + " '" + path + "'");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(ok("extract_text", {{"pageIndex", 1}}), "Zwei");
    EXPECT_TRUE(ok("render_page", {{"pageIndex", 1}, {"width", 100}})
                    .contains("png_base64"));
    EXPECT_EQ(current_bytes(), pdf);
    // Saved over the file it came from: the document as opened.
    EXPECT_TRUE(ok("save_document", {{"path", path}}).is_null());
    EXPECT_EQ(testkit::read_file(path), pdf);
  }
  // Saving over the open file goes through a new file, so the mapped one
  // stays readable; an edit after it works on the bytes as they were.
  const std::string path = open(pdf, "gross.pdf");
  EXPECT_TRUE(ok("save_document", {{"path", path}}).is_null());
  EXPECT_EQ(ok("rotate_page", {{"pageIndex", 0}, {"degrees", 90}}), 2);
  EXPECT_TRUE(ok("save_document", {{"path", path}}).is_null());
  testkit::expect_sound_pdf(testkit::read_file(path));
  EXPECT_EQ(ok("extract_text", {{"pageIndex", 0}}), "Eins");
}

TEST_F(LifecycleTest, SaveFailingMidwayKeepsTheOldFile) {
  open(PdfBuilder().numbered_pages(30).build());
  const std::string target = write_pdf("alt.pdf", simple_pdf(1));
  fs::permissions(target, fs::perms(0640));
  const Bytes old = testkit::read_file(target);

  // Let every write beyond a few bytes fail with EFBIG.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome o = call("save_document", {{"path", target}});
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.body, "File too large (os error 27)");
  EXPECT_EQ(testkit::read_file(target), old);
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_.path()))
    entries +=
        e.path().filename().string().find(".folvane-") != std::string::npos;
  EXPECT_EQ(entries, 0u) << "temporary file left behind";

  // A successful save over it keeps its permission bits.
  ok("save_document", {{"path", target}});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(testkit::read_file(target), current_bytes());
}

// Edits between saves append to the document. A save writes the held bytes
// as they are while every edit since the file was read only turned, added or
// moved pages (what the earlier sections hold is still all shown); after one
// that took something away, it writes them whole once (no earlier sections,
// object streams kept) and then holds what it wrote. A document as it was
// opened is written byte for byte.
TEST_F(LifecycleTest, SaveWritesEditedDocumentWholeOnlyWhereAnEditTookAway) {
  const Bytes manual = testkit::typeset_manual_pdf(40);
  open(manual);
  auto sections = [](const Bytes& pdf) {
    const std::string_view text(reinterpret_cast<const char*>(pdf.data()),
                                pdf.size());
    std::size_t n = 0;
    for (auto at = text.find("startxref"); at != std::string_view::npos;
         at = text.find("startxref", at + 1))
      ++n;
    return n;
  };
  auto object_streams = [](const Bytes& pdf) {
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
    for (const auto& [og, entry] : q.getXRefTable())
      if (entry.getType() == 2) return true;
    return false;
  };
  auto rotation = [](const Bytes& pdf, int page) {
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
    return QPDFPageDocumentHelper(q)
        .getAllPages()
        .at(page)
        .getAttribute("/Rotate", false)
        .getIntValueAsInt();
  };
  auto qpdf_page_count = [](const Bytes& pdf) {
    QPDF q;
    q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
    return QPDFPageDocumentHelper(q).getAllPages().size();
  };
  auto save = [&](const char* name) {
    const std::string target = (dir_.path() / name).string();
    ok("save_document", {{"path", target}});
    const Bytes saved = testkit::read_file(target);
    testkit::expect_sound_pdf(saved);
    return saved;
  };
  ASSERT_EQ(sections(manual), 1u);
  ok("rotate_page", {{"pageIndex", 3}, {"degrees", 90}});
  ok("insert_blank_page", {{"atIndex", 5}});
  ok("move_page", {{"fromIndex", 0}, {"toIndex", 7}});
  ok("rotate_page", {{"pageIndex", 30}, {"degrees", 270}});
  const Bytes turned = current_bytes();
  EXPECT_EQ(sections(turned), 5u);

  // Appended as they are: the file as read, then the edits' sections.
  const Bytes appended = save("gedreht.pdf");
  EXPECT_EQ(appended, turned);
  EXPECT_TRUE(std::equal(manual.begin(), manual.end(), appended.begin()));
  EXPECT_EQ(rotation(appended, 2), 90);
  EXPECT_EQ(rotation(appended, 30), 270);
  EXPECT_EQ(qpdf_page_count(appended), 41u);

  // Taking a page away: written whole once, and held as written.
  ok("delete_page", {{"pageIndex", 1}});
  ok("rotate_page", {{"pageIndex", 4}, {"degrees", 180}});
  const Bytes held = current_bytes();
  const Bytes saved = save("geloescht.pdf");
  EXPECT_EQ(sections(saved), 1u);
  EXPECT_TRUE(object_streams(saved));
  EXPECT_LT(saved.size(), held.size());
  EXPECT_EQ(qpdf_page_count(saved), 40u);
  EXPECT_EQ(rotation(saved, 4), 180);
  EXPECT_EQ(current_bytes(), saved);
  EXPECT_EQ(save("nochmal.pdf"), saved);

  // Back to the turned version and to the document as opened: each is
  // written as it is again.
  ok("undo");
  ok("undo");
  EXPECT_EQ(save("wieder_gedreht.pdf"), turned);
  for (int i = 0; i < 4; ++i) ok("undo");
  EXPECT_EQ(save("original.pdf"), manual);
}

TEST_F(LifecycleTest, IncrementalSaveLeavesMemoryUnchanged) {
  const std::string path = open(simple_pdf(2));
  const Bytes before = current_bytes();
  const std::string inc = (dir_.path() / "inc.pdf").string();
  EXPECT_TRUE(ok("save_document_incremental", {{"path", inc}}).is_null());
  EXPECT_EQ(current_bytes(), before);
  EXPECT_EQ(*state_->document_path.lock(), inc);
  testkit::expect_sound_pdf(testkit::read_file(inc));
  const std::string full = (dir_.path() / "full.pdf").string();
  ok("save_document", {{"path", full}});
  EXPECT_EQ(testkit::read_file(full), before);
}

// The print copy of a protected document is decrypted: it does not outlive
// the document, whether that is closed, replaced, or the program ends.
TEST_F(LifecycleTest, PrintCopyGoesWithTheDocument) {
  testkit::TempDir tmp;
  const auto saved_tmp = get_env("TMPDIR");
  set_env("TMPDIR", tmp.path().string());
  const fs::path copy = tmp.path() / "folvane_print.pdf";
  testkit::EncryptSpec spec;
  spec.user = "nutzer";
  const std::string locked = write_pdf(
      "geschuetzt.pdf", testkit::PdfBuilder().numbered_pages(1).build(spec));
  for (const char* end : {"close", "open", "program end"}) {
    SCOPED_TRACE(end);
    ok("open_document_with_password",
       {{"path", locked}, {"password", "nutzer"}});
    EXPECT_EQ(ok("print_document"), copy.string());
    ASSERT_TRUE(fs::exists(copy));
    if (std::string(end) == "close")
      ok("close_document");
    else if (std::string(end) == "open")
      open(simple_pdf(1));
    else
      dispatcher_.reset(), state_.reset();
    EXPECT_FALSE(fs::exists(copy));
    if (!state_) {
      state_ = std::make_shared<EditorState>(shared_engine());
      dispatcher_ = std::make_unique<Dispatcher>(state_, sink_);
    }
  }
  if (saved_tmp)
    set_env("TMPDIR", *saved_tmp);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(LifecycleTest, PrintWritesPrivateFileAndRefusesPlantedLink) {
  testkit::TempDir tmp;
  const auto saved_tmp = get_env("TMPDIR");
  set_env("TMPDIR", tmp.path().string());
  open(simple_pdf(1));
  const Json first = ok("print_document");
  const std::string expected = (tmp.path() / "folvane_print.pdf").string();
  EXPECT_EQ(first, expected);
  EXPECT_EQ(testkit::read_file(expected), current_bytes());
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ok("print_document"), expected);  // overwrites

  // A symbolic link planted under the fixed name is not followed.
  fs::remove(expected);
  const fs::path victim = tmp.path() / "victim.txt";
  { std::ofstream(victim) << "unberührt"; }
  fs::create_symlink(victim, expected);
  EXPECT_FALSE(err("print_document").empty());
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "unberührt");

  // Nor does a FIFO hold the command thread (and the document lock): the
  // command answers at once. A watcher opens the FIFO's other end if it
  // does not, so that a regression fails instead of hanging.
  fs::remove(expected);
  ASSERT_EQ(::mkfifo(expected.c_str(), 0600), 0);
  std::atomic<bool> answered{false}, rescued{false};
  std::thread watch([&] {
    for (int i = 0; i < 500 && !answered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (answered) return;
    rescued = true;
    const int fd = ::open(expected.c_str(), O_RDONLY | O_NONBLOCK);
    for (int i = 0; i < 500 && !answered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd >= 0) ::close(fd);
  });
  EXPECT_EQ(err("print_document"), "Invalid argument (os error 22)");
  answered = true;
  watch.join();
  EXPECT_FALSE(rescued);
  EXPECT_TRUE(fs::is_fifo(expected));
  EXPECT_EQ(ok("get_page_count"), 1);

  if (saved_tmp)
    set_env("TMPDIR", *saved_tmp);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(LifecycleTest, FileCommandsWithoutDocument) {
  const std::string p = write_pdf("vier.pdf", simple_pdf(4));
  EXPECT_EQ(ok("get_pdf_file_page_count", {{"path", p}}), 4);
  EXPECT_EQ(err("get_page_count"), "Kein Dokument geöffnet");

  const std::string txt = (dir_.path() / "notiz.txt").string();
  EXPECT_TRUE(
      ok("save_text_file", {{"path", txt}, {"content", "Grüße\n"}}).is_null());
  const Bytes written = testkit::read_file(txt);
  EXPECT_EQ(std::string(written.begin(), written.end()), "Grüße\n");
  EXPECT_EQ(
      err("save_text_file", {{"path", (dir_.path() / "no" / "x.txt").string()},
                             {"content", "x"}}),
      "Fehler beim Speichern: No such file or directory (os error 2)");
}

TEST_F(LifecycleTest, PageTextCacheFollowsDocumentVersion) {
  open(text_pdf({"Alpha", "", "Gamma"}));
  Json text = ok("extract_document_text");
  EXPECT_EQ(text, "Alpha\n\nGamma");
  const auto cache = cached_page_texts(*state_);
  EXPECT_EQ(cache, cached_page_texts(*state_));  // built once
  EXPECT_EQ(cache->lowercase_page_texts[0], "alpha");

  // A command that replaces the bytes without dropping the cache must not
  // leave the old texts in use.
  state_->lock_document().replace(text_pdf({"Neu"}));
  EXPECT_EQ(ok("extract_document_text"), "Neu");
}

TEST_F(LifecycleTest, PageTextCacheIsDroppedWhereTheDocumentChanges) {
  const std::string other = write_pdf("zwei.pdf", text_pdf({"Zwei", "Seiten"}));
  const std::string note = write_pdf("notiz.txt", {'n'});
  open(text_pdf({"Eins"}));
  ok("add_attachment", {{"filePath", note}});
  ok("undo");
  // Each step first builds the cache, then runs the command, which must
  // leave the state without one.
  const std::pair<const char*, Json> steps[] = {
      {"redo", Json::object()},
      {"undo", Json::object()},
      {"add_attachment", {{"filePath", note}}},
      {"open_document", {{"path", other}}},
      {"merge_documents", {{"paths", {other, other}}}},
      {"open_document_with_password", {{"path", other}, {"password", ""}}},
      {"close_document", Json::object()},
  };
  for (const auto& [name, args] : steps) {
    SCOPED_TRACE(name);
    cached_page_texts(*state_);
    ASSERT_TRUE(*state_->text_cache.lock());
    ok(name, args);
    EXPECT_FALSE(*state_->text_cache.lock());
  }
  // Reading commands keep it.
  open(text_pdf({"Drei"}));
  const auto cache = cached_page_texts(*state_);
  ok("render_page", {{"pageIndex", 0}, {"width", 50}});
  ok("get_all_page_dimensions", {{"dpi", 72}});
  EXPECT_EQ(*state_->text_cache.lock(), cache);
  EXPECT_EQ(ok("extract_document_text"), "Drei");
}

}  // namespace
}  // namespace folvane::app::testing
