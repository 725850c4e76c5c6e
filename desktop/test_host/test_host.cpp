/*
 * Runs a loopback HTTP server that hands the page its files with the bridge script spliced into
 * index.html, turns command requests into blocking calls on a Dispatcher over an EditorState, and
 * streams that dispatcher's events to every open server-sent-event connection through a
 * Broadcaster it was given as sink. Test routes record dialog requests, opened URLs and print jobs
 * under test_mutex and let tests queue dialog answers or push events and file drops. The
 * constructor reads the config for a CSP, builds the engine and dispatcher, tunes the server and
 * registers routes; then bind() must precede run(), which blocks until stop() from another thread
 * sets stopping, wakes every stream and stops the server.
 */
#include "test_host.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <mutex>

#include "bridge_js.h"
#include "dispatcher.h"
#include "event_sink.h"
#include "file_io.h"
#include "folvane/base/failure_text.h"
#include "json_reply.h"
#include "state.h"

namespace folvane::app {

namespace {

namespace fs = std::filesystem;

// One open event stream.
struct Subscriber {
  // Guards pending: send() appends under it and the stream's content provider waits on cv and
  // takes the whole queue under it.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> pending;  // ready-made SSE messages
};

// Fans events out to every open stream.
class Broadcaster : public EventSink {
 public:
  // A new stream only receives messages sent after it is listed here; nothing sent earlier is
  // replayed.
  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard g(mutex_);
    subscribers_.push_back(s);
    return s;
  }
  // Called from the stream's releaser when its response ends; after that send() no longer queues
  // for it, and the shared_ptr keeps the Subscriber alive until the provider's copies are gone.
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard g(mutex_);
    subscribers_.remove(s);
  }
  void emit(const std::string& event, const Json& payload) override {
    send(Json{{"event", event}, {"payload", payload}});
  }
  void drop(const Json& paths) { send(Json{{"drop", true}, {"paths", paths}}); }
  // Wakes waiters without queuing anything, so each provider re-checks its predicate and sees
  // stopping; stop() sets that flag first.
  void wake_all() {
    std::lock_guard g(mutex_);
    for (auto& s : subscribers_) s->cv.notify_all();
  }

 private:
  // Every item is one unnamed message, so the bridge sees all of them, also
  // those no listener waits for yet (they wait in the bridge until one
  // does). The items are those the window's shell hands to the bridge.
  void send(const Json& item) {
    // Formatted once for all streams; the blank line that ends it closes one SSE message. Locks
    // are taken in the order mutex_, then each subscriber's mutex.
    const std::string message = "data: " + dump_reply(item) + "\n\n";
    std::lock_guard g(mutex_);
    for (auto& s : subscribers_) {
      {
        std::lock_guard sg(s->mutex);
        s->pending.push_back(message);
      }
      s->cv.notify_all();
    }
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
};

// A nonzero result from read_file counts as failure here, as in serve_file; the empty text then
// fails to parse in the constructor and csp stays empty.
std::string read_text(const std::string& path) {
  Bytes b;
  if (read_file(path, b)) return {};
  return std::string(b.begin(), b.end());
}

// The content security policy of the application context: the first "csp"
// entry (a text, or an object of directives).
std::string find_csp(const Json& j) {
  // Depth-first over objects and arrays, the first hit winning. An object form such as
  // {"default-src":"'self'","img-src":"data:"} becomes "default-src 'self'; img-src data:"; a
  // non-string value is written as its JSON text.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "csp") {
        if (it->is_string()) return it->get<std::string>();
        if (it->is_object()) {
          std::string out;
          for (auto d = it->begin(); d != it->end(); ++d) {
            if (!out.empty()) out += "; ";
            out += d.key() + " " +
                   (d->is_string() ? d->get<std::string>() : d->dump());
          }
          return out;
        }
      }
      // Runs for every value, also a "csp" that is neither text nor object; an empty result counts
      // as not found, so the search moves on.
      if (auto found = find_csp(*it); !found.empty()) return found;
    }
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (auto found = find_csp(e); !found.empty()) return found;
  }
  return {};
}

