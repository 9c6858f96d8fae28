/*
 * Checks how NamedObject turns into bytes and back, using two small content types, TestDesc and
 * TextBody, whose measure, encode and decode hooks the template calls. Sample objects come from
 * minimal(), which sets no optional part, and full(), which sets them; tests then alter a field or
 * a byte and compare the outcome. Round trips prove that encoder and decoder agree, a hand-written
 * byte sequence fixes the layout, and cut, patched or extended inputs pin the error code of a
 * failed decode. Each test builds its own objects, so no order of tests matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/hash.h"
#include "stack/named_object.h"
#include "stack/test_ids.h"

namespace stack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A content pair of a made-up type of the node's range, exercising both content hooks.
struct TestDesc {
  // 40000 is 0x9C40, the first two bytes of every encoding below. It lies above 32768, so ids of
  // these objects start with 0xC0.
  static constexpr std::uint16_t kObjType = 40000;
  static constexpr std::uint8_t kContentFormat = 0;
  std::string name;
  std::uint32_t n = 0;

  // Must equal what raw_encode() writes: a two-byte length, the name, then four bytes for n.
  // {"abc", 7} gives 2 + 3 + 4 = 9.
  std::size_t raw_measure() const { return 2 + name.size() + 4; }
  StackResult<void> raw_encode(Writer& w) const {
    STACK_TRY(w.string_u16(name));
    return w.u32(n);
  }
  // Reads the fields in the order raw_encode() wrote them and stops after n. Leftover bytes are
  // not judged here; the surrounding decode reports them as InvalidData, as the "shorter than
  // stated" case for the description expects.
  static StackResult<TestDesc> raw_decode(Reader& r) {
    TestDesc d;
    STACK_TRY_ASSIGN(d.name, r.string_u16());
    STACK_TRY_ASSIGN(d.n, r.u32());
    return d;
  }
  bool operator==(const TestDesc&) const = default;
};

// Even an empty text takes two bytes, for its length, so this content never decodes from zero
// bytes.
struct TextBody {
  static constexpr std::uint8_t kContentFormat = 1;
  std::string text;

  std::size_t raw_measure() const { return 2 + text.size(); }
  StackResult<void> raw_encode(Writer& w) const { return w.string_u16(text); }
  static StackResult<TextBody> raw_decode(Reader& r) {
    TextBody b;
    STACK_TRY_ASSIGN(b.text, r.string_u16());
    return b;
  }
  bool operator==(const TextBody&) const = default;
};

using TestObject = NamedObject<TestDesc, TextBody>;

using stack::test_util::id_of;

TestObject minimal() {
  TestObject o;
  o.desc.content = {"abc", 7};
  return o;
}

// Every optional part present.
TestObject full() {
  TestObject o;
  o.desc.dec_id = id_of(1);
  // One entry without and one with the optional second id, so both forms of an entry are
  // round-tripped.
  o.desc.ref_objs = std::vector<ReferenceEntry>{{id_of(2), std::nullopt}, {id_of(3), id_of(4)}};
  o.desc.prev = id_of(5);
  o.desc.create_timestamp = HashValue{};
  o.desc.create_timestamp->fill(6);
  o.desc.create_time = 13300000000000000ULL;
  o.desc.expired_time = 13400000000000000ULL;
  o.desc.owner = id_of(7);
  o.desc.area = Area{86, 1, 755, 2};
  o.desc.author = id_of(8);
  o.desc.public_key = PublicKey{0, Bytes(32, 9)};
  o.desc.content = {"name", 0xDEADBEEF};
  ObjectBody<TextBody> body;
  body.prev_version = HashValue{};
  body.prev_version->fill(10);
  body.update_time = 13300000000000001ULL;
  body.user_data = Bytes{1, 2, 3};
  body.content.text = "hello";
  o.body = body;
  o.desc_signs = std::vector<Signature>{{1, Bytes(64, 0x11)}};
  // Two entries, the second with no signature bytes, cover a count above one and a zero length.
  o.body_signs = std::vector<Signature>{{2, Bytes(3, 0x22)}, {0, {}}};
  o.nonce = Nonce{};
  o.nonce->fill(0x33);
  return o;
}

TEST(NamedObject, RoundTripsWithAndWithoutOptionalParts) {
  for (const auto& o : {minimal(), full()}) {
    auto bytes = o.to_vec();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(bytes->size(), o.raw_measure());
    auto back = TestObject::from_bytes(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, o);
    // The type-independent frame reads the same object and yields the same id.
    EXPECT_EQ(object_id_of(*bytes).value(), o.object_id().value());
  }
  auto bytes = full().to_vec().value();
  EXPECT_EQ(bytes[2] << 8 | bytes[3], 0x7FFE);  // every flag but bits 0 and 15
}

// Pins down the order of the parts, so that an encoder and decoder that agree on a wrong order
// still fail.
TEST(NamedObject, ExactLayout) {
  // Each part gets its own byte pattern, so two swapped parts or a reversed byte order would
  // change the result.
  TestObject o;
  o.desc.dec_id = id_of(0xA1);
  o.desc.create_time = 0x0102030405060708ULL;
  o.desc.expired_time = 0x1112131415161718ULL;
  o.desc.content = {"", 1};
  ObjectBody<TextBody> body;
  body.prev_version = HashValue{};
  body.prev_version->fill(0xB2);
  body.update_time = 0x2122232425262728ULL;
  body.user_data = Bytes{0xCC};
  body.content.text = "z";
  o.body = body;
  o.nonce = Nonce{};
  o.nonce->back() = 0x44;

  // 0x0632 sets bits 1, 4, 5, 9 and 10 for the five optional parts given above. Bits 5, 9 and 10
  // survive the mask used for the id and belong to the description; bits 1 and 4 stand for the
  // body and the nonce.
  Bytes want = {0x9C, 0x40, 0x06, 0x32};  // type 40000, flags 0x0632
  want.insert(want.end(), 32, 0xA1);
  for (int i = 1; i <= 8; ++i) want.push_back(static_cast<std::uint8_t>(i));
  for (int i = 1; i <= 8; ++i) want.push_back(static_cast<std::uint8_t>(0x10 + i));
  // The content size is the two bytes 00 06; the six bytes it counts are an empty name's length
  // (00 00) and n = 1.
  want.insert(want.end(), {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
  want.push_back(0x03);  // body flags: previous version, user data
  want.insert(want.end(), 32, 0xB2);
  for (int i = 1; i <= 8; ++i) want.push_back(static_cast<std::uint8_t>(0x20 + i));
  // Here the content size is the single byte 03, unlike the two-byte size in the description. It
  // counts the text's own length 00 01 and 'z'.
  want.insert(want.end(), {0x00, 0x01, 0x03, 0x00, 0x01, 'z'});
  // The user data comes after the content, as an eight-byte length of 1 and then the byte itself.
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 1, 0xCC});
  want.insert(want.end(), 15, 0x00);
  want.push_back(0x44);
  EXPECT_EQ(o.to_vec().value(), want);

  // The id hashes the context with the description flags only, then the description.
  Bytes hashed(want.begin(), want.begin() + 4 + 32 + 16 + 4 + 6);
  hashed[3] = 0x20;  // 0x0632 & 0xFFE0 = 0x0620
  hashed[2] = 0x06;
  // Covers 62 bytes: 4 of context, 32 of id, 16 of times, 4 before the content and 6 of content.
  // Body and nonce stay out.
  auto digest = sha256(hashed);
  auto id = o.object_id().value();
  EXPECT_EQ(id.bytes()[0], 0xC0);
  // The first five digest bytes are overwritten by the type marker and zeros, so the digest can be
  // compared only from byte 5 on.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(id.bytes()[i], 0);
  for (int i = 5; i < 32; ++i) EXPECT_EQ(id.bytes()[i], digest[i]) << i;
}

// Dropping the body, signatures or nonce also clears their flags in the context. The id stays the
// same only because those low flag bits are masked out before hashing.
TEST(NamedObject, IdDependsOnTheDescriptionOnly) {
  auto base = full();
  auto id = base.object_id().value();

  auto other_body = base;
  other_body.body->update_time += 5;
  other_body.body->content.text = "changed";
  other_body.body_signs.reset();
  other_body.desc_signs.reset();
  other_body.nonce.reset();
  EXPECT_EQ(other_body.object_id().value(), id);
  auto no_body = base;
  no_body.body.reset();
  EXPECT_EQ(no_body.object_id().value(), id);

  auto other_time = base;
  *other_time.desc.create_time += 1;
  EXPECT_NE(other_time.object_id().value(), id);
  auto other_content = base;
  other_content.desc.content.n += 1;
  EXPECT_NE(other_content.object_id().value(), id);
  auto no_owner = base;
  // Removing a description part changes both the hashed bytes and a flag that the mask keeps.
  no_owner.desc.owner.reset();
  EXPECT_NE(no_owner.object_id().value(), id);
}

TEST(NamedObject, DescriptionContentOverSixteenBitsIsRefused) {
  auto o = minimal();
  // The name's length prefix and n take 6 bytes, so 65530 characters make 65536, one more than a
  // two-byte size can hold. Encoding and computing the id must both refuse it, since both need the
  // encoded description.
  o.desc.content.name.assign(65535 - 6 + 1, 'x');  // content 65536 bytes
  EXPECT_EQ(o.to_vec().error().code(), StackErrorCode::OutOfLimit);
  EXPECT_EQ(o.object_id().error().code(), StackErrorCode::OutOfLimit);
  o.desc.content.name.pop_back();  // exactly 65535
  EXPECT_TRUE(TestObject::from_bytes(o.to_vec().value()).has_value());
}

TEST(NamedObject, EncodeNeverWritesPastItsBuffer) {
  auto o = full();
  Bytes storage(o.raw_measure() + 4, 0xEE);
  // Tries every buffer that is too short. Byte n is the first one outside the writer's span, and
  // earlier rounds had even shorter spans, so it must still hold the fill value without refilling
  // the storage.
  for (std::size_t n = 0; n < o.raw_measure(); ++n) {
    Writer w(std::span<std::uint8_t>(storage).first(n));
    EXPECT_EQ(o.raw_encode(w).error().code(), StackErrorCode::OutOfLimit) << n;
    EXPECT_EQ(storage[n], 0xEE) << n;
  }
}

TEST(NamedObject, EveryTruncationFails) {
  for (const auto& o : {minimal(), full()}) {
    auto bytes = o.to_vec().value();
    // The flags announce which parts follow, so a cut at a part boundary must fail too and not
    // pass for an object without that part.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = TestObject::from_bytes(std::span<const std::uint8_t>(bytes).first(n));
      ASSERT_FALSE(r.has_value()) << n;
      EXPECT_EQ(r.error().code(), StackErrorCode::OutOfLimit) << n;
      EXPECT_FALSE(decode_frame_exact(std::span<const std::uint8_t>(bytes).first(n)).has_value())
          << n;
    }
  }
}

// A minimal object with a body, with a hook to corrupt its bytes.
Bytes with_body() {
  auto o = minimal();
  // Adds 14 bytes to the 17 of minimal(), so offsets passed to patched() must stay within 31
  // bytes.
  o.body = ObjectBody<TextBody>{};
  return o.to_vec().value();
}

TEST(NamedObject, MalformedInputs) {
  // minimal(): 9C 40 | flags | 00 00 00 09 | 00 03 'a' 'b' 'c' 00 00 00 07 (17 bytes); the body
  // then follows at offset 17: flags, 8-byte time, 00 01, size 02, 00 00.
  struct Case {
    const char* name;
    Bytes bytes;
    StackErrorCode code;
  };
  // Overwrites bytes in place and keeps the length, so later parts do not move.
  auto patched = [](std::size_t at, Bytes b) {
    auto v = with_body();
    std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  // Sets flags as well as adding bytes: with a flag the tail is read as the part it announces,
  // without one it is left over. 0x8000 goes into byte 2 as 0x80, 0x04 into byte 3.
  auto appended = [](Bytes tail, std::uint16_t extra_flags) {
    auto v = with_body();
    v[3] |= static_cast<std::uint8_t>(extra_flags);
    v[2] |= static_cast<std::uint8_t>(extra_flags >> 8);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Builds an object without a body whose stated content size is independent of the bytes given.
  // With nine bytes of real content, 8 runs out while reading n and 10 leaves one byte over.
  auto grow_desc = [](std::uint8_t size, Bytes tail) {
    Bytes v = {0x9C, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, size};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Case cases[] = {
      {"wrong type", patched(0, {0x80, 0x03}), StackErrorCode::NotMatch},
      {"desc content longer than stated", grow_desc(8, {0, 3, 'a', 'b', 'c', 0, 0, 0, 7}),
       StackErrorCode::OutOfLimit},
      {"desc content shorter than stated", grow_desc(10, {0, 3, 'a', 'b', 'c', 0, 0, 0, 7, 0}),
       StackErrorCode::InvalidData},
      {"body content shorter than stated", patched(29, {0x03}), StackErrorCode::OutOfLimit},
      {"huge body size", patched(29, {0xBF, 0xFF}), StackErrorCode::OutOfLimit},
      {"huge user data length", patched(17, {0x02}), StackErrorCode::OutOfLimit},
      {"trailing byte", appended({0x00}, 0), StackErrorCode::InvalidData},
      {"huge signature count", appended({0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x04),
       StackErrorCode::OutOfLimit},
      {"huge signature length",
       appended({0x01, 0x00, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x08),
       StackErrorCode::OutOfLimit},
      {"extension part", appended({}, 0x8000), StackErrorCode::NotSupport},
      {"empty desc content", grow_desc(0, {}), StackErrorCode::OutOfLimit},
      {"invalid UTF-8 in content", patched(10, {0xFF}), StackErrorCode::InvalidData},
  };
  for (const auto& c : cases) {
    auto r = TestObject::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().to_string();
  }

  // Reference list: huge count, bad tag.
  Bytes refs = {0x9C, 0x40, 0x00, 0x40, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The count promises entries but no bytes follow it, so decoding must end with an error at the
  // missing data.
  EXPECT_EQ(TestObject::from_bytes(refs).error().code(), StackErrorCode::OutOfLimit);
  Bytes bad_tag = {0x9C, 0x40, 0x00, 0x40, 0x01};
  bad_tag.insert(bad_tag.end(), 32, 0x01);
  // The list holds one entry: a 32-byte id, then a tag telling whether a second id follows. 2 is
  // not an accepted tag.
  bad_tag.push_back(0x02);
  EXPECT_EQ(TestObject::from_bytes(bad_tag).error().code(), StackErrorCode::InvalidFormat);
}

// Both object types share TestDesc and with it type code 40000, so the type check cannot tell them
// apart; the mismatch shows only when the body content is read.
TEST(NamedObject, EmptyBodyContentDecodesOnlyFromZeroBytes) {
  using EmptyBodied = NamedObject<TestDesc, EmptyContent>;
  EmptyBodied o;
  o.desc.content = {"abc", 7};
  o.body = ObjectBody<EmptyContent>{};
  auto bytes = o.to_vec().value();
  EXPECT_EQ(EmptyBodied::from_bytes(bytes).value(), o);
  // The same object read as a TextBody needs a two-byte body content: a decode error, no crash.
  EXPECT_FALSE(TestObject::from_bytes(bytes).has_value());
}

}  // namespace
}  // namespace stack
