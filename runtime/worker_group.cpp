#include "runtime/worker_stop.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;

WorkerStop::WorkerStop(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void WorkerStop::request() {
  requested_.store(true, std::memory_order_release);
  // A pause that began before the flag was seen is cut short on the workers' executor, where
  // the pauses register; one that begins later sees the flag.
  asio::post(executor_, [self = shared_from_this()] {
    for (asio::steady_timer* timer : self->sleeping_) timer->cancel();
  });
}

asio::awaitable<bool> WorkerStop::sleep(std::chrono::milliseconds wait,
                                        const common::AsyncSleep& inner) {
  if (requested()) co_return false;
  if (inner) {
    const bool slept = co_await inner(wait);
    co_return slept && !requested();
  }
  asio::steady_timer timer(executor_, wait);
  sleeping_.insert(&timer);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleeping_.erase(&timer);
  co_return !ec && !requested();
}

void WorkerStop::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WorkerStop::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  ended_.notify_all();
}

void WorkerStop::took(const journal::RequestId& id) {
  std::lock_guard lock(mutex_);
  in_hand_.push_back(id);
}

void WorkerStop::put_down(const journal::RequestId& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(in_hand_.begin(), in_hand_.end(), id);
  if (it != in_hand_.end()) in_hand_.erase(it);
}

bool WorkerStop::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

std::vector<journal::RequestId> WorkerStop::in_hand() const {
  std::lock_guard lock(mutex_);
  return in_hand_;
}

}  // namespace runtime
