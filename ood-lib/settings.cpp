/*
 * Reads the settings map by path lookup, object fetch and decode; each step returns early on
 * failure, and the shared map is touched only after all have succeeded.
 */
#include "ood-lib/settings.h"

namespace ood_lib {

std::shared_ptr<Setting> Setting::create(std::shared_ptr<stack::StackClient> stack) {
  return std::make_shared<Setting>(Private{}, std::move(stack));
}

stack::Task<void> Setting::load() {
  // Keeps the client alive even if the caller drops this Setting while the load runs.
  auto client = stack_;
  CO_TRY_ASSIGN(auto env, co_await client->root_state().create_path_op_env());
  CO_TRY_ASSIGN(const auto entry, co_await env.get_by_path(kSettingPath));
  if (!entry) co_return stack::StackResult<void>{};

  stack::NonCommon noc;
  noc.level = stack::NonApiLevel::Noc;
  CO_TRY_ASSIGN(const auto reply, co_await client->get_object(*entry, std::nullopt, noc));
  CO_TRY_ASSIGN(auto object, SettingObject::from_bytes(reply.object_raw));
  CO_TRY_ASSIGN(auto map, into_setting_map(std::move(object)));

  // Locked after the last co_await, so no suspension happens under the mutex. The old entries end
  // up in the local map, declared before the lock and so freed after the unlock.
  std::lock_guard lock(mutex_);
  map_.swap(map);
  co_return stack::StackResult<void>{};
}

SettingMap Setting::map() const {
  std::lock_guard lock(mutex_);
  return map_;
}

}  // namespace ood_lib
