/*
 * Stores an integer in 1, 2, 4 or 8 bytes and reads it back: the writer ORs a length tag into the
 * two top bits, and the reader looks at that tag to choose the width, then masks it off.
 */
#include "stack/varint.h"

namespace stack {

std::size_t varint_size(std::uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

StackResult<void> write_varint(Writer& w, std::uint64_t v) {
  if (v > kVarintMax)
    return common::unexpected(
        StackError(StackErrorCode::NotSupport, "varint value too large: " + std::to_string(v)));
  // 300 (0x012C) needs two bytes and is written as 0x412C.
  switch (varint_size(v)) {
    case 1:
      return w.u8(static_cast<std::uint8_t>(v));
    case 2:
      return w.u16(static_cast<std::uint16_t>(v | 0x4000));
    case 4:
      return w.u32(static_cast<std::uint32_t>(v | 0xC0000000u));
    default:
      return w.u64(v | (std::uint64_t{1} << 63));
  }
}

StackResult<std::uint64_t> read_varint(Reader& r) {
  auto head = r.rest();
  if (head.empty()) return common::unexpected(out_of_limit("varint", 1, 0));
  switch (head[0] >> 6) {
    case 0: {
      STACK_TRY_ASSIGN(auto v, r.u8());
      return std::uint64_t{v};
    }
    case 1: {
      STACK_TRY_ASSIGN(auto v, r.u16());
      return std::uint64_t{v} & 0x3FFF;
    }
    // Tag 3 marks four bytes; tag 2 is the eight-byte form and falls to default.
    case 3: {
      STACK_TRY_ASSIGN(auto v, r.u32());
      return std::uint64_t{v} & 0x3FFFFFFF;
    }
    default: {
      STACK_TRY_ASSIGN(auto v, r.u64());
      return v & kVarintMax;
    }
  }
}

}  // namespace stack
