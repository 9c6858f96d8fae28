#include "runtime/pin_worker.h"

#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "common/spawn.h"
#include "logger/logger.h"
#include "runtime/log_text.h"

namespace runtime {

namespace asio = boost::asio;
using listener_handle::Error;

namespace {

using SharedConfig = std::shared_ptr<const common::Config>;

// Texts of stack failures that no retry can cure: the path is not there, or the stack cannot
// write at all.
constexpr std::string_view kFinalFailureTexts[] = {"not valid file or dir",
                                                   "write a readonly database"};

// A task that has been put back this many times is dropped after its next failed run.
constexpr std::uint32_t kMaxRequeues = 4;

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

asio::awaitable<Publisher> connect_publisher(SharedConfig config, StackConnectOptions options) {
  co_return publisher_of(co_await connect_cyfs(std::move(config), std::move(options)));
}

}  // namespace

WorkerDeps stack_worker_deps(SharedConfig config, StackConnectOptions options) {
  WorkerDeps deps;
  deps.open = [config, options] { return open_publisher(config, options); };
  deps.connect = [config, options] { return connect_publisher(config, options); };
  return deps;
}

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

asio::awaitable<void> run_pin_worker(SharedConfig config, MemStore store,
                                     std::shared_ptr<std::atomic<bool>> stop,
                                     CyfsPinInfoSender reports, WorkerDeps deps) {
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

PinCyfsTask::PinCyfsTask(SharedConfig config, asio::any_io_executor executor)
    : executor_(executor),
      config_(std::move(config)),
      store_("pin task", std::move(executor)),
      stop_(std::make_shared<std::atomic<bool>>(false)) {}

void PinCyfsTask::background(CyfsPinInfoSender reports, WorkerDeps deps) {
  asio::co_spawn(executor_,
                 run_pin_worker(config_, store_, stop_, std::move(reports), std::move(deps)),
                 common::log_failure([](const std::string& what) {
                   PIN_LOG_ERROR(kListenerHandleTarget, "pin worker ended: {}", what);
                 }));
}

}  // namespace runtime
