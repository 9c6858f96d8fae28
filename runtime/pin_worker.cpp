#include "runtime/pin_worker.h"

#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "ood_storage/ood_cli.h"
#include "runtime/log_text.h"

namespace runtime {

namespace asio = boost::asio;
using listener_handle::Error;

namespace {

// Texts of stack failures that no retry can cure: the path is not there, or the stack cannot
// write at all.
constexpr std::string_view kFinalFailureTexts[] = {"not valid file or dir",
                                                   "write a readonly database"};

// A task that has been put back this many times is dropped after its next failed run.
constexpr std::uint32_t kMaxRequeues = 4;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // A cancelled wait only ends early; the attempt after it decides.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string pin_path(const PinTask& task) {
  return (std::filesystem::path(task.bucket) / task.object).string();
}

asio::awaitable<PinResult> pin_cyfs_task(const Publisher& publish, const PinTask& task) {
  auto put = co_await publish(pin_path(task), task.pubkey);
  if (!put) {
    const stack::StackError& err = put.error();
    const std::string text = err.to_string();
    for (std::string_view final_text : kFinalFailureTexts) {
      if (text.find(final_text) != std::string::npos) co_return common::CyfsPinInfo{};
    }
    co_return common::unexpected(Error::unknown(err.msg()));
  }
  PIN_LOG_INFO(kListenerHandleTarget, "Execute pin cyfs task info:dir name: {},at {}", task.object,
               rfc3339_utc(task.created_at));
  common::PutObjectResponse& res = put.value();
  co_return common::CyfsPinInfo{task.id, res.pubkey.to_string(), std::move(res.file_id),
                                std::move(res.leafs)};
}

asio::awaitable<PinResult> pin_with_retry(const PinAttempt& attempt, const PinTask& task,
                                          const BackoffHooks& hooks) {
  // Elapsed time counts from here, before the first attempt.
  common::ExponentialBackoff policy({}, hooks.clock, hooks.random);
  for (;;) {
    PinResult result = co_await attempt(task);
    if (result) co_return result;
    const auto wait = policy.next();
    if (!wait) co_return result;
    if (hooks.sleep) {
      co_await hooks.sleep(*wait);
    } else {
      co_await timer_sleep(*wait);
    }
  }
}

asio::awaitable<PinResult> pin_with_retry(const Publisher& publish, const PinTask& task,
                                          const BackoffHooks& hooks) {
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  const PinAttempt attempt = [&publish](const PinTask& t) { return pin_cyfs_task(publish, t); };
  co_return co_await pin_with_retry(attempt, task, hooks);
}

asio::awaitable<void> run_pin_worker(std::shared_ptr<const common::Config> config, MemStore store,
                                     std::shared_ptr<std::atomic<bool>> stop, ReportSender reports,
                                     WorkerDeps deps) {
  std::optional<Publisher> handle;
  // Without object-stack support no pin can be queued, so the handle would never be used.
  if (config->support_cyfs) handle = co_await deps.open();

  for (;;) {
    if (stop->load()) co_return;
    if (store.len() == 0) {
      co_await store.wait_for_task();
      continue;
    }
    // Kept for the rest of the worker's life once present, even across failed attempts.
    if (!handle) handle = co_await deps.connect();
    std::optional<PinTask> task = co_await store.get_pin_task();
    if (!task) continue;  // only this worker removes tasks, so this does not happen

    PinResult result = co_await pin_with_retry(*handle, *task, deps.backoff);
    if (result) {
      // All empty: a final failure, dropped without a trace.
      if (result->pubkey.empty()) continue;
      std::string pubkey = result->pubkey;
      // Fails only when the reporting side is gone; the pin itself is done either way.
      (void)reports.send(std::move(result).value());
      PIN_LOG_INFO(kListenerHandleTarget, "operation pin cyfs dir sucessful, res :{}",
                   quoted_debug(pubkey));
      continue;
    }
    if (task->retry_count < kMaxRequeues) {
      ++task->retry_count;
      co_await store.insert_pin_task(*task);
    }
    PIN_LOG_ERROR(kListenerHandleTarget, "error when operation dir{}",
                  quoted_debug(result.error().to_string()));
  }
}

void PinCyfsTask::background(ReportSender reports, WorkerDeps deps) {
  asio::co_spawn(executor_,
                 run_pin_worker(config_, store_, stop_, std::move(reports), std::move(deps)),
                 [](std::exception_ptr e) {
                   if (e)
                     PIN_LOG_ERROR(kListenerHandleTarget, "pin worker ended: {}",
                                   ood_storage::detail::describe_exception(e));
                 });
}

}  // namespace runtime
