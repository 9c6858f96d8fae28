/*
 * Reduces the stack's device list for an owner to a single id.
 */
#include "ood_storage/shared_stack_ex.h"

namespace ood_storage {

stack::Task<stack::ObjId> VoodSharedCyfsStackClient::resolve_ood(stack::ObjId owner) const {
  // The coroutine's own reference keeps the client alive across the await.
  auto client = stack_;
  CO_TRY_ASSIGN(const auto devices,
                co_await client->resolve_ood(owner, std::nullopt, std::nullopt, 0));
  if (devices.empty())
    co_return common::unexpected(STACK_ERROR_HERE(stack::StackErrorCode::NotFound,
                                                  "no ood device for " + owner.to_base58()));
  co_return devices.front();
}

}  // namespace ood_storage
