/*
 * Tracks the waits parked on one execution context through weak pointers, so that being listed
 * here does not keep a state alive.
 */
#include "ood-lib/future_helper.h"

#include <vector>

namespace ood_lib::detail {

boost::asio::execution_context::id WaiterRegistry::id;

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

bool WaiterRegistry::add(const std::shared_ptr<ParkedWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that shutdown() sets it under: a wait is either in the map before
  // shutdown walks it or refused here.
  if (shut_down_) return false;
  parked_[waiter.get()] = waiter;
  return true;
}

void WaiterRegistry::remove(const ParkedWaiter* waiter) {
  std::lock_guard lock(mutex_);
  parked_.erase(waiter);
}

void WaiterRegistry::shutdown() {
  std::vector<std::shared_ptr<ParkedWaiter>> parked;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (auto& [key, weak] : parked_) {
      // When lock() gives nothing, the state is already being destroyed and needs no drop.
      if (auto waiter = weak.lock()) parked.push_back(std::move(waiter));
    }
    parked_.clear();
  }
  // Without our mutex: dropping a waiter destroys its coroutine, which may touch other waits.
  for (auto& waiter : parked) waiter->drop_for_shutdown();
}

}  // namespace ood_lib::detail
