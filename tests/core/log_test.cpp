#include "folvane/base/log.h"

#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
}  // namespace folvane::log
