// SyncedFileInfo: the node's record that a pinned path was published to the object stack. It
// names the published object (first reference entry), the pin's path, the upload state and the
// chunk size used. Stored on the stack as a named object of type 32771.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "stack/cursor.h"
#include "stack/named_object.h"
#include "stack/obj_id.h"

namespace ood_lib {

using stack::HashValue;
using stack::ObjId;
using stack::StackResult;

inline constexpr std::uint16_t kSyncedFileInfoObjType = 32771;

// Where an upload state is; the variant's index is its stored code (0, 1, 2). The node only
// creates Uploaded; the other two are kept readable and writable.
struct UploadState {
  static constexpr int kDeclLine = __LINE__ - 1;  // where this declaration starts, and its file:
  static constexpr const char* kDeclFile = __FILE__;  // both named in the unknown-code error

  struct Uploaded {
    ObjId device;  // the OOD device the object was uploaded to
    bool operator==(const Uploaded&) const = default;
  };
  struct Unset {
    bool operator==(const Unset&) const = default;
  };
  struct Code {
    std::uint32_t value = 0;
    bool operator==(const Code&) const = default;
  };

  std::variant<Uploaded, Unset, Code> value;

  static UploadState uploaded(const ObjId& device) { return {Uploaded{device}}; }
  static UploadState unset() { return {Unset{}}; }
  static UploadState code(std::uint32_t v) { return {Code{v}}; }
  std::uint8_t code_number() const { return static_cast<std::uint8_t>(value.index()); }

  // A varint code, then 32 bytes (Uploaded), nothing (Unset) or a u32 (Code).
  std::size_t raw_measure() const;
  StackResult<void> raw_encode(stack::Writer& w) const;
  // NotSupport for a code other than 0, 1, 2.
  static StackResult<UploadState> raw_decode(stack::Reader& r);
  bool operator==(const UploadState&) const = default;
};

// The description content. Layout: path str, state, then four optionals, each one tag byte
// (1 = present; any other value reads as absent) and the value: object id (32), hash (32),
// chunk size (u32), size (u64).
struct SyncedFileInfoDescContent {
  static constexpr std::uint16_t kObjType = kSyncedFileInfoObjType;
  static constexpr std::uint8_t kContentFormat = 0;

  std::string path;  // relative to the mount point, as given to the upload
  UploadState state;
  std::optional<ObjId> object_id;
  std::optional<HashValue> hash;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint64_t> size;

  std::size_t raw_measure() const;
  // OutOfLimit for a path over 65535 bytes or a short buffer; nothing is written past it.
  StackResult<void> raw_encode(stack::Writer& w) const;
  // OutOfLimit on a short buffer, InvalidData for a path that is not UTF-8.
  static StackResult<SyncedFileInfoDescContent> raw_decode(stack::Reader& r);
  bool operator==(const SyncedFileInfoDescContent&) const = default;
};

// The body content: empty, content format 1. Decoding consumes nothing from any buffer.
struct SyncedFileInfoBodyContent {
  static constexpr std::uint8_t kContentFormat = 1;

  std::size_t raw_measure() const { return 0; }
  StackResult<void> raw_encode(stack::Writer&) const { return {}; }
  static StackResult<SyncedFileInfoBodyContent> raw_decode(stack::Reader&) {
    return SyncedFileInfoBodyContent{};
  }
  bool operator==(const SyncedFileInfoBodyContent&) const = default;
};

using SyncedFileInfoObject =
    stack::NamedObject<SyncedFileInfoDescContent, SyncedFileInfoBodyContent>;

class SyncedFileInfo {
 public:
  // Builds the object as the node records it: type 32771, one reference entry (file_id, no
  // owner), create time and body update time each read from the clock, empty body content,
  // nothing else. Envelope flags 0x0242.
  static SyncedFileInfo create(const ObjId& file_id, std::string path, UploadState state,
                               std::optional<ObjId> object_id, std::optional<HashValue> hash,
                               std::uint32_t chunk_size, std::uint64_t size);
  // The same with given clock readings (stack time base).
  static SyncedFileInfo create_at(const ObjId& file_id, std::string path, UploadState state,
                                  std::optional<ObjId> object_id, std::optional<HashValue> hash,
                                  std::uint32_t chunk_size, std::uint64_t size,
                                  std::uint64_t create_time, std::uint64_t update_time);

  explicit SyncedFileInfo(SyncedFileInfoObject object) : object_(std::move(object)) {}

  // Decodes an object that spans all of `bytes`; NotMatch for another object type.
  static StackResult<SyncedFileInfo> from_bytes(std::span<const std::uint8_t> bytes);
  StackResult<std::vector<std::uint8_t>> to_vec() const { return object_.to_vec(); }
  StackResult<ObjId> object_id() const { return object_.object_id(); }

  // The published object's id: the first reference entry. InvalidData for an object without
  // one (never created by the node, but it may be read back from the store).
  StackResult<ObjId> file_id() const;
  static constexpr std::uint16_t obj_type() { return kSyncedFileInfoObjType; }

  const SyncedFileInfoDescContent& content() const { return object_.desc.content; }
  const SyncedFileInfoObject& object() const { return object_; }
  SyncedFileInfoObject& object() { return object_; }

  bool operator==(const SyncedFileInfo&) const = default;

 private:
  SyncedFileInfoObject object_;
};

}  // namespace ood_lib
