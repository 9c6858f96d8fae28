/*
 * Converts a multihash between its byte form and the struct: read takes one from the front of a
 * reader and leaves what follows, and from_bytes builds on it.
 */
#include "common/multihash.h"

#include "common/varint.h"

namespace common {

std::optional<Multihash> Multihash::read(ByteReader& in) {
  auto code = varint_read(in);
  if (!code) return std::nullopt;
  auto length = varint_read(in);
  if (!length) return std::nullopt;
  // The length is checked against what is left before anything is allocated.
  auto digest = in.read_bytes(*length);
  if (!digest) return std::nullopt;
  return Multihash{*code, std::vector<std::uint8_t>(digest->begin(), digest->end())};
}

std::optional<Multihash> Multihash::from_bytes(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  auto mh = read(in);
  // {0x00, 0x01, 0x07, 0x08} reads as a one-byte digest 0x07, then fails because 0x08 is left.
  if (!mh || !in.empty()) return std::nullopt;
  return mh;
}

void Multihash::append_to(std::vector<std::uint8_t>& out) const {
  varint_append(out, code);
  varint_append(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
}

std::vector<std::uint8_t> Multihash::to_bytes() const {
  std::vector<std::uint8_t> out;
  append_to(out);
  return out;
}

}  // namespace common
