// The named-object envelope: how an object's context, description, body, signatures and nonce
// are laid out, and how its object id is computed. Layout reference: stack/README.md.
//
// Two levels:
//   - ObjectFrame: one object with its two contents still encoded (spans into some buffer).
//     It does the whole envelope and the id; the stand-in stack uses it for objects of any type.
//   - NamedObject<D, B>: a typed object whose description and body contents are C++ values.
//     It converts its contents to bytes and delegates to ObjectFrame, so there is one envelope
//     codec for every type.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stack/cursor.h"
#include "stack/obj_id.h"
#include "stack/varint.h"

namespace stack {

// Object flags of the context (bit 0 is the least significant).
namespace obj_flags {
inline constexpr std::uint16_t kBody = 0x0002;
inline constexpr std::uint16_t kDescSigns = 0x0004;
inline constexpr std::uint16_t kBodySigns = 0x0008;
inline constexpr std::uint16_t kNonce = 0x0010;
inline constexpr std::uint16_t kDecId = 0x0020;
inline constexpr std::uint16_t kRefObjs = 0x0040;
inline constexpr std::uint16_t kPrev = 0x0080;
inline constexpr std::uint16_t kCreateTimestamp = 0x0100;
inline constexpr std::uint16_t kCreateTime = 0x0200;
inline constexpr std::uint16_t kExpiredTime = 0x0400;
inline constexpr std::uint16_t kOwner = 0x0800;
inline constexpr std::uint16_t kArea = 0x1000;
inline constexpr std::uint16_t kAuthor = 0x2000;
inline constexpr std::uint16_t kPublicKey = 0x4000;
inline constexpr std::uint16_t kExtension = 0x8000;
// The flags that describe the description (bits 5..15); only these enter the object id.
inline constexpr std::uint16_t kDescMask = 0xFFE0;
}  // namespace obj_flags

// One entry of a description's reference list.
struct ReferenceEntry {
  ObjId id;
  std::optional<ObjId> owner;
  bool operator==(const ReferenceEntry&) const = default;
};

// Where an object belongs: 6 bytes, u16 country, u8 carrier, u16 city, u8 inner.
struct Area {
  std::uint16_t country = 0;
  std::uint8_t carrier = 0;
  std::uint16_t city = 0;
  std::uint8_t inner = 0;
  bool operator==(const Area&) const = default;
};

// A public key: one kind byte, a u16 length, the key bytes. The stand-in stack signs nothing, so
// the kind is informational (0 = a 32-byte raw key).
struct PublicKey {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const PublicKey&) const = default;
};

// One signature: a sign-source byte, a varint length, the signature bytes.
struct Signature {
  std::uint8_t source = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Signature&) const = default;
};

using Nonce = std::array<std::uint8_t, 16>;  // unsigned 128-bit, big-endian

// The optional items of a description, present exactly when set.
struct DescFields {
  std::optional<ObjId> dec_id;                          // application id
  std::optional<std::vector<ReferenceEntry>> ref_objs;  // reference list
  std::optional<ObjId> prev;                            // previous object id
  std::optional<HashValue> create_timestamp;            // creation hash
  std::optional<std::uint64_t> create_time;             // stack time base
  std::optional<std::uint64_t> expired_time;            // stack time base
  std::optional<ObjId> owner;
  std::optional<Area> area;
  std::optional<ObjId> author;
  std::optional<PublicKey> public_key;

  // The description flags (bits 5..14) these items imply.
  std::uint16_t flags() const;
  std::size_t measure() const;
  StackResult<void> encode(Writer& w) const;
  // Reads the items that `flags` announces.
  static StackResult<DescFields> decode(Reader& r, std::uint16_t flags);
  bool operator==(const DescFields&) const = default;
};

// The items of a body around its content.
struct BodyFields {
  std::optional<HashValue> prev_version;
  std::uint64_t update_time = 0;  // stack time base
  std::optional<std::vector<std::uint8_t>> user_data;
  bool operator==(const BodyFields&) const = default;
};

// A content in its encoded form.
struct ContentView {
  std::uint8_t version = 0;
  std::uint8_t format = 0;
  std::span<const std::uint8_t> bytes;
};

// One object with encoded contents; the spans point into a buffer the caller keeps alive.
struct ObjectFrame {
  std::uint16_t obj_type = 0;
  DescFields desc;
  ContentView desc_content;
  std::optional<BodyFields> body;
  ContentView body_content;  // meaningful only with a body
  std::optional<std::vector<Signature>> desc_signs;
  std::optional<std::vector<Signature>> body_signs;
  std::optional<Nonce> nonce;

  // The context's flags implied by what is present (bit 0 always 0).
  std::uint16_t flags() const;
  std::size_t measure() const;
  // OutOfLimit when the description content exceeds 65535 bytes or the buffer is too small.
  StackResult<void> encode(Writer& w) const;
  StackResult<std::vector<std::uint8_t>> to_vec() const;
  // Reads one object; with `expected_type`, any other type in the context fails (NotMatch).
  // Each content is checked to fit in the input; its bytes are not interpreted here.
  static StackResult<ObjectFrame> decode(Reader& r,
                                         std::optional<std::uint16_t> expected_type = {});
  // The object id: SHA-256 over the context (type and description flags only) and the
  // description, marked with the type class (see ObjId).
  StackResult<ObjId> object_id() const;
};

