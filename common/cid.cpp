/*
 * Converts content identifiers between text, bytes and the Cid struct. parse() only decodes the
 * text and rules out mismatched forms; from_bytes() then builds the value for both versions.
 * to_string() likewise encodes what to_bytes() returns.
 */
#include "common/cid.h"

#include "common/base58.h"
#include "common/multibase.h"
#include "common/varint.h"

namespace common {
namespace {

constexpr std::size_t kV0TextSize = 46;
constexpr std::size_t kV0ByteSize = 34;
constexpr std::size_t kSha2_256Size = 32;

bool is_v0_bytes(std::span<const std::uint8_t> bytes) {
  // The size is compared first, so an empty span is never indexed.
  return bytes.size() == kV0ByteSize && bytes[0] == kMultihashSha2_256 && bytes[1] == kSha2_256Size;
}

}  // namespace

std::optional<Cid> Cid::parse(std::string_view text) {
  if (text.size() == kV0TextSize && text.starts_with("Qm")) {
    auto bytes = base58_decode(text);
    if (!bytes || !is_v0_bytes(*bytes)) return std::nullopt;
    return from_bytes(*bytes);
  }
  auto decoded = multibase_decode(text);
  if (!decoded) return std::nullopt;
  // A version 0 has no multibase form: its first byte is the sha2-256 code, never a version.
  if (!decoded->bytes.empty() && decoded->bytes[0] == kMultihashSha2_256) return std::nullopt;
  // from_bytes() accepts bare version 0 bytes, so the refusal above must come first.
  return from_bytes(decoded->bytes);
}

std::optional<Cid> Cid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (is_v0_bytes(bytes)) {
    auto hash = Multihash::from_bytes(bytes);
    if (!hash) return std::nullopt;
    return Cid{0, kCodecDagPb, std::move(*hash)};
  }
  ByteReader in(bytes);
  auto version = varint_read(in);
  if (!version || *version != 1) return std::nullopt;
  auto codec = varint_read(in);
  if (!codec) return std::nullopt;
  auto hash = Multihash::read(in);
  // The three reads share one cursor; bytes left after the hash make the input invalid.
  if (!hash || !in.empty()) return std::nullopt;
  return Cid{1, *codec, std::move(*hash)};
}

std::vector<std::uint8_t> Cid::to_bytes() const {
  std::vector<std::uint8_t> out;
  // Version 0 writes no codec, so any value other than dag-pb is lost here.
  if (version != 0) {
    varint_append(out, version);
    varint_append(out, codec);
  }
  hash.append_to(out);
  return out;
}

std::string Cid::to_string() const {
  const auto bytes = to_bytes();
  if (version == 0) return base58_encode(bytes);
  return multibase_encode(Multibase::Base32, bytes);
}

}  // namespace common
