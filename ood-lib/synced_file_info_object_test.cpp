/*
 * Pins down the byte layout of SyncedFileInfo and its parts, checks round trips, and feeds the
 * decoders short or altered input. The content tests go through the encode and decode helpers,
 * which call raw_encode and raw_decode without the object envelope; the SyncedFileInfo tests use
 * whole objects through to_vec and from_bytes. Expected bytes are written out by hand, so a change
 * that alters encoder and decoder alike still fails here. The fixed offsets used to alter bytes
 * depend on that layout and on the path "abc", and must be updated with it.
 */
#include "ood-lib/synced_file_info_object.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ood-lib/settings_object.h"
#include "stack/stack_time.h"
#include "stack/test_ids.h"

namespace ood_lib {
namespace {

using Bytes = std::vector<std::uint8_t>;
using stack::StackErrorCode;

using stack::test_util::id_of;

// The content as the node creates it.
SyncedFileInfoDescContent as_created(std::string path) {
  return {std::move(path), UploadState::uploaded(id_of(0x11)),
          std::nullopt,    std::nullopt,
          4194304u,        0u};
}

Bytes encode(const auto& value) {
  auto v = stack::encode_to_vec(value);
  EXPECT_TRUE(v.has_value()) << v.error().to_string();
  // On failure the check above has already reported it; the empty result lets the test go on
  // without reading a value that is not there.
  return v.value_or(Bytes{});
}

template <class T>
stack::StackResult<T> decode(const Bytes& bytes, std::size_t* consumed = nullptr) {
  stack::Reader r(bytes);
  auto v = T::raw_decode(r);
  // Also set when decoding failed, and then it tells how far the reader got.
  if (consumed) *consumed = bytes.size() - r.remaining();
  return v;
}

TEST(SyncedFileInfoDesc, WorkedExampleAbc) {
  // Path length 3 as two bytes, the path, then state code 0, whose 32 device bytes follow.
  Bytes want = {0x00, 0x03, 'a', 'b', 'c', 0x00};
  want.insert(want.end(), 32, 0x11);
  // Two zero tags for the absent object id and hash, tag 1 with 00 40 00 00 (4194304, high byte
  // first), then tag 1 with eight zero bytes for a size of 0. In all 6 + 32 + 16 = 54 bytes.
  want.insert(want.end(), {0x00, 0x00, 0x01, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00});
  auto c = as_created("abc");
  EXPECT_EQ(want.size(), 54u);
  EXPECT_EQ(c.raw_measure(), 54u);
  EXPECT_EQ(encode(c), want);
  std::size_t consumed = 0;
  EXPECT_EQ(decode<SyncedFileInfoDescContent>(want, &consumed).value(), c);
  EXPECT_EQ(consumed, 54u);
  // Measured size is the path length + 51 for every object the node creates.
  EXPECT_EQ(as_created(std::string(1000, 'p')).raw_measure(), 1051u);
}

TEST(SyncedFileInfoDesc, SmallEncodings) {
  SyncedFileInfoDescContent empty_unset{"", UploadState::unset(), {}, {}, {}, {}};
  // Two bytes of path length, state code 1 and four absent tags make seven bytes.
  EXPECT_EQ(encode(empty_unset), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(empty_unset.raw_measure(), 2u + 0 + 1 + 4);
  SyncedFileInfoDescContent xy_unset{"xy", UploadState::unset(), {}, {}, {}, {}};
  EXPECT_EQ(xy_unset.raw_measure(), 2u + 2 + 1 + 4);

  // 16909060 is 0x01020304, so the bytes after code 2 show that the value is stored high byte
  // first.
  EXPECT_EQ(encode(UploadState::code(16909060)), (Bytes{0x02, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(encode(UploadState::unset()), (Bytes{0x01}));
}

TEST(UploadState, DecodeTable) {
  Bytes uploaded = {0x00};
  uploaded.insert(uploaded.end(), 32, 0x22);
  Bytes uploaded_long_form = {0x80, 0, 0, 0, 0, 0, 0, 0x00};  // code 0 in eight bytes
  uploaded_long_form.insert(uploaded_long_form.end(), 32, 0x00);
  struct Case {
    Bytes bytes;
    std::optional<UploadState> want;  // nothing: NotSupport
  };
  // The top two bits of a varint's first byte choose its length: 00 is one byte, 01 two, 11 four
  // and 10 eight. Thus 40 02 is code 2 and C0 00 00 01 is code 1, while 3F is 63 and 40 40 is 64,
  // both unknown codes.
  const Case cases[] = {
      {uploaded, UploadState::uploaded(id_of(0x22))},
      {{0x01}, UploadState::unset()},
      {{0x02, 0x01, 0x02, 0x03, 0x04}, UploadState::code(16909060)},
      {{0x40, 0x02, 0x00, 0x00, 0x00, 0x07}, UploadState::code(7)},  // longer form of code 2
      {{0xC0, 0x00, 0x00, 0x01}, UploadState::unset()},
      {{0x03}, std::nullopt},
      {{0x3F}, std::nullopt},
      {{0x40, 0x40}, std::nullopt},
      {uploaded_long_form, UploadState::uploaded(ObjId())},
  };
  for (const auto& c : cases) {
    auto got = decode<UploadState>(c.bytes);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), StackErrorCode::NotSupport);
      EXPECT_EQ(got.error().msg(), std::string("file:") + UploadState::kDeclFile + " line:" +
                                       std::to_string(UploadState::kDeclLine) + " NotSupport");
    }
  }
}

TEST(UploadState, ErrorNamesTheDeclaration) {
  // The compiler may spell the file relative to its working directory (ccache does), so the
  // header is read from the source tree and only its name is compared.
  ASSERT_TRUE(std::string_view(UploadState::kDeclFile).ends_with("synced_file_info_object.h"))
      << UploadState::kDeclFile;
  std::ifstream in(OOD_LIB_SOURCE_DIR "/synced_file_info_object.h");
  ASSERT_TRUE(in.good());
  std::string line;
  // Lines count from 1, so after kDeclLine reads `line` holds the declaration itself. Adding a
  // line between the struct's opening and kDeclLine in the header would break this.
  for (int i = 0; i < UploadState::kDeclLine; ++i) std::getline(in, line);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(line.rfind("struct UploadState", 0), 0u) << line;
}

TEST(SyncedFileInfoDesc, RoundTrips) {
  HashValue h;
  h.fill(0x33);
  // The cases include an empty path, a path with non-ASCII UTF-8, the longest path a 16-bit length
  // allows (65535 bytes), and the largest values of the code and the size.
  const SyncedFileInfoDescContent cases[] = {
      as_created("abc"),
      as_created(""),
      as_created("dir/\xE5\xAD\x90/file name"),
      {"p", UploadState::unset(), {}, {}, {}, {}},
      {"p", UploadState::code(0xFFFFFFFF), id_of(1), h, 1u, ~0ull},
      {std::string(65535, 'x'), UploadState::code(0), id_of(1), {}, {}, 5u},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c);
    EXPECT_EQ(bytes.size(), c.raw_measure());
    std::size_t consumed = 0;
    Bytes with_tail = bytes;
    with_tail.push_back(0xAB);  // the decoder stops at the content's end
    auto back = decode<SyncedFileInfoDescContent>(with_tail, &consumed);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(consumed, bytes.size());
  }
}

TEST(SyncedFileInfoDesc, OptionalTagOtherThanOneIsAbsent) {
  // Tags 2, FF and 0 for the first three optionals, then a present size.
  Bytes b = {0x00, 0x00, 0x01, 0x02, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x09};
  // The three tags that are not 1 take one byte each. Had the decoder also consumed a value for
  // tag 02 or FF, it would have run out of bytes or misread the size.
  auto c = decode<SyncedFileInfoDescContent>(b).value();
  EXPECT_FALSE(c.object_id.has_value());
  EXPECT_FALSE(c.hash.has_value());
  EXPECT_FALSE(c.chunk_size.has_value());
  EXPECT_EQ(c.size, 9u);
  std::size_t consumed = 0;
  // Path length 0 (two bytes), code 1, two absent tags, tag 1 with the u32 value 9, and a last
  // absent tag: 2 + 1 + 2 + 5 + 1 = 11 bytes.
  auto c2 = decode<SyncedFileInfoDescContent>(Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 9, 0}, &consumed);
  EXPECT_EQ(c2.value().chunk_size, 9u);
  EXPECT_EQ(consumed, 11u);
}

TEST(SyncedFileInfoDesc, DecodeFailures) {
  auto bytes = encode(as_created("abc"));
  // Tries all 54 proper prefixes, from no bytes to one byte short, so the cut falls inside every
  // field in turn.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode<SyncedFileInfoDescContent>(Bytes(bytes.begin(), bytes.begin() + n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().code(), StackErrorCode::OutOfLimit) << n;
  }
  auto bad_utf8 = bytes;
  // Index 2 is the first path byte, just after the two length bytes; FF never occurs in valid
  // UTF-8.
  bad_utf8[2] = 0xFF;
  EXPECT_EQ(decode<SyncedFileInfoDescContent>(bad_utf8).error().code(),
            StackErrorCode::InvalidData);
  auto huge_path = bytes;
  // Claims a path of 65535 bytes while only 52 follow the length.
  huge_path[0] = huge_path[1] = 0xFF;
  EXPECT_EQ(decode<SyncedFileInfoDescContent>(huge_path).error().code(),
            StackErrorCode::OutOfLimit);
}

