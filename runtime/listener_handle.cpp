#include "runtime/listener_handle.h"

#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "common/timing.h"
#include "logger/logger.h"
#include "runtime/log_text.h"
#include "runtime/prox_handle.h"
#include "runtime/stack_metrics.h"
#include "runtime/threads.h"
#include "runtime/worker_thread.h"
#include "stack/obj_id.h"

namespace runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = kListenerHandleTarget;
// The lines of the graceful stop are the process's.
constexpr const char* kStopTarget = "pin_node";
constexpr const char* kVersion = "1.0.1";
// A probe waits at most this long for the stack to come online, whatever the configuration says.
constexpr std::int8_t kPingOnlineTimeoutSecs = 2;

using SharedConfig = std::shared_ptr<const common::Config>;

using DeleteOutcome = common::Result<std::string, listener_handle::Error>;

// The stack part of delete: open a handle and remove the record of `id`.
asio::awaitable<DeleteOutcome> delete_on_stack(SharedConfig config, StackConnectOptions options,
                                               stack::ObjId id, std::string file_id) {
  auto app = co_await CyfsStack::create(config, std::move(options));
  if (!app) {
    PIN_LOG_ERROR(kTarget, "not found object with file id{}", quoted_debug(id.to_base58()));
    co_return common::unexpected(listener_handle::Error::connect_cyfs(config->device_id));
  }
  auto removed = co_await app->delete_object(id);
  if (!removed) {
    PIN_LOG_ERROR(kTarget, "not found object with file id{}", quoted_debug(id.to_base58()));
    // An id with no record already succeeds; this is a removal the stack failed, and the
    // record is still there, so the client must not be told otherwise.
    co_return common::unexpected(listener_handle::Error::unknown(removed.error().msg()));
  }
  co_return file_id;
}

// The stack part of ping: open a handle and read the statistics into `state`.
asio::awaitable<common::PongState> ping_on_stack(SharedConfig config, StackConnectOptions options,
                                                 common::PongState state) {
  auto app = co_await CyfsStack::create(std::move(config), std::move(options));
  if (!app) {
    state.pong = true;
    state.cyfs = false;
    state.cause = "cyfs not connected";
    co_return state;
  }
  auto status = co_await app->status();
  state.cyfs = true;
  if (!status) {
    state.pong = false;
    state.cause = status.error().to_string();
    co_return state;
  }
  state.pong = true;
  state.cause.clear();
  state.ood_status = *status;
  co_return state;
}

StatusReadError status_read_error(const journal::Error& e) {
  const auto kind = e.code == journal::ErrorCode::busy ? StatusReadError::Kind::busy
                                                       : StatusReadError::Kind::unreadable;
  return StatusReadError{kind, e.message};
}

}  // namespace

ListenerHandle::ListenerHandle(common::Config config, std::unique_ptr<BgThreads> threads,
                               std::shared_ptr<PinCyfsTask> pin_task,
                               asio::any_io_executor executor, StackConnectOptions stack_options,
                               std::unique_ptr<WorkerThread> worker_thread,
                               std::shared_ptr<Removals> removals)
    : worker_thread_(std::move(worker_thread)),
      executor_(std::move(executor)),
      stack_options_(std::move(stack_options)),
      removals_(std::move(removals)),
      pin_task_(std::move(pin_task)),
      threads_(std::move(threads)),
      config_(std::move(config)) {}

ListenerHandle::~ListenerHandle() {
  // The reporting thread first (it reads the journal), then the worker: it finishes the pin in
  // hand and takes no other.
  threads_.reset();
  pin_task_->journal()->stop_taking();
}

void ListenerHandle::request_stop() {
  pin_task_->request_stop();
}

