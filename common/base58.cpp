#include "common/base58.h"

#include <algorithm>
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

// Scratch limbs: on the stack for ordinary sizes (an object id needs 10), else on the heap.
class Limbs {
 public:
  explicit Limbs(std::size_t capacity) {
    if (capacity > small_.size()) large_.resize(capacity);
  }
  std::uint32_t* data() { return large_.empty() ? small_.data() : large_.data(); }

 private:
  std::array<std::uint32_t, 64> small_;
  std::vector<std::uint32_t> large_;
};

}  // namespace

// Both directions work on limbs of several digits at a time, which keeps every step inside 64-bit
// arithmetic: an object id (32 bytes) takes about twenty divisions instead of some fifteen hundred
// byte-by-byte ones.

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The number in limbs of base 58^5, least significant first, fed up to 32 bits at a time:
  // limb * 2^32 + carry < 58^5 * 2^32 + 2^33 < 2^64.
  constexpr std::uint64_t kLimb = 656356768;              // 58^5
  Limbs storage((bytes.size() - zeros) * 138 / 500 + 2);  // log(256)/log(58^5) < 0.276
  std::uint32_t* const limbs = storage.data();
  std::size_t used = 0;
  std::size_t i = zeros;
  while (i < bytes.size()) {
    // A short first chunk, so that the others are whole 32-bit words.
    const std::size_t n =
        i == zeros && (bytes.size() - zeros) % 4 != 0 ? (bytes.size() - zeros) % 4 : std::size_t{4};
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < n; ++k) carry = carry << 8 | bytes[i + k];
    i += n;
    const unsigned shift = static_cast<unsigned>(8 * n);
    for (std::size_t j = 0; j < used; ++j) {
      const std::uint64_t v = (std::uint64_t{limbs[j]} << shift) + carry;
      limbs[j] = static_cast<std::uint32_t>(v % kLimb);
      carry = v / kLimb;
    }
    for (; carry != 0; carry /= kLimb) limbs[used++] = static_cast<std::uint32_t>(carry % kLimb);
  }
  // Five digits per limb, but none of the leading zeros of the most significant one; written
  // from the end, so each digit is stored once.
  std::size_t top_digits = 0;
  if (used > 0)
    for (std::uint32_t top = limbs[used - 1]; top != 0; top /= 58) ++top_digits;
  std::string out(zeros + (used == 0 ? 0 : (used - 1) * 5 + top_digits), kAlphabet[0]);
  char* end = out.data() + out.size();
  for (std::size_t j = 0; j < used; ++j) {
    std::uint32_t limb = limbs[j];
    const std::size_t count = j + 1 == used ? top_digits : 5;
    for (std::size_t k = 0; k < count; ++k, limb /= 58) *--end = kAlphabet[limb % 58];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // The number in 32-bit limbs, least significant first, fed up to five digits at a time:
  // limb * 58^5 + carry < 2^32 * 2^30 + 2^33 < 2^64.
  Limbs storage((text.size() - ones) * 733 / 4000 + 2);  // log(58)/log(2^32) < 0.184
  std::uint32_t* const limbs = storage.data();
  std::size_t used = 0;
  std::size_t i = ones;
  while (i < text.size()) {
    const std::size_t n = std::min<std::size_t>(5, text.size() - i);
    std::uint64_t carry = 0;
    std::uint64_t scale = 1;
    for (std::size_t k = 0; k < n; ++k) {
      const int d = kIndex[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      carry = carry * 58 + static_cast<std::uint64_t>(d);
      scale *= 58;
    }
    i += n;
    for (std::size_t j = 0; j < used; ++j) {
      const std::uint64_t v = std::uint64_t{limbs[j]} * scale + carry;
      limbs[j] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    for (; carry != 0; carry >>= 32) limbs[used++] = static_cast<std::uint32_t>(carry);
  }
  std::vector<std::uint8_t> out(ones, 0);
  out.reserve(ones + used * 4);
  bool leading = true;  // zero bytes at the top of the number are not written
  for (std::size_t j = used; j-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[j] >> shift);
      if (leading && byte == 0) continue;
      leading = false;
      out.push_back(byte);
    }
  }
  return out;
}

}  // namespace common
