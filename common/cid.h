// Content identifiers (multiformats CID), versions 0 and 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/multihash.h"

namespace common {

inline constexpr std::uint64_t kCodecRaw = 0x55;
inline constexpr std::uint64_t kCodecDagPb = 0x70;

struct Cid {
  // 0: a bare sha2-256 multihash with the dag-pb codec implied; 1: version, codec, multihash.
  std::uint64_t version = 1;
  std::uint64_t codec = kCodecRaw;
  Multihash hash;

  // Text form: 46 characters starting with "Qm" are a base58btc version 0; anything else is
  // multibase whose bytes must be a version 1 (a multibase-wrapped version 0 is refused).
  static std::optional<Cid> parse(std::string_view text);
  // Byte form: exactly 34 bytes starting 0x12 0x20 are version 0, else a version-1 prefix must
  // follow. The whole span must be consumed.
  static std::optional<Cid> from_bytes(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> to_bytes() const;
  // Version 0: base58btc without a prefix; version 1: multibase base32 lower case ("b...").
  std::string to_string() const;

  bool operator==(const Cid&) const = default;
};

}  // namespace common
