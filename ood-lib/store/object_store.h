// Typed access to named objects kept in a key-value store of object ids to encoded bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ood-lib/store/kv_db.h"
#include "stack/client.h"
#include "stack/obj_id.h"

namespace ood_lib::store {

using ObjectDb = KVDB<stack::ObjId, std::vector<std::uint8_t>>;

// A named object as the store handles it: its id comes from its description, it encodes whole
// (description, body, signatures) and decodes from a buffer that holds exactly one object.
template <class T>
concept StorableObject = requires(const T& object, std::span<const std::uint8_t> bytes) {
  { object.object_id() } -> std::same_as<stack::StackResult<stack::ObjId>>;
  { object.to_vec() } -> std::same_as<stack::StackResult<std::vector<std::uint8_t>>>;
  { T::from_bytes(bytes) } -> std::same_as<stack::StackResult<T>>;
};

class KVStoreConnection {
 public:
  explicit KVStoreConnection(std::shared_ptr<ObjectDb> db) : db_(std::move(db)) {}

  template <StorableObject T>
  stack::Task<T> get_object(stack::ObjId id) {
    CO_TRY_ASSIGN(const auto bytes, co_await db_->get_value(id));
    co_return T::from_bytes(bytes);
  }

  // The id and the bytes are computed before this returns, so `object` need not outlive the
  // call; an encoding error is returned before anything is stored or cached.
  template <StorableObject T>
  stack::Task<void> put_object(const T& object) {
    return put_encoded(object.object_id(), object.to_vec());
  }

  // Any bytes the store hands back are discarded.
  stack::Task<void> delete_object(stack::ObjId id);

  const std::shared_ptr<ObjectDb>& db() const { return db_; }

 private:
  stack::Task<void> put_encoded(stack::StackResult<stack::ObjId> id,
                                stack::StackResult<std::vector<std::uint8_t>> bytes);

  std::shared_ptr<ObjectDb> db_;
};

}  // namespace ood_lib::store
