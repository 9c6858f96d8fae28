// Multiformats unsigned varint: 7 bits per byte, least significant group first, high bit set on
// every byte but the last. At most 9 bytes (63 bits) and always minimally encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_reader.h"

namespace common {

inline constexpr std::size_t kVarintMaxBytes = 9;
inline constexpr std::uint64_t kVarintMaxValue = (std::uint64_t{1} << 63) - 1;

// Appends the encoding of `value`, which must not exceed kVarintMaxValue.
void varint_append(std::vector<std::uint8_t>& out, std::uint64_t value);

// Reads one varint. Nothing for a truncated, over-long or non-minimal encoding; the reader's
// position is unspecified afterwards.
std::optional<std::uint64_t> varint_read(ByteReader& in);

}  // namespace common
