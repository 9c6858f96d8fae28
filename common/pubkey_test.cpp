#include "common/pubkey.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct ParseCase {
  std::string text;
  // Expected display on success; empty when an error is expected.
  std::string display;
  ParsePubkeyError error = ParsePubkeyError::Invalid;
};

// Version 1, raw codec, identity hash of the bytes 1..30: 34 bytes in byte form.
constexpr std::string_view kIdentity34 = "bafkqahqbaibqibiga4eascqlbqgq4dyqcejbgfavcylrqgi2dmob2hq";

TEST(Pubkey, ParseTable) {
  const std::string v0(Pubkey::kDefaultText);
  std::string v0_bad = v0;
  v0_bad[20] = 'l';  // not in the base58 alphabet
  const ParseCase cases[] = {
      {v0, v0},
      {std::string(kIdentity34), std::string(kIdentity34)},
      // Same CID in base58btc and in upper-case base32: displayed in the standard form.
      {"z2kJJTvKrwspckX4UiJExAnzWsu2dmKmiq87p2tvqajrPos", std::string(kIdentity34)},
      {"BAFKQAHQBAIBQIBIGA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2DMOB2HQ", std::string(kIdentity34)},
      // dag-pb, sha2-256 digest truncated to 30 bytes.
      {"bafybehrm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhcy",
       "bafybehrm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhcy"},
      // The length check comes before any decoding.
      {std::string(60, 'Q'), "", ParsePubkeyError::WrongSize},
      {v0 + std::string(14, '1'), "", ParsePubkeyError::WrongSize},
      {std::string(59, 'Q'), "", ParsePubkeyError::Invalid},
      // Valid CIDs whose byte form is not 34 bytes.
      {"bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq", "",
       ParsePubkeyError::WrongSize},
      {"bafkqahibaibqibiga4eascqlbqgq4dyqcejbgfavcylrqgi2dmob2", "", ParsePubkeyError::WrongSize},
      {"", "", ParsePubkeyError::Invalid},
      {v0_bad, "", ParsePubkeyError::Invalid},
      {"hello", "", ParsePubkeyError::Invalid},
      {"z" + v0, "", ParsePubkeyError::Invalid},
  };
  for (const auto& c : cases) {
    auto key = Pubkey::parse(c.text);
    if (c.display.empty()) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(key) << c.text << ": " << to_string(key.error());
    EXPECT_EQ(key->to_string(), c.display);
    auto again = Pubkey::parse(key->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
  }
}

TEST(Pubkey, DefaultIsTheDefaultCid) {
  EXPECT_EQ(Pubkey().to_string(), Pubkey::kDefaultText);
  auto parsed = Pubkey::parse(Pubkey::kDefaultText);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Pubkey::default_key());
  EXPECT_EQ(parsed->bytes()[0], 0x12);
  EXPECT_EQ(parsed->bytes()[1], 0x20);
}

TEST(Pubkey, ErrorTexts) {
  EXPECT_EQ(to_string(ParsePubkeyError::WrongSize), "String is the wrong size");
  EXPECT_EQ(to_string(ParsePubkeyError::Invalid), "Invalid CID string");
  EXPECT_EQ(debug_name(ParsePubkeyError::WrongSize), "WrongSize");
  EXPECT_EQ(debug_name(ParsePubkeyError::Invalid), "Invalid");
}

}  // namespace
}  // namespace common
