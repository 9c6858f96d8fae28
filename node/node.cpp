#include "node/node.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/token_watcher.h"
#include "common/spawn.h"
#include "engine/descriptor_limit.h"
#include "engine/http_node.h"
#include "journal/journal.h"
#include "logger/logger.h"
#include "node/device_identity.h"
#include "node/journal_setup.h"
#include "node/overrides.h"
#include "node/security.h"
#include "node/signal_watcher.h"
#include "runtime/listener_handle.h"
#include "service/notify.h"

namespace node {

namespace {

namespace asio = boost::asio;
using Clock = Node::Clock;

// The process as a whole: its stop.
constexpr const char* kTarget = "pin_node";

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ends the process at once: no clean-up of the threads that still run.
[[noreturn]] void quit(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// What the threads of a running node share: the stop request, the runtime, and how serving
// went. Kept alive by the serving coroutine and the signal watcher as well.
struct Shared {
  explicit Shared(asio::any_io_executor executor) : stop_requested(std::move(executor), 1) {}

  // The first stop request, from any thread to the serving coroutine.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>
      stop_requested;

  // Set on the runtime's executor; read by the Node once its threads were joined.
  std::shared_ptr<runtime::ListenerHandle> listener;
  Clock::time_point began;    // when the stop began
  std::size_t cut_short = 0;  // connections closed before their reply
  // Keep-alives to the service manager, from the runtime's event loop, once the node is ready.
  std::unique_ptr<service::WatchdogTimer> watchdog;

  // Where serving stands, for start() and wait().
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;
  bool ended = false;
  std::optional<Failure> failure;

  void set_listening() {
    std::lock_guard lock(mutex);
    listening = true;
    changed.notify_all();
  }
  // Keeps the first failure: the one that ended serving.
  void fail(Failure f) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(f);
  }
  void set_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

// Serving's side of the stop: waits for the request, then the pin workers stop taking pins
// while the HTTP server drains.
asio::awaitable<void> wait_for_stop(std::shared_ptr<Shared> shared) {
  auto [ec, cause] =
      co_await shared->stop_requested.async_receive(asio::as_tuple(asio::use_awaitable));
  shared->began = Clock::now();
  PIN_LOG_INFO(kTarget,
               "stopping on {}: refusing new connections, finishing the requests and pins in "
               "flight",
               cause);
  (void)service::notify_stopping();
  shared->listener->request_stop();
}

// Builds the runtime and the HTTP node on the runtime's executor and serves until a stop.
asio::awaitable<void> serve(std::shared_ptr<Shared> shared, common::Config config,
                            engine::HttpNodeConf conf, runtime::ListenerOptions options) {
  auto listener = co_await runtime::ListenerHandle::create(config, std::move(options));
  if (!listener) {
    const auto& err = listener.error();
    if (err.kind() == runtime::listener_handle::ErrorKind::InvalidUri) {
      shared->fail(Failure{"error: prox_endpoint \"" + config.prox_endpoint +
                           "\" does not form a valid URI: " + err.detail() + "\n"});
    } else {
      shared->fail(Failure{"error: cannot start the pin runtime: " + err.to_string() + "\n"});
    }
    co_return;
  }
  shared->listener = listener.value();
  engine::HttpNode http =
      co_await engine::HttpNode::create(std::move(conf), listener.value(), std::move(config));
  engine::ServeHooks hooks;
  // The journal is open and every listener is bound.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  hooks.listening = [shared, executor] {
    (void)service::notify_ready();
    shared->watchdog = service::start_watchdog(executor);
    shared->set_listening();
  };
  hooks.stop = [shared] { return wait_for_stop(shared); };
  hooks.drain_time = Node::kDrainTime;
  hooks.drained = [shared](std::size_t cut_short) { shared->cut_short = cut_short; };
  auto served = co_await http.handle({}, std::move(hooks));
  if (!served) {
    // The runtime stays as it is: the process ends on this failure.
    shared->fail(Failure{served.error().debug_string() + "\n"});
    co_return;
  }
  print("ok\n");
}

}  // namespace

struct Node::Impl {
  explicit Impl(Settings s)
      : settings(std::move(s)),
        threads(std::max(2u, std::thread::hardware_concurrency())),
        context(static_cast<int>(threads)),
        shared(std::make_shared<Shared>(context.get_executor())) {}

