// Starts folvane_test_host on a free port (it announces itself with a line
// "LISTENING <port>" after any log lines) and stops it again. Used by the
// host's protocol tests and by the command-layer benchmark; the including
// target defines FOLVANE_TEST_HOST, FOLVANE_APP_CONFIG and FOLVANE_PDFIUM_DIR.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace folvane::testkit {

class HostProcess {
 public:
  explicit HostProcess(const std::string& page_dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(FOLVANE_TEST_HOST, FOLVANE_TEST_HOST, "--port", "0", "--page-dir",
              page_dir.c_str(), "--config", FOLVANE_APP_CONFIG, "--pdfium",
              FOLVANE_PDFIUM_DIR, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("LISTENING ", 0) == 0) {
        port_ = std::stoi(line.substr(10));
        break;
      }
      line.clear();
    }
    ::close(out[0]);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // -1 when the host did not start.
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace folvane::testkit
