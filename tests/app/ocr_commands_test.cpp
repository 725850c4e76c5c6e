// Text recognition without a recognition engine: language data (folder,
// status, size, delete, download from a loopback server), scan-page
// detection, recognition runs with their events, and text layers.
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "commands_startup.h"
#include "file_io.h"
#include "ocr_language_data.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::PdfBuilder;
using testkit::TextSpec;

// The error every recognition command returns once its arguments and the open document have
// passed, since no recognition engine is available.
constexpr const char* kUnavailable = "Feature nicht verfügbar: ocr";
// The path below the host's base URL that the test server matches and redirects within;
// language_download_url is expected to produce the same layout.
constexpr const char* kLanguagePath = "/tesseract-ocr/tessdata_fast/raw/main/";

// One page per string, the text placed at (72, 720) in size 12; an empty string yields a page with
// no text object at all.
Bytes text_pdf(const std::vector<std::string>& pages) {
  PdfBuilder b;
  for (const auto& t : pages) {
    testkit::PageSpec p;
    if (!t.empty()) p.texts.push_back(TextSpec{72, 720, 12, t});
    b.page(std::move(p));
  }
  return b.build();
}

// Every test gets its own language folder through TESSDATA_PREFIX.
class OcrTest : public AppTest {
 protected:
  // Creates the folder before pointing TESSDATA_PREFIX at it, because the resolution only keeps
  // the variable when it names an existing folder.
  OcrTest() {
    fs::create_directories(tessdata());
    set_env("TESSDATA_PREFIX", tessdata().string());
  }
  fs::path tessdata() const { return dir_.path() / "tessdata"; }
  void install(const std::string& code, std::size_t bytes) {
    // Fills the file with byte value 7; only the name and size matter to the commands tested.
    dir_.write("tessdata/" + code + ".traineddata", Bytes(bytes, 7));
  }
  // Keeps, in order, only the events with the given name, so progress checks are not thrown off by
  // other events in the sink.
  std::vector<std::pair<std::string, Json>> events_named(
      const std::string& name) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : sink_->events())
      if (e.first == name) out.push_back(e);
    return out;
  }
};

TEST_F(OcrTest, LanguageTablesAndStatus) {
  const Json offered = ok("get_ocr_languages");
  // The offered list has 10 entries, German first and Japanese last.
  ASSERT_EQ(offered.size(), 10u);
  EXPECT_EQ(offered[0], Json::array({"deu", "Deutsch"}));
  EXPECT_EQ(offered[8], Json::array({"chi_sim", "Chinesisch (vereinfacht)"}));
  EXPECT_EQ(offered[9], Json::array({"jpn", "Japanisch"}));

  install("deu", 10);
  const Json status = ok("list_ocr_language_status");
  // The status table is longer (38 entries) than the offered list; only deu was installed, so the
  // loop checks every other entry reports false.
  ASSERT_EQ(status.size(), 38u);
  EXPECT_EQ(status[0].dump(),
            R"({"code":"deu","name":"Deutsch","installed":true})");
  EXPECT_EQ(status[37]["code"], "msa");
  EXPECT_EQ(status[37]["name"], "Malaiisch");
  for (std::size_t i = 1; i < status.size(); ++i)
    EXPECT_FALSE(status[i]["installed"].get<bool>()) << status[i]["code"];
  // The variable named an existing folder: it keeps its value.
  EXPECT_EQ(get_env("TESSDATA_PREFIX"), tessdata().string());
}