  Settings settings;
  sigset_t stop_signals{};
  // The runtime's io_context runs on `threads` threads, the one that calls wait() among them:
  // start-up, the accept loops, and the stack work of deletes and status probes.
  unsigned threads;
  asio::io_context context;
  std::vector<std::thread> pool;
  std::shared_ptr<journal::Journal> journal;
  std::shared_ptr<Shared> shared;
  // With a tokens file: what keeps the token set in step with it (the signal watcher holds it
  // too, for SIGHUP).
  std::shared_ptr<auth::TokenWatcher> tokens;
};

Node::Node(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  // Before any thread starts: they all inherit the mask. Without a tokens file SIGHUP keeps its
  // default action, as before access control.
  impl_->stop_signals = impl_->settings.node.tokens_file.empty()
                            ? block_signals({SIGTERM, SIGINT})
                            : block_signals({SIGTERM, SIGINT, SIGHUP});
  logger::setup();
}

Node::~Node() {
  impl_->context.stop();
  for (auto& t : impl_->pool)
    if (t.joinable()) t.join();
}

common::Result<void, Failure> Node::start() {
  Impl& s = *impl_;
  // Every connection is a descriptor: take all the kernel grants. The HTTP server keeps its
  // connections below the limit, with room for the rest of the node.
  engine::raise_descriptor_limit();

  // The tokens file and the TLS material before anything else: a node told to check tokens
  // never runs open by mistake.
  auto security = load_security(s.settings.node);
  if (!security) return common::unexpected(Failure{"error: " + security.error() + "\n"});
  common::Config config = s.settings.config;
  engine::HttpNodeConf conf(config.bind_address);
  if (security->tokens) {
    s.tokens = std::move(security->tokens);
    s.tokens->start();
    conf.access = s.tokens->access();
  }
  conf.socket_mode = s.settings.node.socket_mode;
  if (config.support_cyfs) load_device(config, desc_dir_override());
  auto stack = stack_overrides();
  if (!stack) return common::unexpected(std::move(stack).error());
  runtime::ListenerOptions options;
  options.stack = std::move(stack).value();
  const common::NodeConfig& node = s.settings.node;
  options.pin_workers = node.pin_workers;
  options.stack.client.request_timeout = node.stack_request_timeout;
  options.stack.client.publish_timeout = node.stack_publish_timeout;
  options.stack.app.walk_in_flight = node.walk_in_flight;
  options.stack.app.allowed_roots = node.allowed_roots;
  options.recheck.interval = node.recheck_interval;
  options.recheck.rate = node.recheck_rate;
  options.worker_thread = true;
  options.report_security = std::move(security->report);
  // Before the runtime: its workers and reporting thread work on the journal from the start.
  auto journal = open_journal(node);
  if (!journal) return common::unexpected(std::move(journal).error());
  s.journal = std::move(journal).value();
  options.journal = s.journal;

  // The first stop signal stops gracefully, a second one ends the process at once, as a shell
  // reports a process that a signal ended. SIGHUP (watched only with a tokens file) reads the
  // tokens file again.
  watch_signals(
      s.stop_signals, [shared = s.shared, tokens = s.tokens, stopping = false](int signal) mutable {
        if (signal == SIGHUP) {
          PIN_LOG_INFO(kTarget, "SIGHUP: reading the tokens file again");
          if (tokens) tokens->reload();
          return;
        }
        if (stopping) {
          PIN_LOG_WARN(kTarget, "{} during the stop: exiting at once", signal_name(signal));
          quit(128 + signal);
        }
        stopping = true;
        shared->stop_requested.try_send(boost::system::error_code{}, signal_name(signal));
      });

  asio::co_spawn(s.context, serve(s.shared, std::move(config), std::move(conf), std::move(options)),
                 [shared = s.shared, &context = s.context](std::exception_ptr e) {
                   if (e) shared->fail(Failure{"error: " + common::describe_exception(e) + "\n"});
                   shared->set_ended();
                   // Serving ended: wait() returns, and the Node does the rest.
                   context.stop();
                 });
  for (unsigned i = 1; i < s.threads; ++i)
    s.pool.emplace_back([&context = s.context] { context.run(); });

  std::unique_lock lock(s.shared->mutex);
  s.shared->changed.wait(lock, [&] { return s.shared->listening || s.shared->ended; });
  if (!s.shared->listening)
    return common::unexpected(s.shared->failure.value_or(Failure{"error: serving ended\n"}));
  return {};
}

void Node::request_stop(std::string cause) {
  impl_->shared->stop_requested.try_send(boost::system::error_code{}, std::move(cause));
}

common::Result<Node::Clock::time_point, Failure> Node::wait() {
  Impl& s = *impl_;
  s.context.run();
  for (auto& t : s.pool) t.join();
  s.pool.clear();
  if (s.shared->failure) return common::unexpected(*s.shared->failure);
  return s.shared->began + kStopDeadline;
}

void Node::finish(Clock::time_point deadline) {
  Shared& shared = *impl_->shared;
  // The event loop that proved the node alive has ended; the manager's stop time-out covers the
  // rest.
  if (shared.watchdog) shared.watchdog->stop();
  shared.listener->stop(deadline);
  const journal::Counts counts = impl_->journal->counts();
  impl_->journal->close();
  PIN_LOG_INFO(
      kTarget,
      "stopped: {} requests cut short, {} pins queued for the next start, {} reports left to "
      "send",
      shared.cut_short, counts.queued + counts.pinning, counts.reports_pending);
}

}  // namespace node
