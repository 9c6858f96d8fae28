/*
 * Checks base58 in both directions against fixed vectors and against a plain digit-at-a-time
 * encoder on byte strings of 0 to 70 bytes, then checks that foreign characters are refused. The
 * reference text serves both as the expected encoding and as the input to decode.
 */
#include "common/base58.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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
  // The bytes run 0, 8, ... 248, so the value also starts with a zero byte.
  std::vector<std::uint8_t> all(32);
  for (int i = 0; i < 32; ++i) all[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(base58_decode(base58_encode(all)), all);
}

// The textbook digit-at-a-time conversion, to compare the limb-wise one with.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view kAlphabet =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<unsigned> digits;  // least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the new byte. For ff ff the digits are 23, 4
      // after one byte and 53, 27, 19 after two, which reads "LUv" from the top.
      const unsigned v = d * 256 + carry;
      d = v % 58;
      carry = v / 58;
    }
    for (; carry != 0; carry /= 58) digits.push_back(carry % 58);
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

TEST(Base58, AgreesWithTheDigitAtATimeConversion) {
  // The fixed seed repeats the same inputs on each run.
  std::mt19937 random(58);
  for (std::size_t size = 0; size <= 70; ++size) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Leading zero bytes and all-0xff runs are where carries go wrong.
      if (round % 4 == 1) std::fill_n(bytes.begin(), std::min<std::size_t>(size, round % 7), 0);
      if (round % 4 == 2) std::fill(bytes.begin(), bytes.end(), 0xff);
      const std::string text = reference_encode(bytes);
      ASSERT_EQ(base58_encode(bytes), text) << size;
      ASSERT_EQ(base58_decode(text), bytes) << text;
    }
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  // The first four are the characters base58 leaves out. "\xff" is negative where char is signed,
  // so it also covers the conversion before the table lookup.
  for (const char* bad : {"0", "O", "I", "l", "abc+", "ab c", "\xff"}) {
    EXPECT_EQ(base58_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace common
