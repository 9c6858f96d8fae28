/*
 * Checks that Config::parse accepts a complete file, rejects bad input with the expected text, and
 * names the right key when several are wrong. Most cases start from kFull: toml_with renders it as
 * nine TOML lines, with one key changed or dropped if asked, and parse_error turns the outcome
 * into one string to compare. The lines come out in kFull's order, and the line numbers expected
 * in syntax errors depend on that order.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/base58.h"

namespace common {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// A complete file, every value different from the default.
const Lines kFull = {
    {"device_id", R"("dev")"},
    {"owner_id", R"("own")"},
    {"bind_address", R"("127.0.0.1:8080")"},
    {"prox_endpoint", R"("10.0.0.1:9000")"},
    {"mount_point", R"("/data")"},
    {"support_cyfs", "true"},
    {"people_id", R"("5aSixgLuJjfrNKn9D4z66TEM6oxL3uNmWCWHk52cJDKR")"},
    {"server_tls", "false"},
    {"timeout", "30"},
};

// kFull with one key's value replaced, or the key dropped when `value` is nothing.
std::string toml_with(const std::string& key, std::optional<std::string> value,
                      const std::string& extra = "") {
  std::string text;
  // An empty `key` matches no entry, so all nine lines stay and `value` is not read; tests use
  // that when they only append `extra`.
  for (const auto& [k, v] : kFull) {
    if (k == key && !value) continue;
    text += k + " = " + (k == key ? *value : v) + "\n";
  }
  return text + extra;
}

// A successful parse gives the marker "<parsed>", so a case that wrongly succeeds fails its
// comparison with a readable text.
std::string parse_error(const std::string& text) {
  auto cfg = Config::parse(text);
  if (cfg) return "<parsed>";
  return cfg.error();
}

TEST(Config, ParsesAllNineKeysAndIgnoresUnknownOnes) {
  // The `timeout` under [table] has the wrong type yet does no harm, because only top-level keys
  // are matched against the fields.
  auto cfg =
      Config::parse(toml_with("", std::nullopt, "extra = [1, \"x\"]\n[table]\ntimeout = \"no\"\n"));
  ASSERT_TRUE(cfg) << cfg.error();
  // Filled by position, so the values must follow the member order in Config; two swapped strings
  // would still compile.
  Config expected{"dev",
                  "own",
                  "127.0.0.1:8080",
                  "10.0.0.1:9000",
                  "/data",
                  true,
                  "5aSixgLuJjfrNKn9D4z66TEM6oxL3uNmWCWHk52cJDKR",
                  false,
                  30};
  EXPECT_EQ(*cfg, expected);
}

TEST(Config, EachMissingKeyIsNamed) {
  for (const auto& [key, value] : kFull)
    EXPECT_EQ(parse_error(toml_with(key, std::nullopt)), "missing field `" + key + "`");
  // With several missing, the first in declaration order is reported.
  EXPECT_EQ(parse_error("timeout = 1\nserver_tls = true\n"), "missing field `device_id`");
  // Empty text is valid TOML with no keys, so it fails in the missing-key scan and not in the
  // reader.
  EXPECT_EQ(parse_error(""), "missing field `device_id`");
}

TEST(Config, TimeoutRange) {
  const std::pair<std::string, int> ok[] = {{"127", 127}, {"-128", -128}, {"0", 0}, {"-5", -5}};
  for (const auto& [text, value] : ok) {
    auto cfg = Config::parse(toml_with("timeout", text));
    ASSERT_TRUE(cfg) << text << ": " << cfg.error();
    EXPECT_EQ(cfg->timeout, value);
  }
  // A negative wait means none rather than an endless one.
  EXPECT_EQ(Config::parse(toml_with("timeout", "-5"))->online_timeout_secs(), 0u);
  EXPECT_EQ(Config::parse(toml_with("timeout", "127"))->online_timeout_secs(), 127u);
}

TEST(Config, WrongTypesAndValues) {
  // The range is checked on the 64-bit value before it is narrowed: cast first, 128 would become
  // -128 and 9223372036854775807 would become -1, and both would pass.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"timeout", "128"},
       "invalid value for `timeout`: expected an integer in -128..127, found 128"},
      {{"timeout", "-129"},
       "invalid value for `timeout`: expected an integer in -128..127, found -129"},
      {{"timeout", "9223372036854775807"},
       "invalid value for `timeout`: expected an integer in -128..127, found 9223372036854775807"},
      {{"timeout", R"("15")"},
       "invalid type for `timeout`: expected an integer in -128..127, found string"},
      {{"timeout", "1.5"},
       "invalid type for `timeout`: expected an integer in -128..127, found float"},
      {{"support_cyfs", "1"}, "invalid type for `support_cyfs`: expected a boolean, found integer"},
      {{"server_tls", R"("true")"},
       "invalid type for `server_tls`: expected a boolean, found string"},
      {{"device_id", "1234"}, "invalid type for `device_id`: expected a string, found integer"},
      {{"people_id", R"(["a"])"}, "invalid type for `people_id`: expected a string, found array"},
      {{"bind_address", "{ host = \"x\" }"},
       "invalid type for `bind_address`: expected a string, found table"},
      {{"mount_point", "1979-05-27"},
       "invalid type for `mount_point`: expected a string, found date"},
  };
  for (const auto& [kv, error] : cases)
    EXPECT_EQ(parse_error(toml_with(kv.first, kv.second)), error) << kv.second;
}

TEST(Config, FirstBadKeyInFileOrderIsReported) {
  // The reader's tables are sorted by key; the report must follow the file.
  std::string text = "timeout = \"x\"\n" + toml_with("timeout", std::nullopt);
  // The text now starts with a bad timeout, followed by device_id = 7, also bad; in sorted key
  // order device_id would be reported instead. The usual timeout line was dropped because a
  // duplicate key is a syntax error.
  text.replace(text.find("\"dev\""), 5, "7");
  EXPECT_EQ(parse_error(text),
            "invalid type for `timeout`: expected an integer in -128..127, found string");
}

TEST(Config, SyntaxErrorsCarryThePosition) {
  const std::pair<std::string, std::string> cases[] = {
      {toml_with("", std::nullopt, "device_id = \"again\"\n"), "at line 10, column "},
      {toml_with("owner_id", "\"unterminated"), "at line 2, column "},
      {toml_with("mount_point", ""), "at line 5, column "},
      {toml_with("", std::nullopt, "= 1\n"), "at line 10, column "},
  };
  for (const auto& [text, position] : cases) {
    auto error = parse_error(text);
    EXPECT_NE(error, "<parsed>") << text;
    // The reader's description comes first, then the position.
    const std::size_t at = error.find(" " + position);
    ASSERT_NE(at, std::string::npos) << error;
    // A match beyond index 0 shows that some description precedes the position.
    EXPECT_GT(at, 0u) << error;
  }
}

// The node prints the diagnostic as one "eeee" line, whatever the reader quotes from the file.
TEST(Config, DiagnosticIsOneLine) {
  // In the raw literals \n, \r and \t are a backslash and a letter, which is the escaped form
  // expected in the message.
  const std::pair<std::string, std::string> cases[] = {
      {toml_with("support_cyfs", "t"), R"(saw 't\n' at line 6, column )"},
      {toml_with("server_tls", "f\r"), R"(saw 'f\r' at line 8, column )"},
      {toml_with("support_cyfs", "tru\t1"), R"(saw 'tru\t' at line 6, column )"},
  };
  for (const auto& [text, quoted] : cases) {
    auto error = parse_error(text);
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
    EXPECT_NE(error.find(quoted), std::string::npos) << error;
  }
}

TEST(Config, DefaultPeopleIdIsA32ByteObjectId) {
  std::string_view id = Config::kDefaultPeopleId;
  EXPECT_EQ(id.size(), 44u);
  auto bytes = base58_decode(id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_EQ(Config().people_id, id);
}

}  // namespace
}  // namespace common
