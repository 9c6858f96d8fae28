// Bounds-checked big-endian reader and writer over a byte span. Every decoder and encoder of the
// object codec goes through these two, so no input can make the codec read or write outside its
// buffer: each step compares the remaining size first and fails with OutOfLimit instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stack/obj_id.h"
#include "stack/stack_error.h"

namespace stack {

// A 32-byte hash value (SHA-256 digest).
using HashValue = std::array<std::uint8_t, 32>;

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // The unconsumed bytes.
  std::span<const std::uint8_t> rest() const { return data_; }

  StackResult<std::uint8_t> u8();
  StackResult<std::uint16_t> u16();
  StackResult<std::uint32_t> u32();
  StackResult<std::uint64_t> u64();
  // The next `n` bytes, without copying; they stay owned by the underlying buffer.
  StackResult<std::span<const std::uint8_t>> bytes(std::size_t n);
  // The next `n` bytes as a reader of their own (for a content of stated size).
  StackResult<Reader> sub(std::size_t n);
  StackResult<ObjId> obj_id();
  StackResult<HashValue> hash();
  // A u16 byte length, then that many bytes, which must be valid UTF-8 (InvalidData otherwise).
  StackResult<std::string> string_u16();
  // Fails with InvalidData unless every byte was consumed; `what` names the content.
  StackResult<void> expect_end(std::string_view what) const;

 private:
  std::span<const std::uint8_t> data_;
};

class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  std::size_t remaining() const { return out_.size() - pos_; }
  std::size_t written() const { return pos_; }
  // The unused remainder of the buffer.
  std::span<std::uint8_t> rest() const { return out_.subspan(pos_); }

  StackResult<void> u8(std::uint8_t v);
  StackResult<void> u16(std::uint16_t v);
  StackResult<void> u32(std::uint32_t v);
  StackResult<void> u64(std::uint64_t v);
  StackResult<void> bytes(std::span<const std::uint8_t> b);
  StackResult<void> obj_id(const ObjId& id) { return bytes(id.bytes()); }
  StackResult<void> hash(const HashValue& h) { return bytes(h); }
  // A u16 byte length, then the bytes; OutOfLimit above 65535 bytes, InvalidData if not UTF-8.
  StackResult<void> string_u16(std::string_view s);

 private:
  StackResult<void> put_be(std::uint64_t v, std::size_t n);

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Error for a buffer too short for `what`.
StackError out_of_limit(std::string_view what, std::size_t need, std::size_t have);

// Encodes anything with `std::size_t raw_measure() const` and `raw_encode(Writer&) const` into a
// fresh vector of exactly the measured size.
template <class T>
StackResult<std::vector<std::uint8_t>> encode_to_vec(const T& value) {
  std::vector<std::uint8_t> out(value.raw_measure());
  Writer w(out);
  STACK_TRY(value.raw_encode(w));
  out.resize(w.written());
  return out;
}

// Decodes a T (with `static StackResult<T> raw_decode(Reader&)`) that must span all of `bytes`.
template <class T>
StackResult<T> decode_exact(std::span<const std::uint8_t> bytes, std::string_view what) {
  Reader r(bytes);
  STACK_TRY_ASSIGN(T value, T::raw_decode(r));
  STACK_TRY(r.expect_end(what));
  return value;
}

}  // namespace stack
