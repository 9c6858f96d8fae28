#include "common/cid.h"

#include <gtest/gtest.h>

#include "common/base58.h"

namespace common {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kV0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
// The same content as a version 1 (dag-pb, sha2-256).
constexpr std::string_view kV0AsV1 = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
// Version 1, raw codec, sha2-256 of "hello".
constexpr std::string_view kRawHello =
    "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";

TEST(Cid, VersionZeroAndOneFromText) {
  auto v0 = Cid::parse(kV0);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);
  EXPECT_EQ(v0->codec, kCodecDagPb);
  EXPECT_EQ(v0->hash.code, kMultihashSha2_256);
  EXPECT_EQ(v0->to_bytes(), base58_decode(kV0));
  EXPECT_EQ(v0->to_string(), kV0);

  auto v1 = Cid::parse(kV0AsV1);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1u);
  EXPECT_EQ(v1->codec, kCodecDagPb);
  EXPECT_EQ(v1->hash, v0->hash);
  EXPECT_EQ(v1->to_bytes().size(), 36u);
  EXPECT_EQ(v1->to_string(), kV0AsV1);

  auto raw = Cid::parse(kRawHello);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->codec, kCodecRaw);
  EXPECT_EQ(raw->hash.digest[0], 0x2c);  // sha2-256("hello") = 2cf24dba...
  EXPECT_EQ(raw->hash.digest[31], 0x24);

  // Any multibase is read; the display is always base32 lower case.
  auto upper = Cid::parse("B" + [] {
    std::string s(kRawHello.substr(1));
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }());
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *raw);
  EXPECT_EQ(upper->to_string(), kRawHello);
}

TEST(Cid, RejectsMalformedText) {
  std::string v0_bad_alphabet(kV0);
  v0_bad_alphabet[10] = '0';
  const std::string cases[] = {
      "",
      v0_bad_alphabet,
      "Qm" + std::string(44, '1'),           // 46 chars, but not a sha2-256 multihash
      std::string(kV0.substr(0, 45)),        // one short: read as multibase, 'Q' unknown
      "z" + std::string(kV0),                // a version 0 has no multibase form
      std::string(kRawHello) + "a",          // one more character: bad length
      std::string(kRawHello.substr(0, 57)),  // truncated digest
      "f01550003",                           // identity with a stated length but no digest
      "f0255"
      "1200",  // version 2
      "f01",   // version alone
  };
  for (const auto& text : cases) EXPECT_EQ(Cid::parse(text), std::nullopt) << text;
}

TEST(Cid, ByteForm) {
  Bytes v0 = *base58_decode(kV0);
  auto cid = Cid::from_bytes(v0);
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->version, 0u);

  Bytes short_v0(v0.begin(), v0.end() - 1);  // 0x12 0x20 but 33 bytes: neither form
  EXPECT_EQ(Cid::from_bytes(short_v0), std::nullopt);

  Bytes v1{0x01, 0x55, 0x00, 0x03, 'a', 'b', 'c'};
  auto identity = Cid::from_bytes(v1);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->hash, (Multihash{kMultihashIdentity, {'a', 'b', 'c'}}));
  EXPECT_EQ(identity->to_bytes(), v1);

  v1.push_back(0);
  EXPECT_EQ(Cid::from_bytes(v1), std::nullopt);  // trailing byte
}

TEST(Cid, EveryTruncationOfAValidByteFormIsRejected) {
  for (auto text : {kV0, kV0AsV1, kRawHello}) {
    const Bytes full = Cid::parse(text)->to_bytes();
    for (std::size_t len = 0; len < full.size(); ++len) {
      std::span<const std::uint8_t> prefix(full.data(), len);
      EXPECT_EQ(Cid::from_bytes(prefix), std::nullopt) << text << " cut at " << len;
    }
  }
}

}  // namespace
}  // namespace common
