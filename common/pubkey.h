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

// The 34-byte binary form of a CID (for version 0: 0x12 0x20 and a sha2-256 digest).
class Pubkey {
 public:
  static constexpr std::size_t kSize = 34;
  // The identifier used when a pin request names none.
  static constexpr std::string_view kDefaultText = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

  static Result<Pubkey, ParsePubkeyError> parse(std::string_view text);
  static Pubkey default_key();  // kDefaultText, parsed

  // Standard text form: base58btc for version 0, multibase base32 ("b...") for version 1.
  std::string to_string() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  bool operator==(const Pubkey&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace common
