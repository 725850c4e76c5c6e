// The loopback test host driven over HTTP: the protocol the bridge script and
// the browser tests rely on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/host_process.h"
#include "json_reply.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane::app::testing {
namespace {

namespace fs = std::filesystem;

using testkit::HostProcess;

class TestHostTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so host_ is already started with pages_'s path when
  // these files are written.
  TestHostTest() {
    std::ofstream(pages_.path() / "index.html")
        << "<!doctype html><html><head><title>t</title>"
           "<script src=\"main.js\"></script></head><body></body></html>";
    std::ofstream(pages_.path() / "main.js") << "window.loaded = true;\n";
  }
  // A port of 0 or less means the host process did not come up, and the test stops there.
  void SetUp() override { ASSERT_GT(host_.port(), 0) << "host did not start"; }
  // Each call makes a fresh client with a 30-second read timeout.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", host_.port());
    c.set_read_timeout(30, 0);
    return c;
  }
  // Returns null when no response arrived, after recording the failure. Otherwise it also expects
  // status 200 and parses the body.
  Json post_json(const std::string& path, const Json& body) {
    auto res = client().Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return Json::parse(res->body);
  }

  testkit::TempDir pages_;
  testkit::TempDir files_;
  // Declared after pages_ because its initializer reads pages_.path(), and members are built in
  // declaration order.
  HostProcess host_{pages_.path()};
};

TEST_F(TestHostTest, InvokeAnswersThroughTheRealDispatcher) {
  EXPECT_EQ(post_json("/__invoke", {{"command", "get_version"}}),
            Json::parse(R"({"ok":true,"reply":"0.4.5"})"));
  // The argument error comes before the missing document.
  const Json e = post_json(
      "/__invoke", {{"command", "render_page"}, {"args", {{"pageIndex", 0}}}});
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["error"],
            "invalid args `width` for command `render_page`: command "
            "render_page missing required key width");
  EXPECT_EQ(post_json("/__invoke", {{"command", "nicht_da"}})["error"],
            "command nicht_da not found");

  // A document opened through HTTP, then rendered.
  const auto pdf = files_.write("a.pdf", testkit::simple_pdf(2));
  // The path goes to the host as a plain argument, so the host opens the file from disk itself.
  EXPECT_EQ(
      post_json("/__invoke",
                {{"command", "open_document"},
                 {"args", {{"path", pdf.string()}}}})["reply"]["page_count"],
      2);
  const Json r =
      post_json("/__invoke", {{"command", "render_page"},
                              {"args", {{"pageIndex", 1}, {"width", 300}}}});
  EXPECT_EQ(r["reply"]["width"], 300);
  EXPECT_EQ(r["reply"]["page_index"], 1);

  // The plain form: JSON reply with 200, error text with 422.
  auto ok = client().Post("/invoke/get_version", "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "\"0.4.5\"");
  auto bad = client().Post("/invoke/extract_text", "{\"pageIndex\":9}",
                           "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  // pageIndex 9 is shown as page 10, counted from one, against the two open pages.
  EXPECT_EQ(bad->body, "Seite 10 nicht vorhanden (Dokument hat 2 Seiten)");
}

// A request the JSON reader refuses is answered in German: what was wrong
// and where, not the reader's English.
TEST_F(TestHostTest, UnreadableRequestsAreRefusedInGerman) {
  // Each body is broken JSON. The host answers 400 with German text that names the fault and its
  // line and column.
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"command":"get_version","args":{"t":"\ud800"}})",
       "Anfrage ungültig: Text mit einem unvollständigen "
       "UTF-16-Ersatzzeichenpaar (Surrogat) (Zeile 1, Spalte 45)"},
      {R"({"command":"get_version","args":{"n":NaN}})",
       "Anfrage ungültig: ungültiger Wert (JSON kennt kein NaN, kein "
       "Infinity) (Zeile 1, Spalte 38)"},
      {R"({"command":"get_version","args":{"n":Infinity}})",
       "Anfrage ungültig: ungültiger Wert (JSON kennt kein NaN, kein "
       "Infinity) (Zeile 1, Spalte 38)"},
      {R"({"command":"get_version","args":{"n":-Infinity}})",
       "Anfrage ungültig: ungültige Zahl (Zeile 1, Spalte 39)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = client().Post("/__invoke", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, c.text);
  }
}

