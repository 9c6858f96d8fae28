// The 32-byte identifier of a named object on the object stack; its text form is base58.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "stack/stack_error.h"

namespace stack {

class ObjId {
 public:
  static constexpr std::size_t kSize = 32;

  ObjId() = default;
  explicit ObjId(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Parses base58 text; fails (InvalidFormat) on a wrong alphabet or a length other than 32 bytes.
  static StackResult<ObjId> from_base58(std::string_view text);
  static StackResult<ObjId> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_base58() const;
  // The object type code that the id encodes (14 for an object map, 32771 for a synced file
  // info object, ...).
  std::uint16_t obj_type_code() const;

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
