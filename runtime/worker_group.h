// What the pin workers of one group share besides the journal: their graceful stop, the paths
// they are pinning, so that two pins of the same path never run at once, and the pins waiting
// between two attempts of a run, so that a pin in back-off holds no worker.
//
// After request() no worker takes another pin, and every pause of theirs (a retry's back-off, a
// wait for the stack or the disk, an open of the stack) ends at once; an attempt in flight is
// left to end. A pin whose run ended is recorded as usual; one whose run the stop cut short, or
// that waited for its next attempt, goes back to the queue at its place, its run not counted.
// The owner waits for the workers with a deadline (wait_ended); workers that did not end by then
// are abandoned with their executor, and the owner puts back the pins they still hold (in_hand).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/backoff_asio.h"
#include "journal/request_id.h"
#include "runtime/pin_run.h"
#include "runtime/running_pins.h"

namespace runtime {

class WorkerGroup : public std::enable_shared_from_this<WorkerGroup> {
 public:
  // `executor` runs the workers and never two of their handlers at once (a strand, or a
  // context of one thread): their pauses and path waits live there.
  explicit WorkerGroup(boost::asio::any_io_executor executor);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Asks the workers to stop. Thread-safe; returns at once. The owner also stops the journal's
  // taking, which ends a worker's wait for the next pin.
  void request();
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // A pause of a worker, on the workers' executor: true when it ran its course, false when a
  // stop ended it (or came before it). `inner`, when set, waits instead of a timer (a test's
  // fake clock); a stop then shows once it returns.
  boost::asio::awaitable<bool> sleep(std::chrono::milliseconds wait,
                                     const common::AsyncSleep& inner);

  // Runs `task` (an open of the stack) as a task of its own on the workers' executor and waits
  // for it, or for a stop: then the task is left to end on its own and nothing comes back. So a
  // stop need not wait for a connection attempt to a stack out of reach. An exception that
  // escapes the task is thrown here.
  template <class T>
  boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> task);

  // Pins between two attempts of their run, all on the workers' executor. schedule() lets
  // `run` wait `wait` (through `inner` when set, as sleep() does; a stop ends the wait), then
  // makes it due and calls `wake`, so that a worker waiting for the journal's next pin looks
  // here first. take_due() hands out the pin due longest, or nothing. A stopping worker takes
  // the pins still waiting or due with take_waiting() and puts them back in the queue.
  void schedule(std::shared_ptr<PinRun> run, std::chrono::milliseconds wait,
                const common::AsyncSleep& inner, std::function<void()> wake);
  std::shared_ptr<PinRun> take_due();
  std::vector<std::shared_ptr<PinRun>> take_waiting();
  // Pins scheduled and not taken yet, waiting or due.
  std::size_t waiting() const { return scheduled_.size() + due_.size(); }
  // Whether that many pins wait that no worker should start another run: per worker, at most
  // kWaitingPerWorker (a stack that fails every pin is then retried at a bounded rate, and the
  // rest of the queue waits on disk).
  bool waiting_full() const;
  // Waits until a pin is due or a stop is requested.
  boost::asio::awaitable<void> wait_due();
  // Grows whenever a pin becomes due: a worker whose wait for the journal's next pin ended with
  // nothing tells a wake from the end of taking by it.
  std::uint64_t due_count() const { return due_count_; }

  static constexpr std::size_t kWaitingPerWorker = 16;

  // On the workers' executor: waits until no other worker of the group pins `path`, then holds
  // it until leave_path(path). Waiters are let in one at a time as holders leave.
  boost::asio::awaitable<void> enter_path(std::string path);
  void leave_path(const std::string& path);

  // Bookkeeping of the workers: one started or ended; a pin taken (now pinning) or recorded.
  void started();
  void ended();
  void took(const journal::RequestId& id);
  void put_down(const journal::RequestId& id);

  // Blocks the calling thread (never an executor thread) until every worker ended, or until
  // `deadline`; true when they ended.
  bool wait_ended(std::chrono::steady_clock::time_point deadline);
  // The pins taken and not recorded since, oldest first.
  std::vector<journal::RequestId> in_hand() const;

  // The progress of the attempts running now, for the status reads (thread-safe).
  RunningPins& running() { return running_pins_; }
  const RunningPins& running() const { return running_pins_; }

 private:
  boost::asio::any_io_executor executor_;
  std::atomic<bool> requested_{false};
  // Touched on executor_ only.
  std::set<boost::asio::steady_timer*> sleeping_;
  std::unordered_map<std::string, std::vector<boost::asio::steady_timer*>> paths_;  // -> waiters
  std::vector<std::shared_ptr<PinRun>> scheduled_;  // waiting for their next attempt
  std::deque<std::shared_ptr<PinRun>> due_;         // in the order they came due
  std::set<boost::asio::steady_timer*> due_waiters_;
  std::uint64_t due_count_ = 0;

  mutable std::mutex mutex_;  // guards what follows; never held across a wait
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::vector<journal::RequestId> in_hand_;

  RunningPins running_pins_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> WorkerGroup::unless_stopped(
    boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  struct State {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::steady_timer* waiter = nullptr;
  };
  if (requested()) co_return std::nullopt;
  auto state = std::make_shared<State>();
  auto body = [](std::shared_ptr<State> s, asio::awaitable<T> t) -> asio::awaitable<void> {
    s->result.emplace(co_await std::move(t));
  };
  // Named: g++ 12 destroys lambdas inside a co_await expression twice.
  auto finished = [state](std::exception_ptr e) {
    state->error = e;
    state->done = true;
    if (state->waiter != nullptr) state->waiter->cancel();
  };
  asio::co_spawn(executor_, body(state, std::move(task)), std::move(finished));
  asio::steady_timer timer(executor_);
  state->waiter = &timer;
  sleeping_.insert(&timer);
  while (!state->done && !requested()) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  sleeping_.erase(&timer);
  state->waiter = nullptr;
  if (!state->done) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->result);
}

}  // namespace runtime
