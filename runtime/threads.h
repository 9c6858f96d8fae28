// Owner of the node's own OS threads: today only "prox", which runs ProxHolder::update_pin_info.
#pragma once

#include <memory>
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

  // Raises the stop flag, which also wakes a thread waiting for a report, in a back-off wait or
  // in a report call, and joins the threads. Reports that were not accepted stay in the outbox.
  ~BgThreads();

 private:
  BgThreads() = default;

  std::optional<std::vector<std::thread>> threads_;
  std::stop_source stop_;
};

}  // namespace runtime
