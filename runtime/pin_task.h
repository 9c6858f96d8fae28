// A queued pin and the in-memory queue of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/pubkey.h"

namespace runtime {

// One queued pin. A value: the worker puts a copy of a failed task back into the queue.
struct PinTask {
  std::string id;
  std::string object;  // rest of the pinned path, from the request's route
  std::string bucket;  // first component of the pinned path
  std::uint32_t retry_count = 0;
  std::chrono::system_clock::time_point created_at;
  common::Pubkey pubkey;
};

// A shared handle on one first-in-first-out queue of pin tasks. Copies share the queue. Every
// operation holds the queue's mutex for one list operation only.
class MemStore {
 public:
  // `executor` runs the wake-ups of a waiting worker.
  MemStore(std::string name, boost::asio::any_io_executor executor);

  const std::string& name() const;
  std::size_t len() const;

  // Appends to the back and wakes a worker waiting in wait_for_task.
  boost::asio::awaitable<void> insert_pin_task(PinTask task);
  // Removes and returns the front task; nothing when the queue is empty.
  boost::asio::awaitable<std::optional<PinTask>> get_pin_task();

  // Returns once the queue may hold a task: at once when it is not empty, otherwise when a task
  // is inserted or notify() is called. May return with the queue still empty; callers re-check.
  // One waiter at a time.
  boost::asio::awaitable<void> wait_for_task();
  // Wakes the waiter without inserting (for example after raising a stop flag).
  void notify();

  // The synchronous forms of the two queue operations.
  void push_back(PinTask task);
  std::optional<PinTask> pop_front();

 private:
  struct StoreImpl;
  std::shared_ptr<StoreImpl> impl_;
};

}  // namespace runtime