// Decodes an object that spans all of `bytes` (trailing bytes are InvalidData).
StackResult<ObjectFrame> decode_frame_exact(std::span<const std::uint8_t> bytes,
                                            std::optional<std::uint16_t> expected_type = {});
// The object id of encoded object bytes, of any type.
StackResult<ObjId> object_id_of(std::span<const std::uint8_t> bytes);

// A description or body content type: its format code, and how it measures, encodes (into the
// writer, leaving the unused remainder) and decodes (from the reader, leaving what it did not
// consume). Measure must equal what encode writes.
template <class C>
concept ObjectContent = std::default_initializable<C> && std::equality_comparable<C> &&
    requires(const C& c, Writer& w, Reader& r) {
  { C::kContentFormat } -> std::convertible_to<std::uint8_t>;
  { c.raw_measure() } -> std::same_as<std::size_t>;
  { c.raw_encode(w) } -> std::same_as<StackResult<void>>;
  { C::raw_decode(r) } -> std::same_as<StackResult<C>>;
};

// A description content also names its object type.
template <class C>
concept DescContent = ObjectContent<C> && requires {
  { C::kObjType } -> std::convertible_to<std::uint16_t>;
};

// The empty content, for types without a body content of their own.
struct EmptyContent {
  static constexpr std::uint8_t kContentFormat = 0;
  std::size_t raw_measure() const { return 0; }
  StackResult<void> raw_encode(Writer&) const { return {}; }
  static StackResult<EmptyContent> raw_decode(Reader&) { return EmptyContent{}; }
  bool operator==(const EmptyContent&) const = default;
};

template <DescContent D>
struct ObjectDesc : DescFields {
  D content;
  bool operator==(const ObjectDesc&) const = default;
};

template <ObjectContent B>
struct ObjectBody : BodyFields {
  B content;
  bool operator==(const ObjectBody&) const = default;
};

// Size of a whole object with contents of the given sizes (shared by the typed objects).
std::size_t measure_object(const DescFields& desc, std::size_t desc_content_size,
                           const BodyFields* body, std::size_t body_content_size,
                           const std::optional<std::vector<Signature>>& desc_signs,
                           const std::optional<std::vector<Signature>>& body_signs, bool has_nonce);

// A typed named object. Fields are public: build one by setting them, or use a type's builder.
template <DescContent D, ObjectContent B>
struct NamedObject {
  using DescContentType = D;
  using BodyContentType = B;

  ObjectDesc<D> desc;
  std::optional<ObjectBody<B>> body;
  std::optional<std::vector<Signature>> desc_signs;
  std::optional<std::vector<Signature>> body_signs;
  std::optional<Nonce> nonce;

  static constexpr std::uint16_t obj_type() { return D::kObjType; }

  // Fails only when the description does not fit its 16-bit size or a content fails to encode.
  StackResult<ObjId> object_id() const {
    return with_frame([](const ObjectFrame& f) { return f.object_id(); });
  }
  StackResult<std::vector<std::uint8_t>> to_vec() const {
    return with_frame([](const ObjectFrame& f) { return f.to_vec(); });
  }
  std::size_t raw_measure() const {
    return measure_object(desc, desc.content.raw_measure(), body ? &*body : nullptr,
                          body ? body->content.raw_measure() : 0, desc_signs, body_signs,
                          nonce.has_value());
  }
  StackResult<void> raw_encode(Writer& w) const {
    return with_frame([&w](const ObjectFrame& f) { return f.encode(w); });
  }
  // Reads one object of this type; each content must consume exactly its stated size.
  static StackResult<NamedObject> raw_decode(Reader& r) {
    STACK_TRY_ASSIGN(ObjectFrame f, ObjectFrame::decode(r, D::kObjType));
    NamedObject o;
    static_cast<DescFields&>(o.desc) = std::move(f.desc);
    STACK_TRY_ASSIGN(o.desc.content, decode_exact<D>(f.desc_content.bytes, "desc content"));
    if (f.body) {
      ObjectBody<B> body;
      static_cast<BodyFields&>(body) = std::move(*f.body);
      STACK_TRY_ASSIGN(body.content, decode_exact<B>(f.body_content.bytes, "body content"));
      o.body = std::move(body);
    }
    o.desc_signs = std::move(f.desc_signs);
    o.body_signs = std::move(f.body_signs);
    o.nonce = f.nonce;
    return o;
  }
  // Decodes an object that spans all of `bytes`.
  static StackResult<NamedObject> from_bytes(std::span<const std::uint8_t> bytes) {
    return decode_exact<NamedObject>(bytes, "object");
  }

  bool operator==(const NamedObject&) const = default;

 private:
  template <class F>
  auto with_frame(F&& f) const -> decltype(f(std::declval<const ObjectFrame&>())) {
    STACK_TRY_ASSIGN(auto desc_bytes, encode_to_vec(desc.content));
    std::vector<std::uint8_t> body_bytes;
    if (body) {
      STACK_TRY_ASSIGN(body_bytes, encode_to_vec(body->content));
    }
    ObjectFrame frame;
    frame.obj_type = D::kObjType;
    frame.desc = desc;
    frame.desc_content = ContentView{0, D::kContentFormat, desc_bytes};
    if (body) {
      frame.body = static_cast<const BodyFields&>(*body);
      frame.body_content = ContentView{0, B::kContentFormat, body_bytes};
    }
    frame.desc_signs = desc_signs;
    frame.body_signs = body_signs;
    frame.nonce = nonce;
    return f(frame);
  }
};

}  // namespace stack
