#include "logger/logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace logger {
namespace {

TEST(Filter, DirectivesMatchTargetAndItsChildren) {
  struct Case {
    const char* filter;
    const char* target;
    Level expected;
  } cases[] = {
      {"", "engine::http_node", Level::Error},
      {"info", "engine::http_node", Level::Info},
      {"warn,engine=debug", "engine::http_node", Level::Debug},
      {"warn,engine=debug", "engines", Level::Warn},
      {"warn,engine=debug", "runtime::listener_handle", Level::Warn},
      {"engine=debug,engine::http_node=off", "engine::http_node", Level::Off},
      {"engine::http_node=trace", "engine", Level::Error},
      {" INFO , runtime = warn ", "runtime::prox_handle", Level::Warn},
      {"bogus=loud,info", "x", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.expected)
        << c.filter << " / " << c.target;
  }
  EXPECT_EQ(Filter::parse("error,ood_lib=trace").max_level(), Level::Trace);
}

TEST(Format, LineHasNanosecondUtcTimePaddedLevelAndTarget) {
  std::string line = format_line(Level::Info, "engine::http_node", "Server listening on x");
  std::regex re(
      R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z INFO  engine::http_node\] Server listening on x$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_NE(format_line(Level::Error, "t", "m").find(" ERROR t] m"), std::string::npos);
}

TEST(Setup, SecondSetupSwapsLoggerButRegistersOneShim) {
  replace_logger(std::make_shared<WorkingLogger>(Filter::parse("error"), false));
  EXPECT_FALSE(level_enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Info, "engine::http_node"));
  replace_logger(std::make_shared<WorkingLogger>(Filter::parse("info"), false));
  EXPECT_TRUE(level_enabled(Level::Info));
  EXPECT_TRUE(enabled(Level::Info, "engine::http_node"));
  EXPECT_EQ(registered_shims(), 1);
}

}  // namespace
}  // namespace logger
