#include "common/varint.h"

#include <cassert>

namespace common {

void varint_append(std::vector<std::uint8_t>& out, std::uint64_t value) {
  assert(value <= kVarintMaxValue);
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint64_t> varint_read(ByteReader& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kVarintMaxBytes; ++i) {
    auto byte = in.read_u8();
    if (!byte) return std::nullopt;
    value |= std::uint64_t{*byte & 0x7fu} << (7 * i);
    if ((*byte & 0x80) == 0) {
      // A zero last byte after the first means a longer encoding than needed.
      if (i > 0 && *byte == 0) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace common
