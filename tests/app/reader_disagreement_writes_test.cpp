// Commands that write the document anew on an object model of their own
// (redaction, metadata removal, compression, PDF/A, flattening, saving) on
// files whose readers part ways on what page 1 draws
// (kit/reader_disagreement.h), the payload a visible forgery: the written
// document shows what PDFium showed the user, apart from what the user
// asked for, or the command refuses in German and the document stays as
// it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "kit/check.h"
#include "kit/reader_disagreement.h"

namespace folvane::app::testing {
namespace {

// PDFium's text of page 1 without white space; "(unlesbar)" where it is
// refused.
std::string page_text(const Bytes& pdf) {
  std::string text = "(unlesbar)";
  try {
    text = testkit::engine().extract_page_text(pdf, 0);
  } catch (const FolvaneError&) {
  }
  std::erase_if(text, [](unsigned char c) { return std::isspace(c); });
  return text;
}

class ReaderDisagreementWritesTest : public AppTest {};

TEST_F(ReaderDisagreementWritesTest, WritersKeepWhatPdfiumShowedOrRefuse) {
  const std::string forged = testkit::text_payload("FALSCH");
  struct Command {
    const char* name;
    Json args;
    // What the command takes out of the page's text.
    std::string removes;
    // Where it writes, instead of the open document.
    std::string output;
  };
  const Json corner = {
      {"page", 0}, {"x", 0}, {"y", 0}, {"width", 30}, {"height", 30}};
  const std::string out = write_pdf("platzhalter.pdf", Bytes());
  const std::vector<Command> commands = {
      {"apply_redactions", {{"areas", Json::array({corner})}}, "", ""},
      {"redact_by_search", {{"query", "eins"}, {"isRegex", false}}, "eins", ""},
      {"strip_metadata", Json::object(), "", ""},
      {"compress_document", {{"profile", "balanced"}}, "", ""},
      {"flatten_annotations", Json::object(), "", ""},
      {"rotate_page", {{"pageIndex", 0}, {"degrees", 90}}, "", ""},
      {"export_pdfa", {{"outputPath", out}}, "", out},
  };
  for (const bool packed : {false, true}) {
    const Bytes base = testkit::disagreement_base("Seite eins", packed);
    for (const testkit::Disagreement& d : testkit::disagreements()) {
      const Bytes file = d.make(d.prepare(base, forged), forged);
      const std::string shown = page_text(file);
      for (const Command& c : commands) {
        SCOPED_TRACE(std::string(packed ? "object streams" : "classic") + ": " +
                     d.name + ", " + c.name);
        open(file);
        const Outcome o = call(c.name, c.args);
        if (!o.ok) {
          EXPECT_EQ(current_bytes(), file) << o.body;
          continue;
        }
        std::string expected = shown;
        if (!c.removes.empty())
          if (auto at = expected.find(c.removes); at != std::string::npos)
            expected.erase(at, c.removes.size());
        const Bytes written =
            c.output.empty() ? current_bytes() : testkit::read_file(c.output);
        EXPECT_EQ(page_text(written), expected);
      }
    }
  }
}

// Damage every reader repairs alike parts no readings: redaction,
// compression and the PDF/A export write such a file as usual, a file
// qpdf checks without a warning, showing what PDFium showed (where qpdf
// can read the file at all).
TEST_F(ReaderDisagreementWritesTest, DamageEveryReaderRepairsAlikeIsWritten) {
  const Json corner = {
      {"page", 0}, {"x", 0}, {"y", 0}, {"width", 30}, {"height", 30}};
  const std::string out = (dir_.path() / "pdfa.pdf").string();
  struct Command {
    const char* name;
    Json args;
    std::string removes;  // what it takes out of the page's text
  };
  const std::vector<Command> commands = {
      {"apply_redactions", {{"areas", Json::array({corner})}}, ""},
      {"redact_by_search", {{"query", "eins"}, {"isRegex", false}}, "eins"},
      {"compress_document", {{"profile", "balanced"}}, ""},
      {"export_pdfa", {{"outputPath", out}}, ""},
  };
  for (const bool packed : {false, true}) {
    const Bytes updated = testkit::content_updated(
        testkit::disagreement_base("Seite eins", packed),
        testkit::text_payload("Neue Seite eins"));
    for (const testkit::Damage& d : testkit::damages()) {
      const Bytes file = d.make(updated);
      SCOPED_TRACE(std::string(packed ? "object streams" : "classic") + ": " +
                   d.name);
      // What PDFium shows (the update, or the revision before where the
      // last section is cut short) is the oracle.
      const std::string shown = page_text(file);
      ASSERT_TRUE(shown == "NeueSeiteeins" || shown == "Seiteeins") << shown;
      for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        open(file);
        const Outcome o = call(c.name, c.args);
        if (packed && !d.in_streams) {
          // Nothing qpdf could write: refused, the document as it was.
          EXPECT_FALSE(o.ok);
          EXPECT_EQ(current_bytes(), file);
          continue;
        }
        ASSERT_TRUE(o.ok) << o.body;
        const Bytes written = c.name == std::string("export_pdfa")
                                  ? testkit::read_file(out)
                                  : current_bytes();
        ASSERT_NE(written, file);
        std::string expected = shown;
        if (!c.removes.empty())
          expected.erase(expected.find(c.removes), c.removes.size());
        EXPECT_EQ(page_text(written), expected);
        testkit::expect_strict_check(written);
      }
    }
  }
}

}  // namespace
}  // namespace folvane::app::testing