// Matches exact lowercase extensions only; ".HTML" or an unknown extension is served as
// application/octet-stream.
std::string content_type_for(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

// The bridge goes first, before any of the page's own scripts.
std::string with_bridge(std::string html) {
  static const std::string tag =
      "<script src=\"/__folvane_bridge.js\"></script>";
  // The tag goes before the first "<script", else before "</head>", else before "<body", else in
  // front of everything; e.g. "<head><title>x</title></head>" gets it just before "</head>".
  auto pos = html.find("<script");
  if (pos == std::string::npos) pos = html.find("</head>");
  if (pos == std::string::npos) pos = html.find("<body");
  if (pos == std::string::npos) return tag + html;
  return html.insert(pos, tag);
}

}  // namespace

struct TestHost::Impl {
  TestHostOptions options;
  std::string csp;
  // Shared with the Dispatcher as its event sink, so backend events and test injections reach the
  // same streams.
  std::shared_ptr<Broadcaster> events = std::make_shared<Broadcaster>();
  std::unique_ptr<Dispatcher> dispatcher;
  httplib::Server server;
  std::atomic<bool> stopping{false};

  std::mutex test_mutex;  // dialogs, unanswered, opened, printed
  std::deque<Json> dialog_queue;
  Json unanswered = Json::array();
  Json opened = Json::array();
  Json printed = Json::array();  // print jobs the page handed over

  // Makes the dispatcher's callback-style call blocking: the server worker waits on the future
  // until the callback sets it, on whatever thread that runs; the promise sits in a shared_ptr so
  // the copied callback keeps it alive.
  Outcome invoke(const std::string& command, const std::string& args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    dispatcher->call(command, args, [promise](bool ok, std::string body) {
      promise->set_value(Outcome{ok, std::move(body)});
    });
    return future.get();
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) {
    // "/" maps to index.html; any other path loses its leading slash and is taken relative to
    // page_dir.
    std::string rel = req.path == "/" ? "index.html" : req.path.substr(1);
    const fs::path path = fs::path(rel).lexically_normal();
    // After normalising, "a/../b" becomes "b", while "/../x" stays "../x" and is refused; a name
    // that merely begins with ".." is refused as well.
    if (rel.empty() || path.is_absolute() ||
        path.string().rfind("..", 0) == 0) {
      res.status = 404;
      return;
    }
    const fs::path full = fs::path(options.page_dir) / path;
    Bytes data;
    // Directories and unreadable files give 404 with the requested path in the text.
    if (!fs::is_regular_file(full) || read_file(full.string(), data)) {
      res.status = 404;
      res.set_content("nicht gefunden: " + rel, "text/plain; charset=utf-8");
      return;
    }
    std::string body(data.begin(), data.end());
    res.set_header("Cache-Control", "no-store");
    // Compares the normalised path, so "/./index.html" also gets the CSP header and the injected
    // bridge; other files go out unchanged.
    if (path == "index.html") {
      if (!csp.empty()) res.set_header("Content-Security-Policy", csp);
      res.set_content(with_bridge(std::move(body)), content_type_for(path));
      return;
    }
    res.set_content(body, content_type_for(path));
  }