TEST_F(TestHostTest, ServesPageWithBridgeFirstAndThePolicy) {
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The bridge script is added to the served page and must come before the page's own main.js.
  const auto bridge = res->body.find("<script src=\"/__folvane_bridge.js\">");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, res->body.find("<script src=\"main.js\">"));
  const Bytes conf = testkit::read_file(FOLVANE_APP_CONFIG);
  const Json config = Json::parse(conf.begin(), conf.end());
  // The policy header must equal the security.csp value in the app config.
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            config["security"]["csp"].get<std::string>());

  auto js = client().Get("/main.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "window.loaded = true;\n");
  EXPECT_EQ(js->get_header_value("Content-Type").rfind("text/javascript", 0),
            0u);
  auto b = client().Get("/__folvane_bridge.js");
  ASSERT_TRUE(b);
  EXPECT_NE(b->body.find("window"), std::string::npos);
  EXPECT_EQ(b->body, [] {
    const Bytes src = testkit::read_file(FOLVANE_BRIDGE_JS);
    return std::string(src.begin(), src.end());
  }());
  // Escapes from the pages folder, plain or with encoded dots, and missing files all get 404.
  for (const char* p : {"/../etc/passwd", "/fehlt.js", "/%2e%2e/x"}) {
    auto r = client().Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << p;
  }
}

TEST_F(TestHostTest, EventsDropsDialogsAndLinks) {
  std::atomic<bool> done{false};
  std::string received;
  std::mutex m;
  // The callback returns false once a "drop" event has arrived, which ends the stream so the join
  // below can return. The mutex guards received, which both threads touch.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", host_.port());
    c.set_read_timeout(10, 0);
    c.Get("/__events", [&](const char* data, size_t n) {
      std::lock_guard g(m);
      received.append(data, n);
      return received.find("\"drop\"") == std::string::npos;
    });
    done = true;
  });
  // Wait until the stream is registered (its opening comment arrived).
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard g(m);
      if (!received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  post_json("/__test/emit",
            {{"event", "open-file"}, {"payload", "/tmp/ä.pdf"}});
  post_json("/__test/drop", {{"paths", {"/a.pdf", "/b.pdf"}}});
  reader.join();
  EXPECT_NE(
      received.find(
          "data: {\"event\":\"open-file\",\"payload\":\"/tmp/ä.pdf\"}\n\n"),
      std::string::npos)
      << received;
  EXPECT_NE(received.find("data: {\"drop\":true,"
                          "\"paths\":[\"/a.pdf\",\"/b.pdf\"]}\n\n"),
            std::string::npos)
      << received;

  // Queued answers are consumed by kind and in order.
  post_json("/__test/dialogs",
            Json::parse(R"([{"kind":"open","answer":"/x.pdf"},
                            {"kind":"confirm","answer":true}])"));
  EXPECT_EQ(post_json("/__dialog", {{"kind", "open"}})["answer"], "/x.pdf");
  EXPECT_EQ(post_json("/__dialog", {{"kind", "confirm"}})["answer"], true);
  // With no answer queued, a save gets null and a second confirm gets false. Both are recorded as
  // unanswered, save first.
  EXPECT_TRUE(post_json("/__dialog", {{"kind", "save"}})["answer"].is_null());
  EXPECT_EQ(post_json("/__dialog", {{"kind", "confirm"}})["answer"], false);
  auto un = client().Get("/__test/dialogs/unanswered");
  ASSERT_TRUE(un);
  const Json unanswered = Json::parse(un->body);
  ASSERT_EQ(unanswered.size(), 2u);
  EXPECT_EQ(unanswered[0]["kind"], "save");

  // The request to open a link is recorded, and /__test/opened lists every URL recorded this way.
  post_json("/__shell/open", {{"url", "https://example.org/"}});
  auto opened = client().Get("/__test/opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(Json::parse(opened->body),
            Json::parse(R"(["https://example.org/"])"));
}

}  // namespace
}  // namespace folvane::app::testing
