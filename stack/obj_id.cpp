/*
 * Builds object ids from raw bytes, base58 text or a digest, and reads the type code back out of
 * them. Text goes through the base58 decoder and then from_bytes(), so both ways in share one
 * length check.
 */
#include "stack/obj_id.h"

#include <algorithm>

#include "common/base58.h"

namespace stack {

// The size is checked before the copy because the array holds exactly 32 bytes.
StackResult<ObjId> ObjId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize)
    return common::unexpected(
        StackError(StackErrorCode::InvalidFormat,
                   "object id must be 32 bytes, got " + std::to_string(bytes.size())));
  std::array<std::uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return ObjId(a);
}

StackResult<ObjId> ObjId::from_base58(std::string_view text) {
  // 32 bytes never take more than 44 base58 digits: refuse longer text before decoding it.
  if (text.size() > 44)
    return common::unexpected(
        StackError(StackErrorCode::InvalidFormat, "object id text too long: " + std::string(text)));
  auto bytes = common::base58_decode(text);
  if (!bytes)
    return common::unexpected(StackError(StackErrorCode::InvalidFormat,
                                         "invalid base58 object id: " + std::string(text)));
  // Text within the limit can still decode to another length, which is caught here; the error is
  // rebuilt so that its message also quotes the text.
  auto id = from_bytes(*bytes);
  if (!id)
    return common::unexpected(
        StackError(StackErrorCode::InvalidFormat,
                   "invalid object id " + std::string(text) + ": " + id.error().msg()));
  return id;
}

// Overwrites the leading digest bytes with the type. Type 14 gives 10 00 0E and keeps the digest
// from byte 3; 32771 and 50002 both give C0 00 00 00 00 and keep it from byte 5, so equal digests
// yield equal ids.
ObjId ObjId::from_digest(const std::array<std::uint8_t, kSize>& digest, std::uint16_t type) {
  auto b = digest;
  if (type >= obj_type::kCustomRange) {
    b[0] = kCustomMarker;
    b[1] = b[2] = b[3] = b[4] = 0;
  } else {
    b[0] = kStandardMarker;
    b[1] = static_cast<std::uint8_t>(type >> 8);
    b[2] = static_cast<std::uint8_t>(type);
  }
  return ObjId(b);
}

std::string ObjId::to_base58() const {
  return common::base58_encode(bytes_);
}

std::uint16_t ObjId::obj_type_code() const {
  if (is_custom()) return obj_type::kCustomRange;
  // A standard code is below 32768, so its high byte is below 0x80; an id starting 10 80 is
  // reported as kUnknown.
  if (is_standard() && bytes_[1] < 0x80)
    return static_cast<std::uint16_t>((bytes_[1] << 8) | bytes_[2]);
  return obj_type::kUnknown;
}

}  // namespace stack
