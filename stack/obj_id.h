// The 32-byte identifier of a named object on the object stack; its text form is base58.
//
// Bytes 0..4 of an id carry the object's type class (see stack/README.md, "Object ids"):
//   - types 32768..65535 (the node's own): byte 0 = 0xC0, bytes 1..4 = 0, the rest is the
//     SHA-256 digest of the object's description. The exact type code is not in the id.
//   - standard types (below 32768): byte 0 = 0x10, bytes 1..2 = the type code (big-endian),
//     the rest is the digest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "stack/stack_error.h"

namespace stack {

// Object type codes of the stack's standard types, as used in object contexts and ids.
namespace obj_type {
inline constexpr std::uint16_t kUnknown = 0;  // an id that follows none of our rules
inline constexpr std::uint16_t kDevice = 1;
inline constexpr std::uint16_t kPeople = 2;
inline constexpr std::uint16_t kApplication = 3;
inline constexpr std::uint16_t kChunk = 7;
inline constexpr std::uint16_t kFile = 8;
inline constexpr std::uint16_t kObjectMap = 14;
// First code of the node's own types. obj_type_code() reports it for every id of that range,
// whose id does not record the exact code.
inline constexpr std::uint16_t kCustomRange = 32768;
}  // namespace obj_type

class ObjId {
 public:
  static constexpr std::size_t kSize = 32;
  // Byte 0 of a standard-type id.
  static constexpr std::uint8_t kStandardMarker = 0x10;
  // Byte 0 of an id of the node's own types (32768 and above, no owner, area or key).
  static constexpr std::uint8_t kCustomMarker = 0xC0;

  ObjId() = default;
  explicit ObjId(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Parses base58 text; fails (InvalidFormat) on a wrong alphabet or a length other than 32 bytes.
  static StackResult<ObjId> from_base58(std::string_view text);
  // InvalidFormat unless exactly 32 bytes.
  static StackResult<ObjId> from_bytes(std::span<const std::uint8_t> bytes);
  // Turns a SHA-256 digest of an object's description into the id of an object of `type`.
  static ObjId from_digest(const std::array<std::uint8_t, kSize>& digest, std::uint16_t type);

  std::string to_base58() const;
  // The object type code that the id encodes: the exact code for a standard type (14 for an
  // object map), obj_type::kCustomRange for any of the node's own types, kUnknown otherwise.
  std::uint16_t obj_type_code() const;
  bool is_standard() const { return bytes_[0] == kStandardMarker; }
  // True for the node's own types (32768 and above).
  bool is_custom() const { return (bytes_[0] & 0xC0) == 0xC0; }

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  auto operator<=>(const ObjId&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace stack

template <>
struct std::hash<stack::ObjId> {
  std::size_t operator()(const stack::ObjId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes()[31 - i];
    return h;
  }
};
