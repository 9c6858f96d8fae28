#include "common/base58.h"

#include <array>

namespace common {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kIndex = make_index();

}  // namespace

// Both directions work on a big number in limbs rather than in single digits: base 58^5 limbs
// when encoding, 2^32 limbs when decoding, fed three bytes or five characters at a time, so a
// 34-byte id costs about a hundred 64-bit steps instead of some fifteen hundred.

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;  // five digits per limb
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint32_t> limbs;  // little-endian, base kLimb
  limbs.reserve((bytes.size() - zeros) * 138 / 500 + 2);
  for (std::size_t i = zeros; i < bytes.size();) {
    // Up to three bytes at once: a limb times 2^24 plus the bytes still fits in 64 bits.
    std::uint64_t carry = 0;
    unsigned shift = 0;
    for (; shift < 24 && i < bytes.size(); shift += 8) carry = carry << 8 | bytes[i++];
    for (auto& limb : limbs) {
      const std::uint64_t v = (static_cast<std::uint64_t>(limb) << shift) + carry;
      limb = static_cast<std::uint32_t>(v % kLimb);
      carry = v / kLimb;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
      carry /= kLimb;
    }
  }
  std::string digits;  // least significant first
  digits.reserve(limbs.size() * 5);
  for (std::uint32_t limb : limbs) {
    for (int k = 0; k < 5; ++k) {
      digits.push_back(kAlphabet[limb % 58]);
      limb /= 58;
    }
  }
  while (!digits.empty() && digits.back() == '1') digits.pop_back();
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint32_t> limbs;  // little-endian, base 2^32
  limbs.reserve((text.size() - ones) * 733 / 4000 + 2);
  for (std::size_t i = ones; i < text.size();) {
    // Up to five characters at once: a limb times 58^5 plus their value fits in 64 bits.
    std::uint64_t carry = 0;
    std::uint64_t scale = 1;
    for (int k = 0; k < 5 && i < text.size(); ++k, ++i) {
      const int d = kIndex[static_cast<unsigned char>(text[i])];
      if (d < 0) return std::nullopt;
      carry = carry * 58 + static_cast<std::uint64_t>(d);
      scale *= 58;
    }
    for (auto& limb : limbs) {
      const std::uint64_t v = limb * scale + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  std::vector<std::uint8_t> bytes;  // least significant first
  bytes.reserve(limbs.size() * 4);
  for (std::uint32_t limb : limbs) {
    for (int k = 0; k < 4; ++k, limb >>= 8) bytes.push_back(static_cast<std::uint8_t>(limb));
  }
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace common
