// The stack's standard object types as this code base encodes them: device, people,
// application, file, object map, and chunk ids. Layouts and id rules: stack/README.md.
// Each type is a NamedObject<Desc, Body>; build one with its new_* function (or by setting the
// fields), then to_vec() / from_bytes() / object_id() as for any named object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stack/named_object.h"

namespace stack {

// Device: the identity of one machine of an owner. Its owner (a people id) is in desc.owner.
struct DeviceDescContent {
  static constexpr std::uint16_t kObjType = obj_type::kDevice;
  static constexpr std::uint8_t kContentFormat = 0;
  std::uint8_t category = 0;  // kOod or kOther
  std::string unique_id;      // tells apart devices of one owner created at the same time

  static constexpr std::uint8_t kOod = 0;
  static constexpr std::uint8_t kOther = 1;

  std::size_t raw_measure() const;
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<DeviceDescContent> raw_decode(Reader& r);
  bool operator==(const DeviceDescContent&) const = default;
};

struct DeviceBodyContent {
  static constexpr std::uint8_t kContentFormat = 0;
  std::string name;
  std::vector<std::string> endpoints;  // e.g. "127.0.0.1:1318"

  std::size_t raw_measure() const;
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<DeviceBodyContent> raw_decode(Reader& r);
  bool operator==(const DeviceBodyContent&) const = default;
};

using DeviceObject = NamedObject<DeviceDescContent, DeviceBodyContent>;

// A device owned by `owner`, with its public key and create time in the description.
DeviceObject new_device(const ObjId& owner, PublicKey key, std::uint8_t category,
                        std::string unique_id, std::string name, std::uint64_t create_time);

// People: a person (the owner of devices and applications). The description has only the
// public key and create time; the body lists the person's OODs, the first being the main one.
struct PeopleDescContent {
  static constexpr std::uint16_t kObjType = obj_type::kPeople;
  static constexpr std::uint8_t kContentFormat = 0;

  std::size_t raw_measure() const { return 0; }
  StackResult<void> raw_encode(Writer&) const { return {}; }
  static StackResult<PeopleDescContent> raw_decode(Reader&) { return PeopleDescContent{}; }
  bool operator==(const PeopleDescContent&) const = default;
};

struct PeopleBodyContent {
  static constexpr std::uint8_t kContentFormat = 0;
  std::vector<ObjId> ood_list;
  std::string name;

  std::size_t raw_measure() const;
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<PeopleBodyContent> raw_decode(Reader& r);
  bool operator==(const PeopleBodyContent&) const = default;
};

using PeopleObject = NamedObject<PeopleDescContent, PeopleBodyContent>;

PeopleObject new_people(PublicKey key, std::vector<ObjId> ood_list, std::string name,
                        std::uint64_t create_time);

// Application: a named application of an owner. No create time and no body, so the id depends
// only on the owner and the name.
struct AppDescContent {
  static constexpr std::uint16_t kObjType = obj_type::kApplication;
  static constexpr std::uint8_t kContentFormat = 0;
  std::string name;

  std::size_t raw_measure() const { return 2 + name.size(); }
  StackResult<void> raw_encode(Writer& w) const { return w.string_u16(name); }
  static StackResult<AppDescContent> raw_decode(Reader& r);
  bool operator==(const AppDescContent&) const = default;
};

using AppObject = NamedObject<AppDescContent, EmptyContent>;

AppObject new_app(const ObjId& owner, std::string name);
// The application id of `name` under `owner`: the same for the same pair, different otherwise.
// Fails only for a name the object cannot hold (over 65533 bytes, or not UTF-8).
StackResult<ObjId> derive_app_id(const ObjId& owner, std::string_view name);

// Chunk ids: a chunk is a piece of a file's bytes, named by its length and SHA-256 digest.
// Byte 0 = 0x10, bytes 1..2 = obj_type::kChunk, bytes 3..6 = length (u32 big-endian), bytes
// 7..31 = digest bytes 7..31.
ObjId chunk_id_from_digest(const HashValue& digest, std::uint32_t len);
// OutOfLimit for chunks of 4 GiB and more.
StackResult<ObjId> chunk_id(std::span<const std::uint8_t> data);
// The length a chunk id records; nothing for an id that is not a chunk id.
std::optional<std::uint32_t> chunk_len(const ObjId& id);

// File: the description names the content (length and SHA-256 of all bytes) and the owner; the
// body lists the chunk ids in order. No create time: the same content of the same owner always
// gets the same id.
struct FileDescContent {
  static constexpr std::uint16_t kObjType = obj_type::kFile;
  static constexpr std::uint8_t kContentFormat = 0;
  std::uint64_t len = 0;
  HashValue hash{};

  std::size_t raw_measure() const { return 8 + 32; }
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<FileDescContent> raw_decode(Reader& r);
  bool operator==(const FileDescContent&) const = default;
};

struct FileBodyContent {
  static constexpr std::uint8_t kContentFormat = 0;
  std::vector<ObjId> chunk_list;

  std::size_t raw_measure() const;
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<FileBodyContent> raw_decode(Reader& r);
  bool operator==(const FileBodyContent&) const = default;
};

using FileObject = NamedObject<FileDescContent, FileBodyContent>;

FileObject new_file(std::optional<ObjId> owner, std::uint64_t len, const HashValue& hash,
                    std::vector<ObjId> chunk_list, std::uint64_t update_time);

// Object map (type 14): a sorted map of names to object ids, the form a directory is published
// in. The description holds the entry count and the SHA-256 of the encoded entries, so the id
// follows the entries while the entries themselves (in the body) have no size limit.
struct ObjectMapDescContent {
  static constexpr std::uint16_t kObjType = obj_type::kObjectMap;
  static constexpr std::uint8_t kContentFormat = 0;
  std::uint64_t count = 0;
  HashValue content_hash{};

  std::size_t raw_measure() const { return varint_size(count) + 32; }
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<ObjectMapDescContent> raw_decode(Reader& r);
  bool operator==(const ObjectMapDescContent&) const = default;
};

// Entries: a varint count, then per entry the name (u16 length, UTF-8) and the 32-byte id, in
// strictly ascending byte order of the names (decoding refuses any other order).
struct ObjectMapBodyContent {
  static constexpr std::uint8_t kContentFormat = 0;
  std::map<std::string, ObjId> entries;

  std::size_t raw_measure() const;
  StackResult<void> raw_encode(Writer& w) const;
  static StackResult<ObjectMapBodyContent> raw_decode(Reader& r);
  bool operator==(const ObjectMapBodyContent&) const = default;
};

using ObjectMapObject = NamedObject<ObjectMapDescContent, ObjectMapBodyContent>;

// Fails for a name the map cannot hold (over 65535 bytes, or not UTF-8).
StackResult<ObjectMapObject> new_object_map(std::optional<ObjId> owner,
                                            std::map<std::string, ObjId> entries,
                                            std::uint64_t update_time);
// Checks that the body is present and matches the count and hash of the description.
StackResult<void> verify_object_map(const ObjectMapObject& map);

}  // namespace stack
