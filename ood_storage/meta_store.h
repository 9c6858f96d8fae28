// The gateway to the node's metadata on the object stack: root-state path environments handed
// out together with a named lock, and key-value connections over the named-object store.
#pragma once

#include <memory>
#include <string>

#include "ood-lib/object_locker.h"
#include "ood-lib/settings.h"
#include "ood-lib/store/object_store.h"
#include "stack/client.h"

namespace ood_storage {

// A root-state path environment held under its named lock. Destroying it releases the lock
// first, then the environment.
using LockedPathOpEnv = ood_lib::GuardObject<stack::PathOpEnv>;

class MetaStore {
  struct Private {};

 public:
  MetaStore(Private, std::shared_ptr<stack::StackClient> stack,
            std::shared_ptr<ood_lib::Setting> setting)
      : stack_(std::move(stack)), setting_(std::move(setting)) {}

  // Loads the settings; fails exactly when that load fails.
  static stack::Task<std::shared_ptr<MetaStore>> create(std::shared_ptr<stack::StackClient> stack);

  // Waits (without limit) for the lock on `name`, then opens a path environment on the root
  // state with the stack's default target and application. The lock is always taken before the
  // environment is requested; if the request fails, the lock is released before the error is
  // returned.
  stack::Task<LockedPathOpEnv> create_path_op_env_named_locked(std::string name) const;

  // A new connection over a new named-object store connection; all of them share the
  // process-wide object cache.
  std::shared_ptr<ood_lib::store::KVStoreConnection> create_connection_ref() const;

  const std::shared_ptr<stack::StackClient>& stack() const { return stack_; }
  const std::shared_ptr<ood_lib::Setting>& setting() const { return setting_; }

 private:
  std::shared_ptr<stack::StackClient> stack_;
  std::shared_ptr<ood_lib::Setting> setting_;
};

}  // namespace ood_storage
