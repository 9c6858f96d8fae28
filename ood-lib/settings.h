// The node's settings: a map of strings kept on the object stack as a settings object whose id
// sits in the root state at "/setting". The node only reads it.
#pragma once

#include <memory>
#include <mutex>

#include "ood-lib/settings_object.h"
#include "stack/client.h"

namespace ood_lib {

class Setting {
  struct Private {};

 public:
  // The root-state path that names the settings object.
  static constexpr const char* kSettingPath = "/setting";

  Setting(Private, std::shared_ptr<stack::StackClient> stack) : stack_(std::move(stack)) {}

  // An empty map; nothing is read until load().
  static std::shared_ptr<Setting> create(std::shared_ptr<stack::StackClient> stack);

  // Replaces the whole map with the stored settings object's. Without a "/setting" entry the
  // map stays as it was and the load succeeds; every failure (including a settings object
  // without a body) leaves the map unchanged. Nothing on the stack is changed.
  stack::Task<void> load();

  SettingMap map() const;

 private:
  std::shared_ptr<stack::StackClient> stack_;
  mutable std::mutex mutex_;  // guards map_; held only to copy or swap it
  SettingMap map_;
};

}  // namespace ood_lib
