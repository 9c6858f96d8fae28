/*
 * Tests the standard objects by their encodings, their ids and the errors of their decoders, then
 * the device files on disk. check_object holds the checks that the object types share, and the
 * tests after it cover what is particular to one type. Several tests edit encoded bytes at fixed
 * offsets, so they depend on the exact layout and have to follow a change to it. The file tests
 * work in a scratch directory from a fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "stack/device_file.h"
#include "stack/hash.h"
#include "stack/stack_time.h"
#include "stack/standard_objects.h"
#include "stack/test_ids.h"

namespace stack {
namespace {

using Bytes = std::vector<std::uint8_t>;

using stack::test_util::id_of;

// A key of 32 equal bytes. The tests that use it encode and compare it, so it needs no matching
// secret.
PublicKey key_of(std::uint8_t fill) {
  return PublicKey{0, Bytes(32, fill)};
}

// Round trip, id type and exact truncation behaviour, for any object type.
template <class Obj>
void check_object(const Obj& o, std::uint16_t type) {
  // All object types share the lines below, so a failure message needs the type to show which call
  // it came from.
  SCOPED_TRACE(type);
  auto bytes = o.to_vec();
  // A failed ASSERT leaves this helper but not the calling test, so the checks of the other
  // objects still run.
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  auto back = Obj::from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, o);
  auto id = o.object_id().value();
  EXPECT_EQ(id.obj_type_code(), type);
  // The id taken from the encoded bytes must agree with the one computed from the object.
  EXPECT_EQ(object_id_of(*bytes).value(), id);
  // Tries each proper prefix, from no bytes to one byte short, so a decoder that accepts a missing
  // last field is caught.
  for (std::size_t n = 0; n < bytes->size(); ++n)
    ASSERT_FALSE(Obj::from_bytes(std::span<const std::uint8_t>(*bytes).first(n)).has_value()) << n;
}

TEST(StandardObjects, RoundTripAndTypeFromId) {
  auto now = stack_time_now();
  auto device = new_device(id_of(1), key_of(2), DeviceDescContent::kOod, "u1", "ood", now);
  // new_device takes no endpoints, so they are set here to give the round trip a list with two
  // entries.
  device.body->content.endpoints = {"127.0.0.1:1318", "[::1]:1318"};
  check_object(device, obj_type::kDevice);
  check_object(new_people(key_of(3), {id_of(4), id_of(5)}, "alice", now), obj_type::kPeople);
  check_object(new_app(id_of(6), "nimbra-upload"), obj_type::kApplication);
  check_object(new_file(id_of(6), 5, sha256(Bytes{1, 2, 3, 4, 5}),
                        {chunk_id(Bytes{1, 2, 3, 4, 5}).value()}, now),
               obj_type::kFile);
  auto map = new_object_map(id_of(6), {{"a", id_of(7)}, {"b", id_of(8)}, {"s", id_of(9)}}, now);
  ASSERT_TRUE(map.has_value());
  check_object(*map, obj_type::kObjectMap);
  // Pins the number itself: ids contain the type, and the check against obj_type::kObjectMap would
  // still pass if the constant changed.
  EXPECT_EQ(map->object_id().value().obj_type_code(), 14);
  // An empty map without an owner is valid; its encoded body is just the count.
  check_object(new_object_map(std::nullopt, {}, now).value(), obj_type::kObjectMap);
}

TEST(StandardObjects, DeviceReportsItsOwner) {
  auto device = new_device(id_of(1), key_of(2), DeviceDescContent::kOod, "u1", "ood", 1);
  // Goes through the encoded form, so the owner has to survive both directions.
  auto back = decode_device(device.to_vec().value()).value();
  ASSERT_TRUE(back.desc.owner.has_value());
  EXPECT_EQ(*back.desc.owner, id_of(1));
}

TEST(StandardObjects, AppIdIsStablePerOwnerAndName) {
  auto a = derive_app_id(id_of(1), "nimbra-upload").value();
  EXPECT_EQ(derive_app_id(id_of(1), "nimbra-upload").value(), a);
  EXPECT_NE(derive_app_id(id_of(2), "nimbra-upload").value(), a);
  EXPECT_NE(derive_app_id(id_of(1), "nimbra-upload2").value(), a);
  EXPECT_EQ(a.obj_type_code(), obj_type::kApplication);
  // 70000 bytes do not fit a u16 length, so encoding the name fails and derive_app_id passes the
  // error on.
  EXPECT_FALSE(derive_app_id(id_of(1), std::string(70000, 'x')).has_value());
}

TEST(StandardObjects, ContentAddressedIds) {
  // Files and maps carry no create time: the same content gets the same id, whatever the body's
  // update time; a different entry or owner gives another id.
  auto h = sha256(Bytes{1});
  EXPECT_EQ(new_file(id_of(1), 1, h, {}, 10).object_id().value(),
            new_file(id_of(1), 1, h, {}, 20).object_id().value());
  EXPECT_NE(new_file(id_of(1), 1, h, {}, 10).object_id().value(),
            new_file(id_of(2), 1, h, {}, 10).object_id().value());
  // m2 differs from m1 in the update time, m3 in the entry's id and m4 in its name. The count
  // stays 1 throughout, so m3 and m4 get their own ids through content_hash.
  auto m1 = new_object_map(std::nullopt, {{"a", id_of(1)}}, 10).value().object_id().value();
  auto m2 = new_object_map(std::nullopt, {{"a", id_of(1)}}, 99).value().object_id().value();
  auto m3 = new_object_map(std::nullopt, {{"a", id_of(2)}}, 10).value().object_id().value();
  auto m4 = new_object_map(std::nullopt, {{"b", id_of(1)}}, 10).value().object_id().value();
  EXPECT_EQ(m1, m2);
  EXPECT_NE(m1, m3);
  EXPECT_NE(m1, m4);
}

TEST(StandardObjects, ChunkIds) {
  Bytes data(1000, 0x5A);
  auto id = chunk_id(data).value();
  EXPECT_EQ(id.obj_type_code(), obj_type::kChunk);
  EXPECT_EQ(chunk_len(id), 1000u);
  EXPECT_EQ(chunk_id(data).value(), id);
  // The length stays 1000, so the digest part alone has to tell the two ids apart.
  data[999] = 0;
  EXPECT_NE(chunk_id(data).value(), id);
  auto digest = sha256(data);
  auto again = chunk_id(data).value();
  // Starts at 7 because the marker, the type and the length replace digest bytes 0..6.
  for (int i = 7; i < 32; ++i) EXPECT_EQ(again.bytes()[i], digest[i]);
  EXPECT_EQ(chunk_len(id_of(1)), std::nullopt);
  // An empty chunk has the length 0, which must stay distinct from the nullopt of an id that is
  // not a chunk id.
  EXPECT_EQ(chunk_len(chunk_id({}).value()), 0u);
}

TEST(StandardObjects, ObjectMapChecks) {
  auto map = new_object_map(std::nullopt, {{"a", id_of(1)}, {"b", id_of(2)}}, 1).value();
  EXPECT_TRUE(verify_object_map(map).has_value());
  auto tampered = map;
  // Changes the body alone: the description still says 2 entries and has the old hash.
  tampered.body->content.entries["c"] = id_of(3);
  EXPECT_EQ(verify_object_map(tampered).error().code(), StackErrorCode::InvalidData);
  auto bodiless = map;
  bodiless.body.reset();
  EXPECT_FALSE(verify_object_map(bodiless).has_value());

  // Entries must come in strictly ascending order: swap the two names in the encoding.
  auto body = encode_to_vec(map.body->content).value();  // 02 | 00 01 'a' id | 00 01 'b' id
  // The first name is at 3, after the count byte and two length bytes. Its one byte, the 32-byte
  // id and the next two length bytes put the second name at 3 + 1 + 34 = 38. After the swap "b"
  // comes before "a".
  std::swap(body[3], body[3 + 1 + 34]);
  Reader r(body);
  EXPECT_EQ(ObjectMapBodyContent::raw_decode(r).error().code(), StackErrorCode::InvalidFormat);
  Bytes dup = encode_to_vec(map.body->content).value();
  // Both names are now "a". Equal names fail the same strict comparison as names out of order.
  dup[3 + 1 + 34] = 'a';
  Reader rd(dup);
  EXPECT_EQ(ObjectMapBodyContent::raw_decode(rd).error().code(), StackErrorCode::InvalidFormat);
}

TEST(StandardObjects, HugeCountsFailWithoutAllocating) {
  const Bytes huge = {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  {
    Reader r(huge);
    // This decoder and the people one below read their lists through decode_ids, which compares
    // the count with the bytes left before it reserves memory.
    EXPECT_EQ(FileBodyContent::raw_decode(r).error().code(), StackErrorCode::OutOfLimit);
  }
  {
    Reader r(huge);
    EXPECT_EQ(PeopleBodyContent::raw_decode(r).error().code(), StackErrorCode::OutOfLimit);
  }
  {
    Reader r(huge);
    // The map decoder does not check the count up front; it stops at the first entry it cannot
    // read.
    EXPECT_EQ(ObjectMapBodyContent::raw_decode(r).error().code(), StackErrorCode::OutOfLimit);
  }
  {
    // An empty name, since the endpoint count of a device body comes after the name.
    Bytes b = {0x00, 0x00};
    b.insert(b.end(), huge.begin(), huge.end());
    Reader r(b);
    EXPECT_EQ(DeviceBodyContent::raw_decode(r).error().code(), StackErrorCode::OutOfLimit);
  }
}

TEST(StandardObjects, WrongTypeIsRefused) {
  auto app = new_app(id_of(1), "x").to_vec().value();
  auto r = DeviceObject::from_bytes(app);
  ASSERT_FALSE(r.has_value());
  // The bytes are a valid application, so the refusal has to come from the type and not from a
  // failed read.
  EXPECT_EQ(r.error().code(), StackErrorCode::NotMatch);
}

// Gives each test a directory named by process id and test name, so parallel runs do not collide.
// SetUp removes leftovers, as a killed run never reaches TearDown, but does not create the
// directory.
class DeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("stack_device_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DeviceFiles, WriteThenRead) {
  auto identity = new_device_identity(id_of(9), "ood1", stack_time_now());
  auto desc = dir_ / "etc" / "desc" / "device.desc";
  auto sec = dir_ / "etc" / "desc" / "device.sec";
  // None of the parent directories exist yet, so this also requires write_device_files to create
  // them.
  ASSERT_TRUE(write_device_files(identity, desc, sec).has_value());
  auto back = read_device_desc(desc);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, identity.device);
  EXPECT_EQ(back->desc.owner, id_of(9));
  EXPECT_EQ(back->object_id().value(), identity.device.object_id().value());
  EXPECT_EQ(std::filesystem::file_size(sec), 32u);
  struct stat st;
  ASSERT_EQ(::stat(sec.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two identities never share a secret or an id.
  auto other = new_device_identity(id_of(9), "ood1", identity.device.desc.create_time.value());
  // Owner, name and create time are the same in both calls, so the difference has to come from
  // what new_device_identity generates itself.
  EXPECT_NE(other.secret, identity.secret);
  EXPECT_NE(other.device.object_id().value(), identity.device.object_id().value());
}

TEST_F(DeviceFiles, ReadFailures) {
  EXPECT_EQ(read_device_desc(dir_ / "missing").error().code(), StackErrorCode::NotFound);
  std::filesystem::create_directories(dir_ / "a_dir");
  // A directory exists but is not a readable description, and is reported like a missing file.
  EXPECT_EQ(read_device_desc(dir_ / "a_dir").error().code(), StackErrorCode::NotFound);

  auto bytes = new_device_identity(id_of(9), "ood1", 1).device.to_vec().value();
  auto path = dir_ / "truncated.desc";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back. The last byte is left out.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size() - 1));
  EXPECT_EQ(read_device_desc(path).error().code(), StackErrorCode::OutOfLimit);
}

}  // namespace
}  // namespace stack
