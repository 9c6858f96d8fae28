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

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough digits for the rest.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      unsigned v = (j < used ? digits[j] * 256u : 0u) + carry;
      digits[j] = static_cast<std::uint8_t>(v % 58);
      carry = v / 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (std::size_t j = used; j-- > 0;) out.push_back(kAlphabet[digits[j]]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes(text.size() * 733 / 1000 + 1, 0);  // little-endian
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    int d = kIndex[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(d);
    std::size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      unsigned v = (j < used ? bytes[j] * 58u : 0u) + carry;
      bytes[j] = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    used = j;
  }
  std::vector<std::uint8_t> out(ones, 0);
  for (std::size_t j = used; j-- > 0;) out.push_back(bytes[j]);
  return out;
}

}  // namespace common