TEST_F(OcrTest, TotalSizeCountsOnlyTraineddataFiles) {
  // Sizes 1000 and 24 add up to the 1024 in the check below.
  install("deu", 1000);
  install("eng", 24);
  // An upper-case extension, a ".part" suffix and a bare ".traineddata" name are each left out of
  // the total.
  dir_.write("tessdata/a.TRAINEDDATA", Bytes(50, 1));
  dir_.write("tessdata/a.traineddata.part", Bytes(50, 1));
  dir_.write("tessdata/.traineddata", Bytes(50, 1));
  fs::create_directories(tessdata() / "sub.traineddata");  // a folder counts
  fs::create_symlink(tessdata() / "deu.traineddata",
                     tessdata() / "link.traineddata");
  struct stat link {};
  // lstat reads the entries themselves without following the link, giving the sizes the total must
  // use for the link and the folder.
  ASSERT_EQ(::lstat((tessdata() / "link.traineddata").c_str(), &link), 0);
  struct stat sub {};
  ASSERT_EQ(::lstat((tessdata() / "sub.traineddata").c_str(), &sub), 0);
  // The link counts with its own size, not the size of its target.
  EXPECT_EQ(ok("get_tessdata_total_size"), 1024 + link.st_size + sub.st_size);

  // Removes the folder that TESSDATA_PREFIX names, so it no longer points at an existing folder.
  fs::remove_all(tessdata());
  // A missing folder: the resolution falls through, and the folder it
  // names need not exist either.
  const fs::path xdg = dir_.path() / "xdg";
  // With the prefix folder gone, the folder below XDG_DATA_HOME is used and written back into
  // TESSDATA_PREFIX even though it does not exist; its size counts as 0.
  set_env("XDG_DATA_HOME", xdg.string());
  EXPECT_EQ(ok("get_tessdata_total_size"), 0);
  EXPECT_EQ(get_env("TESSDATA_PREFIX"),
            (xdg / "de.folvane.Folvane" / "tessdata").string());
}

TEST_F(OcrTest, DeleteLanguage) {
  // Language codes are matched case-sensitively: "DEU" is unknown, while "fra" is known but not
  // installed.
  EXPECT_EQ(err("delete_ocr_language", {{"lang", "DEU"}}),
            "Unbekannte Sprache: DEU");
  EXPECT_EQ(err("delete_ocr_language", {{"lang", "fra"}}),
            "fra ist nicht installiert");
  install("fra", 3);
  EXPECT_EQ(ok("delete_ocr_language", {{"lang", "fra"}}),
            "fra.traineddata gelöscht");
  EXPECT_FALSE(fs::exists(tessdata() / "fra.traineddata"));
  // Only the file is removed; the language folder stays.
  EXPECT_TRUE(fs::is_directory(tessdata()));

  // A link is removed, its target stays.
  dir_.write("elsewhere.traineddata", Bytes(5, 1));
  fs::create_symlink(dir_.path() / "elsewhere.traineddata",
                     tessdata() / "eng.traineddata");
  EXPECT_EQ(ok("delete_ocr_language", {{"lang", "eng"}}),
            "eng.traineddata gelöscht");
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere.traineddata"));
  // An empty argument object fails on the missing key lang before any file is looked at.
  EXPECT_EQ(err("delete_ocr_language", {}),
            "invalid args `lang` for command `delete_ocr_language`: command "
            "delete_ocr_language missing required key lang");
}

// The language-data host on 127.0.0.1: one behaviour per language code.
class LanguageServer {
 public:
  // One GET route for every language file path; the capture group passes the bare code on to
  // serve.
  LanguageServer() {
    server_.Get(R"(/tesseract-ocr/tessdata_fast/raw/main/(\w+)\.traineddata)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  ++requests_;
                  serve(req.matches[1].str(), res);
                });
    // Binds to a free port on loopback only, so parallel tests do not collide over a fixed port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would leave it running for good.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stopping_ is set before stop() so handlers waiting in wait_for_stop return, letting stop() and
  // join() finish without waiting out the full loop.
  ~LanguageServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  int requests() const { return requests_; }
  // 2048 bytes in a fixed pattern, so a download of deu can be compared byte for byte and reports
  // as 2 KB.
  static std::string body() {
    std::string b(2048, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7);
    return b;
  }

 private:
  // Every request is counted before this runs, so each redirect hop adds to requests() as well.
  void serve(const std::string& lang, httplib::Response& res) {
    const std::string path = kLanguagePath;
    if (lang == "deu") {
      res.set_content(body(), "application/octet-stream");
    } else if (lang == "por") {  // one redirect, then the data
      res.set_redirect(path + "deu.traineddata");
    } else if (lang == "spa") {  // redirects without end
      // Redirects to its own path, so the client gives up after its redirect limit.
      res.set_redirect(path + "spa.traineddata");
    } else if (lang == "ces") {  // to another scheme
      res.set_redirect("https://127.0.0.1:" + std::to_string(port_) + path +
                       "deu.traineddata");
    } else if (lang == "nld") {  // success without data
      res.set_content("", "application/octet-stream");
    } else if (lang == "ita") {  // no answer in time
      // Holds the request until the server stops, up to 500 x 10 ms, well beyond the 300 ms limit
      // that DownloadTest sets.
      wait_for_stop();
      res.set_content("zu spät", "text/plain");
    } else if (lang == "rus") {  // a head, then the body stalls
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this](std::size_t offset, httplib::DataSink& sink) {
            // The first chunk goes out at once, so headers and some data arrive and only the rest
            // of the body stalls.
            if (offset == 0) return sink.write("anfang", 6);
            wait_for_stop();
            sink.done();
            return true;
          });
    } else {
      // Any other code gets a 404.
      res.status = 404;
    }
  }
  void wait_for_stop() {
    for (int i = 0; i < 500 && !stopping_; ++i)
      std::this_thread::sleep_for(10ms);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
};

