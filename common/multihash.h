// Multihash: a varint hash-function code, a varint digest length and the digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_reader.h"

namespace common {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha2_256 = 0x12;

struct Multihash {
  std::uint64_t code = 0;
  std::vector<std::uint8_t> digest;

  // Reads one multihash from the front of `in`. Nothing when the input ends early or a varint
  // is malformed.
  static std::optional<Multihash> read(ByteReader& in);
  // The whole of `bytes` must be exactly one multihash.
  static std::optional<Multihash> from_bytes(std::span<const std::uint8_t> bytes);

  void append_to(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;

  bool operator==(const Multihash&) const = default;
};

}  // namespace common
