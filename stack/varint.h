// The codec's variable-size unsigned integer, used for sizes, counts and variant codes.
//
//   value range                 bytes  top two bits of the first byte
//   0 .. 63                     1      00
//   64 .. 16383                 2      01
//   16384 .. 2^30-1             4      11
//   2^30 .. 2^62-1              8      10
//
// The value is stored big-endian in the remaining bits. Encoding picks the shortest form;
// decoding accepts any form. Values of 2^62 and above cannot be encoded (NotSupport).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stack/cursor.h"

namespace stack {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest form of `v` takes (8 for values above kVarintMax, which cannot be written).
std::size_t varint_size(std::uint64_t v);
StackResult<void> write_varint(Writer& w, std::uint64_t v);
StackResult<std::uint64_t> read_varint(Reader& r);

}  // namespace stack
