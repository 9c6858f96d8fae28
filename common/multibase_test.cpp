#include "common/multibase.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Multibase, KnownVectors) {
  const std::string_view yes = "yes mani !";
  using namespace std::string_view_literals;
  const std::string_view zero_yes = "\0yes mani !"sv;
  struct Case {
    Multibase base;
    std::string_view data;
    std::string_view text;
  } cases[] = {
      {Multibase::Base16, yes, "f796573206d616e692021"},
      {Multibase::Base16Upper, yes, "F796573206D616E692021"},
      {Multibase::Base32, yes, "bpfsxgidnmfxgsibb"},
      {Multibase::Base32Upper, yes, "BPFSXGIDNMFXGSIBB"},
      {Multibase::Base32Pad, yes, "cpfsxgidnmfxgsibb"},
      {Multibase::Base32PadUpper, yes, "CPFSXGIDNMFXGSIBB"},
      {Multibase::Base32Hex, yes, "vf5in683dc5n6i811"},
      {Multibase::Base32HexUpper, yes, "VF5IN683DC5N6I811"},
      {Multibase::Base32HexPad, yes, "tf5in683dc5n6i811"},
      {Multibase::Base32HexPadUpper, yes, "TF5IN683DC5N6I811"},
      {Multibase::Base36, yes, "k2lcpzo5yikidynfl"},
      {Multibase::Base36Upper, yes, "K2LCPZO5YIKIDYNFL"},
      {Multibase::Base58Btc, yes, "z7paNL19xttacUY"},
      {Multibase::Base64, yes, "meWVzIG1hbmkgIQ"},
      {Multibase::Base64Pad, yes, "MeWVzIG1hbmkgIQ=="},
      {Multibase::Base64Url, yes, "ueWVzIG1hbmkgIQ"},
      {Multibase::Base64UrlPad, yes, "UeWVzIG1hbmkgIQ=="},
      // Leading zero bytes and partial groups.
      {Multibase::Base32, zero_yes, "bab4wk4zanvqw42jaee"},
      {Multibase::Base32Pad, zero_yes, "cab4wk4zanvqw42jaee======"},
      {Multibase::Base32HexPadUpper, zero_yes, "T01SMASP0DLGMSQ9044======"},
      {Multibase::Base36, zero_yes, "k02lcpzo5yikidynfl"},
      {Multibase::Base58Btc, zero_yes, "z17paNL19xttacUY"},
      {Multibase::Base64Pad, zero_yes, "MAHllcyBtYW5pICE="},
      {Multibase::Base32Pad, "f", "cmy======"},
      {Multibase::Base32Pad, "foo", "cmzxw6==="},
      {Multibase::Base32Pad, "foob", "cmzxw6yq="},
      {Multibase::Base32Hex, "fooba", "vcpnmuoj1"},
      {Multibase::Base36, "fo", "kk8f"},
      {Multibase::Base64Pad, "f", "MZg=="},
      {Multibase::Base64Url, "\xfb\xff\xbf", "u-_-_"},
      {Multibase::Base64, "\xfb\xff\xbf", "m+/+/"},
      {Multibase::Base16, "", "f"},
      {Multibase::Identity, "ab", "\0ab"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multibase_encode(c.base, bytes_of(c.data)), c.text);
    auto decoded = multibase_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(decoded->base, c.base) << c.text;
    EXPECT_EQ(decoded->bytes, bytes_of(c.data)) << c.text;
  }
}

TEST(Multibase, EveryBaseRoundTripsEveryLength) {
  const Multibase bases[] = {
      Multibase::Base16,      Multibase::Base16Upper,  Multibase::Base32,
      Multibase::Base32Upper, Multibase::Base32Pad,    Multibase::Base32PadUpper,
      Multibase::Base32Hex,   Multibase::Base32HexPad, Multibase::Base36,
      Multibase::Base36Upper, Multibase::Base58Btc,    Multibase::Base64,
      Multibase::Base64Pad,   Multibase::Base64Url,    Multibase::Base64UrlPad,
  };
  for (auto base : bases) {
    for (std::size_t len = 0; len <= 40; ++len) {
      Bytes data(len);
      for (std::size_t i = 0; i < len; ++i)
        data[i] = static_cast<std::uint8_t>(i < 2 ? 0 : i * 37 + 255);  // leading zeros too
      auto text = multibase_encode(base, data);
      auto back = multibase_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(back->bytes, data) << text;
    }
  }
}

TEST(Multibase, RejectsMalformedText) {
  const std::string_view cases[] = {
      "",           // no prefix
      "xabc",       // unknown prefix
      "fABCD",      // upper case in the lower-case base
      "Fabcd",      // and the reverse
      "f7",         // half a byte
      "f7g",        // not hex
      "bm",         // one base32 character cannot end a byte
      "bmz",        // trailing bits not zero
      "bmy======",  // padding in an unpadded base
      "cmy",        // padded base without its padding
      "cmy=====",   // padding that does not fill the group
      "c========",  // a whole group of padding
      "cm=y=====",  // padding inside the data
      "vw",         // outside the base32hex alphabet
      "kA",         // upper case in lower-case base36
      "k!",
      "z0OIl",  // outside the base58 alphabet
      "mZh",    // trailing bits not zero
      "mZ",     // one base64 character cannot end a byte
      "u+/",    // standard alphabet in the URL-safe base
      "m-_",    // and the reverse
      "MZg=",   // wrong padded length
      "MZg=a=",
  };
  for (auto text : cases) EXPECT_EQ(multibase_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace common
