/*
 * Holds the non-template half of KVStoreConnection: an id or encoding error from put_object ends
 * the put before the database is called, the id's error winning if both failed.
 */
#include "ood-lib/store/object_store.h"

namespace ood_lib::store {

stack::Task<void> KVStoreConnection::put_encoded(
    stack::StackResult<stack::ObjId> id, stack::StackResult<std::vector<std::uint8_t>> bytes) {
  CO_TRY_ASSIGN(const stack::ObjId key, std::move(id));
  CO_TRY_ASSIGN(auto value, std::move(bytes));
  co_return co_await db_->put_value(key, std::move(value));
}

stack::Task<void> KVStoreConnection::delete_object(stack::ObjId id) {
  CO_TRY(co_await db_->delete_value(id));
  co_return stack::StackResult<void>{};
}

}  // namespace ood_lib::store
