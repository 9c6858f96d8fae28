#include "common/base58.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Base58, KnownVectorsAndRoundTrip) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0xff, 0xff}, "LUv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.bytes), c.text);
    EXPECT_EQ(base58_decode(c.text), c.bytes) << c.text;
  }
  std::vector<std::uint8_t> all(32);
  for (int i = 0; i < 32; ++i) all[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(base58_decode(base58_encode(all)), all);
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  for (const char* bad : {"0", "O", "I", "l", "abc+", "ab c", "\xff"}) {
    EXPECT_EQ(base58_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace common