class DownloadTest : public OcrTest {
 protected:
  // Points downloads at the loopback server with a 300 ms limit; the destructor restores the
  // default settings so later tests see the program's own host and limit.
  DownloadTest() {
    set_language_download_settings({server_.base_url(), 300ms});
  }
  ~DownloadTest() override { set_language_download_settings({}); }
  // Declared after the base constructors have run and destroyed before them, so the server lives
  // through each test body.
  LanguageServer server_;
};

TEST_F(DownloadTest, DownloadWritesFileAndSendsEvents) {
  EXPECT_EQ(ok("download_ocr_language", {{"lang", "deu"}}),
            "deu.traineddata heruntergeladen (2 KB)");
  const Bytes file = testkit::read_file(tessdata() / "deu.traineddata");
  const std::string expected = LanguageServer::body();
  EXPECT_EQ(std::string(file.begin(), file.end()), expected);
  const auto events = sink_->events();
  // One "downloading" event and one "done" event per successful download.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "ocr-download-progress");
  EXPECT_EQ(events[0].second.dump(),
            R"({"lang":"deu","status":"downloading"})");
  EXPECT_EQ(events[1].second.dump(), R"({"lang":"deu","status":"done"})");
  // Nothing but the language file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tessdata()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"deu.traineddata"});
  EXPECT_EQ(ok("list_ocr_language_status")[0]["installed"], true);

  // A redirect is followed.
  EXPECT_EQ(ok("download_ocr_language", {{"lang", "por"}}),
            "por.traineddata heruntergeladen (2 KB)");
  // deu took 1 request and por took 2 (the redirect and then the deu data), giving 3.
  EXPECT_EQ(server_.requests(), 3);

  // Installed already: answered before any request or event.
  EXPECT_EQ(ok("download_ocr_language", {{"lang", "deu"}}),
            "deu ist bereits installiert");
  EXPECT_EQ(server_.requests(), 3);
  // Still 4 events from the two earlier downloads: neither the installed check nor the unknown
  // code emits one.
  EXPECT_EQ(sink_->events().size(), 4u);
  EXPECT_EQ(err("download_ocr_language", {{"lang", "xx"}}),
            "Unbekannte Sprache: xx");
  EXPECT_EQ(server_.requests(), 3);
}

TEST_F(DownloadTest, FailuresInstallNothing) {
  struct Case {
    std::string lang;
    std::string text;
  } cases[] = {
      {"fra", "Download-Fehler: HTTP 404 Not Found"},
      {"spa", "Download fehlgeschlagen: Maximum (10) redirects followed"},
      {"ita",
       "Download fehlgeschlagen: Operation timed out: no response within 300 "
       "milliseconds"},
      {"rus",
       "Download-Daten konnten nicht gelesen werden: Operation timed out: no "
       "complete body within 300 milliseconds"},
      {"nld",
       "Download-Daten konnten nicht gelesen werden: Der Server hat eine "
       "leere Datei geliefert"},
      // A download never changes its scheme on a redirect.
      {"ces",
       "Download fehlgeschlagen: Protocol \"https\" not supported or "
       "disabled in libcurl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("download_ocr_language", {{"lang", c.lang}}), c.text);
    // Only the "downloading" event; no file, no temporary file.
    const auto events = sink_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second.dump(),
              R"({"lang":")" + c.lang + R"(","status":"downloading"})");
    // The folder stays empty after every failed case, so no partial file is left behind.
    EXPECT_TRUE(fs::is_empty(tessdata())) << c.lang;
  }
  // Six cases with one "downloading" event each.
  EXPECT_EQ(sink_->events().size(), 6u);
  // fra 1, spa 11 (the first request plus 10 followed redirects), ita, rus and nld 1 each, ces 1:
  // 16 in all.
  EXPECT_EQ(server_.requests(), 11 + 5);  // ces: no second request
  // A code with no known text still formats as number plus fallback text.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(LanguageDownloadUrlTest, ProgramUsesHttpsOnItsHost) {
  EXPECT_EQ(language_download_url(LanguageDownloadSettings{}, "chi_sim"),
            "https://github.com/tesseract-ocr/tessdata_fast/raw/main/"
            "chi_sim.traineddata");
  // The program's default time limit is 120 seconds, against the 300 ms the tests set.
  EXPECT_EQ(LanguageDownloadSettings{}.time_limit, 120s);
}

