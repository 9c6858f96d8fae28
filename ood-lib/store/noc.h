// The key-value store of encoded named objects by id, kept in the object stack's local
// named-object store with the process-wide KV_CACHE in front.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ood-lib/store/kv_db.h"
#include "stack/client.h"
#include "stack/obj_id.h"

namespace ood_lib::store {

using Bytes = std::vector<std::uint8_t>;

class NOCStoreConnection final : public KVDB<stack::ObjId, Bytes> {
 public:
  explicit NOCStoreConnection(std::shared_ptr<stack::StackClient> stack)
      : stack_(std::move(stack)) {}

  // A cached entry is returned without asking the stack; a miss asks the stack and leaves the
  // cache as it was (only puts fill it).
  stack::Task<Bytes> get_value(stack::ObjId key) override;
  // Caches the bytes first, then stores them. The cache keeps them even when the stack refuses.
  stack::Task<void> put_value(stack::ObjId key, Bytes value) override;
  // Drops the cached entry first, then deletes the stored object.
  stack::Task<std::optional<Bytes>> delete_value(stack::ObjId key) override;

  const std::shared_ptr<stack::StackClient>& stack() const { return stack_; }

 private:
  std::shared_ptr<stack::StackClient> stack_;
};

}  // namespace ood_lib::store
