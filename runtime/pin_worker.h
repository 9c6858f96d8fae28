// The pin worker: takes queued pins one at a time, publishes each through the object stack under
// exponential back-off, re-queues failures a bounded number of times and hands every result to
// the reporting queue.
//
// The object stack is reached only through the functions of WorkerDeps, so the loop and the
// retry policy run in tests against fakes, with a fake clock and no real sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/backoff.h"
#include "common/meta.h"
#include "common/pubkey.h"
#include "common/result.h"
#include "common/unbounded_queue.h"
#include "runtime/error.h"
#include "runtime/pin_task.h"
#include "stack/client.h"

namespace runtime {

inline constexpr const char* kListenerHandleTarget = "runtime::listener_handle";

using PinResult = common::Result<common::CyfsPinInfo, listener_handle::Error>;
using ReportSender = common::UnboundedSender<common::CyfsPinInfo>;

// Publishes a path (relative to the mount point) with its content identifier: VOODApp::put on
// the worker's stack handle.
using Publisher =
    std::function<stack::Task<common::PutObjectResponse>(std::string path, common::Pubkey)>;

// The clock, random source and sleep of the retry policy; empty members take the real ones
// (steady clock, a seeded generator, a timer of the calling coroutine's executor).
struct BackoffHooks {
  common::ExponentialBackoff::Clock clock;
  common::ExponentialBackoff::Random random;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// What the worker needs from the object stack.
struct WorkerDeps {
  // One open of a stack handle; nothing when it failed (the failure is already reported).
  std::function<boost::asio::awaitable<std::optional<Publisher>>()> open;
  // Opens until an open succeeds.
  std::function<boost::asio::awaitable<Publisher>()> connect;
  BackoffHooks backoff;
};

// "bucket" joined with "object" as path components: an empty bucket leaves the object alone,
// an absolute object replaces the bucket.
std::string pin_path(const PinTask& task);

// One attempt. A failure whose text says the path is no file or directory, or that the stack's
// database is read-only, is final: an all-empty CyfsPinInfo comes back. Any other failure is
// transient and comes back as Error Unknown with the stack's message.
boost::asio::awaitable<PinResult> pin_cyfs_task(const Publisher& publish, const PinTask& task);

// Repeats `attempt` under the shared back-off policy until it yields a CyfsPinInfo or the
// policy's 15 minutes are used up; then the last failure comes back. Nothing is logged.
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
                                            ReportSender reports, WorkerDeps deps);

}  // namespace runtime
