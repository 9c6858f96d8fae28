// The pin worker and its home, the pin task component: takes queued pins from the journal one
// at a time, publishes each through the object stack under exponential back-off, and writes
// every outcome back to the journal as it happens: pinned together with its report (which the
// reporting thread sends from the journal's outbox), queued again at the back after a failed
// run, or failed with its reason.
//
// The object stack is reached only through the functions of WorkerDeps, so the loop and the
// retry policy run in tests against fakes, with a fake clock and no real sleeps;
// stack_worker_deps gives the real ones. Workers share nothing but the journal, which hands each
// of them a different pin, so several can run side by side.
#pragma once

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
#include "common/pin_progress.h"
#include "common/pubkey.h"
#include "common/result.h"
#include "journal/journal.h"
#include "runtime/error.h"
#include "runtime/ood_slack.h"
#include "runtime/pin_task.h"
#include "runtime/recheck.h"
#include "runtime/worker_group.h"
#include "stack/client.h"

namespace runtime {

// What an attempt that did not fail transiently gives: the report of the published path, or,
// after a failure that no retry can cure, an all-empty report and the failure's text.
struct PinDone {
  common::CyfsPinInfo info;
  std::string final_error;  // empty unless the failure was final
  bool operator==(const PinDone&) const = default;
};

using PinResult = common::Result<PinDone, listener_handle::Error>;

// Publishes a path (relative to the mount point) with its content identifier: VOODApp::put on
// the worker's stack handle. The progress, when not null, is told how far the attempt has come.
using Publisher = std::function<stack::Task<common::PutObjectResponse>(
    std::string path, common::Pubkey, common::PinProgress* progress)>;

// The clock, random source and sleep of the retry policy; empty members take the real ones
// (steady clock, a seeded generator, a timer of the calling coroutine's executor). The sleep
// also paces the worker's retries of a journal write the disk refused.
struct BackoffHooks {
  common::ExponentialBackoff::Clock clock;
  common::ExponentialBackoff::Random random;
  common::AsyncSleep sleep;
};

// What the worker needs from the object stack.
struct WorkerDeps {
  // One open of a stack handle; nothing when it failed (the failure is already reported).
  std::function<boost::asio::awaitable<std::optional<Publisher>>()> open;
  // Opens until an open succeeds, awaiting `pause` (with the pause between two opens) after
  // each failed one; nothing when a pause returned false (the worker is stopping). The task may
  // outlive the worker that awaits it (a stop abandons it): it keeps its own copy of `pause`.
  std::function<boost::asio::awaitable<std::optional<Publisher>>(const common::AsyncSleep& pause)>
      connect;
  BackoffHooks backoff;
};

// The worker's way to the object stack: handles on the stack at `options`' endpoint, opened with
// CyfsStack::create and connect_cyfs.
WorkerDeps stack_worker_deps(std::shared_ptr<const common::Config> config,
                             StackConnectOptions options);

// "bucket" joined with "object" as path components: an empty bucket leaves the object alone,
// an absolute object replaces the bucket.
std::string pin_path(std::string_view bucket, std::string_view object);
inline std::string pin_path(const PinTask& task) {
  return pin_path(task.bucket, task.object);
}

// One attempt. A failure whose text says the path is no file or directory, or that the stack's
// database is read-only, is final: an all-empty report and the stack's error text come back. Any
// other failure is transient and comes back as Error Unknown with the stack's message.
boost::asio::awaitable<PinResult> pin_cyfs_task(const Publisher& publish, const PinTask& task,
                                                common::PinProgress* progress = nullptr);

// Repeats `attempt` under the shared back-off policy (common::async_retry with the default
// parameters) until it yields a PinDone or the policy's 15 minutes, counted from the first
// attempt, are used up; then the last failure comes back. Nothing is logged.
using PinAttempt = std::function<boost::asio::awaitable<PinResult>(const PinTask&)>;
boost::asio::awaitable<PinResult> pin_with_retry(const PinAttempt& attempt, const PinTask& task,
                                                 const BackoffHooks& hooks = {});
boost::asio::awaitable<PinResult> pin_with_retry(const Publisher& publish, const PinTask& task,
                                                 const BackoffHooks& hooks = {});

// The worker's body: takes pins from `journal` until taking ends (Journal::stop_taking, or the
// journal closing) or `group` is asked to stop. Opens the stack once at the start when the
// configuration enables it, and again, without limit, when a pin is there and no handle is;
// meanwhile the pin waits as queued. A stop ends an open in progress at once.
//
// A run is pin_with_retry's: attempts under the shared back-off policy, for up to its 15
// minutes. Between two attempts the pin does not hold the worker: it waits in the group (shown
// pinning, with its next attempt's time and the failed attempt's error in the journal) while
// the worker runs other pins, and its next attempt runs once due and a worker is free, before
// any queued pin. A failed run is queued again at the back while the pin's retry count is 3 or
// less; after that, and after a final failure, the pin is failed with the error's text. Only
// the failed runs are logged, as before; the outcome of every run is counted in the metrics. A
// run that a stop cut short, and a pin waiting for its next attempt at a stop, go back to their
// place in the queue, uncounted.
//
// Several workers may share one `group` (and its executor): each takes the next pin in queue
// order, and a pin whose path another worker is pinning waits for it. Absent, the worker has a
// group of its own on the calling coroutine's executor.
boost::asio::awaitable<void> run_pin_worker(std::shared_ptr<const common::Config> config,
                                            std::shared_ptr<journal::Journal> journal,
                                            WorkerDeps deps,
                                            std::shared_ptr<WorkerGroup> group = nullptr);

// The pin task component: the shared configuration and the journal the workers take pins from.
class PinCyfsTask {
 public:
  // `executor` runs the worker (on a strand of it).
  PinCyfsTask(std::shared_ptr<const common::Config> config,
              std::shared_ptr<journal::Journal> journal, boost::asio::any_io_executor executor);

  const std::shared_ptr<const common::Config>& config() const { return config_; }
  const std::shared_ptr<journal::Journal>& journal() const { return journal_; }

  // Spawns `workers` detached pin workers (run_pin_worker) of one group on the component's
  // executor: up to that many pins run at once, each opening its own stack handle. An
  // exception escaping a worker is logged by the spawn's completion.
  void background(WorkerDeps deps, unsigned workers = 1);

  // Spawns the rechecks of pinned pins (run_rechecks) on the component's executor, in the
  // workers' group: they pause for its pins and stop with it.
  void rechecks(RecheckOptions options, RecheckDeps deps, std::shared_ptr<const Removals> removals);

  // The first step of a graceful stop: the workers take no further pin and their pauses end
  // (see WorkerGroup). Thread-safe; returns at once.
  void request_stop();
  // The workers' group, to wait for them and to find the pins they still hold.
  WorkerGroup& group() const { return *group_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const common::Config> config_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<WorkerGroup> group_;
};

}  // namespace runtime
