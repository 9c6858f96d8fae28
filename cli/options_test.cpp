/*
 * Tests parsing of the node's command line, the Exit values built for usage errors, help and
 * version, and the configuration check. The parsing tests need no files; the CheckConfig fixture
 * gives each of its tests a temporary folder, and check_config runs on files written there. An
 * Exit carries the code and both output texts, so the tests compare values and start no process.
 * Settings also go the whole way round: they are printed as TOML, parsed again and compared with
 * what they came from.
 */
#include "cli/options.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "pin_node/version.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Takes a vector so that a case can be written as a braced list. The views point at string
// literals, which outlive the call.
common::Result<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

// The cases with several action flags fix a precedence, not "the last one wins": --version before
// --check-config still gives Version, and -h after both gives Help.
TEST(Options, ReadsFlags) {
  struct Case {
    std::vector<std::string_view> args;
    Options expected;
  } cases[] = {
      {{}, {Action::Run, "./config.toml"}},
      {{"--config", "a/b.toml"}, {Action::Run, "a/b.toml"}},
      {{"--config=/etc/pin-node/config.toml"}, {Action::Run, "/etc/pin-node/config.toml"}},
      {{"--check-config"}, {Action::CheckConfig, "./config.toml"}},
      {{"--check-config", "--config", "x.toml"}, {Action::CheckConfig, "x.toml"}},
      {{"--version"}, {Action::Version, "./config.toml"}},
      {{"--version", "--check-config"}, {Action::Version, "./config.toml"}},
      {{"--check-config", "--version", "-h"}, {Action::Help, "./config.toml"}},
      {{"--help"}, {Action::Help, "./config.toml"}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // Ends the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// A help flag does not hide a later mistake: --help --nope is refused for --nope. A --config with
// nothing after it and an empty --config= get the same message, and a bare word is an unexpected
// argument, not an unknown option.
TEST(Options, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--verbose"}, "unknown option --verbose"},
      {{"-x"}, "unknown option -x"},
      {{"--help", "--nope"}, "unknown option --nope"},
      {{"--config"}, "--config needs a file"},
      {{"--config="}, "--config needs a file"},
      {{"--config", "a", "--config", "b"}, "--config is given twice"},
      {{"config.toml"}, "unexpected argument config.toml"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // The parser's message gets the program name in front and the usage text after a blank line. The
  // code is 2, which keeps a bad command line apart from the 1 of a failed configuration check.
  const Exit e = usage_error("unknown option --verbose");
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "pin-node: unknown option --verbose\n\n" + usage_text());
}

TEST(Options, AnswersHelpAndVersion) {
  EXPECT_EQ(answer({Action::Version, "./config.toml"}),
            (Exit{0, std::string("pin-node ") + pin_node::kVersion + "\n", ""}));
  const Exit help = answer({Action::Help, "./config.toml"});
  EXPECT_EQ(help.code, 0);
  // Only the first line and the presence of each flag are fixed, so the rest of the help can be
  // reworded without changing this test.
  EXPECT_TRUE(help.out.starts_with("Usage: pin-node [--config FILE] [--check-config]\n"));
  for (const char* flag : {"--config FILE", "--check-config", "--version", "--help"})
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
}

// A temporary folder for configuration files.
class CheckConfig : public ::testing::Test {
 protected:
  CheckConfig() {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array. It returns that same buffer, which dir_ copies before the array goes out of scope.
    char tmpl[] = "/tmp/check_config_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~CheckConfig() override { fs::remove_all(dir_); }
  // Returns the path so that a call can stand directly as an argument of check_config. The stream
  // is a temporary, closed at the end of its statement, so the text is in the file before the path
  // is used.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

// Holds values that are hard to print: quotes, a backslash, control characters, letters outside
// ASCII, a negative number and a key that is no setting. Tests below search it for "timeout = -3"
// and "unknown_key", so those lines must stay or the tests change with them.
constexpr const char* kGood =
    "device_id = \"dev \\\"1\\\"\\\\x\"\n"
    "owner_id = \"owner\\n\\u0001\\u007f\"\n"
    "bind_address = \"127.0.0.1:9191\"\n"
    "prox_endpoint = \"127.0.0.1:9090\"\n"
    "mount_point = \"/srv/größe\"\n"
    "support_cyfs = true\n"
    "people_id = \"5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj\"\n"
    "server_tls = false\n"
    "timeout = -3\n"
    "unknown_key = 1\n";

TEST_F(CheckConfig, PrintsTheEffectiveSettingsAsTomlThatReadsBackTheSame) {
  const Exit e = check_config(write("c.toml", kGood));
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out,
            "device_id = \"dev \\\"1\\\"\\\\x\"\n"
            "owner_id = \"owner\\n\\u0001\\u007F\"\n"
            "bind_address = \"127.0.0.1:9191\"\n"
            "prox_endpoint = \"127.0.0.1:9090\"\n"
            "mount_point = \"/srv/größe\"\n"
            "support_cyfs = true\n"
            "people_id = \"5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj\"\n"
            "server_tls = false\n"
            "timeout = -3\n");
  // Equal settings from the printed and the original text show that the escaping loses nothing.
  auto again = common::Config::parse(e.out);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *common::Config::parse(kGood));
}

TEST_F(CheckConfig, ReportsWhatStartUpWouldRefuseOrReplaceByDefaults) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  std::ofstream(dir_ / "bad_utf8.toml", std::ios::binary) << "device_id = \"\xff\"\n";
  fs::create_directory(dir_ / "folder.toml");
  // type.toml is kGood with the 12 characters of "timeout = -3" replaced, so the value is the one
  // difference: -3 passes in the test above and 300 is refused.
  struct Case {
    std::string path;
    std::vector<std::string> expected;  // substrings of standard error
  } cases[] = {
      {(dir_ / "absent.toml").string(), {"error: cannot find config file "}},
      {(dir_ / "folder.toml").string(), {"error: cannot read config file ", "Is a directory"}},
      {(dir_ / "bad_utf8.toml").string(), {"stream did not contain valid UTF-8"}},
      {write("missing.toml", "device_id = \"1\"\n"),
       {"missing.toml: missing field `owner_id`", "\"eeee\"", "default"}},
      {write("type.toml", std::string(kGood).replace(std::string(kGood).find("timeout = -3"), 12,
                                                     "timeout = 300")),
       {"type.toml: ", "timeout"}},
  };
  for (const auto& c : cases) {
    const Exit e = check_config(c.path);
    EXPECT_EQ(e.code, 1) << c.path;
    EXPECT_EQ(e.out, "") << c.path;
    // Parts are searched for one by one, since the messages also hold the changing name of the
    // temporary folder.
    for (const auto& part : c.expected) EXPECT_NE(e.err.find(part), std::string::npos) << e.err;
  }
}

TEST(NodeConfigLines, ShowEverySettingAsTomlReadsIt) {
  common::NodeConfig node;
  EXPECT_EQ(
      node_config_lines(node),
      (std::vector<std::string>{
          "state_dir = \"pin-node-state\"", "max_queued = 1000000", "retention = \"7d\"",
          "max_finished = 100000", "sync = \"full\"", "pin_workers = 1", "walk_in_flight = 16",
          "stack_request_timeout = \"1m\"", "stack_publish_timeout = \"0s\"", "allowed_roots = []",
          "tokens_file = \"\"", "protect_probes = false", "report_tls = false",
          "report_ca_file = \"\"", "report_cert_file = \"\"", "report_key_file = \"\"",
          "report_server_name = \"\"", "recheck_interval = \"1d\"", "recheck_rate = 10"}));
  // What is shown reads back as the same settings.
  node.state_dir = "/var/lib/a \"b\"";
  // 36 hours is no whole number of days, so a text that counted days alone would not read back the
  // same.
  node.retention = std::chrono::hours(36);
  node.sync = common::NodeConfig::Sync::normal;
  node.max_queued = 5;
  node.walk_in_flight = 1;
  node.stack_publish_timeout = std::chrono::hours(2);
  // The quotes here and in state_dir must be escaped, or the text would not parse.
  node.allowed_roots = {"/mnt/a", "/mnt/\"b\""};
  node.tokens_file = "/etc/pin-node/tokens.toml";
  node.protect_probes = true;
  node.socket_mode = 0660;
  node.report_tls = true;
  node.report_ca_file = "ca.pem";
  node.report_cert_file = "c.pem";
  node.report_key_file = "k.pem";
  node.report_server_name = "reports.example";
  node.recheck_interval = std::chrono::seconds(0);
  node.recheck_rate = 1000;
  // The printed text names state_dir, so the expected value is marked as having it given too.
  node.state_dir_given = true;
  // node_config_lines returns the keys without their table header, which is added here before
  // parsing.
  std::string text = "[node]\n";
  for (const auto& line : node_config_lines(node)) text += line + "\n";
  auto read = common::NodeConfig::parse(text);
  ASSERT_TRUE(read.has_value()) << read.error().front();
  EXPECT_EQ(read.value(), node);
}

TEST_F(CheckConfig, RunsThePluggedInChecksAndNodeTable) {
  const std::string path = write("c.toml", kGood);
  CheckExtras extras;
  using NodeLines = common::Result<std::vector<std::string>, std::vector<std::string>>;
  // unknown_key is not among the printed settings, so finding it shows that the callback gets the
  // text of the file itself.
  extras.node_table = [](std::string_view text) -> NodeLines {
    if (text.find("unknown_key") == std::string_view::npos)
      return common::unexpected(std::vector<std::string>{"no"});
    return std::vector<std::string>{"state_dir = \"pin-node-state\"", "max_queued = 1000000"};
  };
  Exit e = check_config(path, extras);
  ASSERT_EQ(e.code, 0) << e.err;
  // The blank line and the [node] header come from check_config: the callback returned neither.
  EXPECT_TRUE(
      e.out.ends_with("timeout = -3\n\n[node]\nstate_dir = \"pin-node-state\"\n"
                      "max_queued = 1000000\n"))
      << e.out;

  extras.node_table = [](std::string_view) -> NodeLines {
    return common::unexpected(
        std::vector<std::string>{"[node] max_queued must be at least 1", "[node] sync is wrong"});
  };
  extras.checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    return "bind_address " + c.bind_address + " cannot be used";
  });
  // A check that returns no value has found nothing and adds no line.
  extras.checks.push_back([](const common::Config&) { return std::optional<std::string>(); });
  e = check_config(path, extras);
  EXPECT_EQ(e.code, 1);
  // Problems of the table and of the checks are reported in one run, the table's first. Only the
  // table's get the path of the file in front.
  EXPECT_EQ(e.err, "error: " + path + ": [node] max_queued must be at least 1\n" +
                       "error: " + path + ": [node] sync is wrong\n" +
                       "error: bind_address 127.0.0.1:9191 cannot be used\n");
}

}  // namespace
}  // namespace cli
