#include "ood-lib/settings.h"

namespace ood_lib {

std::shared_ptr<Setting> Setting::create(std::shared_ptr<stack::StackClient> stack) {
  return std::make_shared<Setting>(Private{}, std::move(stack));
}

stack::Task<void> Setting::load() {
  // Keeps the client alive even if the caller drops this Setting while the load runs.
  auto client = stack_;
  auto env = co_await client->root_state().create_path_op_env();
  if (!env) co_return common::unexpected(std::move(env).error());

  auto entry = co_await env->get_by_path(kSettingPath);
  if (!entry) co_return common::unexpected(std::move(entry).error());
  if (!entry->has_value()) co_return stack::StackResult<void>{};

  stack::NonCommon noc;
  noc.level = stack::NonApiLevel::Noc;
  auto reply = co_await client->get_object(**entry, std::nullopt, noc);
  if (!reply) co_return common::unexpected(std::move(reply).error());

  auto object = SettingObject::from_bytes(reply->object_raw);
  if (!object) co_return common::unexpected(std::move(object).error());
  auto map = into_setting_map(std::move(*object));
  if (!map) co_return common::unexpected(std::move(map).error());

  std::lock_guard lock(mutex_);
  map_.swap(*map);
  co_return stack::StackResult<void>{};
}

SettingMap Setting::map() const {
  std::lock_guard lock(mutex_);
  return map_;
}

}  // namespace ood_lib
