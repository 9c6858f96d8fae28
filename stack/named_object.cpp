/*
 * Converts one named object between its fields and its byte form, and derives its id. Optional
 * items carry no marker where they stand: the flags say which are there, so the measuring,
 * encoding and decoding functions must agree on the same items, sizes and order. To write, a
 * buffer of the measured size is allocated first and then filled through a Writer; to read, the
 * flags come first and steer the rest. The id is a hash over a fresh encoding of the description
 * part alone. Errors travel up as StackResult through the STACK_TRY macros, and the first one ends
 * the work.
 */
#include "stack/named_object.h"

#include "stack/hash.h"

namespace stack {
namespace {

// Bits of the byte that opens a body. They are separate from the object flags in the context,
// which say only whether there is a body at all.
constexpr std::uint8_t kBodyPrevVersion = 0x01;
constexpr std::uint8_t kBodyUserData = 0x02;

StackError invalid(std::string msg) {
  return StackError(StackErrorCode::InvalidFormat, std::move(msg));
}

// An absent list takes no bytes, while a present but empty one still takes its count. The 1 per
// signature is the source byte.
std::size_t signs_size(const std::optional<std::vector<Signature>>& signs) {
  if (!signs) return 0;
  std::size_t n = varint_size(signs->size());
  for (const auto& s : *signs) n += 1 + varint_size(s.data.size()) + s.data.size();
  return n;
}

// Absence is not written here; it shows only in kDescSigns or kBodySigns. An empty list therefore
// has its flag set and a count of 0, and decodes as an empty list, not as an absent one.
StackResult<void> encode_signs(Writer& w, const std::optional<std::vector<Signature>>& signs) {
  if (!signs) return {};
  STACK_TRY(write_varint(w, signs->size()));
  for (const auto& s : *signs) {
    STACK_TRY(w.u8(s.source));
    STACK_TRY(write_varint(w, s.data.size()));
    STACK_TRY(w.bytes(s.data));
  }
  return {};
}

StackResult<std::vector<Signature>> decode_signs(Reader& r) {
  STACK_TRY_ASSIGN(auto count, read_varint(r));
  std::vector<Signature> signs;
  // Every signature takes at least two bytes, so the loop ends with the input whatever `count`
  // says, and the vector grows only with bytes actually read.
  for (std::uint64_t i = 0; i < count; ++i) {
    Signature s;
    STACK_TRY_ASSIGN(s.source, r.u8());
    STACK_TRY_ASSIGN(auto len, read_varint(r));
    STACK_TRY_ASSIGN(auto data, r.bytes(len));
    s.data.assign(data.begin(), data.end());
    signs.push_back(std::move(s));
  }
  return signs;
}

// The 4 is type and flags, two bytes each; 1 + 1 + 2 is the content's version, format and u16
// length. With no optional items and 10 content bytes this gives 4 + 0 + 4 + 10 = 18.
std::size_t desc_part_size(const DescFields& desc, std::size_t content_size) {
  return 4 + desc.measure() + 1 + 1 + 2 + content_size;
}

// The fixed part is the flag byte, the 8-byte update time, and the content's version and format:
// 11 bytes. User data has a plain u64 length before it, not a varint, hence the 8.
std::size_t body_part_size(const BodyFields& body, std::size_t content_size) {
  std::size_t n = 1 + 8 + 1 + 1 + varint_size(content_size) + content_size;
  if (body.prev_version) n += 32;
  if (body.user_data) n += 8 + body.user_data->size();
  return n;
}

// Context and description: the bytes an object id is computed from (with the description flags
// only) and the head of every encoded object (with all flags).
StackResult<void> encode_desc_part(Writer& w, std::uint16_t type, std::uint16_t flags,
                                   const DescFields& desc, const ContentView& content) {
  // Checked before anything is written and before the cast to 16 bits below, which would turn a
  // size of 65536 into 0.
  if (content.bytes.size() > 0xFFFF)
    return common::unexpected(StackError(
        StackErrorCode::OutOfLimit,
        "desc content of " + std::to_string(content.bytes.size()) + " bytes exceeds 65535"));
  STACK_TRY(w.u16(type));
  STACK_TRY(w.u16(flags));
  STACK_TRY(desc.encode(w));
  STACK_TRY(w.u8(content.version));
  STACK_TRY(w.u8(content.format));
  STACK_TRY(w.u16(static_cast<std::uint16_t>(content.bytes.size())));
  return w.bytes(content.bytes);
}

}  // namespace

// --- DescFields ---

std::uint16_t DescFields::flags() const {
  using namespace obj_flags;
  // Presence alone sets a bit, whatever the value: a create_time of 0 still counts. With dec_id
  // and owner set the result is 0x0020 | 0x0800 = 0x0820.
  std::uint16_t f = 0;
  if (dec_id) f |= kDecId;
  if (ref_objs) f |= kRefObjs;
  if (prev) f |= kPrev;
  if (create_timestamp) f |= kCreateTimestamp;
  if (create_time) f |= kCreateTime;
  if (expired_time) f |= kExpiredTime;
  if (owner) f |= kOwner;
  if (area) f |= kArea;
  if (author) f |= kAuthor;
  if (public_key) f |= kPublicKey;
  return f;
}

// Must add up exactly what encode writes, because callers size their buffers from it.
std::size_t DescFields::measure() const {
  std::size_t n = 0;
  if (dec_id) n += 32;
  if (ref_objs) {
    n += varint_size(ref_objs->size());
    // An id of 32 bytes and the owner tag make 33. Two references, one of them with an owner, take
    // 33 + 65 = 98 bytes after the count.
    for (const auto& e : *ref_objs) n += 33 + (e.owner ? 32 : 0);
  }
  if (prev) n += 32;
  if (create_timestamp) n += 32;
  if (create_time) n += 8;
  if (expired_time) n += 8;
  if (owner) n += 32;
  if (area) n += 6;
  if (author) n += 32;
  if (public_key) n += 1 + 2 + public_key->bytes.size();
  return n;
}

// Writes the items in ascending order of their flag bits, the order in which decode reads them.
// The flags themselves are not written here; encode_desc_part puts them in the context beforehand.
StackResult<void> DescFields::encode(Writer& w) const {
  if (dec_id) STACK_TRY(w.obj_id(*dec_id));
  if (ref_objs) {
    STACK_TRY(write_varint(w, ref_objs->size()));
    for (const auto& e : *ref_objs) {
      STACK_TRY(w.obj_id(e.id));
      STACK_TRY(w.u8(e.owner ? 1 : 0));
      if (e.owner) STACK_TRY(w.obj_id(*e.owner));
    }
  }
  if (prev) STACK_TRY(w.obj_id(*prev));
  if (create_timestamp) STACK_TRY(w.hash(*create_timestamp));
  if (create_time) STACK_TRY(w.u64(*create_time));
  if (expired_time) STACK_TRY(w.u64(*expired_time));
  if (owner) STACK_TRY(w.obj_id(*owner));
  if (area) {
    STACK_TRY(w.u16(area->country));
    STACK_TRY(w.u8(area->carrier));
    STACK_TRY(w.u16(area->city));
    STACK_TRY(w.u8(area->inner));
  }
  if (author) STACK_TRY(w.obj_id(*author));
  if (public_key) {
    // The length field has 16 bits. By this point the items before the key are already in the
    // writer, so a failure leaves partial output behind.
    if (public_key->bytes.size() > 0xFFFF)
      return common::unexpected(StackError(StackErrorCode::OutOfLimit, "public key too long"));
    STACK_TRY(w.u8(public_key->kind));
    STACK_TRY(w.u16(static_cast<std::uint16_t>(public_key->bytes.size())));
    STACK_TRY(w.bytes(public_key->bytes));
  }
  return {};
}

// Takes the whole flags word of the context and looks only at the description bits; body,
// signature and nonce bits are left to ObjectFrame::decode.
StackResult<DescFields> DescFields::decode(Reader& r, std::uint16_t flags) {
  using namespace obj_flags;
  if (flags & kExtension)
    return common::unexpected(
        StackError(StackErrorCode::NotSupport, "desc extension part is not supported"));
  DescFields d;
  if (flags & kDecId) {
    STACK_TRY_ASSIGN(d.dec_id, r.obj_id());
  }
  if (flags & kRefObjs) {
    STACK_TRY_ASSIGN(auto count, read_varint(r));
    std::vector<ReferenceEntry> refs;
    // Each entry takes at least 33 bytes: the loop is bounded by the input.
    for (std::uint64_t i = 0; i < count; ++i) {
      ReferenceEntry e;
      STACK_TRY_ASSIGN(e.id, r.obj_id());
      STACK_TRY_ASSIGN(auto tag, r.u8());
      // Only 0 and 1 are accepted as tags, the two values encode writes.
      if (tag > 1) return common::unexpected(invalid("reference owner tag " + std::to_string(tag)));
      if (tag == 1) {
        STACK_TRY_ASSIGN(e.owner, r.obj_id());
      }
      refs.push_back(e);
    }
    d.ref_objs = std::move(refs);
  }
  if (flags & kPrev) {
    STACK_TRY_ASSIGN(d.prev, r.obj_id());
  }
  if (flags & kCreateTimestamp) {
    STACK_TRY_ASSIGN(d.create_timestamp, r.hash());
  }
  if (flags & kCreateTime) {
    STACK_TRY_ASSIGN(d.create_time, r.u64());
  }
  if (flags & kExpiredTime) {
    STACK_TRY_ASSIGN(d.expired_time, r.u64());
  }
  if (flags & kOwner) {
    STACK_TRY_ASSIGN(d.owner, r.obj_id());
  }
  if (flags & kArea) {
    Area a;
    STACK_TRY_ASSIGN(a.country, r.u16());
    STACK_TRY_ASSIGN(a.carrier, r.u8());
    STACK_TRY_ASSIGN(a.city, r.u16());
    STACK_TRY_ASSIGN(a.inner, r.u8());
    d.area = a;
  }
  if (flags & kAuthor) {
    STACK_TRY_ASSIGN(d.author, r.obj_id());
  }
  if (flags & kPublicKey) {
    PublicKey k;
    STACK_TRY_ASSIGN(k.kind, r.u8());
    STACK_TRY_ASSIGN(auto len, r.u16());
    STACK_TRY_ASSIGN(auto b, r.bytes(len));
    k.bytes.assign(b.begin(), b.end());
    d.public_key = std::move(k);
  }
  return d;
}

// --- whole objects ---

std::size_t measure_object(const DescFields& desc, std::size_t desc_content_size,
                           const BodyFields* body, std::size_t body_content_size,
                           const std::optional<std::vector<Signature>>& desc_signs,
                           const std::optional<std::vector<Signature>>& body_signs,
                           bool has_nonce) {
  // A null `body` means no body part, and body_content_size is then ignored.
  std::size_t n = desc_part_size(desc, desc_content_size);
  if (body) n += body_part_size(*body, body_content_size);
  n += signs_size(desc_signs) + signs_size(body_signs);
  if (has_nonce) n += 16;
  return n;
}

std::uint16_t ObjectFrame::flags() const {
  using namespace obj_flags;
  // Adding a body and a nonce to the description flags 0x0820 gives 0x0820 | 0x0002 | 0x0010 =
  // 0x0832.
  std::uint16_t f = desc.flags();
  if (body) f |= kBody;
  if (desc_signs) f |= kDescSigns;
  if (body_signs) f |= kBodySigns;
  if (nonce) f |= kNonce;
  return f;
}

std::size_t ObjectFrame::measure() const {
  return measure_object(desc, desc_content.bytes.size(), body ? &*body : nullptr,
                        body_content.bytes.size(), desc_signs, body_signs, nonce.has_value());
}

StackResult<void> ObjectFrame::encode(Writer& w) const {
  STACK_TRY(encode_desc_part(w, obj_type, flags(), desc, desc_content));
  if (body) {
    // Tests whether user data is present, not whether it has bytes: empty user data sets its bit
    // and is written as a length of 0.
    std::uint8_t bf =
        (body->prev_version ? kBodyPrevVersion : 0) | (body->user_data ? kBodyUserData : 0);
    STACK_TRY(w.u8(bf));
    if (body->prev_version) STACK_TRY(w.hash(*body->prev_version));
    STACK_TRY(w.u64(body->update_time));
    STACK_TRY(w.u8(body_content.version));
    STACK_TRY(w.u8(body_content.format));
    STACK_TRY(write_varint(w, body_content.bytes.size()));
    STACK_TRY(w.bytes(body_content.bytes));
    if (body->user_data) {
      STACK_TRY(w.u64(body->user_data->size()));
      STACK_TRY(w.bytes(*body->user_data));
    }
  }
  STACK_TRY(encode_signs(w, desc_signs));
  STACK_TRY(encode_signs(w, body_signs));
  if (nonce) STACK_TRY(w.bytes(*nonce));
  return {};
}

StackResult<std::vector<std::uint8_t>> ObjectFrame::to_vec() const {
  // The buffer starts as zeros and is returned whole, without a check that encode filled it. A
  // measure larger than the encoding would leave stray zeros at the end.
  std::vector<std::uint8_t> out(measure());
  Writer w(out);
  STACK_TRY(encode(w));
  return out;
}

StackResult<ObjectFrame> ObjectFrame::decode(Reader& r,
                                             std::optional<std::uint16_t> expected_type) {
  using namespace obj_flags;
  ObjectFrame f;
  STACK_TRY_ASSIGN(f.obj_type, r.u16());
  // Checked right after the type is read, so a wrong type fails before the flags or any item are
  // looked at.
  if (expected_type && f.obj_type != *expected_type)
    return common::unexpected(
        StackError(StackErrorCode::NotMatch, "object type " + std::to_string(f.obj_type) +
                                                 ", expected " + std::to_string(*expected_type)));
  STACK_TRY_ASSIGN(auto flags, r.u16());
  STACK_TRY_ASSIGN(f.desc, DescFields::decode(r, flags));
  STACK_TRY_ASSIGN(f.desc_content.version, r.u8());
  STACK_TRY_ASSIGN(f.desc_content.format, r.u8());
  STACK_TRY_ASSIGN(auto desc_size, r.u16());
  // A view into the reader's input, not a copy, so the input must outlive the frame. The optional
  // items, user data and signatures are copied out instead.
  STACK_TRY_ASSIGN(f.desc_content.bytes, r.bytes(desc_size));
  if (flags & kBody) {
    BodyFields b;
    STACK_TRY_ASSIGN(auto bf, r.u8());
    if (bf & kBodyPrevVersion) {
      STACK_TRY_ASSIGN(b.prev_version, r.hash());
    }
    STACK_TRY_ASSIGN(b.update_time, r.u64());
    STACK_TRY_ASSIGN(f.body_content.version, r.u8());
    STACK_TRY_ASSIGN(f.body_content.format, r.u8());
    STACK_TRY_ASSIGN(auto body_size, read_varint(r));
    STACK_TRY_ASSIGN(f.body_content.bytes, r.bytes(body_size));
    if (bf & kBodyUserData) {
      STACK_TRY_ASSIGN(auto len, r.u64());
      STACK_TRY_ASSIGN(auto data, r.bytes(len));  // checked against the input before copying
      b.user_data.emplace(data.begin(), data.end());
    }
    f.body = std::move(b);
  }
  if (flags & kDescSigns) {
    STACK_TRY_ASSIGN(f.desc_signs, decode_signs(r));
  }
  if (flags & kBodySigns) {
    STACK_TRY_ASSIGN(f.body_signs, decode_signs(r));
  }
  if (flags & kNonce) {
    STACK_TRY_ASSIGN(auto n, r.bytes(16));
    Nonce nonce;
    std::copy(n.begin(), n.end(), nonce.begin());
    f.nonce = nonce;
  }
  return f;
}

// Body, signatures and nonce stay out of the hash, so changing them keeps the id. The buffer must
// match the encoding exactly, since all of it is hashed.
StackResult<ObjId> ObjectFrame::object_id() const {
  std::vector<std::uint8_t> buf(desc_part_size(desc, desc_content.bytes.size()));
  Writer w(buf);
  // The mask clears bits 0 to 4: flags of 0x0832 become 0x0820, the same as for the object without
  // body and nonce.
  STACK_TRY(encode_desc_part(w, obj_type, flags() & obj_flags::kDescMask, desc, desc_content));
  // The type counts twice: as the first two hashed bytes, and as the argument that marks the
  // digest.
  return ObjId::from_digest(sha256(buf), obj_type);
}

StackResult<ObjectFrame> decode_frame_exact(std::span<const std::uint8_t> bytes,
                                            std::optional<std::uint16_t> expected_type) {
  Reader r(bytes);
  STACK_TRY_ASSIGN(auto f, ObjectFrame::decode(r, expected_type));
  STACK_TRY(r.expect_end("object"));
  return f;
}

// Decodes the whole object first, so a truncated body or signature list fails here although
// neither enters the id. The hash then runs over the re-encoded description, not over `bytes`
// directly.
StackResult<ObjId> object_id_of(std::span<const std::uint8_t> bytes) {
  STACK_TRY_ASSIGN(auto f, decode_frame_exact(bytes));
  return f.object_id();
}

}  // namespace stack
