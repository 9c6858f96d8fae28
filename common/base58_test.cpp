#include "common/base58.h"

#include <gtest/gtest.h>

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
  std::vector<std::uint8_t> all(32);
  for (int i = 0; i < 32; ++i) all[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(base58_decode(base58_encode(all)), all);
}

// The definition: the bytes as one big-endian number, written digit by digit in base 58, one
// '1' per leading zero byte.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> number(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;
  while (!number.empty()) {
    unsigned rest = 0;
    std::vector<std::uint8_t> quotient;
    for (std::uint8_t b : number) {
      const unsigned v = rest * 256 + b;
      if (!quotient.empty() || v / 58 != 0) quotient.push_back(static_cast<std::uint8_t>(v / 58));
      rest = v % 58;
    }
    digits.insert(digits.begin(), kAlphabet[rest]);
    number = std::move(quotient);
  }
  return std::string(zeros, '1') + digits;
}

// The codec works on limbs of several digits: every length (partial limbs at both ends),
// leading zeros and the extreme byte values must come out as the definition says.
TEST(Base58, AgreesWithTheDigitByDigitDefinition) {
  std::mt19937 random(58);
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 70; ++size) sizes.push_back(size);
  sizes.insert(sizes.end(), {250, 400});  // scratch space beyond the stack buffer
  for (std::size_t size : sizes) {
    for (int round = 0; round < 12; ++round) {
      std::vector<std::uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      if (round == 1) std::fill(bytes.begin(), bytes.end(), 0xff);
      if (round == 2) std::fill(bytes.begin(), bytes.end(), 0);
      if (round >= 3 && size > 0) {
        std::fill_n(bytes.begin(), random() % (size + 1), 0);  // leading zero bytes
      }
      const std::string text = reference_encode(bytes);
      ASSERT_EQ(base58_encode(bytes), text) << "size " << size << " round " << round;
      ASSERT_EQ(base58_decode(text), bytes) << text;
    }
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  for (const char* bad : {"0", "O", "I", "l", "abc+", "ab c", "\xff"}) {
    EXPECT_EQ(base58_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace common
