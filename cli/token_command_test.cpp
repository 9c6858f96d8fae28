/*
 * Runs the token command on real files in a temporary folder. The fixture writes a configuration
 * that names a tokens file but does not create that file. One test adds, lists and revokes in
 * sequence, each step building on what the earlier ones left; the other goes through refused
 * orders and checks the status and a part of the message.
 */
#include "cli/token_command.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace cli {
namespace {

namespace fs = std::filesystem;

// Takes strings because some arguments are paths built at run time. The views point into args,
// which lives until the call has returned.
Exit run(std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return token_command(views);
}

class TokenCommand : public ::testing::Test {
 protected:
  TokenCommand() {
    char tmpl[] = "/tmp/pin_token_cmd_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config_ = (dir_ / "config.toml").string();
    tokens_ = (dir_ / "tokens.toml").string();
    std::ofstream(config_) << "[node]\ntokens_file = \"" << tokens_ << "\"\n";
  }
  ~TokenCommand() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string config_;
  std::string tokens_;
};

TEST_F(TokenCommand, AddsListsAndRevokes) {
  const Exit added = run({"add", "frame", "--scope", "pin", "--scope=read", "--path", "photos/",
                          "--path=/docs", "--config", config_});
  ASSERT_EQ(added.code, 0) << added.err;
  // Only the token on standard output.
  ASSERT_EQ(added.out.size(), 52u) << added.out;
  // With position 0, rfind can match only at the start, so this tests a prefix.
  EXPECT_EQ(added.out.rfind("pinnode_", 0), 0u);
  // The path was given as /docs and is reported as docs/, without the leading slash and with a
  // closing one.
  EXPECT_NE(added.err.find("added token \"frame\" (scopes pin, read; paths photos/,docs/)"),
            std::string::npos)
      << added.err;
  // Searches for the first 51 of the 52 characters, so that a token in the middle of a line would
  // be found as well.
  EXPECT_EQ(added.err.find(added.out.substr(0, 51)), std::string::npos);
  ASSERT_EQ(run({"add", "ops", "--scope", "delete,read", "--config=" + config_}).code, 0);

  const Exit listed = run({"list", "--config", config_});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Scopes are listed in a fixed order, not as given: delete,read shows as read,delete.
  EXPECT_EQ(listed.out,
            "NAME   SCOPES       PATHS\n"
            "frame  pin,read     photos/,docs/\n"
            "ops    read,delete  (any)\n");
  EXPECT_EQ(listed.out.find(added.out.substr(0, 51)), std::string::npos);

  const Exit again = run({"add", "frame", "--scope", "read", "--config", config_});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already in"), std::string::npos) << again.err;

  const Exit revoked = run({"revoke", "frame", "--config", config_});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_NE(revoked.out.find("revoked token \"frame\""), std::string::npos);
  // Revoking a name that is already gone is a failure, not a silent success.
  EXPECT_EQ(run({"revoke", "frame", "--config", config_}).code, 1);
  EXPECT_EQ(run({"revoke", "ops", "--config", config_}).code, 0);
  EXPECT_EQ(run({"list", "--config", config_}).out, "no tokens in \"" + tokens_ + "\"\n");
}

TEST_F(TokenCommand, SaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
  };
  // This configuration can be read but names no tokens file. The command line is right, so the
  // status is 1 and not 2.
  const std::string other = (dir_ / "other.toml").string();
  std::ofstream(other) << "device_id = \"x\"\n";
  // The cases with status 2 are refused while the arguments are parsed, before a configuration is
  // looked for, so they need no usable --config.
  const Case cases[] = {
      {{}, 2, "token needs a command"},
      {{"remove", "x"}, 2, "unknown token command remove"},
      {{"add"}, 2, "token add needs one NAME"},
      {{"add", "a", "b", "--scope", "pin"}, 2, "token add needs one NAME"},
      {{"add", "a"}, 2, "token add needs --scope"},
      {{"add", "a", "--scope", "write"}, 2, "unknown scope \"write\""},
      {{"add", "a", "--scope"}, 2, "--scope needs a value"},
      {{"list", "x"}, 2, "token list takes no NAME"},
      {{"revoke", "a", "--path", "x"}, 2, "--scope and --path go with token add only"},
      {{"list", "--config", "a", "--config", "b"}, 2, "--config is given twice"},
      {{"list", "--verbose"}, 2, "unknown option --verbose"},
      {{"list", "--config", (dir_ / "none.toml").string()}, 1, "cannot find config file"},
      {{"list", "--config", other}, 1, "names no tokens file"},
      {{"add", "a b", "--scope", "pin", "--config", config_}, 1, "the name \"a b\" is not"},
      {{"add", "a", "--scope", "pin", "--path", "../x", "--config", config_},
       1,
       "has a \"..\" component"},
  };
  for (const Case& c : cases) {
    const Exit e = run(c.args);
    EXPECT_EQ(e.code, c.code) << e.err;
    EXPECT_NE(e.err.find(c.err), std::string::npos) << e.err;
    if (c.code == 2) {
      EXPECT_NE(e.err.find(token_usage_text()), std::string::npos);
    }
  }
  EXPECT_EQ(run({"--help"}).out, token_usage_text());
  // The add orders refused for their name or path must fail before they create the tokens file.
  EXPECT_FALSE(fs::exists(tokens_));
}

}  // namespace
}  // namespace cli
