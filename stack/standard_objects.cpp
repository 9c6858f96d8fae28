/*
 * Turns the contents of the standard objects into bytes and back, builds the objects, and derives
 * chunk ids. For each content, measuring, encoding and decoding follow one field order, so a
 * changed layout has to change in all three. Decoders pass on the first error instead of returning
 * a partly filled value. The new_* functions fill the description, which decides the id, and,
 * except for applications, a body. An object map also ties the two together: its description holds
 * a hash of the encoded body, so the entries have to be final before it is built.
 */
#include "stack/standard_objects.h"

#include "stack/hash.h"

namespace stack {
namespace {

// A varint count, then the ids.
std::size_t ids_size(const std::vector<ObjId>& ids) {
  // Ids have a fixed size, so they need no length prefix: two ids take 64 bytes plus the count.
  return varint_size(ids.size()) + 32 * ids.size();
}

StackResult<void> encode_ids(Writer& w, const std::vector<ObjId>& ids) {
  STACK_TRY(write_varint(w, ids.size()));
  for (const auto& id : ids) STACK_TRY(w.obj_id(id));
  return {};
}

StackResult<std::vector<ObjId>> decode_ids(Reader& r) {
  STACK_TRY_ASSIGN(auto count, read_varint(r));
  // Must come before reserve, or a huge count in a short input would ask for a huge allocation.
  // Dividing the bytes left avoids the overflow that count * 32 could have. With 70 bytes left, 70
  // / 32 is 2, so a count of 2 passes and 3 is refused.
  if (count > r.remaining() / 32)
    return common::unexpected(StackError(StackErrorCode::OutOfLimit,
                                         "id list of " + std::to_string(count) + " entries, " +
                                             std::to_string(r.remaining()) + " bytes left"));
  std::vector<ObjId> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    STACK_TRY_ASSIGN(auto id, r.obj_id());
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// --- device ---

std::size_t DeviceDescContent::raw_measure() const {
  // The category byte, then a u16 length and the text: "u1" gives 5.
  return 1 + 2 + unique_id.size();
}

StackResult<void> DeviceDescContent::raw_encode(Writer& w) const {
  STACK_TRY(w.u8(category));
  return w.string_u16(unique_id);
}

StackResult<DeviceDescContent> DeviceDescContent::raw_decode(Reader& r) {
  DeviceDescContent c;
  STACK_TRY_ASSIGN(c.category, r.u8());
  STACK_TRY_ASSIGN(c.unique_id, r.string_u16());
  return c;
}

std::size_t DeviceBodyContent::raw_measure() const {
  std::size_t n = 2 + name.size() + varint_size(endpoints.size());
  for (const auto& e : endpoints) n += 2 + e.size();
  return n;
}

StackResult<void> DeviceBodyContent::raw_encode(Writer& w) const {
  STACK_TRY(w.string_u16(name));
  STACK_TRY(write_varint(w, endpoints.size()));
  for (const auto& e : endpoints) STACK_TRY(w.string_u16(e));
  return {};
}

StackResult<DeviceBodyContent> DeviceBodyContent::raw_decode(Reader& r) {
  DeviceBodyContent c;
  STACK_TRY_ASSIGN(c.name, r.string_u16());
  STACK_TRY_ASSIGN(auto count, read_varint(r));
  // Each endpoint takes at least its two length bytes: bounded by the input.
  for (std::uint64_t i = 0; i < count; ++i) {
    STACK_TRY_ASSIGN(auto e, r.string_u16());
    // There is no reserve for count, which has not been checked at this point; the vector grows as
    // strings are really read.
    c.endpoints.push_back(std::move(e));
  }
  return c;
}

// create_time is used twice: in the description, where it takes part in the id, and as the body's
// first update time. The endpoints start empty, for the caller to fill in.
DeviceObject new_device(const ObjId& owner, PublicKey key, std::uint8_t category,
                        std::string unique_id, std::string name, std::uint64_t create_time) {
  DeviceObject d;
  d.desc.owner = owner;
  d.desc.public_key = std::move(key);
  d.desc.create_time = create_time;
  d.desc.content = {category, std::move(unique_id)};
  ObjectBody<DeviceBodyContent> body;
  body.update_time = create_time;
  body.content.name = std::move(name);
  d.body = std::move(body);
  return d;
}

// --- people ---

std::size_t PeopleBodyContent::raw_measure() const {
  return ids_size(ood_list) + 2 + name.size();
}

StackResult<void> PeopleBodyContent::raw_encode(Writer& w) const {
  STACK_TRY(encode_ids(w, ood_list));
  return w.string_u16(name);
}

StackResult<PeopleBodyContent> PeopleBodyContent::raw_decode(Reader& r) {
  PeopleBodyContent c;
  STACK_TRY_ASSIGN(c.ood_list, decode_ids(r));
  STACK_TRY_ASSIGN(c.name, r.string_u16());
  return c;
}

// Unlike new_device, this sets no owner in the description.
PeopleObject new_people(PublicKey key, std::vector<ObjId> ood_list, std::string name,
                        std::uint64_t create_time) {
  PeopleObject p;
  p.desc.public_key = std::move(key);
  p.desc.create_time = create_time;
  ObjectBody<PeopleBodyContent> body;
  body.update_time = create_time;
  body.content = {std::move(ood_list), std::move(name)};
  p.body = std::move(body);
  return p;
}

// --- application ---

StackResult<AppDescContent> AppDescContent::raw_decode(Reader& r) {
  AppDescContent c;
  STACK_TRY_ASSIGN(c.name, r.string_u16());
  return c;
}

// derive_app_id depends on what is left out here: a create time in the description would give one
// owner and name a new id for each time.
AppObject new_app(const ObjId& owner, std::string name) {
  AppObject a;
  a.desc.owner = owner;
  a.desc.content.name = std::move(name);
  return a;
}

// Builds a temporary object and asks it for its id, so the result cannot drift from the id of an
// object made by new_app. A name that cannot be encoded comes back as the error.
StackResult<ObjId> derive_app_id(const ObjId& owner, std::string_view name) {
  return new_app(owner, std::string(name)).object_id();
}

// --- chunks ---

ObjId chunk_id_from_digest(const HashValue& digest, std::uint32_t len) {
  auto b = digest;
  b[0] = ObjId::kStandardMarker;
  b[1] = static_cast<std::uint8_t>(obj_type::kChunk >> 8);
  b[2] = static_cast<std::uint8_t>(obj_type::kChunk);
  // Most significant byte first: a length of 1000 is 0x000003E8, so bytes 3..6 become 00 00 03 E8.
  for (int i = 0; i < 4; ++i) b[3 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return ObjId(b);
}

StackResult<ObjId> chunk_id(std::span<const std::uint8_t> data) {
  // The id has 32 bits for the length, so the largest chunk is 0xFFFFFFFF bytes. Without this
  // check the cast below would drop the high bits and record a wrong length.
  if (data.size() > 0xFFFFFFFFu)
    return common::unexpected(StackError(StackErrorCode::OutOfLimit, "chunk of 4 GiB or more"));
  return chunk_id_from_digest(sha256(data), static_cast<std::uint32_t>(data.size()));
}

std::optional<std::uint32_t> chunk_len(const ObjId& id) {
  // In an id of another type bytes 3..6 are not a length, so the type is checked before they are
  // read.
  if (id.obj_type_code() != obj_type::kChunk) return std::nullopt;
  const auto& b = id.bytes();
  // Widening first keeps the shifts unsigned; b[3] alone would be promoted to int, where a shift
  // by 24 can reach the sign bit.
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[4]} << 16) | (std::uint32_t{b[5]} << 8) |
         b[6];
}

// --- file ---

StackResult<void> FileDescContent::raw_encode(Writer& w) const {
  // Writes 40 bytes, the constant that raw_measure returns in the header.
  STACK_TRY(w.u64(len));
  return w.hash(hash);
}

StackResult<FileDescContent> FileDescContent::raw_decode(Reader& r) {
  FileDescContent c;
  STACK_TRY_ASSIGN(c.len, r.u64());
  STACK_TRY_ASSIGN(c.hash, r.hash());
  return c;
}

std::size_t FileBodyContent::raw_measure() const {
  return ids_size(chunk_list);
}

StackResult<void> FileBodyContent::raw_encode(Writer& w) const {
  return encode_ids(w, chunk_list);
}

StackResult<FileBodyContent> FileBodyContent::raw_decode(Reader& r) {
  FileBodyContent c;
  STACK_TRY_ASSIGN(c.chunk_list, decode_ids(r));
  return c;
}

// Takes len, hash and chunk_list as given, without comparing them, so the caller must pass values
// that describe the same bytes. update_time goes into the body and leaves the id unchanged.
FileObject new_file(std::optional<ObjId> owner, std::uint64_t len, const HashValue& hash,
                    std::vector<ObjId> chunk_list, std::uint64_t update_time) {
  FileObject f;
  f.desc.owner = owner;
  f.desc.content = {len, hash};
  ObjectBody<FileBodyContent> body;
  body.update_time = update_time;
  body.content.chunk_list = std::move(chunk_list);
  f.body = std::move(body);
  return f;
}

// --- object map ---

StackResult<void> ObjectMapDescContent::raw_encode(Writer& w) const {
  STACK_TRY(write_varint(w, count));
  return w.hash(content_hash);
}

StackResult<ObjectMapDescContent> ObjectMapDescContent::raw_decode(Reader& r) {
  ObjectMapDescContent c;
  STACK_TRY_ASSIGN(c.count, read_varint(r));
  STACK_TRY_ASSIGN(c.content_hash, r.hash());
  return c;
}

std::size_t ObjectMapBodyContent::raw_measure() const {
  std::size_t n = varint_size(entries.size());
  // A length, the name and an id: the entries "a" and "b" take 35 bytes each, 71 with the count.
  for (const auto& [name, id] : entries) n += 2 + name.size() + 32;
  return n;
}

StackResult<void> ObjectMapBodyContent::raw_encode(Writer& w) const {
  STACK_TRY(write_varint(w, entries.size()));
  // std::map iterates in ascending byte order of its keys, which is the order raw_decode demands,
  // so no sort is needed.
  for (const auto& [name, id] : entries) {
    STACK_TRY(w.string_u16(name));
    STACK_TRY(w.obj_id(id));
  }
  return {};
}

StackResult<ObjectMapBodyContent> ObjectMapBodyContent::raw_decode(Reader& r) {
  ObjectMapBodyContent c;
  STACK_TRY_ASSIGN(auto count, read_varint(r));
  // Each entry takes at least 34 bytes: bounded by the input.
  for (std::uint64_t i = 0; i < count; ++i) {
    STACK_TRY_ASSIGN(auto name, r.string_u16());
    STACK_TRY_ASSIGN(auto id, r.obj_id());
    // One encoding per map: names strictly ascending, so no duplicates and no reordering.
    if (!c.entries.empty() && !(c.entries.rbegin()->first < name))
      return common::unexpected(StackError(StackErrorCode::InvalidFormat,
                                           "object map entries out of order at \"" + name + "\""));
    // The check above has shown that the name is greater than all earlier ones, so the end hint is
    // exact and the insertion cannot meet a duplicate.
    c.entries.emplace_hint(c.entries.end(), std::move(name), id);
  }
  return c;
}

StackResult<ObjectMapObject> new_object_map(std::optional<ObjId> owner,
                                            std::map<std::string, ObjId> entries,
                                            std::uint64_t update_time) {
  ObjectMapObject m;
  m.desc.owner = owner;
  ObjectBody<ObjectMapBodyContent> body;
  body.update_time = update_time;
  body.content.entries = std::move(entries);
  // Encodes the entries from their final place in the body. A name that cannot be encoded fails
  // here, before an object is returned. Changing the entries later leaves the count and hash in
  // the description stale.
  STACK_TRY_ASSIGN(auto encoded, encode_to_vec(body.content));
  m.desc.content = {body.content.entries.size(), sha256(encoded)};
  m.body = std::move(body);
  return m;
}

StackResult<void> verify_object_map(const ObjectMapObject& map) {
  // Has to come first, as the lines below dereference the optional body.
  if (!map.body)
    return common::unexpected(StackError(StackErrorCode::InvalidData, "object map has no body"));
  // Repeats the encoding and hash of new_object_map. raw_decode checks the order of the names but
  // knows nothing of the description, so this comparison is what ties the two together.
  STACK_TRY_ASSIGN(auto encoded, encode_to_vec(map.body->content));
  if (map.desc.content.count != map.body->content.entries.size() ||
      map.desc.content.content_hash != sha256(encoded))
    return common::unexpected(
        StackError(StackErrorCode::InvalidData, "object map entries do not match its description"));
  return {};
}

}  // namespace stack