TEST(SyncedFileInfoDesc, EncodeFailures) {
  auto too_long = as_created(std::string(65536, 'x'));
  // The buffer is large enough for the measured size, so the error must come from the path's
  // length and not from lack of room.
  Bytes out(too_long.raw_measure());
  stack::Writer w(out);
  EXPECT_EQ(too_long.raw_encode(w).error().code(), StackErrorCode::OutOfLimit);

  auto c = as_created("abc");
  Bytes storage(60, 0xEE);
  for (std::size_t n = 0; n < 54; ++n) {
    stack::Writer small(std::span<std::uint8_t>(storage).first(n));
    EXPECT_EQ(c.raw_encode(small).error().code(), StackErrorCode::OutOfLimit) << n;
    // Byte n is the first one outside the writer's span. Since n only grows, no earlier pass was
    // allowed to touch it either, and it must still hold the fill value.
    EXPECT_EQ(storage[n], 0xEE) << n;
  }
}

TEST(SyncedFileInfoBody, EmptyContent) {
  SyncedFileInfoBodyContent body;
  EXPECT_EQ(body.raw_measure(), 0u);
  EXPECT_TRUE(encode(body).empty());
  // Starts at a value decoding cannot produce here, so the 0 below shows that the helper really
  // set it.
  std::size_t consumed = 99;
  EXPECT_TRUE(decode<SyncedFileInfoBodyContent>(Bytes{}, &consumed).has_value());
  EXPECT_EQ(consumed, 0u);
  EXPECT_TRUE(decode<SyncedFileInfoBodyContent>(Bytes{1, 2, 3}, &consumed).has_value());
  EXPECT_EQ(consumed, 0u);
}

