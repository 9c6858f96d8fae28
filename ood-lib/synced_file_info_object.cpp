/*
 * Encodes and decodes the record of a published file and builds the named object around it.
 * SyncedFileInfoDescContent writes its fields in one fixed order, calling UploadState for the
 * state and a pair of optional helpers for the last four fields, and decoding must read them in
 * that same order because nothing in the bytes names a field. The raw_measure methods compute
 * sizes separately from the encoders, so a layout change has to be made in the measuring, encoding
 * and decoding methods together. The create functions fill the description and body, and create is
 * create_at with two clock readings.
 */
#include "ood-lib/synced_file_info_object.h"

#include "stack/stack_time.h"
#include "stack/varint.h"

namespace ood_lib {
namespace {

using stack::Reader;
using stack::StackError;
using stack::StackErrorCode;
using stack::Writer;

// One tag byte: 1 = a value follows. Readers take any other tag as "absent".
template <class T, class WriteFn>
StackResult<void> encode_optional(Writer& w, const std::optional<T>& v, WriteFn write) {
  STACK_TRY(w.u8(v ? 1 : 0));
  if (v) return write(*v);
  return {};
}

template <class T, class ReadFn>
StackResult<std::optional<T>> read_optional(Reader& r, ReadFn read) {
  STACK_TRY_ASSIGN(auto tag, r.u8());
  // Only the tag byte is consumed here, so the next field starts right after it.
  if (tag != 1) return std::optional<T>();
  STACK_TRY_ASSIGN(T v, read());
  return std::optional<T>(std::move(v));
}

}  // namespace

// --- UploadState ---

std::size_t UploadState::raw_measure() const {
  // Payload bytes by variant index: a device id for Uploaded, nothing for Unset, a u32 for Code.
  // It must follow the order of the variant's alternatives.
  static constexpr std::size_t kPayload[] = {32, 0, 4};
  return stack::varint_size(value.index()) + kPayload[value.index()];
}

StackResult<void> UploadState::raw_encode(Writer& w) const {
  // The index itself is the stored code, so reordering the variant's alternatives would change the
  // meaning of objects already stored.
  STACK_TRY(stack::write_varint(w, value.index()));
  if (auto* u = std::get_if<Uploaded>(&value)) return w.obj_id(u->device);
  if (auto* c = std::get_if<Code>(&value)) return w.u32(c->value);
  return {};
}

StackResult<UploadState> UploadState::raw_decode(Reader& r) {
  STACK_TRY_ASSIGN(auto code, stack::read_varint(r));
  switch (code) {
    case 0: {
      STACK_TRY_ASSIGN(auto id, r.obj_id());
      return uploaded(id);
    }
    case 1:
      return unset();
    case 2: {
      STACK_TRY_ASSIGN(auto v, r.u32());
      return UploadState::code(v);
    }
    default:
      return common::unexpected(StackError(
          StackErrorCode::NotSupport,
          std::string("file:") + kDeclFile + " line:" + std::to_string(kDeclLine) + " NotSupport"));
  }
}

// --- SyncedFileInfoDescContent ---

std::size_t SyncedFileInfoDescContent::raw_measure() const {
  // The leading 2 is the path's length prefix, and each optional costs its tag plus its value when
  // present. For path "abc", an uploaded state, no object id, no hash, and both sizes given: 2 + 3
  // + 33 + 1 + 1 + 5 + 9 = 54.
  return 2 + path.size() + state.raw_measure() + (object_id ? 33 : 1) + (hash ? 33 : 1) +
         (chunk_size ? 5 : 1) + (size ? 9 : 1);
}

StackResult<void> SyncedFileInfoDescContent::raw_encode(Writer& w) const {
  STACK_TRY(w.string_u16(path));
  STACK_TRY(state.raw_encode(w));
  STACK_TRY(encode_optional(w, object_id, [&w](const ObjId& id) { return w.obj_id(id); }));
  STACK_TRY(encode_optional(w, hash, [&w](const HashValue& h) { return w.hash(h); }));
  STACK_TRY(encode_optional(w, chunk_size, [&w](std::uint32_t v) { return w.u32(v); }));
  return encode_optional(w, size, [&w](std::uint64_t v) { return w.u64(v); });
}

StackResult<SyncedFileInfoDescContent> SyncedFileInfoDescContent::raw_decode(Reader& r) {
  SyncedFileInfoDescContent c;
  STACK_TRY_ASSIGN(c.path, r.string_u16());
  STACK_TRY_ASSIGN(c.state, UploadState::raw_decode(r));
  STACK_TRY_ASSIGN(c.object_id, read_optional<ObjId>(r, [&r] { return r.obj_id(); }));
  STACK_TRY_ASSIGN(c.hash, read_optional<HashValue>(r, [&r] { return r.hash(); }));
  STACK_TRY_ASSIGN(c.chunk_size, read_optional<std::uint32_t>(r, [&r] { return r.u32(); }));
  STACK_TRY_ASSIGN(c.size, read_optional<std::uint64_t>(r, [&r] { return r.u64(); }));
  return c;
}

// --- SyncedFileInfo ---

SyncedFileInfo SyncedFileInfo::create(const ObjId& file_id, std::string path, UploadState state,
                                      std::optional<ObjId> object_id, std::optional<HashValue> hash,
                                      std::uint32_t chunk_size, std::uint64_t size) {
  // Read before the update time and in a separate call, so the two may differ slightly.
  auto create_time = stack::stack_time_now();
  auto update_time = stack::stack_time_now();
  return create_at(file_id, std::move(path), std::move(state), object_id, hash, chunk_size, size,
                   create_time, update_time);
}

SyncedFileInfo SyncedFileInfo::create_at(const ObjId& file_id, std::string path, UploadState state,
                                         std::optional<ObjId> object_id,
                                         std::optional<HashValue> hash, std::uint32_t chunk_size,
                                         std::uint64_t size, std::uint64_t create_time,
                                         std::uint64_t update_time) {
  SyncedFileInfoObject o;
  // The published object is identified by this entry alone; file_id() later takes it from the
  // front of the list.
  o.desc.ref_objs = std::vector<stack::ReferenceEntry>{{file_id, std::nullopt}};
  o.desc.create_time = create_time;
  // The chunk size and size arrive as plain integers, so both optionals are always present here,
  // even when the value is 0.
  o.desc.content = {std::move(path), std::move(state), object_id, hash, chunk_size, size};
  stack::ObjectBody<SyncedFileInfoBodyContent> body;
  body.update_time = update_time;
  o.body = std::move(body);
  return SyncedFileInfo(std::move(o));
}

StackResult<SyncedFileInfo> SyncedFileInfo::from_bytes(std::span<const std::uint8_t> bytes) {
  STACK_TRY_ASSIGN(auto o, SyncedFileInfoObject::from_bytes(bytes));
  return SyncedFileInfo(std::move(o));
}

StackResult<ObjId> SyncedFileInfo::file_id() const {
  const auto& refs = object_.desc.ref_objs;
  // The list can be absent or present but empty, and front() on an empty vector would be undefined
  // behavior.
  if (!refs || refs->empty())
    return common::unexpected(
        STACK_ERROR_HERE(StackErrorCode::InvalidData, "synced file info has no reference"));
  return refs->front().id;
}

}  // namespace ood_lib
