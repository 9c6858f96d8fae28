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
  return [app = std::move(app)](std::string path, common::Pubkey pubkey,
                                common::PinProgress* progress) {
    return app.put(std::move(path), std::move(pubkey), progress);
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
                                                            common::AsyncSleep pause) {
  auto app = co_await connect_cyfs(std::move(config), std::move(options), std::move(pause));
  if (!app) co_return std::nullopt;
  co_return publisher_of(std::move(*app));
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

asio::awaitable<PinResult> pin_cyfs_task(const Publisher& publish, const PinTask& task,
                                         common::PinProgress* progress) {
  auto put = co_await publish(pin_path(task), task.pubkey, progress);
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
  const common::ExponentialBackoff::Clock clock =
      deps.backoff.clock ? deps.backoff.clock
                         : common::ExponentialBackoff::Clock(&std::chrono::steady_clock::now);
  // A pin that came due while a worker waits for the journal's next one: that wait ends.
  const std::function<void()> wake = [journal] { journal->wake_takers(); };
  auto& metrics = metrics::node();

  // Puts a pin back at its place, its run not counted: it waits for the stack, a stop cut its
  // run short, or it waited for its next attempt at a stop. False when that could not be
  // recorded (the worker ends; the pin stays in hand).
  const auto release = [&](const RequestId& id, std::string_view change) -> asio::awaitable<bool> {
    const auto write = [&] { return journal->async_release(id, asio::use_awaitable); };
    if (!co_await write_until_committed(write, sleep, change, id)) co_return false;
    group->put_down(id);
    co_return true;
  };
  // Records how a pin's run ended: `write` (its journal write) until it commits, then the pin is
  // no longer in hand and the run counts in the metrics. False when that could not be recorded
  // (the worker ends; the pin stays in hand).
  const auto record = [&](const RequestId& id, std::string_view change, const auto& write,
                          metrics::PinRunOutcome outcome) -> asio::awaitable<bool> {
    if (!co_await write_until_committed(write, sleep, change, id)) co_return false;
    group->put_down(id);
    metrics.pin_run_finished(outcome);
    co_return true;
  };
  // The last steps of a worker that stops: the pins waiting for their next attempt go back to
  // the queue as well (the first worker to stop takes them all).
  const auto put_back_waiting = [&]() -> asio::awaitable<void> {
    for (const std::shared_ptr<PinRun>& run : group->take_waiting()) {
      if (!co_await release(run->pin.request_id, "is put back for the next start")) co_return;
    }
  };
  // A stop with pin `id` in hand: it goes back too.
  const auto put_back_all = [&](const RequestId& id) -> asio::awaitable<void> {
    if (co_await release(id, "is put back for the next start")) co_await put_back_waiting();
  };

  std::optional<Publisher> handle;
  // Without object-stack support no pin can be queued, so the handle would never be used.
  if (config->support_cyfs) {
    auto opened = co_await group->unless_stopped(deps.open());
    if (opened) handle = std::move(*opened);
  }

  for (;;) {
    if (group->requested()) {
      co_await put_back_waiting();
      co_return;
    }
    // A pin whose next attempt is due goes first; only a worker with a handle can run it.
    std::shared_ptr<PinRun> run;
    bool fresh = false;  // the first attempt of a run
    if (handle) run = group->take_due();
    if (run) {
      const RequestId id = run->pin.request_id;
      const auto attempting = [&] {
        return journal->async_set_next_attempt(id, std::nullopt, std::nullopt, asio::use_awaitable);
      };
      if (!co_await write_until_committed(attempting, sleep, "starts its next attempt", id))
        co_return;
    } else {
      if (handle && group->waiting_full()) {
        co_await group->wait_due();
        continue;
      }
      const std::uint64_t due_before = group->due_count();
      auto taken = co_await journal->async_take_next(Journal::Wait::yes, asio::use_awaitable);
      if (!taken) {
        if (taken.error().code == journal::ErrorCode::closed) co_return;
        PIN_LOG_ERROR(kListenerHandleTarget, "cannot take the next pin: {}", taken.error().message);
        if (!co_await sleep(kMaxWritePause)) co_return;
        continue;
      }
      if (!taken->has_value()) {
        // Woken for a pin that came due, or taking stopped.
        if (group->due_count() != due_before && !group->requested()) continue;
        co_await put_back_waiting();
        co_return;
      }
      const QueuedPin pin = std::move(**taken);
      const RequestId id = pin.request_id;
      group->took(id);
      if (group->requested()) {
        co_await put_back_all(id);
        co_return;
      }
      if (!handle) {
        // The pin waits as queued, at its place, while the stack is out of reach; the run it was
        // taken for does not count.
        if (!co_await release(id, "waits for the stack")) co_return;
        // Kept for the rest of the worker's life once present, even across failed attempts.
        auto connected = co_await group->unless_stopped(deps.connect(sleep));
        if (connected && *connected) handle = std::move(*connected);
        continue;  // a stop shows at the top
      }
      // Fails only for a journal written by something else: such a pin can never run.
      auto pubkey = common::Pubkey::parse(pin.pin.pubkey);
      if (!pubkey) {
        std::string reason = "invalid content identifier \"" + pin.pin.pubkey + "\"";
        const auto fail = [&] {
          return journal->async_mark_failed(id, reason, asio::use_awaitable);
        };
        if (!co_await record(id, "failed", fail, metrics::PinRunOutcome::Failed)) co_return;
        continue;
      }
      PinTask task{pin.pin.pin_id,  pin.pin.object, pin.pin.bucket,
                   pin.retry_count, pin.created,    *pubkey};
      std::string path = pin_path(task);
      fresh = true;
      run = std::make_shared<PinRun>(
          PinRun{pin, std::move(task),
                 common::ExponentialBackoff({}, deps.backoff.clock, deps.backoff.random),
                 std::move(path), nullptr});
    }
    const RequestId id = run->pin.request_id;
    const PinTask& task = run->task;

    // Two pins of the same path never run at once: with several workers, the later one waits
    // here until the earlier one's attempt is recorded.
    co_await group->enter_path(run->path);
    // A new run's 15 minutes start now that it may run, as they always did; so does the time
    // its progress shows.
    if (fresh) {
      run->policy.reset();
      run->progress = std::make_shared<common::PinProgress>();
    } else {
      run->progress->restart();
    }
    struct Leave {
      WorkerGroup& group;
      const std::string& path;
      bool held = true;
      void now() {
        if (held) group.leave_path(path);
        held = false;
      }
      ~Leave() { now(); }
    } leave{*group, run->path};
    if (group->requested()) {
      co_await put_back_all(id);
      co_return;
    }

    // The attempt's progress is shown until its outcome is recorded, or until it waits for its
    // next attempt (then the status shows when that is due instead).
    struct Shown {
      RunningPins& running;
      const RequestId& id;
      bool shown = true;
      void end() {
        if (shown) running.remove(id);
        shown = false;
      }
      ~Shown() { end(); }
    } shown{group->running(), id};
    group->running().add(id, run->progress);

    PinResult result = co_await pin_cyfs_task(*handle, task, run->progress.get());
    if (result && result->info.pubkey.empty()) {
      // A final failure: silent in the log, kept with its reason in the journal.
      std::string reason = std::move(result->final_error);
      const auto fail = [&] { return journal->async_mark_failed(id, reason, asio::use_awaitable); };
      if (!co_await record(id, "failed", fail, metrics::PinRunOutcome::Failed)) co_return;
      continue;
    }
    if (result) {
      // The pinned state and the report are written in one transaction; the reporting thread
      // sends the report from the journal's outbox.
      const std::string pubkey_text = result->info.pubkey;
      const common::CyfsPinInfo& info = result->info;
      const auto pinned = [&] { return journal->async_mark_pinned(id, info, asio::use_awaitable); };
      if (!co_await record(id, "is pinned", pinned, metrics::PinRunOutcome::Pinned)) co_return;
      metrics.pin_pinned(seconds_waited(run->pin.created));
      PIN_LOG_INFO(kListenerHandleTarget, "operation pin cyfs dir sucessful, res :{}",
                   quoted_debug(pubkey_text));
      continue;
    }
    if (group->requested()) {
      // The stop came during the attempt: the run did not fail, it was cut short.
      co_await put_back_all(id);
      co_return;
    }
    std::string error = result.error().to_string();
    // The retry policy's next wait, drawn now as it always was: the pin waits for it in the
    // group, not in this worker, which goes on with other pins meanwhile.
    const auto drawn_at = clock();
    if (const auto wait = run->policy.next()) {
      shown.end();
      const auto due = std::chrono::system_clock::now() + *wait;
      const auto waiting = [&] {
        return journal->async_set_next_attempt(id, due, error, asio::use_awaitable);
      };
      if (!co_await write_until_committed(waiting, sleep, "waits for its next attempt", id))
        co_return;
      leave.now();
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - drawn_at);
      group->schedule(run, std::max(*wait - spent, std::chrono::milliseconds(0)), inner, wake);
      continue;
    }
    // The run is over: its 15 minutes are used up. Nothing was logged between its attempts.
    if (task.retry_count < kMaxRequeues) {
      const auto requeue = [&] { return journal->async_requeue(id, error, asio::use_awaitable); };
      if (!co_await record(id, "is queued again", requeue, metrics::PinRunOutcome::Requeued))
        co_return;
    } else {
      const auto fail = [&] { return journal->async_mark_failed(id, error, asio::use_awaitable); };
      if (!co_await record(id, "failed", fail, metrics::PinRunOutcome::Failed)) co_return;
    }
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

void PinCyfsTask::rechecks(RecheckOptions options, RecheckDeps deps,
                           std::shared_ptr<const Removals> removals) {
  asio::co_spawn(executor_,
                 run_rechecks(journal_, group_, std::move(removals), options, std::move(deps)),
                 common::log_failure([](const std::string& what) {
                   PIN_LOG_ERROR(kListenerHandleTarget, "rechecks ended: {}", what);
                 }));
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
