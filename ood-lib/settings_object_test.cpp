/*
 * Pins the byte layout of the settings body, the error codes for malformed input and the round
 * trip of a whole object. The body tests feed handwritten bytes straight to raw_decode, while the
 * object tests go through to_vec and from_bytes, which add the framing around both contents.
 */
#include "ood-lib/settings_object.h"

#include <gtest/gtest.h>

#include <vector>

namespace ood_lib {
namespace {

using Bytes = std::vector<std::uint8_t>;
using stack::StackErrorCode;

stack::StackResult<SettingBodyContent> decode_body(const Bytes& b) {
  stack::Reader r(b);
  return SettingBodyContent::raw_decode(r);
}

TEST(SettingBody, Encodings) {
  EXPECT_EQ(stack::encode_to_vec(SettingBodyContent{}).value(), Bytes{0x00});
  EXPECT_TRUE(decode_body({0x00}).value().map.empty());
  SettingBodyContent one{{{"a", "xy"}}};
  EXPECT_EQ(stack::encode_to_vec(one).value(),
            (Bytes{0x01, 0x00, 0x01, 'a', 0x00, 0x02, 'x', 'y'}));
}

TEST(SettingBody, LaterValueWins) {
  // Three entries on the wire, a=1, b="" and a=2, leave two in the map.
  Bytes b = {0x03, 0, 1, 'a', 0, 1, '1', 0, 1, 'b', 0, 0, 0, 1, 'a', 0, 1, '2'};
  EXPECT_EQ(decode_body(b).value().map, (SettingMap{{"a", "2"}, {"b", ""}}));
}

TEST(SettingBody, MalformedInputs) {
  // Each of these runs out of input, hence the shared OutOfLimit: the last one, for example,
  // announces a key of 0xFFFF = 65535 bytes and supplies one.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"count without entries", {0x01}},
      {"key cut short", {0x01, 0x00, 0x05, 'a'}},
      {"value missing", {0x01, 0x00, 0x01, 'a'}},
      {"huge count", {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"huge key length", {0x01, 0xFF, 0xFF, 'a'}},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decode_body(bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code(), StackErrorCode::OutOfLimit) << name;
  }
  // The lengths fit here, but 0xC0 never occurs in valid UTF-8, so the key's content is what gets
  // rejected.
  EXPECT_EQ(decode_body({0x01, 0x00, 0x01, 0xC0, 0x00, 0x00}).error().code(),
            StackErrorCode::InvalidData);
}

TEST(SettingObject, RoundTripAndMap) {
  stack::HashValue h;
  h.fill(0x5A);
  SettingMap map{{"alpha", "1"}, {"beta", "\xC3\xA9"}, {"", ""}};
  auto o = new_setting_object(h, map, 42);
  auto bytes = o.to_vec().value();
  auto back = SettingObject::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, o);
  EXPECT_EQ(back->desc.content.id_hash, h);
  // Moves the map out of the decoded object, so the comparisons that need it intact come first.
  EXPECT_EQ(into_setting_map(std::move(*back)).value(), map);
  EXPECT_EQ(o.object_id().value().bytes()[0], 0xC0);
  // Every proper prefix has to fail, from the empty input to the one lacking only its last byte.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(
        SettingObject::from_bytes(std::span<const std::uint8_t>(bytes).first(n)).has_value())
        << n;
}

TEST(SettingObject, NoBodyIsADecodeError) {
  auto o = new_setting_object({}, {{"k", "v"}}, 1);
  o.body.reset();
  // Decoding succeeds without a body; the error asserted below comes from into_setting_map.
  auto back = SettingObject::from_bytes(o.to_vec().value()).value();
  auto map = into_setting_map(std::move(back));
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().code(), StackErrorCode::InvalidData);
}

TEST(SettingObject, DescContentMustBe32Bytes) {
  auto bytes = new_setting_object({}, {}, 1).to_vec().value();
  // Context (4), version, format, size at offsets 4..7: state 33 bytes, then one extra byte.
  ASSERT_EQ(bytes[7], 32);
  auto longer = bytes;
  longer[7] = 33;
  // Inserted right after the 32 hash bytes, so raw_decode succeeds and the leftover byte is what
  // makes from_bytes fail.
  longer.insert(longer.begin() + 8 + 32, 0x00);
  EXPECT_EQ(SettingObject::from_bytes(longer).error().code(), StackErrorCode::InvalidData);
  auto shorter = bytes;
  shorter[7] = 31;
  // With 31 bytes of content the 32-byte hash read hits the end, hence a different error code.
  shorter.erase(shorter.begin() + 8);
  EXPECT_EQ(SettingObject::from_bytes(shorter).error().code(), StackErrorCode::OutOfLimit);
}

}  // namespace
}  // namespace ood_lib