  void events_stream(const httplib::Request&, httplib::Response& res) {
    // Subscribes when the request is handled, before the first chunk, so events emitted from then
    // on are queued for this stream.
    auto sub = events->subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    // The provider is called once per chunk and copied by the server, so its state across calls
    // lives in shared_ptrs.
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::now());
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, last_write, first](size_t, httplib::DataSink& sink) {
          // A line starting with ':' is an SSE comment that clients ignore.
          if (*first) {
            // Opens the stream at once so the client sees it connected.
            *first = false;
            static const char hello[] = ": verbunden\n\n";
            return sink.write(hello, sizeof hello - 1);
          }
          std::deque<std::string> batch;
          {
            std::unique_lock lock(sub->mutex);
            // Waits at most 500 ms, ending early on a message or on stop; the bound also lets the
            // provider notice stopping and send pings when no notify arrives.
            sub->cv.wait_for(lock, std::chrono::milliseconds(500), [&] {
              return !sub->pending.empty() || stopping.load();
            });
            // Takes every queued message at once and leaves pending empty for the next send().
            batch.swap(sub->pending);
          }
          // On stop, whatever was just taken is dropped and the chunked response is ended.
          if (stopping.load()) {
            sink.done();
            return true;
          }
          for (const auto& m : batch)
            if (!sink.write(m.data(), m.size())) return false;
          const auto now = std::chrono::steady_clock::now();
          // With 500 ms waits, an idle stream sends a ping after about twenty empty rounds.
          if (!batch.empty()) {
            *last_write = now;
          } else if (now - *last_write > std::chrono::seconds(10)) {
            // A comment now and then notices a client that went away.
            *last_write = now;
            static const char ping[] = ":\n\n";
            if (!sink.write(ping, sizeof ping - 1)) return false;
          }
          return true;
        },
        [this, sub](bool) { events->unsubscribe(sub); });
  }

  // Only the head of the queue is tried: e.g. queue [{kind:"save",answer:"/a.pdf"}] and a
  // "confirm" request leaves the queue as it is, records the request as unanswered and replies
  // false. A queued entry without "answer" replies null.
  Json answer_dialog(const Json& request) {
    const std::string kind = request.value("kind", "");
    std::lock_guard g(test_mutex);
    if (!dialog_queue.empty() &&
        dialog_queue.front().value("kind", "") == kind) {
      Json answer = dialog_queue.front().value("answer", Json(nullptr));
      dialog_queue.pop_front();
      return answer;
    }
    unanswered.push_back(request);
    return kind == "confirm" ? Json(false) : Json(nullptr);
  }

  // Routes are tried in registration order per method, so the catch-all file route must stay last.
  void routes() {
    server.Get("/__folvane_bridge.js", [](const httplib::Request&,
                                          httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(kBridgeScript, "text/javascript; charset=utf-8");
    });

    server.Post("/__invoke", [this](const httplib::Request& req,
                                    httplib::Response& res) {
      // args stays "{}" when the body has no "args"; otherwise it is re-serialised for the
      // dispatcher.
      std::string command, args = "{}";
      try {
        const Json body = Json::parse(req.body);
        command = body.at("command").get<std::string>();
        if (body.contains("args")) args = dump_reply(body["args"]);
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content("Anfrage ungültig: " + failure_text(e),
                        "text/plain; charset=utf-8");
        return;
      }
      const Outcome out = invoke(command, args);
      // The reply is JSON text already; it goes in without being parsed.
      // The server compresses "application/json" for browsers, with Brotli
      // at its slowest setting: about 1.4 ms per kilobyte, 400 ms for one
      // page image, which the program's own window never pays. The type
      // with its charset is sent as it is.
      std::string body =
          out.ok
              ? "{\"ok\":true,\"reply\":" + out.body + "}"
              : "{\"ok\":false,\"error\":" + dump_reply(Json(out.body)) + "}";
      res.set_content(std::move(body), "application/json; charset=utf-8");
    });

    // The regex limits command names to letters, digits and '_'; the body goes to the dispatcher
    // unparsed as the args text, and a failure becomes 422 with plain text.
    server.Post(R"(/invoke/([A-Za-z0-9_]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const Outcome out = invoke(req.matches[1].str(), req.body);
                  if (out.ok) {
                    res.set_content(out.body,
                                    "application/json; charset=utf-8");
                  } else {
                    res.status = 422;
                    res.set_content(out.body, "text/plain; charset=utf-8");
                  }
                });

    const auto stream = [this](const httplib::Request& req,
                               httplib::Response& res) {
      events_stream(req, res);
    };
    server.Get("/__events", stream);
    server.Get("/events", stream);

    server.Post("/__dialog",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // Invalid JSON or anything but an object gives 400 with no body.
                  Json request = Json::parse(req.body, nullptr, false);
                  if (request.is_discarded() || !request.is_object()) {
                    res.status = 400;
                    return;
                  }
                  Json reply = Json::object();
                  reply["answer"] = answer_dialog(request);
                  res.set_content(dump_reply(reply), "application/json");
                });

    server.Post("/__shell/open",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // contains() is false for non-objects, so only an object with "url" is recorded;
                  // the url value is kept as whatever JSON it is.
                  Json request = Json::parse(req.body, nullptr, false);
                  if (request.is_discarded() || !request.contains("url")) {
                    res.status = 400;
                    return;
                  }
                  std::lock_guard g(test_mutex);
                  opened.push_back(request["url"]);
                  res.set_content("null", "application/json");
                });

    server.Post("/__test/drop",
                [this](const httplib::Request& req, httplib::Response& res) {
                  Json body = Json::parse(req.body, nullptr, false);
                  if (body.is_discarded() || !body.contains("paths")) {
                    res.status = 400;
                    return;
                  }
                  // paths are forwarded as they came; the broadcaster does not check them.
                  events->drop(body["paths"]);
                  res.set_content("null", "application/json");
                });

    server.Post("/__test/dialogs",
                [this](const httplib::Request& req, httplib::Response& res) {
                  Json body = Json::parse(req.body, nullptr, false);
                  if (body.is_discarded() || !body.is_array()) {
                    res.status = 400;
                    return;
                  }
                  std::lock_guard g(test_mutex);
                  // Entries are appended in order and not checked; one without "kind" matches a
                  // request without "kind", as both read as "".
                  for (auto& d : body) dialog_queue.push_back(d);
                  res.set_content("null", "application/json");
                });

    server.Get("/__test/dialogs/unanswered",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::lock_guard g(test_mutex);
                 // unanswered, opened and printed are only appended to here, so each GET returns
                 // every entry since the host started.
                 res.set_content(dump_reply(unanswered), "application/json");
               });

    server.Post("/__test/emit", [this](const httplib::Request& req,
                                       httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      // Only names the backend itself could send.
      const auto valid = [](const std::string& n) {
        return !n.empty() && n.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/:_") ==
                                 std::string::npos;
      };
      if (body.is_discarded() || !body.contains("event") ||
          !body["event"].is_string() ||
          !valid(body["event"].get<std::string>())) {
        res.status = 400;
        res.set_content("Ereignisname ungültig", "text/plain; charset=utf-8");
        return;
      }
      // A missing payload is sent as null.
      events->emit(body["event"].get<std::string>(),
                   body.value("payload", Json(nullptr)));
      res.set_content("null", "application/json");
    });

    server.Post("/__print",
                [this](const httplib::Request& req, httplib::Response& res) {
                  Json request = Json::parse(req.body, nullptr, false);
                  if (request.is_discarded() || !request.contains("pages")) {
                    res.status = 400;
                    return;
                  }
                  std::lock_guard g(test_mutex);
                  // The whole request is stored, not just its pages.
                  printed.push_back(std::move(request));
                  res.set_content("{\"printed\":true}", "application/json");
                });

    server.Get("/__test/printed",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::lock_guard g(test_mutex);
                 res.set_content(dump_reply(printed), "application/json");
               });

    server.Get("/__test/opened",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::lock_guard g(test_mutex);
                 res.set_content(dump_reply(opened), "application/json");
               });

    server.Get(".*", [this](const httplib::Request& req,
                            httplib::Response& res) { serve_file(req, res); });
  }
};

