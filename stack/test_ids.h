// Test helper: object ids that differ visibly from test to test.
#pragma once

#include <array>
#include <cstdint>

#include "stack/obj_id.h"

namespace stack::test_util {

// The object id whose 32 bytes are all `fill`.
inline ObjId id_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return ObjId(bytes);
}

}  // namespace stack::test_util
