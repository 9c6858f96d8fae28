/*
 * Turns bytes into integers, hashes, ids and strings, and back. Reads all end in Reader::bytes,
 * which cuts the view from the front; writes end in put_be or Writer::bytes, which advance pos_.
 * These check the size before they change anything, so a single failed step leaves the position
 * where it was.
 */
#include "stack/cursor.h"

#include <algorithm>

#include "common/text.h"

namespace stack {

StackError out_of_limit(std::string_view what, std::size_t need, std::size_t have) {
  return StackError(StackErrorCode::OutOfLimit, std::string(what) + ": need " +
                                                    std::to_string(need) + " bytes, have " +
                                                    std::to_string(have));
}

// --- Reader ---

StackResult<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) {
  // Compares `n` with what is left rather than adding it to an offset, so even SIZE_MAX cannot
  // wrap past the check.
  if (n > data_.size()) return common::unexpected(out_of_limit("read", n, data_.size()));
  auto head = data_.first(n);
  data_ = data_.subspan(n);
  return head;
}

// This reader moves past all `n` bytes at once, however many the returned one goes on to consume.
// Only expect_end on the returned reader shows bytes left unread inside it.
StackResult<Reader> Reader::sub(std::size_t n) {
  STACK_TRY_ASSIGN(auto b, bytes(n));
  return Reader(b);
}

StackResult<std::uint8_t> Reader::u8() {
  STACK_TRY_ASSIGN(auto b, bytes(1));
  return b[0];
}

namespace {
std::uint64_t load_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  // The first byte ends up highest: 0x01 0x02 gives 1, then (1 << 8) | 2 = 258.
  for (auto x : b) v = (v << 8) | x;
  return v;
}
}  // namespace

StackResult<std::uint16_t> Reader::u16() {
  STACK_TRY_ASSIGN(auto b, bytes(2));
  return static_cast<std::uint16_t>(load_be(b));
}

StackResult<std::uint32_t> Reader::u32() {
  STACK_TRY_ASSIGN(auto b, bytes(4));
  return static_cast<std::uint32_t>(load_be(b));
}

StackResult<std::uint64_t> Reader::u64() {
  STACK_TRY_ASSIGN(auto b, bytes(8));
  return load_be(b);
}

StackResult<ObjId> Reader::obj_id() {
  STACK_TRY_ASSIGN(auto h, hash());
  return ObjId(h);
}

StackResult<HashValue> Reader::hash() {
  STACK_TRY_ASSIGN(auto b, bytes(32));
  HashValue h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

StackResult<std::string> Reader::string_u16() {
  STACK_TRY_ASSIGN(auto len, u16());
  // The length is already consumed here, so a failure from this point on does not put the reader
  // back before the string.
  STACK_TRY_ASSIGN(auto b, bytes(len));
  if (!common::is_valid_utf8(b))
    return common::unexpected(StackError(StackErrorCode::InvalidData, "string is not UTF-8"));
  return std::string(b.begin(), b.end());
}

StackResult<void> Reader::expect_end(std::string_view what) const {
  if (!data_.empty())
    return common::unexpected(
        StackError(StackErrorCode::InvalidData,
                   std::string(what) + ": " + std::to_string(data_.size()) + " bytes left over"));
  return {};
}

// --- Writer ---

StackResult<void> Writer::put_be(std::uint64_t v, std::size_t n) {
  if (n > remaining()) return common::unexpected(out_of_limit("write", n, remaining()));
  // Highest byte first: for n = 2 and v = 0x0102 the shifts are 8 and 0, which store 0x01 and then
  // 0x02.
  for (std::size_t i = 0; i < n; ++i)
    out_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  pos_ += n;
  return {};
}

StackResult<void> Writer::u8(std::uint8_t v) {
  return put_be(v, 1);
}
StackResult<void> Writer::u16(std::uint16_t v) {
  return put_be(v, 2);
}
StackResult<void> Writer::u32(std::uint32_t v) {
  return put_be(v, 4);
}
StackResult<void> Writer::u64(std::uint64_t v) {
  return put_be(v, 8);
}

StackResult<void> Writer::bytes(std::span<const std::uint8_t> b) {
  if (b.size() > remaining())
    return common::unexpected(out_of_limit("write", b.size(), remaining()));
  std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ += b.size();
  return {};
}

StackResult<void> Writer::string_u16(std::string_view s) {
  // The cast to u16 below would turn a length of 65536 into 0, so longer strings have to stop
  // here.
  if (s.size() > 0xFFFF)
    return common::unexpected(
        StackError(StackErrorCode::OutOfLimit,
                   "string of " + std::to_string(s.size()) + " bytes exceeds 65535"));
  auto b = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  // Refused here so that nothing is written that its own decoder would reject.
  if (!common::is_valid_utf8(b))
    return common::unexpected(StackError(StackErrorCode::InvalidData, "string is not UTF-8"));
  // Length and text are two writes. With three bytes of room, "ab" gets its length written and
  // then fails, leaving written() two higher.
  STACK_TRY(u16(static_cast<std::uint16_t>(s.size())));
  return bytes(b);
}

}  // namespace stack
