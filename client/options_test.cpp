/*
 * Checks parse_options through its results alone: full command lines against the expected fields,
 * the priority of help, and a table of faulty command lines against their exact messages. Each
 * test goes through the small parse helper, which lets the arguments be written as a braced list.
 */
#include "client/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace client {
namespace {

using namespace std::chrono_literals;

// The span passed on views this function's own vector. That is sound because the returned Options
// owns its strings and keeps no view into the arguments.
common::Result<Options, std::string> parse(std::string_view command,
                                           std::vector<std::string_view> args) {
  return parse_options(command, args);
}

TEST(ClientOptions, ReadsEachSubcommand) {
  auto pin = parse(
      "pin", {"photos/2024", "--id", "7", "--bucket=b", "--pubkey", "QmX", "--wait", "--timeout",
              "90s", "--json", "--url", "http://h:1", "--retries=0", "--token-file", "t"});
  ASSERT_TRUE(pin) << pin.error();
  EXPECT_EQ(pin->command, Command::Pin);
  // Comparing the whole struct checks the fields that were not meant to change as well. The values
  // follow the declaration order of PinArgs, so reordering its members breaks this line.
  EXPECT_EQ(pin->pin, (PinArgs{"photos/2024", "7", "b", "QmX", true, 90s}));
  // Retries of 0 shows that the lower bound is accepted and replaces the default of 3; config
  // stays empty because no --config was given.
  EXPECT_EQ(pin->common, (Common{std::nullopt, "http://h:1", "t", 0, true}));

  auto status = parse("status", {"0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a", "--config", "c.toml"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->request_id, "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a");
  EXPECT_EQ(status->common.config, "c.toml");
  EXPECT_EQ(status->common.retries, 3);

  auto list = parse("ls", {"--status", "queued,pinning", "--id=7", "--limit", "1000"});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->list, (ListArgs{"queued,pinning", "7", 1000}));

  // "--" ends the flags: a path may begin with a dash.
  auto dashed = parse("pin", {"--id", "1", "--", "-odd name"});
  ASSERT_TRUE(dashed) << dashed.error();
  EXPECT_EQ(dashed->pin.path, "-odd name");
}

TEST(ClientOptions, HelpWinsOverAnythingElse) {
  for (std::string_view command : {"pin", "status", "ls"}) {
    // The unknown flag stands before -h on purpose: read in order, it would be reported first.
    auto o = parse(command, {"--bogus", "-h"});
    ASSERT_TRUE(o) << command;
    EXPECT_TRUE(o->help);
    EXPECT_TRUE(help_text(o->command).starts_with("Usage: pin-node " + std::string(command)));
  }
}

TEST(ClientOptions, UsageErrors) {
  // One faulty command line and the message it must give, word for word.
  struct Case {
    std::string_view command;
    std::vector<std::string_view> args;
    std::string error;
  };
  // Rows sit at the edges of the ranges where they can: 11 retries against a limit of 10, and list
  // limits of 0 and 1001 against 1 to 1000. A flag known to one command, such as --limit, must be
  // unknown to another.
  const std::vector<Case> cases = {
      {"pin", {"--id", "1"}, "pin needs the PATH to pin"},
      {"pin", {"a"}, "pin needs --id ID"},
      {"pin", {"a", "b", "--id", "1"}, "unexpected argument b"},
      {"pin", {"a", "--id"}, "--id needs a value"},
      {"pin", {"a", "--id="}, "--id needs a value"},
      {"pin", {"a", "--id", "1", "--id", "2"}, "--id is given twice"},
      {"pin", {"a", "--id", "1", "--wait", "--wait"}, "--wait is given twice"},
      {"pin", {"a", "--id", "1", "--wait=yes"}, "--wait takes no value"},
      {"pin", {"a", "--id", "1", "--timeout", "5s"}, "--timeout needs --wait"},
      {"pin",
       {"a", "--id", "1", "--wait", "--timeout", "5"},
       "--timeout must be a duration such as \"30s\", \"10m\" or \"1h\", not 5"},
      {"pin",
       {"a", "--id", "1", "--wait", "--timeout", "0s"},
       "--timeout must be a duration such as \"30s\", \"10m\" or \"1h\", not 0s"},
      {"pin", {"a", "--id", "1", "--limit", "3"}, "unknown option --limit"},
      {"pin",
       {"a", "--id", "1", "--retries", "11"},
       "--retries must be a whole number from 0 to 10, not 11"},
      {"pin",
       {"a", "--id", "1", "--retries", "-1"},
       "--retries must be a whole number from 0 to 10, not -1"},
      {"status", {}, "status needs the request id RID"},
      {"status", {"a", "b"}, "unexpected argument b"},
      {"status", {"a", "--wait"}, "unknown option --wait"},
      {"ls", {"x"}, "unexpected argument x"},
      {"ls", {"--limit", "0"}, "--limit must be a whole number from 1 to 1000, not 0"},
      {"ls", {"--limit", "1001"}, "--limit must be a whole number from 1 to 1000, not 1001"},
      {"ls", {"--limit", "ten"}, "--limit must be a whole number from 1 to 1000, not ten"},
      {"ls", {"--url"}, "--url needs a value"},
      {"ls", {"-x"}, "unknown option -x"},
  };
  // The assertion ends the test at the first line that is wrongly accepted, since there is then no
  // error to compare.
  for (const Case& c : cases) {
    auto o = parse(c.command, c.args);
    ASSERT_FALSE(o) << c.command << " " << c.error;
    EXPECT_EQ(o.error(), c.error) << c.command;
  }
}

}  // namespace
}  // namespace client
