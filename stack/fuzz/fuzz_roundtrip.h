// Shared checks of the decoder fuzz targets and of the mutation tests: whatever decodes must
// encode, and decode again to the same value; nothing may crash or read outside the input.
// Each check returns false when that property is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "stack/named_object.h"
#include "stack/varint.h"

namespace stack::fuzz {

// For a type with from_bytes(span), to_vec(), object_id() and ==.
template <class Obj>
bool object_roundtrip_holds(std::span<const std::uint8_t> data) {
  auto obj = Obj::from_bytes(data);
  if (!obj) return true;
  auto bytes = obj->to_vec();
  if (!bytes) return false;
  auto again = Obj::from_bytes(*bytes);
  if (!again || !(*again == *obj)) return false;
  auto id = obj->object_id();
  auto id_again = again->object_id();
  return id && id_again && *id == *id_again;
}

// For a content type with raw_decode(Reader&), raw_measure(), raw_encode(Writer&) and ==.
template <class C>
bool content_roundtrip_holds(std::span<const std::uint8_t> data) {
  Reader r(data);
  auto c = C::raw_decode(r);
  if (!c) return true;
  auto bytes = encode_to_vec(*c);
  if (!bytes || bytes->size() != c->raw_measure()) return false;
  Reader r2(*bytes);
  auto again = C::raw_decode(r2);
  return again && *again == *c && r2.empty();
}

inline bool varint_roundtrip_holds(std::span<const std::uint8_t> data) {
  Reader r(data);
  auto v = read_varint(r);
  if (!v) return true;
  std::uint8_t out[8];
  Writer w(out);
  if (!write_varint(w, *v) || w.written() > data.size() - r.remaining()) return false;
  Reader back(std::span<const std::uint8_t>(out, w.written()));
  return read_varint(back).value_or(~0ull) == *v;
}

// Any object type, contents left encoded: re-encoding is stable and the id is computable.
inline bool frame_roundtrip_holds(std::span<const std::uint8_t> data) {
  auto f = decode_frame_exact(data);
  if (!f) return true;
  auto bytes = f->to_vec();
  if (!bytes) return false;
  auto again = decode_frame_exact(*bytes);
  if (!again) return false;
  auto bytes_again = again->to_vec();
  auto id = f->object_id();
  auto id_again = again->object_id();
  return bytes_again && *bytes_again == *bytes && id && id_again && *id == *id_again;
}

// Calls f(bytes) for `count` corrupted copies of `valid`: bytes flipped, cut, inserted or
// overwritten with boundary values (0x00, 0xFF, 0x3F, 0x40, 0x80, 0xBF, 0xC0), reproducibly.
template <class F>
void for_each_mutation(std::span<const std::uint8_t> valid, std::uint32_t seed, int count, F f) {
  static constexpr std::uint8_t kEdges[] = {0x00, 0xFF, 0x3F, 0x40, 0x80, 0xBF, 0xC0, 0x01};
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> b(valid.begin(), valid.end());
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = b.empty() ? 0 : rng() % b.size();
      switch (rng() % 4) {
        case 0:
          if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          b.resize(at);
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), kEdges[rng() % std::size(kEdges)]);
          break;
        default:
          if (!b.empty()) b[at] = kEdges[rng() % std::size(kEdges)];
      }
    }
    f(std::span<const std::uint8_t>(b));
  }
}

// The first of `count` mutations of `valid` (or `valid` itself) for which `holds` is false.
template <class Check>
std::optional<std::vector<std::uint8_t>> first_broken_mutation(std::span<const std::uint8_t> valid,
                                                               Check holds, int count = 3000) {
  if (!holds(valid)) return std::vector<std::uint8_t>(valid.begin(), valid.end());
  std::optional<std::vector<std::uint8_t>> bad;
  for_each_mutation(valid, 1234, count, [&](std::span<const std::uint8_t> b) {
    if (!bad && !holds(b)) bad.emplace(b.begin(), b.end());
  });
  return bad;
}

}  // namespace stack::fuzz
