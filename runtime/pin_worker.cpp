#include "runtime/pin_worker.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "logger/logger.h"
#include "metrics/node_metrics.h"
#include "runtime/log_text.h"

namespace runtime {

namespace asio = boost::asio;
using listener_handle::Error;

namespace {

using SharedConfig = std::shared_ptr<const common::Config>;
using journal::Journal;
using journal::QueuedPin;
using journal::RequestId;

// Texts of stack failures that no retry can cure: the path is not there, or the stack cannot
// write at all.
constexpr std::string_view kFinalFailureTexts[] = {"not valid file or dir",
                                                   "write a readonly database"};

// A pin that has been put back this many times is failed after its next failed run.
constexpr std::uint32_t kMaxRequeues = 4;

// Pauses between tries of a journal write that the disk refused.
constexpr std::chrono::milliseconds kFirstWritePause{100};
constexpr std::chrono::milliseconds kMaxWritePause{30'000};

Publisher publisher_of(ood_storage::VOODApp app) {
  return [app = std::move(app)](std::string path, common::Pubkey pubkey) {
    return app.put(std::move(path), std::move(pubkey));
  };
}

asio::awaitable<std::optional<Publisher>> open_publisher(SharedConfig config,
                                                         StackConnectOptions options) {
  auto app = co_await CyfsStack::create(std::move(config), std::move(options));
  if (!app) co_return std::nullopt;
  co_return publisher_of(std::move(*app));
}

asio::awaitable<std::optional<Publisher>> connect_publisher(SharedConfig config,
                                                            StackConnectOptions options,
                                                            const common::AsyncSleep& pause) {
  for (;;) {
    auto app = co_await CyfsStack::create(config, options);
    if (app) co_return publisher_of(std::move(*app));
    if (!co_await pause(options.retry_pause)) co_return std::nullopt;
  }
}

// Awaits `write()` (a journal write) until it commits: a state change of a pin must not be
// skipped, so a write the disk refused is tried again after a pause that doubles up to 30 s.
// False when the journal closed, or when the change does not apply to the pin (a defect: logged).
template <class Write>
asio::awaitable<bool> write_until_committed(const Write& write, const common::AsyncSleep& sleep,
                                            std::string_view change, const RequestId& id) {
  std::chrono::milliseconds pause = kFirstWritePause;
  for (;;) {
    journal::Result<void> written = co_await write();
    if (written) co_return true;
    const journal::Error& e = written.error();
    if (e.code == journal::ErrorCode::closed) co_return false;
    if (e.code != journal::ErrorCode::storage) {
      PIN_LOG_ERROR(kListenerHandleTarget, "cannot record that pin {} {}: {}", id.to_string(),
                    change, e.message);
      co_return false;
    }
    PIN_LOG_ERROR(kListenerHandleTarget, "cannot record that pin {} {}: {}; trying again in {} ms",
                  id.to_string(), change, e.message, pause.count());
    if (!co_await sleep(pause)) co_return false;
    pause = std::min(pause * 2, kMaxWritePause);
  }
}

double seconds_waited(journal::Time created) {
  const std::chrono::duration<double> d = std::chrono::system_clock::now() - created;
  return std::max(d.count(), 0.0);
}

}  // namespace

WorkerDeps stack_worker_deps(SharedConfig config, StackConnectOptions options) {
  WorkerDeps deps;
  deps.open = [config, options] { return open_publisher(config, options); };
  deps.connect = [config, options](const common::AsyncSleep& pause) {
    return connect_publisher(config, options, pause);
  };
  return deps;
}

std::string pin_path(std::string_view bucket, std::string_view object) {
  return (std::filesystem::path(bucket) / object).string();
}

asio::awaitable<PinResult> pin_cyfs_task(const Publisher& publish, const PinTask& task) {
  auto put = co_await publish(pin_path(task), task.pubkey);
  if (!put) {
    const stack::StackError& err = put.error();
    std::string text = err.to_string();
    for (std::string_view final_text : kFinalFailureTexts) {
      if (text.find(final_text) != std::string::npos) co_return PinDone{{}, std::move(text)};
    }
    co_return common::unexpected(Error::unknown(err.msg()));
  }
  PIN_LOG_INFO(kListenerHandleTarget, "Execute pin cyfs task info:dir name: {},at {}", task.object,
               rfc3339_utc(task.created_at));
  common::PutObjectResponse& res = put.value();
  co_return PinDone{common::CyfsPinInfo{task.id, res.pubkey.to_string(), std::move(res.file_id),
                                        std::move(res.leafs)},
                    {}};
}

asio::awaitable<PinResult> pin_with_retry(const PinAttempt& attempt, const PinTask& task,
                                          const BackoffHooks& hooks) {
  // Elapsed time counts from here, before the first attempt. Named, not temporaries inside the
  // co_await: g++ 12 may destroy such temporaries twice.
  common::ExponentialBackoff policy({}, hooks.clock, hooks.random);
  const auto once = [&attempt, &task] { return attempt(task); };
  const common::AsyncSleep sleep = hooks.sleep ? hooks.sleep : common::timer_sleep;
  co_return co_await common::async_retry(policy, once, sleep);
}

asio::awaitable<PinResult> pin_with_retry(const Publisher& publish, const PinTask& task,
                                          const BackoffHooks& hooks) {
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  const PinAttempt attempt = [&publish](const PinTask& t) { return pin_cyfs_task(publish, t); };
  co_return co_await pin_with_retry(attempt, task, hooks);
}

asio::awaitable<void> run_pin_worker(SharedConfig config, std::shared_ptr<Journal> journal,
                                     WorkerDeps deps, std::shared_ptr<WorkerGroup> group) {
  if (!group) group = std::make_shared<WorkerGroup>(co_await asio::this_coro::executor);
  group->started();
  struct Ended {
    WorkerGroup& group;
    ~Ended() { group.ended(); }  // also when the worker fails
  } ended{*group};

  // Every pause of the worker ends at once when a stop is requested.
  const common::AsyncSleep inner = deps.backoff.sleep;
  const common::AsyncSleep sleep = [group, inner](std::chrono::milliseconds wait) {
    return group->sleep(wait, inner);
  };
  BackoffHooks hooks = deps.backoff;
  hooks.sleep = sleep;
  auto& metrics = metrics::node();
  std::optional<Publisher> handle;
  // Without object-stack support no pin can be queued, so the handle would never be used.
  if (config->support_cyfs) handle = co_await deps.open();

  for (;;) {
    if (group->requested()) co_return;
    auto taken = co_await journal->async_take_next(Journal::Wait::yes, asio::use_awaitable);
    if (!taken) {
      if (taken.error().code == journal::ErrorCode::closed) co_return;
      PIN_LOG_ERROR(kListenerHandleTarget, "cannot take the next pin: {}", taken.error().message);
      if (!co_await sleep(kMaxWritePause)) co_return;
      continue;
    }
    if (!taken->has_value()) co_return;  // taking stopped
    const QueuedPin pin = std::move(**taken);
    const RequestId id = pin.request_id;
    group->took(id);
    // Puts the pin back at its place, its run not counted: it waits for the stack, or a stop cut
    // its run short. False when that could not be recorded (the worker ends; the pin stays in
    // hand).
    const auto release = [&](std::string_view change) -> asio::awaitable<bool> {
      const auto write = [&] { return journal->async_release(id, asio::use_awaitable); };
      if (!co_await write_until_committed(write, sleep, change, id)) co_return false;
      group->put_down(id);
      co_return true;
    };

    if (group->requested()) {
      co_await release("is put back for the next start");
      co_return;
    }
    if (!handle) {
      // The pin waits as queued, at its place, while the stack is out of reach; the run it was
      // taken for does not count.
      if (!co_await release("waits for the stack")) co_return;
      // Kept for the rest of the worker's life once present, even across failed attempts.
      handle = co_await deps.connect(sleep);
      if (!handle) co_return;  // stopped
      continue;
    }

    // Fails only for a journal written by something else: such a pin can never run.
    auto pubkey = common::Pubkey::parse(pin.pin.pubkey);
    if (!pubkey) {
      std::string reason = "invalid content identifier \"" + pin.pin.pubkey + "\"";
      const auto fail = [&] { return journal->async_mark_failed(id, reason, asio::use_awaitable); };
      if (!co_await write_until_committed(fail, sleep, "failed", id)) co_return;
      group->put_down(id);
      metrics.pin_run_finished(metrics::PinRunOutcome::Failed);
      continue;
    }
    const PinTask task{pin.pin.pin_id,  pin.pin.object, pin.pin.bucket,
                       pin.retry_count, pin.created,    *pubkey};

    // Two pins of the same path never run at once: with several workers, the later one waits
    // here until the earlier one is recorded.
    const std::string path = pin_path(task);
    co_await group->enter_path(path);
    struct Leave {
      WorkerGroup& group;
      const std::string& path;
      ~Leave() { group.leave_path(path); }
    } leave{*group, path};
    if (group->requested()) {
      co_await release("is put back for the next start");
      co_return;
    }

    PinResult result = co_await pin_with_retry(*handle, task, hooks);
    if (result && result->info.pubkey.empty()) {
      // A final failure: silent in the log, kept with its reason in the journal.
      std::string reason = std::move(result->final_error);
      const auto fail = [&] { return journal->async_mark_failed(id, reason, asio::use_awaitable); };
      if (!co_await write_until_committed(fail, sleep, "failed", id)) co_return;
      group->put_down(id);
      metrics.pin_run_finished(metrics::PinRunOutcome::Failed);
      continue;
    }
    if (result) {
      // The pinned state and the report are written in one transaction; the reporting thread
      // sends the report from the journal's outbox.
      const std::string pubkey_text = result->info.pubkey;
      const common::CyfsPinInfo& info = result->info;
      const auto pinned = [&] { return journal->async_mark_pinned(id, info, asio::use_awaitable); };
      if (!co_await write_until_committed(pinned, sleep, "is pinned", id)) co_return;
      group->put_down(id);
      metrics.pin_run_finished(metrics::PinRunOutcome::Pinned);
      metrics.pin_pinned(seconds_waited(pin.created));
      PIN_LOG_INFO(kListenerHandleTarget, "operation pin cyfs dir sucessful, res :{}",
                   quoted_debug(pubkey_text));
      continue;
    }
    if (group->requested()) {
      // The stop ended the retries: the run did not fail, it was cut short.
      co_await release("is put back for the next start");
      co_return;
    }
    const std::string error = result.error().to_string();
    if (task.retry_count < kMaxRequeues) {
      const auto requeue = [&] { return journal->async_requeue(id, error, asio::use_awaitable); };
      if (!co_await write_until_committed(requeue, sleep, "is queued again", id)) co_return;
      metrics.pin_run_finished(metrics::PinRunOutcome::Requeued);
    } else {
      const auto fail = [&] { return journal->async_mark_failed(id, error, asio::use_awaitable); };
      if (!co_await write_until_committed(fail, sleep, "failed", id)) co_return;
      metrics.pin_run_finished(metrics::PinRunOutcome::Failed);
    }
    group->put_down(id);
    PIN_LOG_ERROR(kListenerHandleTarget, "error when operation dir{}", quoted_debug(error));
  }
}

PinCyfsTask::PinCyfsTask(SharedConfig config, std::shared_ptr<Journal> journal,
                         asio::any_io_executor executor)
    : executor_(asio::make_strand(std::move(executor))),
      config_(std::move(config)),
      journal_(std::move(journal)),
      group_(std::make_shared<WorkerGroup>(executor_)) {}

void PinCyfsTask::request_stop() {
  group_->request();
  journal_->stop_taking();
}

void PinCyfsTask::background(WorkerDeps deps, unsigned workers) {
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
    asio::co_spawn(executor_, run_pin_worker(config_, journal_, deps, group_),
                   common::log_failure([](const std::string& what) {
                     PIN_LOG_ERROR(kListenerHandleTarget, "pin worker ended: {}", what);
                   }));
  }
}

}  // namespace runtime