void ListenerHandle::stop(std::chrono::steady_clock::time_point deadline) {
  WorkerGroup& workers = pin_task_->group();
  workers.wait_ended(deadline - kReportsAfterPins);
  if (worker_thread_) worker_thread_->stop();
  for (const journal::RequestId& id : workers.in_hand()) {
    auto released = journal().async_release(id, journal::blocking);
    if (!released) {
      // It stays "pinning": the next start queues it again, counting this run.
      PIN_LOG_ERROR(kStopTarget, "cannot put pin {} back in the queue: {}", id.to_string(),
                    released.error().message);
    }
  }
  if (threads_) threads_->stop(deadline);
}

asio::awaitable<common::Result<std::shared_ptr<ListenerHandle>, ListenerHandle::Error>>
ListenerHandle::create(common::Config config, ListenerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // Every exchange of the stack handles the runtime opens counts in the node's metrics.
  if (!options.stack.client.observer) options.stack.client.observer = stack_metrics();
  auto shared_config = std::make_shared<const common::Config>(config);
  std::shared_ptr<journal::Journal> pins = std::move(options.journal);
  if (!pins) {
    auto opened = journal::Journal::open(journal::Options{});
    if (!opened) co_return common::unexpected(Error::unknown(opened.error().message));
    pins = std::move(opened).value();
  }
  std::unique_ptr<WorkerThread> worker_thread;
  if (options.worker_thread) worker_thread = std::make_unique<WorkerThread>();
  auto removals = std::make_shared<Removals>();
  auto pin_task = std::make_shared<PinCyfsTask>(
      shared_config, pins, worker_thread ? worker_thread->executor() : executor);

  std::unique_ptr<BgThreads> threads;
  if (options.background) {
    auto holder = ProxHolder::create(config.device_id, config.owner_id, config.prox_endpoint, pins,
                                     options.report_security);
    if (!holder) {
      const auto& err = holder.error();
      if (const auto* uri = err.get<prox_client::transfer::InvalidUri>())
        co_return common::unexpected(Error::invalid_uri(uri->endpoint, uri->reason));
      co_return common::unexpected(Error::unknown(err.debug()));
    }
    pin_task->background(stack_worker_deps(shared_config, options.stack), options.pin_workers);
    // Without the stack no pin is ever pinned, so there is nothing to check.
    if (config.support_cyfs && options.recheck.interval.count() > 0)
      pin_task->rechecks(options.recheck, stack_recheck_deps(shared_config, options.stack),
                         removals);
    auto bg = BgThreads::create(holder.value());
    if (!bg) co_return common::unexpected(Error::unknown(bg.error()));
    threads = std::make_unique<BgThreads>(std::move(bg).value());
    // The "prox" thread now holds the only reference to the holder.
  }
  co_return std::make_shared<ListenerHandle>(
      std::move(config), std::move(threads), std::move(pin_task), std::move(executor),
      std::move(options.stack), std::move(worker_thread), std::move(removals));
}

asio::awaitable<Published> ListenerHandle::publish(std::string_view id, std::string_view bucket,
                                                   std::string_view object, common::Pubkey pubkey) {
  journal::NewPin pin{std::string(id), std::string(bucket), std::string(object),
                      pubkey.to_string()};
  Published published;
  published.res =
      common::PacketRes{pin.pubkey, pin.object, "", false, "now add pin into async task queue"};
  auto accepted = co_await journal().async_accept(std::move(pin), asio::use_awaitable);
  if (!accepted) {
    // Logged by the endpoint, throttled: refusals come in floods.
    published.outcome = Published::Outcome::unavailable;
    published.error = accepted.error().message;
    co_return published;
  }
  switch (accepted->kind) {
    case journal::Accepted::Kind::queued:
      published.outcome = Published::Outcome::queued;
      break;
    case journal::Accepted::Kind::duplicate:
      published.outcome = Published::Outcome::duplicate;
      break;
    case journal::Accepted::Kind::full:
      published.outcome = Published::Outcome::full;
      co_return published;
  }
  published.request_id = accepted->request_id.to_string();
  co_return published;
}