TEST(SyncedFileInfo, ObjectLayout) {
  const std::uint64_t create = 0x0102030405060708ULL, update = 0x1112131415161718ULL;
  auto info = SyncedFileInfo::create_at(id_of(0x44), "abc", UploadState::uploaded(id_of(0x11)),
                                        std::nullopt, std::nullopt, 4194304, 0, create, update);
  // Object type 32771 as 80 03, the envelope flags 02 42, and a count of one reference entry.
  Bytes want = {0x80, 0x03, 0x02, 0x42, 0x01};
  want.insert(want.end(), 32, 0x44);
  want.push_back(0x00);  // no owner in the reference entry
  for (int i = 1; i <= 8; ++i) want.push_back(static_cast<std::uint8_t>(i));
  // The last of these four bytes is the size of the description content that follows.
  want.insert(want.end(), {0x00, 0x00, 0x00, 54});
  auto desc = encode(as_created("abc"));
  want.insert(want.end(), desc.begin(), desc.end());
  want.push_back(0x00);  // body flags
  for (int i = 1; i <= 8; ++i) want.push_back(static_cast<std::uint8_t>(0x10 + i));
  want.insert(want.end(), {0x00, 0x01, 0x00});

  auto bytes = info.to_vec().value();
  // 5 header bytes, 32 + 1 for the reference, 8 for the create time, 4 before the content, 54 of
  // content, 1 body flag byte, 8 for the update time and 3 at the end.
  EXPECT_EQ(bytes.size(), 116u);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(SyncedFileInfo::from_bytes(bytes).value(), info);
  EXPECT_EQ(info.file_id().value(), id_of(0x44));
  EXPECT_EQ(SyncedFileInfo::obj_type(), 32771);
}

