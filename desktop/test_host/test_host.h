// The loopback test host: serves the page files and answers the page's
// script interface over HTTP on 127.0.0.1 with the real Dispatcher.
//
// Protocol (what desktop/bridge/http_transport.js speaks):
//   GET  /, /index.html          the page, with <script
//   src="/__folvane_bridge.js">
//                                as its first script and the application's
//                                Content-Security-Policy header
//   GET  /<file>                 other page files from the page folder
//   GET  /__folvane_bridge.js    the bridge joined with its HTTP transport
//   POST /__invoke               {command, args} -> 200 {ok:true, reply} or
//                                {ok:false, error}
//   POST /invoke/<command>       body: the argument object -> 200 with the JSON
//                                reply, or 422 with the error text (plain text)
//   GET  /__events, /events      server-sent events, each one unnamed message
//                                "data: <JSON item>": {event, payload} for a
//                                backend event, {drop: true, paths} for a
//                                file drop
//   POST /__dialog               {kind, options} -> {answer} from the queue
//   POST /__shell/open           {url} -> recorded
// Test controls:
//   POST /__test/drop            {paths} -> delivered to onFileDrop handlers
//   POST /__test/dialogs         [{kind, answer}, ...] appended to the queue
//   GET  /__test/dialogs/unanswered  dialogs that found no matching answer
//   POST /__test/emit            {event, payload} -> sent as a backend event
//   GET  /__test/opened          URLs passed to shell.open, in order
#pragma once

#include <memory>
#include <string>

namespace folvane::app {

struct TestHostOptions {
  std::string page_dir;
  std::string config_path;  // the application context (CSP)
  std::string pdfium_dir;
};

class TestHost {
 public:
  explicit TestHost(TestHostOptions options);
  ~TestHost();
  // Binds 127.0.0.1:port (0 picks a free port); returns the port or -1.
  int bind(int port);
  // Serves until stop() (blocking).
  bool run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace folvane::app
