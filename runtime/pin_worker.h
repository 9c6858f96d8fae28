// The pin worker and its home, the pin task component: takes queued pins one at a time,
// publishes each through the object stack under exponential back-off, re-queues failures a
// bounded number of times and hands every result to the reporting queue.
//
// The object stack is reached only through the functions of WorkerDeps, so the loop and the
// retry policy run in tests against fakes, with a fake clock and no real sleeps;
// stack_worker_deps gives the real ones.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/backoff.h"
#include "common/backoff_asio.h"
#include "common/config.h"
#include "common/meta.h"
#include "common/pubkey.h"
#include "common/result.h"
#include "runtime/error.h"
#include "runtime/ood_slack.h"
#include "runtime/pin_task.h"
#include "runtime/report_queue.h"
#include "stack/client.h"

namespace runtime {

using PinResult = common::Result<common::CyfsPinInfo, listener_handle::Error>;

// Publishes a path (relative to the mount point) with its content identifier: VOODApp::put on
// the worker's stack handle.
using Publisher =
    std::function<stack::Task<common::PutObjectResponse>(std::string path, common::Pubkey)>;

// The clock, random source and sleep of the retry policy; empty members take the real ones
// (steady clock, a seeded generator, a timer of the calling coroutine's executor).
struct BackoffHooks {
  common::ExponentialBackoff::Clock clock;
  common::ExponentialBackoff::Random random;
  common::AsyncSleep sleep;
};

// What the worker needs from the object stack.
struct WorkerDeps {
  // One open of a stack handle; nothing when it failed (the failure is already reported).
  std::function<boost::asio::awaitable<std::optional<Publisher>>()> open;
  // Opens until an open succeeds.
  std::function<boost::asio::awaitable<Publisher>()> connect;
  BackoffHooks backoff;
};

// The worker's way to the object stack: handles on the stack at `options`' endpoint, opened with
// CyfsStack::create and connect_cyfs.
WorkerDeps stack_worker_deps(std::shared_ptr<const common::Config> config,
                             StackConnectOptions options);

// "bucket" joined with "object" as path components: an empty bucket leaves the object alone,
// an absolute object replaces the bucket.
std::string pin_path(const PinTask& task);

// One attempt. A failure whose text says the path is no file or directory, or that the stack's
// database is read-only, is final: an all-empty CyfsPinInfo comes back. Any other failure is
// transient and comes back as Error Unknown with the stack's message.
boost::asio::awaitable<PinResult> pin_cyfs_task(const Publisher& publish, const PinTask& task);

// Repeats `attempt` under the shared back-off policy (common::async_retry with the default
// parameters) until it yields a CyfsPinInfo or the policy's 15 minutes, counted from the first
// attempt, are used up; then the last failure comes back. Nothing is logged.
using PinAttempt = std::function<boost::asio::awaitable<PinResult>(const PinTask&)>;
boost::asio::awaitable<PinResult> pin_with_retry(const PinAttempt& attempt, const PinTask& task,
                                                 const BackoffHooks& hooks = {});
boost::asio::awaitable<PinResult> pin_with_retry(const Publisher& publish, const PinTask& task,
                                                 const BackoffHooks& hooks = {});

// The worker's body: runs until the stop flag is seen (checked before each task; raise it and
// call MemStore::notify to end a waiting worker). Opens the stack once at the start when the
// configuration enables it, and again, without limit, when a task is there and no handle is.
boost::asio::awaitable<void> run_pin_worker(std::shared_ptr<const common::Config> config,
                                            MemStore store, std::shared_ptr<std::atomic<bool>> stop,
                                            CyfsPinInfoSender reports, WorkerDeps deps);

// The pin task component: the shared configuration, the queue and the worker's stop flag.
class PinCyfsTask {
 public:
  // An empty queue named "pin task" and a stop flag that is false. `executor` runs the worker
  // and the queue's wake-ups.
  PinCyfsTask(std::shared_ptr<const common::Config> config, boost::asio::any_io_executor executor);

  const std::shared_ptr<const common::Config>& config() const { return config_; }
  MemStore& store() { return store_; }
  const std::shared_ptr<std::atomic<bool>>& stop() const { return stop_; }

  // Spawns the detached pin worker (run_pin_worker) on the component's executor, sending its
  // results to `reports`. An exception escaping the worker is logged by the spawn's completion.
  void background(CyfsPinInfoSender reports, WorkerDeps deps);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const common::Config> config_;
  MemStore store_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace runtime
