#include "common/varint.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Varint, EncodesAndDecodesKnownValues) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {kVarintMaxValue, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    Bytes out{0xaa};  // appends after what is there
    varint_append(out, c.value);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes) << c.value;

    Bytes in = c.bytes;
    in.push_back(0x42);  // the reader stops right after the varint
    ByteReader r(in);
    EXPECT_EQ(varint_read(r), c.value);
    EXPECT_EQ(r.read_u8(), 0x42);
  }
}

TEST(Varint, RejectsTruncatedOverlongAndNonMinimal) {
  const Bytes cases[] = {
      {},                                                            // nothing
      {0x80},                                                        // continuation, then the end
      {0xff, 0xff},                                                  // same, longer
      {0x80, 0x00},                                                  // 0 in two bytes
      {0x81, 0x80, 0x00},                                            // 1 in three bytes
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // a tenth byte
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},        // nine continuation bytes
  };
  for (const auto& c : cases) {
    ByteReader r(c);
    EXPECT_EQ(varint_read(r), std::nullopt) << ::testing::PrintToString(c);
  }
}

}  // namespace
}  // namespace common