TEST_F(DownloadTest, FolderThatCannotBeCreated) {
  // The prefix names a missing folder: the resolution falls through to the
  // data folder, which here lies below a file.
  dir_.write("datei", Bytes{1});
  set_env("TESSDATA_PREFIX", (dir_.path() / "fehlt").string());
  set_env("XDG_DATA_HOME", (dir_.path() / "datei").string());
  const std::string e = err("download_ocr_language", {{"lang", "deu"}});
  EXPECT_EQ(e.rfind("tessdata-Verzeichnis konnte nicht erstellt werden: ", 0),
            0u)
      << e;
  EXPECT_NE(e.find("(os error 20)"), std::string::npos) << e;
  // The folder failure is reported before any request is sent and before any event.
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(OcrTest, ScanPageDetection) {
  // 19 and 20 bytes after trimming; "ä" is two bytes.
  open(text_pdf({"   " + std::string(19, 'a') + "   ", std::string(20, 'b'), "",
                 std::string(9, 'c') + "ä" + std::string(9, 'c')}));
  EXPECT_EQ(ok("detect_scan_page", {{"pageIndex", 0}}), true);
  EXPECT_EQ(ok("detect_scan_page", {{"pageIndex", 1}}), false);
  EXPECT_EQ(ok("detect_scan_page", {{"pageIndex", 2}}), true);
  EXPECT_EQ(ok("detect_scan_page", {{"pageIndex", 3}}), false);
  // An index past the last page also reports true, not an error.
  EXPECT_EQ(ok("detect_scan_page", {{"pageIndex", 4}}), true);  // no page
}

TEST_F(OcrTest, RecognitionCommandsReportNoEngine) {
  EXPECT_EQ(err("ocr_page_area", {{"pageIndex", 0},
                                  {"x", 0},
                                  {"y", 0},
                                  {"width", 10},
                                  {"height", 10}}),
            "Kein Dokument geöffnet");
  // Without an open document each command fails with the same message and emits no event.
  EXPECT_EQ(err("run_ocr_structured", {{"page", 0}, {"lang", "deu"}}),
            "Kein Dokument geöffnet");
  EXPECT_EQ(
      err("run_ocr",
          {{"pages", Json::array()}, {"lang", "deu"}, {"scanOnly", false}}),
      "Kein Dokument geöffnet");
  EXPECT_TRUE(sink_->events().empty());
  // Argument types are checked first: a string for y fails even though no document is open.
  EXPECT_EQ(err("ocr_page_area", {{"pageIndex", 0},
                                  {"x", 0},
                                  {"y", "0"},
                                  {"width", 10},
                                  {"height", 10}}),
            "invalid args `y` for command `ocr_page_area`: invalid type: "
            "string \"0\", expected f64");
  open(text_pdf({"x"}));
  // With a document open, an out-of-range page and negative x still give the unavailable message,
  // so that check comes before any page or area check.
  EXPECT_EQ(err("ocr_page_area", {{"pageIndex", 99},
                                  {"x", -5},
                                  {"y", 0},
                                  {"width", 10},
                                  {"height", 10},
                                  {"lang", "eng"},
                                  {"deskew", true}}),
            kUnavailable);
  EXPECT_EQ(err("run_ocr_structured", {{"page", 99}, {"lang", "deu"}}),
            kUnavailable);
  EXPECT_EQ(
      err("run_ocr_structured", {{"page", 0}, {"lang", "deu"}, {"deskew", 1}}),
      "invalid args `deskew` for command `run_ocr_structured`: invalid "
      "type: integer `1`, expected a boolean");
}

// Records notifications beside the events; m_ guards notes_ so notify and notes can be called from
// different threads.
class NotifyingSink : public RecordingSink, public NotificationSink {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard g(m_);
    notes_.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard g(m_);
    return notes_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

class OcrRunTest : public OcrTest {
 protected:
  OcrRunTest() {
    // The old dispatcher is dropped before sink_ changes, and the new one is built around the
    // notifying sink so run_ocr's notification is recorded.
    dispatcher_.reset();
    notifying_ = std::make_shared<NotifyingSink>();
    sink_ = notifying_;
    dispatcher_ = std::make_unique<Dispatcher>(state_, sink_);
  }
  Json run(const Json& pages, bool scan_only) {
    return ok("run_ocr",
              {{"pages", pages}, {"lang", "deu"}, {"scanOnly", scan_only}});
  }
  std::shared_ptr<NotifyingSink> notifying_;
};

TEST_F(OcrRunTest, AllPagesWithEventsAndNotification) {
  // Pages 1 and 3 carry text of their own, the others are "scans".
  open(text_pdf(
      {"", std::string(30, 'x'), "", "Genug Text auf dieser Seite", ""}));
  const Json r = run(Json::array(), false);
  // Each page entry carries this failure text instead of recognised text, since no engine is
  // present.
  const std::string entry_text =
      "[OCR fehlgeschlagen: Feature nicht verfügbar: ocr]";
  ASSERT_EQ(r["pages"].size(), 5u);
  EXPECT_EQ(r["pages"][1].dump(), R"({"page":1,"text":")" + entry_text +
                                      R"(","char_count":50,"was_scan":false})");
  EXPECT_EQ(r["pages"][4]["was_scan"], true);
  EXPECT_EQ(r["total_chars"], 250);
  EXPECT_EQ(r["scan_pages_count"], 3);
  // char_count is 50 while the string is 51 bytes, since "ü" takes two bytes: the count is in
  // characters. Five pages at 50 give 250.
  EXPECT_EQ(entry_text.size(), 51u);

  const auto events = events_named("ocr-progress");
  // One event per page before it is handled (done equals the page index) plus a final event with
  // page null and done equal to total.
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_EQ(events[k].second,
              Json::parse(R"({"done":)" + std::to_string(k) + R"(,"page":)" +
                          std::to_string(k) + R"(,"total":5})"));
  EXPECT_EQ(events[5].second.dump(), R"({"done":5,"page":null,"total":5})");
  ASSERT_EQ(notifying_->notes().size(), 1u);
  EXPECT_EQ(notifying_->notes()[0].first, "Folvane — OCR abgeschlossen");
  EXPECT_EQ(notifying_->notes()[0].second,
            "5 Seite(n) erkannt, 250 Zeichen extrahiert.");

  // Scans only: the text pages are visited but get no entry.
  const Json scans = run(Json::array(), true);
  EXPECT_EQ(scans["pages"].size(), 3u);
  EXPECT_EQ(scans["pages"][1]["page"], 2);
  EXPECT_EQ(scans["total_chars"], 150);
  EXPECT_EQ(notifying_->notes().size(), 2u);
}

