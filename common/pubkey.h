// Content identifiers (multiformats CID) as carried through the pin pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

enum class ParsePubkeyError { WrongSize, Invalid };

// "String is the wrong size" / "Invalid CID string".
std::string_view to_string(ParsePubkeyError e);
// "WrongSize" / "Invalid".
std::string_view debug_name(ParsePubkeyError e);

// The 34-byte binary form of a CID (for version 0: 0x12 0x20 and a sha2-256 digest). Only parse
// and default construction make one, so every Pubkey holds a valid CID; a default-constructed one
// is kDefaultText.
class Pubkey {
 public:
  static constexpr std::size_t kSize = 34;
  // The identifier used when a pin request names none.
  static constexpr std::string_view kDefaultText = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

  static Result<Pubkey, ParsePubkeyError> parse(std::string_view text);
  static Pubkey default_key() { return Pubkey(); }

  // Standard text form: base58btc for version 0, multibase base32 ("b...") for version 1.
  std::string to_string() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  bool operator==(const Pubkey&) const = default;

 private:
  // kDefaultText in byte form.
  static constexpr std::array<std::uint8_t, kSize> kDefaultBytes{
      0x12, 0x20, 0x59, 0x94, 0x84, 0x39, 0x06, 0x5f, 0x29, 0x61, 0x9e, 0xf4,
      0x12, 0x80, 0xcb, 0xb9, 0x32, 0xbe, 0x52, 0xc5, 0x6d, 0x99, 0xc5, 0x96,
      0x6b, 0x65, 0xe0, 0x11, 0x12, 0x39, 0xf0, 0x98, 0xbb, 0xef};

  std::array<std::uint8_t, kSize> bytes_ = kDefaultBytes;
};

}  // namespace common