asio::awaitable<common::Result<std::string, ListenerHandle::Error>> ListenerHandle::delete_(
    std::string file_id) {
  if (!config_.support_cyfs) co_return common::unexpected(Error::cyfs_not_supported());
  if (file_id.empty()) co_return common::unexpected(Error::invalid_params(file_id));
  auto obj_id = stack::ObjId::from_base58(file_id);
  if (!obj_id) {
    PIN_LOG_ERROR(kTarget, "object serialize failed with file id{}", quoted_debug(file_id));
    co_return file_id;
  }

  // Until its pins are marked removed, a recheck that finds the record gone leaves them be.
  removals_->begin(file_id);
  struct Ended {
    Removals& removals;
    const std::string& file_id;
    ~Ended() { removals.end(file_id); }
  } ended{*removals_, file_id};
  auto outcome = co_await common::spawn_and_wait(
      executor_, delete_on_stack(std::make_shared<const common::Config>(config_), stack_options_,
                                 *obj_id, file_id));
  if (!outcome) {
    PIN_LOG_ERROR(kTarget, "delete of {} broke down: {}", quoted_debug(file_id), outcome.error());
    co_return common::unexpected(Error::unknown("internal error: " + outcome.error()));
  }
  if (outcome->has_value()) {
    // The record is gone: its pins are not pinned any more, and must not be pinned again. The
    // reply stays what it was either way; a journal that cannot record it only logs.
    auto marked = co_await journal().async_mark_removed(file_id, asio::use_awaitable);
    if (!marked)
      PIN_LOG_ERROR(kTarget, "cannot record that the pins of {} were removed: {}",
                    quoted_debug(file_id), marked.error().message);
  }
  co_return std::move(outcome).value();
}

asio::awaitable<common::PongState> ListenerHandle::ping() {
  common::PongState state;
  state.date = std::to_string(common::unix_millis_now());
  state.version = kVersion;
  if (!config_.support_cyfs) {
    state.pong = true;
    state.cyfs = false;
    state.cause = "cyfs not support";
    co_return state;
  }

  common::Config probe_config = config_;
  probe_config.timeout = kPingOnlineTimeoutSecs;
  auto outcome = co_await common::spawn_and_wait(
      executor_, ping_on_stack(std::make_shared<const common::Config>(std::move(probe_config)),
                               stack_options_, state));
  if (!outcome) {
    PIN_LOG_ERROR(kTarget, "ping broke down: {}", outcome.error());
    state.pong = false;
    state.cyfs = true;
    state.cause = "internal error: " + outcome.error();
  } else {
    state = std::move(outcome).value();
  }
  co_return state;
}

asio::awaitable<StatusRead<std::optional<PinRecord>>> ListenerHandle::pin_status(RequestId id) {
  auto pin = co_await journal().async_get(id, asio::use_awaitable);
  if (!pin) co_return common::unexpected(status_read_error(pin.error()));
  if (*pin) co_await settle_progress(**pin);
  co_return std::move(pin).value();
}

asio::awaitable<StatusRead<PinPage>> ListenerHandle::list_pins(PinFilter filter) {
  auto page = co_await journal().async_list(std::move(filter), asio::use_awaitable);
  if (!page) co_return common::unexpected(status_read_error(page.error()));
  // A list is not read again row by row: a row read again may no longer match its filter.
  pin_task_->group().running().fill(page->results);
  co_return std::move(page).value();
}

// A row and the progress of its attempt come from two places: a row read just before the
// attempt's outcome was committed still says `pinning` when the progress is already gone. Such a
// row (running, not waiting for a next attempt, without progress) is read once more, so that a
// finished pin is not shown as a running one without its progress.
asio::awaitable<void> ListenerHandle::settle_progress(PinRecord& record) {
  const RunningPins& running = pin_task_->group().running();
  running.fill(std::span(&record, 1));
  if (record.state != journal::PinState::pinning || record.progress || record.next_attempt)
    co_return;
  auto again = co_await journal().async_get(record.request_id, asio::use_awaitable);
  // A failed second read keeps the first one: it was a true answer a moment ago.
  if (!again || !*again) co_return;
  record = std::move(**again);
  running.fill(std::span(&record, 1));
}

}  // namespace runtime
