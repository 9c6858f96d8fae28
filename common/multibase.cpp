/*
 * Turns bytes into prefixed text and back by finding the prefix character's row in kBases and
 * handing the body to the codec of that row's family. The bases whose digits are whole bits share
 * one bit-buffer codec, base36 does arithmetic on the whole number, base58 is delegated and
 * identity copies the bytes. Encoders append to a string that already holds the prefix. Decoders
 * get the text without it and return nothing on bad input, which multibase_decode passes on.
 */
#include "common/multibase.h"

#include <array>

#include "common/base58.h"

namespace common {
namespace {

// Picks the codec. Both switches below must handle each value.
enum class Family { Identity, Rfc4648, Base36, Base58 };

// A digit's value is its index in `alphabet`. Identity and Base58 leave that empty because their
// branches don't read it. An Rfc4648 row must set `bits`: with 0 the inner loop of rfc4648_encode
// would never end.
struct BaseInfo {
  Multibase base;
  Family family;
  std::string_view alphabet;
  unsigned bits = 0;  // bits per character (RFC 4648 family)
  bool padded = false;
};

constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";
constexpr std::string_view kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32HexLower = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kB32HexUpper = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kB36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kB36Upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each Multibase value needs a row, because multibase_encode uses the row it finds without a null
// check.
constexpr std::array kBases{
    BaseInfo{Multibase::Identity, Family::Identity, {}},
    BaseInfo{Multibase::Base16, Family::Rfc4648, kHexLower, 4},
    BaseInfo{Multibase::Base16Upper, Family::Rfc4648, kHexUpper, 4},
    BaseInfo{Multibase::Base32, Family::Rfc4648, kB32Lower, 5},
    BaseInfo{Multibase::Base32Upper, Family::Rfc4648, kB32Upper, 5},
    BaseInfo{Multibase::Base32Pad, Family::Rfc4648, kB32Lower, 5, true},
    BaseInfo{Multibase::Base32PadUpper, Family::Rfc4648, kB32Upper, 5, true},
    BaseInfo{Multibase::Base32Hex, Family::Rfc4648, kB32HexLower, 5},
    BaseInfo{Multibase::Base32HexUpper, Family::Rfc4648, kB32HexUpper, 5},
    BaseInfo{Multibase::Base32HexPad, Family::Rfc4648, kB32HexLower, 5, true},
    BaseInfo{Multibase::Base32HexPadUpper, Family::Rfc4648, kB32HexUpper, 5, true},
    BaseInfo{Multibase::Base36, Family::Base36, kB36Lower},
    BaseInfo{Multibase::Base36Upper, Family::Base36, kB36Upper},
    BaseInfo{Multibase::Base58Btc, Family::Base58, {}},
    BaseInfo{Multibase::Base64, Family::Rfc4648, kB64, 6},
    BaseInfo{Multibase::Base64Pad, Family::Rfc4648, kB64, 6, true},
    BaseInfo{Multibase::Base64Url, Family::Rfc4648, kB64Url, 6},
    BaseInfo{Multibase::Base64UrlPad, Family::Rfc4648, kB64Url, 6, true},
};

const BaseInfo* find_base(char prefix) {
  for (const auto& b : kBases)
    if (static_cast<char>(b.base) == prefix) return &b;
  return nullptr;
}

int digit_of(std::string_view alphabet, char c) {
  auto pos = alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Characters per padded group: 2 for base16, 8 for base32, 4 for base64.
std::size_t group_chars(unsigned bits) {
  // Adds characters until their bits fill whole bytes. With 5 bits the totals run 5, 10, 15 and so
  // on, and 40 is the first that 8 divides, giving 8.
  std::size_t n = 1;
  while ((n * bits) % 8 != 0) ++n;
  return n;
}

void rfc4648_encode(const BaseInfo& info, std::span<const std::uint8_t> bytes, std::string& out) {
  // `out` already holds the prefix, which must not count towards the padding group.
  const std::size_t start = out.size();
  const unsigned mask = (1u << info.bits) - 1;
  unsigned acc = 0;
  unsigned acc_bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    acc_bits += 8;
    while (acc_bits >= info.bits) {
      acc_bits -= info.bits;
      out.push_back(info.alphabet[(acc >> acc_bits) & mask]);
    }
    // Drops the bits already written. At most 5 stay pending, so `acc` never needs more than 13
    // bits, however long the input is.
    acc &= (1u << acc_bits) - 1;
  }
  // The last bits are moved to the top of a final character, with zeros below. For "f" (0x66) in
  // base32, 01100 gives 'm', and the remaining 110 becomes 11000, which gives 'y'.
  if (acc_bits > 0) out.push_back(info.alphabet[(acc << (info.bits - acc_bits)) & mask]);
  if (info.padded) {
    const std::size_t group = group_chars(info.bits);
    while ((out.size() - start) % group != 0) out.push_back('=');
  }
}

std::optional<std::vector<std::uint8_t>> rfc4648_decode(const BaseInfo& info,
                                                        std::string_view text) {
  if (info.padded) {
    const std::size_t group = group_chars(info.bits);
    if (text.size() % group != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // A full group of '=' carries no data, so it is refused. A '=' further inside stays in the
    // text and fails the alphabet lookup.
    if (pad >= group) return std::nullopt;
    text.remove_suffix(pad);
  }
  // A final partial character may carry fewer than `bits` leftover bits, all zero.
  const unsigned leftover = static_cast<unsigned>((text.size() * info.bits) % 8);
  // This many spare bits means the last character adds nothing to a byte. In base32 one character
  // leaves 5 and is refused, while two leave 10 % 8 = 2 and pass.
  if (leftover >= info.bits) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() * info.bits / 8);
  unsigned acc = 0;
  unsigned acc_bits = 0;
  for (char c : text) {
    const int d = digit_of(info.alphabet, c);
    if (d < 0) return std::nullopt;
    acc = (acc << info.bits) | static_cast<unsigned>(d);
    acc_bits += info.bits;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> acc_bits));
      acc &= (1u << acc_bits) - 1;
    }
  }
  // What remains in `acc` is just the spare bits. "mz" in base32 gives 0x66 with 01 left over and
  // is refused, otherwise it would decode to the same byte as "my".
  if (acc != 0) return std::nullopt;
  return out;
}