TestHost::TestHost(TestHostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Parsed without exceptions: a missing or invalid config leaves csp empty, and index.html then
  // goes out without a CSP header.
  const Json config =
      Json::parse(read_text(impl_->options.config_path), nullptr, false);
  if (!config.is_discarded()) impl_->csp = find_csp(config);
  // The engine goes into the EditorState that the dispatcher works on, with events as its sink.
  std::shared_ptr<const PdfEngine> engine =
      PdfEngine::create(impl_->options.pdfium_dir);
  impl_->dispatcher = std::make_unique<Dispatcher>(
      std::make_shared<EditorState>(std::move(engine)), impl_->events);
  // Event streams each hold a connection thread; leave room for them.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // 512 << 20 bytes is 512 MiB per request body.
  impl_->server.set_payload_max_length(512ull << 20);
  // Replies go out at once instead of waiting for the peer's delayed ACK.
  impl_->server.set_tcp_nodelay(true);
  // Registered only after the server is configured.
  impl_->routes();
}

// Also runs after run() has returned; it sets stopping and wakes any stream still waiting.
TestHost::~TestHost() { stop(); }

int TestHost::bind(int port) {
  // Port 0 lets the system choose, and the chosen port is returned; a named port returns itself or
  // -1.
  if (port == 0) return impl_->server.bind_to_any_port("127.0.0.1");
  return impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
}

bool TestHost::run() { return impl_->server.listen_after_bind(); }

void TestHost::stop() {
  // Set before the wake so every woken provider's predicate already sees it; without the wake,
  // streams would sit up to 500 ms before closing.
  impl_->stopping = true;
  impl_->events->wake_all();
  impl_->server.stop();
}

}  // namespace folvane::app
