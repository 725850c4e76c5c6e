// Every command that changes the open document or writes a file made from it
// is registered as document work (the page sends those one at a time and
// never while a document opens). Every other command of the table is run
// through the dispatcher on an open document with an attachment, an image
// and text, and must leave the document, its undo history and the files of
// the folder its paths point into as they were.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "command_table.h"
#include "file_io.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;

// Commands not run here, and why they cannot change the open document.
const std::map<std::string, std::string>& not_run() {
  static const std::map<std::string, std::string> m = {
      {"open_document", "replaces the document: an open, not an edit"},
      {"open_document_with_password", "as open_document"},
      {"close_document", "lets the document go"},
      {"download_ocr_language", "fetches recognition data from the network"},
      {"check_for_update", "asks the update server"},
      {"check_delta_update", "asks the update server"},
      {"install_update", "downloads and installs the program"},
      {"install_delta_update", "downloads and installs the program"},
      {"import_update_package", "installs the program"},
  };
  return m;
}

// Commands that write a file from what the page hands them (a report's
// text), not from the document.
const std::set<std::string> kWritesThePagesData = {"save_text_file"};

class DocumentWorkTest : public AppTest {
 protected:
  DocumentWorkTest() {
    fs::create_directories(out());
    fs::create_directories(dir_.path() / "tessdata");
    set_env("TESSDATA_PREFIX", (dir_.path() / "tessdata").string());
    testkit::PageSpec page;
    page.texts.push_back({72, 720, 12, "Seite eins mit Text"});
    page.images.push_back({});
    doc_ = testkit::PdfBuilder()
               .page(page)
               .attachment("notiz.txt", "Hallo")
               .build();
    other_ = (out() / "andere.pdf").string();
    write_file_atomic(other_, doc_);
  }

  fs::path out() const { return dir_.path() / "out"; }

  // An argument value for each key the commands read; nullptr: none known.
  Json value_for(const std::string& key) const {
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQ"
        "GAhKmMIQAAAABJRU5ErkJggg==";
    const std::map<std::string, Json> values = {
        {"pageIndex", 0},
        {"page", 0},
        {"objIndex", 0},
        {"index", 0},
        {"width", 120},
        {"dpi", 72},
        {"maxPages", 10},
        {"path", other_},
        {"password", "falsch"},
        {"content", "Bericht"},
        {"taskId", "probe"},
        {"files", Json::array({Json::array({other_, nullptr, nullptr})})},
        {"lang", "deu"},
        {"pages", Json::array({0})},
        {"scanOnly", false},
        {"deskew", false},
        {"libraryPath", (out() / "kein-modul.so").string()},
        {"slotId", 0},
        {"pin", "0000"},
        {"areas", Json::array({Json::array({0, 72, 700, 100, 20})})},
        {"query", "Seite"},
        {"caseSensitive", false},
        {"wholeWord", false},
        {"useRegex", false},
        {"matches", Json::array({Json::array({0, 5})})},
        {"folder", out().string()},
        {"certPath", (out() / "kein.p12").string()},
        {"paths", Json::array({other_})},
        {"expectedHash", "00"},
        {"outputPath", (out() / "ausgabe.bin").string()},
        {"base64Data", png},
        {"profile", "medium"},
        {"degrees", 90},
    };
    const auto it = values.find(key);
    return it == values.end() ? Json(nullptr) : it->second;
  }

  // The files of the folder: content and inode (a file written anew under
  // a temporary name and renamed is another inode, even with the same
  // content).
  std::map<std::string, std::pair<Bytes, ino_t>> files() const {
    std::map<std::string, std::pair<Bytes, ino_t>> m;
    for (const auto& e : fs::recursive_directory_iterator(out())) {
      struct stat st {};
      if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
        m[e.path().string()] = {testkit::read_file(e.path()), st.st_ino};
    }
    return m;
  }

  struct Effect {
    Outcome outcome;
    std::vector<std::string> changes;  // what the command changed
  };

  // Runs the command on the freshly opened document and says what it
  // changed.
  Effect probe(const std::string& name, const Json& args) {
    write_file_atomic(other_, doc_);
    open(doc_);
    const Bytes before = current_bytes();
    const std::size_t undo = undo_depth();
    const auto written = files();
    Effect e{call(name, args), {}};
    if (current_bytes() != before) e.changes.push_back("the document");
    if (undo_depth() != undo) e.changes.push_back("the undo history");
    if (files() != written) e.changes.push_back("a file");
    return e;
  }

  Bytes doc_;
  std::string other_;
};

// The probe sees what document work does: an edit, a save, a file made from
// the document.
TEST_F(DocumentWorkTest, TheProbeSeesEditsAndWrites) {
  const std::vector<std::pair<std::string, Json>> work = {
      {"rotate_page", {{"pageIndex", 0}, {"degrees", 90}}},
      {"save_document", {{"path", other_}}},
      {"export_pdfa", {{"outputPath", (out() / "a.pdf").string()}}},
  };
  for (const auto& [name, args] : work) {
    const Effect e = probe(name, args);
    EXPECT_TRUE(e.outcome.ok) << name << ": " << e.outcome.body;
    EXPECT_FALSE(e.changes.empty()) << name;
  }
}

TEST_F(DocumentWorkTest,
       EveryCommandThatChangesTheDocumentOrWritesItIsDocumentWork) {
  const CommandTable& table = command_table();
  std::vector<std::string> unknown_keys, unreadable, not_marked;
  for (const std::string& name : table.names()) {
    const CommandEntry* entry = table.find(name);
    ASSERT_NE(entry, nullptr) << name;
    if (entry->document_work || not_run().contains(name)) continue;
    Json args = Json::object();
    for (const std::string& key : entry->keys) {
      Json v = value_for(key);
      if (v.is_null()) unknown_keys.push_back(name + " " + key);
      args[key] = std::move(v);
    }
    const Effect e = probe(name, args);
    // A value the command cannot read would hide what it does.
    if (!e.outcome.ok && e.outcome.body.starts_with("invalid args"))
      unreadable.push_back(name + ": " + e.outcome.body);
    for (const std::string& what : e.changes) {
      if (what == "a file" && kWritesThePagesData.contains(name)) continue;
      not_marked.push_back(name + " changed " + what);
    }
  }
  EXPECT_EQ(unknown_keys, std::vector<std::string>{})
      << "give these keys a value in value_for";
  EXPECT_EQ(unreadable, std::vector<std::string>{});
  EXPECT_EQ(not_marked, std::vector<std::string>{})
      << "register these with add_document or add_document_task";
}

}  // namespace
}  // namespace folvane::app::testing
