// Owner of the node's own OS threads: today only "prox", which runs ProxHolder::update_pin_info.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "runtime/prox_handle.h"

namespace runtime {

class BgThreads {
 public:
  // Starts the "prox" thread; it shares the holder. The error says why the thread could not
  // be started (start-up cannot go on then).
  static common::Result<BgThreads, std::string> create(const std::shared_ptr<ProxHolder>& holder);

  BgThreads(BgThreads&&) noexcept = default;
  BgThreads& operator=(BgThreads&&) = delete;
  BgThreads(const BgThreads&) = delete;
  BgThreads& operator=(const BgThreads&) = delete;

  // A graceful stop: the threads start no further report call and end once the call in flight
  // (if any) returned; a call still running at `deadline` is cancelled. Joins the threads; true
  // when they ended without a cancellation. Blocks the calling thread: never call it from an
  // executor thread. Later calls return true at once.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Raises the stop flag, which also wakes a thread waiting for a report, in a back-off wait or
  // in a report call, and joins the threads. Reports that were not accepted stay in the outbox.
  ~BgThreads();

 private:
  BgThreads() = default;

  // How many threads still run; shared with them.
  struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
  };

  std::optional<std::vector<std::thread>> threads_;
  std::stop_source stop_;
  std::stop_source cancel_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace runtime
