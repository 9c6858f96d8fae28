/*
 * Pins the exact JSON text written by PacketRes, PongState and append_json_string, byte for byte:
 * key order, no white space, escapes and number digits. The struct tests compare whole strings, so
 * a moved or renamed key fails them. The last two tests also feed the output to Boost.JSON, so
 * that a separate parser has to accept it.
 */
#include "common/meta.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

namespace common {
namespace {

TEST(Meta, PacketResIsCompactAndOrdered) {
  // The values are positional: swapping two text members of PacketRes would still compile and show
  // only as wrong JSON here.
  PacketRes res{std::string(Pubkey::kDefaultText), "a/b", "", false,
                "now add pin into async task queue"};
  EXPECT_EQ(res.to_json(),
            R"({"pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","file":"a/b",)"
            R"("file_id":"","failed":false,"cause":"now add pin into async task queue"})");
  res.failed = true;
  res.file = "say \"hi\"\n";
  EXPECT_EQ(res.to_json(),
            R"({"pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","file":"say \"hi\"\n",)"
            R"("file_id":"","failed":true,"cause":"now add pin into async task queue"})");
}

TEST(Meta, PongStateEncodesStatisticsExactly) {
  PongState zero{{0, 0}, false, "cyfs not support", false, "0.1.0", "1700000000000"};
  EXPECT_EQ(zero.to_json(),
            R"({"ood_status":{"count":0,"storage_size":0},"pong":false,)"
            R"("cause":"cyfs not support","cyfs":false,"version":"0.1.0","date":"1700000000000"})");
  // 18446744073709551615 is far above 2^53, so a writer that went through a double would round it.
  // The second value differs by one, which also exposes swapped members.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  PongState max{{kMax, kMax - 1}, true, "", true, "", ""};
  EXPECT_EQ(max.to_json(),
            R"({"ood_status":{"count":18446744073709551615,"storage_size":18446744073709551614},)"
            R"("pong":true,"cause":"","cyfs":true,"version":"","date":""})");
}

TEST(Meta, JsonStringEscapes) {
  using namespace std::string_view_literals;
  // The entry with an embedded NUL needs the sv suffix, since a view built from a plain literal
  // would end at the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"/\x7f", "\"/\x7f\""},
      {"h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 as it is
  };
  for (const auto& [in, out] : cases) {
    // Starting from "x" proves that the function appends and keeps what the string already held.
    std::string s = "x";
    append_json_string(s, in);
    EXPECT_EQ(s, "x" + std::string(out));
  }
}

// Whatever bytes a reply echoes (a client's text, a stack's error message), the JSON stays
// valid UTF-8: each byte that is not part of a well-formed sequence becomes U+FFFD.
TEST(Meta, JsonStringsAreAlwaysValidUtf8) {
  // The first literal is split after \xff because a hex escape swallows each hex digit that
  // follows, and "b" is one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\x80", "\uFFFD"},                                // lone continuation
      {"cut \xe2\x82", "cut \uFFFD\uFFFD"},              // cut short at the end
      {"\xe2\x28\xa1", "\uFFFD(\uFFFD"},                 // broken in the middle
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"ok \xc3\xa9\xf0\x9f\x98\x80 \xff\"", "ok \xc3\xa9\xf0\x9f\x98\x80 \uFFFD\\\""},
  };
  for (const auto& [in, out] : cases) {
    std::string json;
    append_json_string(json, in);
    EXPECT_EQ(json, "\"" + std::string(out) + "\"");
    boost::system::error_code ec;
    auto value = boost::json::parse(json, ec);
    EXPECT_FALSE(ec) << json;
  }
}

TEST(Meta, EveryAsciiByteSurvivesAJsonReader) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xc3\xa9";
  std::string json;
  append_json_string(json, all);
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  ASSERT_FALSE(ec) << json;
  // as_string below needs a string value, so a failure has to stop the test here.
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(std::string_view(value.as_string()), all);
}

}  // namespace
}  // namespace common
