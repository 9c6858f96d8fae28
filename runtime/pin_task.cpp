#include "runtime/pin_task.h"

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;

struct MemStore::StoreImpl {
  StoreImpl(std::string n, asio::any_io_executor ex) : name(std::move(n)), wake(ex, 1) {}

  const std::string name;
  mutable std::mutex mutex;
  std::list<PinTask> tasks;
  // Holds at most one pending wake-up; sending is skipped while nobody waits, so an insert
  // without a waiter costs one atomic load.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::atomic<int> waiters{0};
};

MemStore::MemStore(std::string name, asio::any_io_executor executor)
    : impl_(std::make_shared<StoreImpl>(std::move(name), std::move(executor))) {}

const std::string& MemStore::name() const {
  return impl_->name;
}

std::size_t MemStore::len() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tasks.size();
}

void MemStore::push_back(PinTask task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
  }
  notify();
}

std::optional<PinTask> MemStore::pop_front() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->tasks.empty()) return std::nullopt;
  PinTask task = std::move(impl_->tasks.front());
  impl_->tasks.pop_front();
  return task;
}

asio::awaitable<void> MemStore::insert_pin_task(PinTask task) {
  push_back(std::move(task));
  co_return;
}

asio::awaitable<std::optional<PinTask>> MemStore::get_pin_task() {
  co_return pop_front();
}

void MemStore::notify() {
  // Ordered after the list change (the mutex release) and the waiter's increment (seq_cst):
  // either the waiter sees the task, or we see the waiter and leave a wake-up in the channel.
  if (impl_->waiters.load() > 0) impl_->wake.try_send(boost::system::error_code{});
}

asio::awaitable<void> MemStore::wait_for_task() {
  auto impl = impl_;
  impl->waiters.fetch_add(1);
  bool empty;
  {
    std::lock_guard lock(impl->mutex);
    empty = impl->tasks.empty();
  }
  if (empty) co_await impl->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  impl->waiters.fetch_sub(1);
}

}  // namespace runtime
