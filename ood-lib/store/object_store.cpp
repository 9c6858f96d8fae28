#include "ood-lib/store/object_store.h"

namespace ood_lib::store {

stack::Task<void> KVStoreConnection::put_encoded(
    stack::StackResult<stack::ObjId> id, stack::StackResult<std::vector<std::uint8_t>> bytes) {
  if (!id) co_return common::unexpected(std::move(id).error());
  if (!bytes) co_return common::unexpected(std::move(bytes).error());
  co_return co_await db_->put_value(*id, std::move(*bytes));
}

stack::Task<void> KVStoreConnection::delete_object(stack::ObjId id) {
  auto deleted = co_await db_->delete_value(id);
  if (!deleted) co_return common::unexpected(std::move(deleted).error());
  co_return stack::StackResult<void>{};
}

}  // namespace ood_lib::store
