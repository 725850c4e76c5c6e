#include "folvane/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace folvane::log {
namespace {

TEST(LogFilterTest, Directives) {
  struct Case {
    std::optional<std::string> filter;
    const char* target;
    Level level;
    bool enabled;
  } cases[] = {
      {std::nullopt, "folvane_desktop", Level::Info, true},
      {std::nullopt, "folvane_desktop", Level::Debug, false},
      {"warn", "folvane_desktop", Level::Info, false},
      {"warn,folvane_core::renderer=debug", "folvane_core::renderer::engine",
       Level::Debug, true},
      {"warn,folvane_core::renderer=debug", "folvane_core::renderers",
       Level::Info, false},
      {"folvane_core=error,folvane_core::sign=info",
       "folvane_core::sign::crypto", Level::Info, true},
      {"folvane_core=error,folvane_core::sign=info", "folvane_core::search",
       Level::Warn, false},
      {"off", "folvane_desktop", Level::Error, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> f;
    if (c.filter) f = *c.filter;
    EXPECT_FALSE(apply_filter(f).has_value());
    EXPECT_EQ(enabled(c.target, c.level), c.enabled)
        << (c.filter ? *c.filter : "<unset>") << " " << c.target;
  }
  apply_filter(std::nullopt);
}

TEST(LogFilterTest, BadFilters) {
  // Unparsable: one stderr line, nothing written at all.
  auto line = apply_filter(std::string_view("folvane=loud"));
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("FOLVANE_LOG"), std::string::npos);
  EXPECT_FALSE(enabled("folvane_desktop", Level::Error));
  // Not valid text: one stderr line, INFO applies.
  for (std::string_view bad :
       {std::string_view("\xff\xfe"), std::string_view("\xc0\xaf"),
        std::string_view("debug,\xed\xa0\x80=warn")}) {
    line = apply_filter(bad);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(enabled("folvane_desktop", Level::Info));
    EXPECT_FALSE(enabled("folvane_desktop", Level::Debug));
  }
  apply_filter(std::nullopt);
}

// One event is one line: UTC time stamp, level, target, message; a line
// break inside the message cannot start a line of its own.
TEST(LogOutputTest, OneLinePerEvent) {
  apply_filter(std::nullopt);
  testing::internal::CaptureStdout();
  info("folvane_core::renderer::engine", "Datei /tmp/a\nINFO gefälscht\r");
  debug("folvane_core::renderer::engine", "nicht geschrieben");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d+Z "
                      "(\\x1b\\[[0-9;]*m)?INFO")))
      << out;
  EXPECT_NE(out.find(" folvane_core::renderer::engine: Datei /tmp/a\\nINFO "
                     "gefälscht\\r\n"),
            std::string::npos)
      << out;
}

// Runs the log probe with standard output on a terminal or a pipe and the
// given NO_COLOR (nullptr: unset); returns what it wrote.
std::string probe_output(bool terminal, const char* no_color) {
  int reader = -1, writer = -1;
  if (terminal) {
    if (openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0)
      return "openpty failed";
  } else {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    reader = fds[0];
    writer = fds[1];
  }
  std::vector<std::string> env{"FOLVANE_LOG=info", "TERM=xterm-256color"};
  if (no_color != nullptr) env.push_back(std::string("NO_COLOR=") + no_color);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(writer, STDOUT_FILENO);
    close(reader);
    close(writer);
    execle(FOLVANE_LOG_PROBE, FOLVANE_LOG_PROBE, nullptr, envp.data());
    _exit(127);
  }
  close(writer);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string out;
  char buf[512];
  // A terminal's reader reports an error once the other side is closed.
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) out.append(buf, n);
  close(reader);
  return out;
}

// Colour escapes only on a terminal, and never when NO_COLOR asks for none.
TEST(LogOutputTest, ColourOnlyOnATerminalWithoutNoColor) {
  const struct {
    bool terminal;
    const char* no_color;
    bool coloured;
  } cases[] = {
      {false, nullptr, false},  // a file, a pipe, the journal
      {false, "1", false},     {true, nullptr, true}, {true, "1", false},
      {true, "", true},  // an empty NO_COLOR does not count as set
  };
  for (const auto& c : cases) {
    const std::string out = probe_output(c.terminal, c.no_color);
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                 ", NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    ASSERT_NE(out.find("folvane_probe: Probe"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
  }
}

}  // namespace
}  // namespace folvane::log