// Base36 treats the bytes as one big-endian number; each leading zero byte becomes one '0'.
void base36_encode(std::string_view alphabet, std::span<const std::uint8_t> bytes,
                   std::string& out) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> number(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;  // least significant first
  // Each round divides the number by 36: the remainder is the next digit and the quotient is the
  // next number. For "fo", 26223 gives remainder 15 ('f'), then 728 gives 8 ('8'), then 20 gives
  // 'k', reversed to "k8f".
  while (!number.empty()) {
    unsigned rem = 0;
    std::vector<std::uint8_t> quotient;
    for (std::uint8_t b : number) {
      const unsigned cur = rem * 256 + b;
      // Leading zeros of the quotient are skipped, so the number shrinks to empty and the loop
      // ends. `rem` is at most 35, so `cur / 36` fits in a byte.
      if (!quotient.empty() || cur / 36 != 0)
        quotient.push_back(static_cast<std::uint8_t>(cur / 36));
      rem = cur % 36;
    }
    digits.push_back(alphabet[rem]);
    number.swap(quotient);
  }
  out.append(zeros, alphabet[0]);
  out.append(digits.rbegin(), digits.rend());
}

std::optional<std::vector<std::uint8_t>> base36_decode(std::string_view alphabet,
                                                       std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  std::vector<std::uint8_t> number;  // big-endian
  for (char c : text.substr(zeros)) {
    const int d = digit_of(alphabet, c);
    if (d < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(d);
    // Multiplies the number by 36 and adds the digit, lowest byte first. Every digit walks all the
    // bytes so far, so the time grows with the square of the text length.
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      const unsigned cur = *it * 36u + carry;
      *it = static_cast<std::uint8_t>(cur & 0xff);
      carry = cur >> 8;
    }
    while (carry != 0) {
      number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), number.begin(), number.end());
  return out;
}

}  // namespace

std::string multibase_encode(Multibase base, std::span<const std::uint8_t> bytes) {
  const BaseInfo* info = find_base(static_cast<char>(base));
  // For Identity the prefix is a NUL, so the result must be handled by its length and not as a C
  // string.
  std::string out(1, static_cast<char>(base));
  switch (info->family) {
    case Family::Identity:
      out.append(bytes.begin(), bytes.end());
      break;
    case Family::Rfc4648:
      rfc4648_encode(*info, bytes, out);
      break;
    case Family::Base36:
      base36_encode(info->alphabet, bytes, out);
      break;
    case Family::Base58:
      out += base58_encode(bytes);
      break;
  }
  return out;
}

std::optional<MultibaseDecoded> multibase_decode(std::string_view text) {
  // front() on an empty view is undefined, so this check has to come first.
  if (text.empty()) return std::nullopt;
  const BaseInfo* info = find_base(text.front());
  if (info == nullptr) return std::nullopt;
  const std::string_view body = text.substr(1);
  std::optional<std::vector<std::uint8_t>> bytes;
  switch (info->family) {
    case Family::Identity:
      bytes.emplace(body.begin(), body.end());
      break;
    case Family::Rfc4648:
      bytes = rfc4648_decode(*info, body);
      break;
    case Family::Base36:
      bytes = base36_decode(info->alphabet, body);
      break;
    case Family::Base58:
      bytes = base58_decode(body);
      break;
  }
  if (!bytes) return std::nullopt;
  return MultibaseDecoded{info->base, std::move(*bytes)};
}

}  // namespace common
