// The shared stack client with the one query the node adds: which device is the owner's OOD.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "stack/client.h"
#include "stack/obj_id.h"

namespace ood_storage {

class VoodSharedCyfsStackClient {
 public:
  VoodSharedCyfsStackClient(std::shared_ptr<stack::StackClient> stack,
                            std::optional<stack::ObjId> app_id)
      : stack_(std::move(stack)), app_id_(app_id) {}

  // Every client operation is reachable through the wrapper.
  stack::StackClient* operator->() const { return stack_.get(); }
  stack::StackClient& operator*() const { return *stack_; }
  const std::shared_ptr<stack::StackClient>& stack() const { return stack_; }
  const std::optional<stack::ObjId>& app_id() const { return app_id_; }

  // The first device of the owner's resolved device list; NotFound when the list is empty.
  stack::Task<stack::ObjId> resolve_ood(stack::ObjId owner) const;

 private:
  std::shared_ptr<stack::StackClient> stack_;
  std::optional<stack::ObjId> app_id_;
};

}  // namespace ood_storage