TEST_F(OcrRunTest, SelectedPagesKeepOrderAndRepeats) {
  open(text_pdf({"", "", ""}));
  // Of 7, 2, 2 on a three-page document, 7 is dropped while 2 stays twice, in the given order, so
  // total is 2.
  const Json r = run(Json::array({7, 2, 2}), false);
  ASSERT_EQ(r["pages"].size(), 2u);
  EXPECT_EQ(r["pages"][0]["page"], 2);
  EXPECT_EQ(r["pages"][1]["page"], 2);
  auto events = events_named("ocr-progress");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second.dump(), R"({"done":0,"page":2,"total":2})");
  EXPECT_EQ(events[1].second.dump(), R"({"done":1,"page":2,"total":2})");
  EXPECT_EQ(events[2].second.dump(), R"({"done":2,"page":null,"total":2})");
  EXPECT_TRUE(notifying_->notes().empty());

  // Both indices are out of range: the reply is empty and one final event reports total 0.
  const Json none = run(Json::array({3, 9}), false);
  EXPECT_EQ(none.dump(),
            R"({"pages":[],"total_chars":0,"scan_pages_count":0})");
  events = events_named("ocr-progress");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].second.dump(), R"({"done":0,"page":null,"total":0})");
  // A negative page index is rejected by the argument check as not being a u64.
  EXPECT_EQ(
      err("run_ocr",
          {{"pages", Json::array({-1})}, {"lang", "deu"}, {"scanOnly", false}}),
      "invalid args `pages` for command `run_ocr`: invalid value: "
      "integer `-1`, expected u64");
}

