// Shared checks of the decoder fuzz targets: whatever decodes must encode, and decode again to
// the same value; nothing may crash or read outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stack/named_object.h"

namespace stack::fuzz {

[[noreturn]] inline void fail() {
  __builtin_trap();
}

// For a type with from_bytes(span), to_vec() and ==.
template <class Obj>
int roundtrip_object(const std::uint8_t* data, std::size_t size) {
  auto obj = Obj::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!obj) return 0;
  auto bytes = obj->to_vec();
  if (!bytes) fail();
  auto again = Obj::from_bytes(*bytes);
  if (!again || !(*again == *obj)) fail();
  if (obj->object_id().has_value() != again->object_id().has_value()) fail();
  return 0;
}

// For a content type with raw_decode(Reader&), raw_measure(), raw_encode(Writer&) and ==.
template <class C>
int roundtrip_content(const std::uint8_t* data, std::size_t size) {
  Reader r(std::span<const std::uint8_t>(data, size));
  auto c = C::raw_decode(r);
  if (!c) return 0;
  if (r.remaining() > size) fail();
  auto bytes = encode_to_vec(*c);
  if (!bytes || bytes->size() != c->raw_measure()) fail();
  Reader r2(*bytes);
  auto again = C::raw_decode(r2);
  if (!again || !(*again == *c) || !r2.empty()) fail();
  return 0;
}

}  // namespace stack::fuzz