TEST(SyncedFileInfo, CreateReadsTheClock) {
  auto before = stack::stack_time_now();
  auto info = SyncedFileInfo::create(id_of(1), "x", UploadState::uploaded(id_of(2)), std::nullopt,
                                     std::nullopt, 4194304, 0);
  auto after = stack::stack_time_now();
  const auto& o = info.object();
  ASSERT_TRUE(o.desc.create_time && o.body);
  EXPECT_GE(*o.desc.create_time, before);
  // Holds because create() reads the create time first; swapping the two readings could break it.
  EXPECT_LE(*o.desc.create_time, o.body->update_time);
  EXPECT_LE(o.body->update_time, after);
  EXPECT_EQ(info.to_vec().value()[3], 0x42);
  EXPECT_EQ(info.content(), (SyncedFileInfoDescContent{
                                "x", UploadState::uploaded(id_of(2)), {}, {}, 4194304u, 0u}));
}

TEST(SyncedFileInfo, IdFollowsCreateTimeNotUpdateTime) {
  auto make = [](std::uint64_t create, std::uint64_t update) {
    return SyncedFileInfo::create_at(id_of(1), "a", UploadState::uploaded(id_of(2)), {}, {},
                                     4194304, 0, create, update)
        .object_id()
        .value();
  };
  auto id = make(100, 200);
  // The update time lives in the body, which does not enter the id, so changing it alone leaves
  // the id the same. The create time lives in the description, so one tick more gives another id.
  EXPECT_EQ(make(100, 999), id);
  EXPECT_NE(make(101, 200), id);
  EXPECT_EQ(id.bytes()[0], 0xC0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(id.bytes()[i], 0);
  // Hashing the full flags (body bit set) would give another id.
  EXPECT_EQ(
      stack::object_id_of(SyncedFileInfo::create_at(id_of(1), "a", UploadState::uploaded(id_of(2)),
                                                    {}, {}, 4194304, 0, 100, 200)
                              .to_vec()
                              .value())
          .value(),
      id);
}

TEST(SyncedFileInfo, ObjectDecodeFailures) {
  auto info = SyncedFileInfo::create_at(id_of(1), "abc", UploadState::uploaded(id_of(2)), {}, {},
                                        4194304, 0, 1, 2);
  auto bytes = info.to_vec().value();
  // A cut anywhere must fail, including one that removes only the last byte.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(
        SyncedFileInfo::from_bytes(std::span<const std::uint8_t>(bytes).first(n)).has_value())
        << n;
  auto grown = bytes;
  grown[48] = 55;  // desc content size one larger than the content (and one byte short)
  EXPECT_FALSE(SyncedFileInfo::from_bytes(grown).has_value());
  auto with_body_bytes = bytes;
  with_body_bytes.back() = 0x01;  // body content size 1: the empty body leaves it unconsumed
  // Supplies the one byte that the new size promises, so the input is not short; decoding fails
  // because the empty body content does not consume it.
  with_body_bytes.push_back(0x00);
  EXPECT_EQ(SyncedFileInfo::from_bytes(with_body_bytes).error().code(),
            StackErrorCode::InvalidData);

  auto settings = new_setting_object(HashValue{}, {{"k", "v"}}, 1).to_vec().value();
  EXPECT_EQ(SyncedFileInfo::from_bytes(settings).error().code(), StackErrorCode::NotMatch);
}

TEST(SyncedFileInfo, FileIdNeedsAReference) {
  auto info = SyncedFileInfo::create_at(id_of(1), "abc", UploadState::unset(), {}, {}, 1, 0, 1, 2);
  // Removes the list altogether and sends the object through its bytes, showing that such an
  // object still decodes and only file_id() refuses it.
  info.object().desc.ref_objs.reset();
  auto back = SyncedFileInfo::from_bytes(info.to_vec().value()).value();
  EXPECT_EQ(back.file_id().error().code(), StackErrorCode::InvalidData);
  // Now the list exists but has no entries, the other case file_id() has to reject; it is checked
  // directly, without encoding.
  info.object().desc.ref_objs.emplace();
  EXPECT_FALSE(info.file_id().has_value());
}

}  // namespace
}  // namespace ood_lib
