#include "common/multihash.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Multihash, RoundTripsAndLeavesTheRest) {
  Multihash sha{kMultihashSha2_256, Bytes(32, 0xab)};
  Bytes bytes = sha.to_bytes();
  ASSERT_EQ(bytes.size(), 34u);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x20);
  EXPECT_EQ(Multihash::from_bytes(bytes), sha);

  // A code above one byte and an empty digest.
  Multihash odd{0xb220, {}};
  EXPECT_EQ(odd.to_bytes(), (Bytes{0xa0, 0xe4, 0x02, 0x00}));
  EXPECT_EQ(Multihash::from_bytes(odd.to_bytes()), odd);

  bytes.push_back(0x01);
  ByteReader r(bytes);
  EXPECT_EQ(Multihash::read(r), sha);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(Multihash, RejectsMalformedInput) {
  const Bytes cases[] = {
      {},
      {0x12},                                                        // no length
      {0x12, 0x20, 0x01, 0x02},                                      // digest shorter than stated
      {0x00, 0x01, 0x07, 0x08},                                      // a byte after the digest
      {0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 0x00},  // huge length, tiny input
      {0x80, 0x00, 0x00},                                            // non-minimal code
  };
  for (const auto& c : cases)
    EXPECT_EQ(Multihash::from_bytes(c), std::nullopt) << ::testing::PrintToString(c);
}

}  // namespace
}  // namespace common