class TextLayerTest : public OcrTest {
 protected:
  Json find(const std::string& word) {
    return ok("search_document", {{"query", word}});
  }
};

TEST_F(TextLayerTest, LaysTextAndDropsThePageTextCache) {
  open(text_pdf({"", "", "Seite drei"}));
  // A search before the layer fills the page text cache, so the later search shows the layer
  // clears it.
  EXPECT_EQ(find("erkannt"), Json::array());  // builds the cache
  const std::size_t undo = undo_depth();
  // Entries may be objects (extra fields are ignored) or two-element arrays of index and text.
  EXPECT_EQ(
      ok("apply_ocr_text_layer",
         {{"pages",
           Json::array(
               {{{"page_index", 0}, {"text", "Erkannter Text"}, {"extra", 1}},
                Json::array({1, "Zweite erkannte"})})}}),
      nullptr);
  // Searches see the new texts at once.
  EXPECT_EQ(find("erkannt"), Json::array({1, 2}));
  EXPECT_EQ(undo_depth(), undo);  // no undo step of its own
  testkit::expect_sound_pdf(current_bytes(), "text layer");

  // A page index at the page count fails, even with a blank text.
  const Bytes before = current_bytes();
  // Index 3 equals the page count; the whole call fails and the valid first entry is not applied
  // either, as the unchanged bytes show.
  const std::string e = err(
      "apply_ocr_text_layer",
      {{"pages", Json::array({Json::array({0, "x"}), Json::array({3, " "})})}});
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(current_bytes(), before);

  // An empty list is accepted and changes nothing, so the earlier layer is still found.
  EXPECT_EQ(ok("apply_ocr_text_layer", {{"pages", Json::array()}}), nullptr);
  EXPECT_EQ(find("erkannt"), Json::array({1, 2}));

  const std::string pre =
      "invalid args `pages` for command `apply_ocr_text_layer`: ";
  EXPECT_EQ(
      err("apply_ocr_text_layer", {{"pages", Json::array({Json::array({0})})}}),
      pre +
          "invalid length 1, expected struct OcrLayerPage with 2 "
          "elements");
  EXPECT_EQ(err("apply_ocr_text_layer",
                {{"pages", Json::array({Json::array({0, "a", 1})})}}),
            pre + "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(err("apply_ocr_text_layer", {{"pages", Json::array({"a"})}}),
            pre + "invalid type: string \"a\", expected struct OcrLayerPage");
  EXPECT_EQ(err("apply_ocr_text_layer",
                {{"pages", Json::array({{{"page_index", 0}}})}}),
            pre + "missing field `text`");
}

// An edit that arrives while the layer is being laid is not lost.
TEST_F(TextLayerTest, EditDuringLayerIsKept) {
  // Forty empty pages, so laying the layer takes long enough for the rotate call to arrive while
  // it runs.
  std::vector<std::string> texts(40, "");
  open(text_pdf(texts));
  Json pages = Json::array();
  for (int i = 0; i < 40; ++i)
    pages.push_back(Json::array({i, "Wort" + std::to_string(i)}));
  std::promise<Outcome> layer, rotate;
  // Both calls are queued without waiting; each callback fulfils its promise, and the test blocks
  // on the futures only after both are sent.
  dispatcher_->call("apply_ocr_text_layer", Json{{"pages", pages}}.dump(),
                    [&](bool ok, std::string body) {
                      layer.set_value({ok, std::move(body)});
                    });
  dispatcher_->call("rotate_page",
                    Json{{"pageIndex", 5}, {"degrees", 90}}.dump(),
                    [&](bool ok, std::string body) {
                      rotate.set_value({ok, std::move(body)});
                    });
  EXPECT_TRUE(layer.get_future().get().ok);
  EXPECT_TRUE(rotate.get_future().get().ok);
  // The last page's word is found, and page 5 is 792 wide after the 90-degree turn, so neither
  // edit overwrote the other.
  EXPECT_EQ(find("wort39"), Json::array({40}));
  const Bytes doc = current_bytes();
  EXPECT_EQ(testkit::engine().page_dimensions(doc, 5).first, 792);
}

}  // namespace
}  // namespace folvane::app::testing
