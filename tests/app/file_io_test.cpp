// Paths from the page and the files written for the user: NUL characters,
// FIFOs and devices, long names, links and folders that a rename would harm.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "folvane/base/error.h"

namespace folvane::app {
namespace {

using testkit::text_of;

namespace fs = std::filesystem;
using testing::AppTest;

class FileIoTest : public AppTest {};

ByteView view(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST_F(FileIoTest, PathWithNulIsRefusedBeforeAnyFileIsTouched) {
  const std::string doc = write_pdf("a.pdf", testkit::simple_pdf(2));
  const std::string cut = doc + std::string(1, '\0') + "x.pdf";
  const std::string out = (dir_.path() / "out.pdf").string();
  const std::string out_cut = out + std::string(1, '\0') + "x";
  const std::string txt = (dir_.path() / "t.txt").string();
  // The text the user gets, for reading and for writing.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"open_document", {{"path", cut}}},
           {"get_pdf_file_page_count", {{"path", cut}}},
           {"save_text_file",
            {{"path", txt + std::string(1, '\0') + "x"}, {"content", "x"}}},
           {"merge_documents", {{"paths", Json::array({doc, cut})}}},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err(name, args), kNulPathText);
  }
  open(testkit::simple_pdf(1), "b.pdf");
  EXPECT_EQ(
      err("extract_pages", {{"pageIndices", {0}}, {"outputPath", out_cut}}),
      kNulPathText);
  EXPECT_EQ(err("save_document", {{"path", out_cut}}), kNulPathText);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(txt));
  // A path inside a record is refused the same way.
  for (const char* name : {"merge_documents_with_pages", "preview_merge"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err(name, {{"files", Json::array({{{"path", cut}}})}}),
              kNulPathText);
  }

  Bytes data;
  EXPECT_EQ(read_file(cut, data), make_error_code(PathError::ContainsNul));
  EXPECT_EQ(write_file_atomic(out_cut, view("x")),
            make_error_code(PathError::ContainsNul));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(FileIoTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  const fs::path fifo = dir_.path() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(err("open_document", {{"path", path}}),
              "IO-Fehler: " + std::string(kNotRegularFileText));
    Bytes data;
    EXPECT_EQ(read_file(path, data),
              make_error_code(PathError::NotRegularFile));
  }
  // The command thread is still free.
  open(testkit::simple_pdf(1));
  EXPECT_EQ(ok("get_page_count"), 1);
  // A FIFO as the target of a save is not replaced and does not wait for a
  // reader.
  EXPECT_TRUE(write_file_atomic(fifo.string(), view("x")));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(FileIoTest, AtomicWriterKeepsWhatTheUserHas) {
  const fs::path root = dir_.path();
  // A name of 255 bytes, the longest a file system allows.
  const fs::path longest = root / (std::string(251, 'n') + ".pdf");
  EXPECT_FALSE(write_file_atomic(longest.string(), view("long")));
  EXPECT_EQ(text_of(longest), "long");

  // A link is written through, into its target's folder.
  fs::create_directory(root / "real");
  fs::create_directory(root / "links");
  std::ofstream(root / "real" / "t.pdf") << "old";
  fs::create_symlink(root / "real" / "t.pdf", root / "links" / "l.pdf");
  EXPECT_FALSE(
      write_file_atomic((root / "links" / "l.pdf").string(), view("via link")));
  EXPECT_TRUE(fs::is_symlink(root / "links" / "l.pdf"));
  EXPECT_EQ(text_of(root / "real" / "t.pdf"), "via link");

  // Hard links keep sharing the file.
  std::ofstream(root / "h1.pdf") << "old";
  fs::create_hard_link(root / "h1.pdf", root / "h2.pdf");
  EXPECT_FALSE(write_file_atomic((root / "h1.pdf").string(), view("shared")));
  EXPECT_EQ(text_of(root / "h2.pdf"), "shared");
  EXPECT_EQ(fs::hard_link_count(root / "h1.pdf"), 2u);
  // A shorter version leaves no tail of the longer one.
  EXPECT_FALSE(write_file_atomic((root / "h2.pdf").string(), view("s")));
  EXPECT_EQ(text_of(root / "h1.pdf"), "s");

  // No temporary file is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().rfind(".folvane-", 0),
              std::string::npos)
        << e.path();
}

// A writable file in a folder the user may not write. Run as an unprivileged
// user when the tests run as root, since root may write every folder.
TEST_F(FileIoTest, FileInReadOnlyFolderIsWrittenInPlace) {
  const fs::path folder = dir_.path() / "ro";
  fs::create_directory(folder);
  const fs::path file = folder / "f.pdf";
  std::ofstream(file) << "old";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  fs::permissions(
      file, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                               fs::perms::others_exec));
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    ::_exit(write_file_atomic(file.string(), view("new")) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text_of(file), "new");
}

}  // namespace
}  // namespace folvane::app
