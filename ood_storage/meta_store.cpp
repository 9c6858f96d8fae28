/*
 * Creates the store once its settings have loaded, and pairs each path environment it hands out
 * with the lock taken for it.
 */
#include "ood_storage/meta_store.h"

#include <optional>
#include <utility>

#include "ood-lib/store/noc.h"

namespace ood_storage {

stack::Task<std::shared_ptr<MetaStore>> MetaStore::create(
    std::shared_ptr<stack::StackClient> stack) {
  auto setting = ood_lib::Setting::create(stack);
  CO_TRY(co_await setting->load());
  co_return std::make_shared<MetaStore>(Private{}, std::move(stack), std::move(setting));
}

stack::Task<LockedPathOpEnv> MetaStore::create_path_op_env_named_locked(std::string name) const {
  // The coroutine keeps its own reference, so the client stays alive across the waits below even
  // if this store is destroyed meanwhile.
  auto client = stack_;
  // Held in an optional so that the failure branch can release it early.
  std::optional<ood_lib::Locker> locker(co_await ood_lib::Locker::get_locker(std::move(name)));

  auto env = co_await client->root_state().create_path_op_env();
  if (!env) {
    // Unlock before the caller sees the error, so that it may retry under the same name at once.
    locker.reset();
    co_return common::unexpected(std::move(env).error());
  }
  co_return LockedPathOpEnv{std::move(*env), std::move(*locker)};
}

std::shared_ptr<ood_lib::store::KVStoreConnection> MetaStore::create_connection_ref() const {
  return std::make_shared<ood_lib::store::KVStoreConnection>(
      std::make_shared<ood_lib::store::NOCStoreConnection>(stack_));
}

}  // namespace ood_storage
