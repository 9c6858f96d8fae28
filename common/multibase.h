// Multibase: a base-encoded text whose first character names the base.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Each value is the base's prefix character.
enum class Multibase : char {
  Identity = '\0',
  Base16 = 'f',
  Base16Upper = 'F',
  Base32 = 'b',
  Base32Upper = 'B',
  Base32Pad = 'c',
  Base32PadUpper = 'C',
  Base32Hex = 'v',
  Base32HexUpper = 'V',
  Base32HexPad = 't',
  Base32HexPadUpper = 'T',
  Base36 = 'k',
  Base36Upper = 'K',
  Base58Btc = 'z',
  Base64 = 'm',
  Base64Pad = 'M',
  Base64Url = 'u',
  Base64UrlPad = 'U',
};

// The prefix followed by `bytes` in that base.
std::string multibase_encode(Multibase base, std::span<const std::uint8_t> bytes);

struct MultibaseDecoded {
  Multibase base;
  std::vector<std::uint8_t> bytes;
};

// Nothing for an empty text, an unknown prefix, a character outside the base's alphabet (each
// base takes exactly its own letter case), wrong padding or non-zero trailing bits.
std::optional<MultibaseDecoded> multibase_decode(std::string_view text);

}  // namespace common
