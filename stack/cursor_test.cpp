/*
 * Pins the exact bytes of varints, integers and strings, and the scale of stack times. Encodings
 * are compared with fixed tables rather than only read back, so a change made to reader and writer
 * alike still shows. The failure cases check the error code and also that a refused step moved
 * nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/cursor.h"
#include "stack/stack_time.h"
#include "stack/varint.h"

namespace stack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Eight bytes hold the longest form; the result is cut to what was written, so its size shows
// which form was chosen.
Bytes encode_varint(std::uint64_t v) {
  Bytes out(8);
  Writer w(out);
  auto r = write_varint(w, v);
  EXPECT_TRUE(r.has_value()) << v;
  out.resize(w.written());
  return out;
}

TEST(Varint, EncodingTable) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The values sit on both sides of each change of length. The top two bits of the first byte give
  // the size: 00 is one byte, 01 two, 11 four and 10 eight. So 64, too big for six bits, becomes
  // 0x0040 with 01 on top: 0x40 0x40.
  const Case cases[] = {
      {0, {0x00}},
      {2, {0x02}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0xC0, 0x00, 0x40, 0x00}},
      {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarintMax, {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_varint(c.value), c.bytes) << c.value;
    EXPECT_EQ(varint_size(c.value), c.bytes.size()) << c.value;
    Reader r(c.bytes);
    auto v = read_varint(r);
    ASSERT_TRUE(v.has_value()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Varint, LongerFormsDecode) {
  // The writer picks the shortest form, but the reader also takes a small value in a wider one:
  // 0x40 0x02 is 2 in two bytes.
  const std::pair<Bytes, std::uint64_t> cases[] = {
      {{0x40, 0x02}, 2},
      {{0xC0, 0x00, 0x00, 0x02}, 2},
      {{0x80, 0, 0, 0, 0, 0, 0, 0x02}, 2},
      {{0xC0, 0x00, 0x00, 0x40}, 64},
  };
  for (const auto& [bytes, value] : cases) {
    Reader r(bytes);
    auto v = read_varint(r);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, value);
  }
}

TEST(Varint, Failures) {
  Bytes out(8);
  Writer w(out);
  // Values that need more than 62 bits do not fit beside the two length bits. The buffer has room
  // for eight bytes, so the error is about the value and not the space.
  for (std::uint64_t v : {kVarintMax + 1, ~std::uint64_t{0}}) {
    auto r = write_varint(w, v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), StackErrorCode::NotSupport);
  }
  EXPECT_EQ(w.written(), 0u);
  // Each form cut short, and a buffer too small to write into.
  for (Bytes b : {Bytes{}, Bytes{0x40}, Bytes{0xC0, 0, 0}, Bytes{0x80, 0, 0, 0, 0, 0, 0}}) {
    Reader r(b);
    auto v = read_varint(r);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), StackErrorCode::OutOfLimit);
  }
  Bytes small(3);
  Writer ws(small);
  // 1 << 20 needs the four-byte form and only three bytes are there; none of them may be used up
  // by the attempt.
  EXPECT_EQ(write_varint(ws, 1u << 20).error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(ws.written(), 0u);
}

TEST(Cursor, StopsAtTheEndOfTheBuffer) {
  // The writer works on a window of a larger buffer; bytes beyond it must stay untouched.
  Bytes storage(8, 0xEE);
  Writer w(std::span<std::uint8_t>(storage).first(5));
  ASSERT_TRUE(w.u32(0x01020304).has_value());
  // One byte is left after the u32. Both wider writes must fail without touching it, so that the
  // u8 below still fits.
  EXPECT_EQ(w.u16(0xAAAA).error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(w.u64(1).error().code(), StackErrorCode::OutOfLimit);
  ASSERT_TRUE(w.u8(0x05).has_value());
  EXPECT_EQ(w.u8(0x06).error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(storage, (Bytes{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));

  Reader r(std::span<std::uint8_t>(storage).first(5));
  EXPECT_EQ(r.u32().value(), 0x01020304u);
  EXPECT_EQ(r.u16().error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(r.remaining(), 1u);  // a failed read consumes nothing
  // A check that added this size to a position would wrap round and let it through.
  EXPECT_EQ(r.bytes(SIZE_MAX).error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(r.u8().value(), 5);
  EXPECT_TRUE(r.expect_end("x").has_value());
}

TEST(Cursor, Strings) {
  // An empty optional means that the read must fail. The last row ends inside the length itself.
  const std::pair<Bytes, std::optional<std::string>> cases[] = {
      {{0x00, 0x00}, ""},
      {{0x00, 0x03, 'a', 'b', 'c'}, "abc"},
      {{0x00, 0x02, 0xC3, 0xA9}, "\xC3\xA9"},
      {{0x00, 0x04, 'a', 'b', 'c'}, std::nullopt},           // shorter than stated
      {{0x00, 0x02, 0xC3, 0x28}, std::nullopt},              // broken sequence
      {{0x00, 0x02, 0xC0, 0x80}, std::nullopt},              // overlong NUL
      {{0x00, 0x03, 0xED, 0xA0, 0x80}, std::nullopt},        // surrogate
      {{0x00, 0x04, 0xF4, 0x90, 0x80, 0x80}, std::nullopt},  // above U+10FFFF
      {{0x00}, std::nullopt},
  };
  for (const auto& [bytes, want] : cases) {
    Reader r(bytes);
    auto s = r.string_u16();
    EXPECT_EQ(s.has_value(), want.has_value());
    if (want && s) {
      EXPECT_EQ(*s, *want);
    }
  }
  Bytes out(70000);
  Writer w(out);
  // The buffer has room for this string, so it is the u16 length that refuses it: 65536 is one too
  // many.
  EXPECT_EQ(w.string_u16(std::string(65536, 'x')).error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(w.string_u16("\xFF").error().code(), StackErrorCode::InvalidData);
  EXPECT_EQ(w.written(), 0u);
  EXPECT_TRUE(w.string_u16(std::string(65535, 'x')).has_value());
}

TEST(StackTime, FromUnixTime) {
  using namespace std::chrono;
  // The Unix epoch has a fixed, non-zero stack time. One second more adds 1000000, so the unit is
  // the microsecond, and times before 1970 stay positive.
  EXPECT_EQ(stack_time(system_clock::time_point{}), 11644473600000000ULL);
  EXPECT_EQ(stack_time(system_clock::time_point{seconds(1)}), 11644473601000000ULL);
  EXPECT_EQ(stack_time(system_clock::time_point{} - seconds(3)), 11644473597000000ULL);
  auto now = stack_time_now();
  EXPECT_GT(now, 13300000000000000ULL);  // after 2022
}

}  // namespace
}  // namespace stack
