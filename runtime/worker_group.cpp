#include "runtime/worker_group.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"

namespace runtime {

namespace asio = boost::asio;

WorkerGroup::WorkerGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void WorkerGroup::request() {
  requested_.store(true, std::memory_order_release);
  // A pause that began before the flag was seen is cut short on the workers' executor, where
  // the pauses register; one that begins later sees the flag.
  asio::post(executor_, [self = shared_from_this()] {
    for (asio::steady_timer* timer : self->sleeping_) timer->cancel();
  });
}

asio::awaitable<bool> WorkerGroup::sleep(std::chrono::milliseconds wait,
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

asio::awaitable<void> WorkerGroup::enter_path(std::string path) {
  for (;;) {
    auto held = paths_.find(path);
    if (held == paths_.end()) break;
    // Woken (the timer cancelled) when the holder leaves; the time is only an upper bound.
    asio::steady_timer turn(executor_, std::chrono::hours(24));
    held->second.push_back(&turn);
    co_await turn.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto again = paths_.find(path); again != paths_.end()) std::erase(again->second, &turn);
  }
  paths_.emplace(std::move(path), std::vector<asio::steady_timer*>{});
}

void WorkerGroup::leave_path(const std::string& path) {
  auto held = paths_.find(path);
  if (held == paths_.end()) return;
  const std::vector<asio::steady_timer*> waiters = std::move(held->second);
  paths_.erase(held);
  // The first waiter takes the path; the others find it held again and wait on.
  for (asio::steady_timer* waiter : waiters) waiter->cancel();
}

void WorkerGroup::schedule(std::shared_ptr<PinRun> run, std::chrono::milliseconds wait,
                           const common::AsyncSleep& inner, std::function<void()> wake) {
  scheduled_.push_back(run);
  auto waited = [](std::shared_ptr<WorkerGroup> self, std::shared_ptr<PinRun> run,
                   std::chrono::milliseconds wait, common::AsyncSleep inner,
                   std::function<void()> wake) -> asio::awaitable<void> {
    // A stop ends the wait: the pin stays for a stopping worker to put back.
    if (!co_await self->sleep(wait, inner)) co_return;
    auto it = std::find(self->scheduled_.begin(), self->scheduled_.end(), run);
    if (it == self->scheduled_.end()) co_return;  // taken out meanwhile
    self->scheduled_.erase(it);
    self->due_.push_back(std::move(run));
    ++self->due_count_;
    for (asio::steady_timer* waiter : self->due_waiters_) waiter->cancel();
    if (wake) wake();
  };
  asio::co_spawn(executor_,
                 waited(shared_from_this(), std::move(run), wait, inner, std::move(wake)),
                 common::log_failure([](const std::string&) {
                   // Nothing in the wait throws but an allocation; the pin then stays waiting
                   // until a stop puts it back.
                 }));
}

std::shared_ptr<PinRun> WorkerGroup::take_due() {
  if (due_.empty()) return nullptr;
  std::shared_ptr<PinRun> run = std::move(due_.front());
  due_.pop_front();
  return run;
}

std::vector<std::shared_ptr<PinRun>> WorkerGroup::take_waiting() {
  std::vector<std::shared_ptr<PinRun>> all = std::move(scheduled_);
  scheduled_.clear();
  for (auto& run : due_) all.push_back(std::move(run));
  due_.clear();
  return all;
}

bool WorkerGroup::waiting_full() const {
  std::size_t workers = 0;
  {
    std::lock_guard lock(mutex_);
    workers = running_;
  }
  return waiting() >= kWaitingPerWorker * std::max<std::size_t>(workers, 1);
}

asio::awaitable<void> WorkerGroup::wait_due() {
  if (!due_.empty() || requested()) co_return;
  asio::steady_timer timer(executor_, std::chrono::hours(24));
  due_waiters_.insert(&timer);
  sleeping_.insert(&timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleeping_.erase(&timer);
  due_waiters_.erase(&timer);
}

void WorkerGroup::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WorkerGroup::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  ended_.notify_all();
}

void WorkerGroup::took(const journal::RequestId& id) {
  std::lock_guard lock(mutex_);
  in_hand_.push_back(id);
}

void WorkerGroup::put_down(const journal::RequestId& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(in_hand_.begin(), in_hand_.end(), id);
  if (it != in_hand_.end()) in_hand_.erase(it);
}

bool WorkerGroup::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

std::vector<journal::RequestId> WorkerGroup::in_hand() const {
  std::lock_guard lock(mutex_);
  return in_hand_;
}

}  // namespace runtime
