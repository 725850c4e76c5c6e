// Reading the command line of a first and of a second launch, and the file
// lists of drops and of the desktop's open requests.
#include "launch_args.h"

#include <gtest/gtest.h>

namespace folvane::shell {
namespace {

using Args = std::vector<std::string>;

TEST(LaunchArgs, MergeLaunchTakesOnlyPdfsAfterAnExactFirstMerge) {
  struct Case {
    Args argv;
    std::optional<Args> queued;
  };
  const Case cases[] = {
      {{"folvane", "--merge", "a.pdf", "b.PDF", "notes.txt"},
       Args{"a.pdf", "b.PDF"}},
      // Alone, "--merge" touches no queue file.
      {{"folvane", "--merge"}, std::nullopt},
      // A queue file is still created for a merge launch without PDFs.
      {{"folvane", "--merge", "notes.txt"}, Args{}},
      {{"folvane", "--MERGE", "a.pdf"}, std::nullopt},
      {{"folvane", "a.pdf", "--merge", "b.pdf"}, std::nullopt},
      {{"folvane"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    EXPECT_EQ(merge_launch_paths(c.argv), c.queued);
  }
}

TEST(LaunchArgs, StartFileIsTheFirstArgumentEndingInPdfUnchanged) {
  EXPECT_EQ(start_file_argument({"folvane", "Report.PDF"}), "Report.PDF");
  EXPECT_EQ(start_file_argument({"folvane", "a.pdf", "--merge"}), "a.pdf");
  EXPECT_EQ(start_file_argument({"folvane", "notes.txt", "a.pdf"}),
            std::nullopt);
  EXPECT_EQ(start_file_argument({"folvane", "--merge", "a.pdf"}), std::nullopt);
  EXPECT_EQ(start_file_argument({"folvane", ".pdf"}), ".pdf");
  EXPECT_EQ(start_file_argument({"folvane", "pdf"}), std::nullopt);
  EXPECT_EQ(start_file_argument({"folvane"}), std::nullopt);
  // Non-ASCII names keep their bytes.
  EXPECT_EQ(start_file_argument({"folvane", "Übersicht.Pdf"}), "Übersicht.Pdf");
  // With the launch's folder, a relative name becomes a path that opens from
  // anywhere (the recent-files list keeps it); absolute paths stay.
  EXPECT_EQ(start_file_argument({"folvane", "handbuch.pdf"}, "/home/a/docs"),
            "/home/a/docs/handbuch.pdf");
  EXPECT_EQ(start_file_argument({"folvane", "../x.pdf"}, "/home/a/docs"),
            "/home/a/x.pdf");
  EXPECT_EQ(start_file_argument({"folvane", "/tmp/y.pdf"}, "/home/a"),
            "/tmp/y.pdf");
}

TEST(LaunchArgs, SecondLaunchResolvesRelativePathsAgainstItsOwnFolder) {
  const std::filesystem::path cwd = "/home/anna/Dokumente";
  auto h = classify_second_launch({"folvane", "x.pdf"}, cwd);
  EXPECT_EQ(h.kind, Handover::Kind::OpenFile);
  EXPECT_EQ(h.path, "/home/anna/Dokumente/x.pdf");

  h = classify_second_launch({"folvane", "../Archiv/Y.PDF"}, cwd);
  EXPECT_EQ(h.path, "/home/anna/Archiv/Y.PDF");

  h = classify_second_launch({"folvane", "/tmp/z.pdf"}, cwd);
  EXPECT_EQ(h.path, "/tmp/z.pdf");

  // "--merge" announces the queue even when no path qualified.
  h = classify_second_launch({"folvane", "--merge", "notes.txt"}, cwd);
  EXPECT_EQ(h.kind, Handover::Kind::MergeReady);
  h = classify_second_launch({"folvane", "--merge"}, cwd);
  EXPECT_EQ(h.kind, Handover::Kind::MergeReady);

  EXPECT_EQ(classify_second_launch({"folvane", "notes.txt"}, cwd).kind,
            Handover::Kind::Nothing);
  EXPECT_EQ(classify_second_launch({"folvane"}, cwd).kind,
            Handover::Kind::Nothing);
}

TEST(LaunchArgs, UriListGivesLocalPathsOnly) {
  const std::string list =
      "# a comment\r\n"
      "file:///home/anna/Bericht%202024.pdf\r\n"
      "file://localhost/tmp/%C3%9Cbersicht.pdf\r\n"
      "file://server/share/a.pdf\r\n"
      "https://example.com/b.pdf\r\n"
      "FILE:///tmp/c.pdf\n"
      "file:///tmp/bad%2\n"
      "file:///tmp/nul%00.pdf\n"
      "file:///tmp/d.pdf";
  const std::vector<std::string> expected = {"/home/anna/Bericht 2024.pdf",
                                             "/tmp/Übersicht.pdf", "/tmp/c.pdf",
                                             "/tmp/d.pdf"};
  EXPECT_EQ(local_paths_from_uri_list(list), expected);
}

}  // namespace
}  // namespace folvane::shell
