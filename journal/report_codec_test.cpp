#include "journal/report_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace journal {
namespace {

common::CyfsPinInfo big_report(std::size_t leaves) {
  common::CyfsPinInfo info{"pin-7",
                           "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn",
                           "95RvaS5anntyAoRUBi48vQoivWzX95M8xm4rkB93DdSo",
                           {}};
  for (std::size_t i = 0; i < leaves; ++i) {
    info.leafs.push_back({"photos/2024/album-" + std::to_string(i / 100) + "/IMG_" +
                              std::to_string(10000 + i) + ".jpg",
                          "7Tk94Yfv7oE7mqnRTi5tFbALgYi6t3yP" + std::to_string(100000 + i)});
  }
  return info;
}

TEST(ReportCodec, RoundTrips) {
  const common::CyfsPinInfo cases[] = {
      {},
      {"id", "pk", "file", {}},
      // A path that is a prefix of the previous one, a repeated path, a path sharing nothing,
      // empty texts and bytes that are not UTF-8.
      {"id",
       "pk",
       "f",
       {{"a/b/c", "1"}, {"a/b", "2"}, {"a/b", "3"}, {"zz", ""}, {"", "4"}, {"\xff\xfe/x", "5"}}},
      big_report(10'000),
  };
  for (const auto& info : cases) {
    auto bytes = encode_report(info);
    auto back = decode_report(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, info);
  }
}

TEST(ReportCodec, SharedPathPrefixesAreStoredOnce) {
  const auto info = big_report(10'000);
  std::size_t plain = 0;
  for (const auto& leaf : info.leafs) plain += leaf.path.size() + leaf.file_id.size();
  const auto bytes = encode_report(info);
  // File ids do not compress; the paths shrink to their differing tails.
  EXPECT_LT(bytes.size(), plain * 7 / 10) << bytes.size() << " of " << plain;
}

TEST(ReportCodec, DamagedBytesAreRefusedNeverOverread) {
  const auto bytes = encode_report(big_report(20));
  // Every truncation fails.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode_report(std::span(bytes).first(n));
    EXPECT_FALSE(r) << "decoded from " << n << " of " << bytes.size() << " bytes";
  }
  // Trailing bytes, another version, a shared prefix longer than the previous path, a leaf
  // count that cannot fit.
  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(decode_report(trailing).error(), "1 bytes after the last leaf");
  auto version = bytes;
  version[0] = 2;
  EXPECT_EQ(decode_report(version).error(), "unknown report version 2");
  const std::vector<std::uint8_t> long_share = {1, 0, 0, 0, 1, 5, 0, 0};
  EXPECT_EQ(decode_report(long_share).error(), "leaf 0 shares 5 bytes with a path of 0");
  const std::vector<std::uint8_t> huge_count = {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_EQ(decode_report(huge_count).error(), "4294967295 leaves cannot fit in 0 bytes");

  // Random damage: decoding either fails or yields something, but never reads past the end
  // (the sanitizers watch).
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    auto damaged = bytes;
    for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    (void)decode_report(damaged);
  }
}

}  // namespace
}  // namespace journal
