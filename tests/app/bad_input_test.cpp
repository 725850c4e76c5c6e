// Arguments the page should never send but a bug or a hostile page can:
// each is refused in German before any work, the document and its history
// unchanged, and nothing written.
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "file_io.h"
#include "kit/pdf_builder.h"

namespace folvane::app::testing {
namespace {

class BadInputTest : public AppTest {
 protected:
  // A document with an attachment and a bookmark, so that every command
  // that writes a file has something to write.
  void open_document() {
    open(testkit::PdfBuilder()
             .numbered_pages(2)
             .outline({"Kapitel", 0})
             .attachment("notiz.txt", "Hallo")
             .build());
    before_ = current_bytes();
  }
  void expect_unchanged() {
    EXPECT_EQ(current_bytes(), before_);
    EXPECT_EQ(undo_depth(), 0u);
  }
  Bytes before_;
};

// A relative path would be taken from the process's working folder (the
// build folder in a test, wherever the program was started otherwise).
TEST_F(BadInputTest, RelativeOutputPathsAreRefusedBeforeAnyWork) {
  open_document();
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (const std::string rel : {"ä<x>", "teile/ausgabe.pdf", "./x.pdf", ""}) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"save_document", {{"path", rel}}},
        {"save_document_incremental", {{"path", rel}}},
        {"save_text_file", {{"path", rel}, {"content", "Text"}}},
        {"export_pdfa", {{"outputPath", rel}}},
        {"extract_pages", {{"pageIndices", {0}}, {"outputPath", rel}}},
        {"split_document",
         {{"strategy", "each"},
          {"outputDir", rel},
          {"namePattern", "teil_{n}.pdf"}}},
        {"split_by_bookmarks", {{"outputDir", rel}}},
        {"save_attachment", {{"index", 0}, {"outputPath", rel}}},
    };
    for (const auto& [command, args] : calls) {
      SCOPED_TRACE(command + " " + rel);
      EXPECT_EQ(err(command, args), kRelativePathText);
      expect_unchanged();
      if (!rel.empty()) {
        EXPECT_FALSE(std::filesystem::exists(cwd / rel));
      }
    }
  }
  // The refusal comes before the question of a document.
  ok("close_document");
  EXPECT_EQ(err("save_document", {{"path", "x.pdf"}}), kRelativePathText);
  // An absolute path is written as before.
  open_document();
  const std::string target = (dir_.path() / "gespeichert.pdf").string();
  ok("save_document", {{"path", target}});
  EXPECT_TRUE(std::filesystem::exists(target));
}

// A blank page's slot at or past the page count appends it; one no document
// can have is a wrong number and is refused.
TEST_F(BadInputTest, BlankPageSlotsNoDocumentCanHaveAreRefused) {
  open_document();
  for (const std::uint64_t slot :
       {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 31}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(err("insert_blank_page", {{"atIndex", slot}}),
              "Ungültige Einfügeposition: " + std::to_string(slot) +
                  " (ein Dokument hat höchstens 2147483647 Seiten)");
    expect_unchanged();
  }
  // Past the end but within what a document can hold: appended.
  EXPECT_EQ(ok("insert_blank_page", {{"atIndex", 1000}}), 3);
}

// A profile name outside the table is refused, before the document is
// looked at; no name at all is "balanced".
TEST_F(BadInputTest, UnknownCompressionProfilesAreRefused) {
  open_document();
  for (const std::string name : {"Balanced", "unbekannt", "", "email "}) {
    for (const std::string command :
         {"compress_document", "estimate_compression"}) {
      SCOPED_TRACE(command + " '" + name + "'");
      EXPECT_EQ(err(command, {{"profile", name}}),
                "Unbekanntes Komprimierungsprofil: " + name);
      expect_unchanged();
    }
  }
  EXPECT_EQ(ok("estimate_compression"),
            ok("estimate_compression", {{"profile", "balanced"}}));
  ok("close_document");
  EXPECT_EQ(err("compress_document", {{"profile", "schnell"}}),
            "Unbekanntes Komprimierungsprofil: schnell");
}

}  // namespace
}  // namespace folvane::app::testing
