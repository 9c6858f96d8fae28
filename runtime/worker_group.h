// What the pin workers of one group share besides the journal: their graceful stop, and the
// paths they are pinning, so that two pins of the same path never run at once.
//
// After request() no worker takes another pin, and every pause of theirs (a retry's back-off, a
// wait for the stack or the disk) ends at once; an attempt in flight is left to end. A pin whose
// run ended is recorded as usual; one whose run the stop cut short goes back to the queue at its
// place, its run not counted. The owner waits for the workers with a deadline (wait_ended);
// workers that did not end by then are abandoned with their executor, and the owner puts back
// the pins they still hold (in_hand).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/backoff_asio.h"
#include "journal/request_id.h"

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

 private:
  boost::asio::any_io_executor executor_;
  std::atomic<bool> requested_{false};
  // Touched on executor_ only.
  std::set<boost::asio::steady_timer*> sleeping_;
  std::unordered_map<std::string, std::vector<boost::asio::steady_timer*>> paths_;  // -> waiters

  mutable std::mutex mutex_;  // guards what follows; never held across a wait
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::vector<journal::RequestId> in_hand_;
};

}  // namespace runtime
