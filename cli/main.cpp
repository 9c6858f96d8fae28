// pin-node: reads ./config.toml (or the file named by --config), opens the pin journal, builds the
// pin runtime and serves HTTP until killed. cli/options.h has the command line.
//
// The runtime's io_context runs on a pool of threads (one per hardware thread, at least 2, the
// main thread among them); the pin worker has a thread and io_context of its own, the HTTP server
// its serving threads (engine/serving_pool.h) and the reporting client the "prox" thread. The
// README's "How it runs" is the map.
//
// SIGTERM and SIGINT stop the node gracefully (the "signals" thread waits for them): no new
// connections, the requests in hand answered for up to 5 s, the running pins finished or put
// back in the journal's queue, the reporting thread ended after its call in flight, the journal
// closed, exit 0, all within 10 s. A second signal ends the process at once. With a tokens file,
// SIGHUP reads it again at once (it is also read whenever it changes).
//
// Development and test overrides (environment; not part of the configuration, never needed in
// production, where the object stack is the local one):
//   PIN_NODE_STACK_ENDPOINT   object-stack endpoint instead of http://127.0.0.1:1318
//   PIN_NODE_STACK_RETRY_MS   pause of the pin worker between two failed opens of the stack
//                             instead of 10000
//   PIN_NODE_DESC_DIR         folder of device.desc and device.sec instead of /cyfs/etc/desc
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/config_file.h"
#include "cli/options.h"
#include "cli/security.h"
#include "cli/token_command.h"
#include "common/config.h"
#include "common/node_config.h"
#include "common/result.h"
#include "common/spawn.h"
#include "engine/descriptor_limit.h"
#include "engine/http_node.h"
#include "engine/listener_addr.h"
#include "journal/journal.h"
#include "logger/logger.h"
#include "metrics/node_metrics.h"
#include "prox_client/transfer.h"
#include "runtime/listener_handle.h"
#include "service/notify.h"

namespace {

namespace asio = boost::asio;

// The journal's own log target: what opening found is about the journal.
constexpr const char* kTarget = "journal";
// The process as a whole: its stop.
constexpr const char* kNodeTarget = "pin_node";

using Clock = std::chrono::steady_clock;

// How long after the stop signal each part of a graceful stop may take at most: the requests in
// hand, the pin attempts in flight, the report call in flight. What is left then (closing the
// journal) takes far less than the rest of the 10 s.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr auto kPinGrace = std::chrono::seconds(8);
constexpr auto kReportGrace = std::chrono::seconds(9);

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ends the process at once: no clean-up of the threads that still run.
[[noreturn]] void quit(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

struct Settings {
  common::Config config;
  common::NodeConfig node;
};

// The nine settings (the defaults after an "eeee" line) and the [node] table of the same file.
// A bad [node] value ends start-up here, before anything listens.
Settings load_settings(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    print("error: cannot find config file.\n");
    quit(1);
  }
  logger::setup();

  auto text = cli::read_config_text(path.c_str());
  if (!text) {
    print("error: cannot read config file: " + text.error() + "\n");
    quit(1);
  }
  Settings settings;
  auto parsed = common::Config::parse(*text);
  if (!parsed) {
    print("eeee" + parsed.error() + "\n");
  } else {
    settings.config = std::move(parsed).value();
  }
  auto node = common::NodeConfig::parse(*text);
  if (!node) {
    std::string lines;
    for (const std::string& problem : node.error()) lines += "error: " + problem + "\n";
    print(lines);
    quit(1);
  }
  settings.node = std::move(node).value();
  return settings;
}

// Whether a journal in memory stands in for the one on disk: only for the default folder, and
// only when the node has no right to make, open or lock it (a working directory it cannot write,
// a read-only file system). The node then serves as it would without a journal, as a node
// without one always did; a folder the operator named, or one another node holds, stops it.
bool falls_back_to_memory(const common::NodeConfig& node, const journal::Error& e) {
  if (node.state_dir_given || node.state_dir.empty()) return false;
  return e.os_error == EACCES || e.os_error == EPERM || e.os_error == EROFS;
}

// Opens the pin journal of the [node] settings, or ends start-up with one line: another node
// holds the folder, or the database cannot be opened.
std::shared_ptr<journal::Journal> open_journal(const common::NodeConfig& node) {
  journal::OpenReport found;
  journal::Options options = journal::Options::from(node);
  auto opened = journal::Journal::open(options, &found);
  bool durable = !node.state_dir.empty();
  if (!opened && falls_back_to_memory(node, opened.error())) {
    PIN_LOG_WARN(kTarget,
                 "{}: pins are kept in memory only, until the next start; set [node] state_dir "
                 "to a folder this node may write to keep them",
                 opened.error().message);
    options.state_dir.clear();
    opened = journal::Journal::open(options, &found);
    durable = false;
  }
  if (!opened) {
    const journal::Error& e = opened.error();
    if (e.code == journal::ErrorCode::locked) {
      print("error: " + e.message + "\n");
    } else {
      print("error: cannot open the pin journal in \"" + node.state_dir + "\": " + e.message +
            "\n");
    }
    quit(1);
  }
  std::shared_ptr<journal::Journal> journal = std::move(opened).value();
  metrics::node().set_journal_durable(durable);
  const journal::Counts counts = journal->counts();
  const std::string where = !durable ? std::string("in memory") : "in \"" + node.state_dir + "\"";
  PIN_LOG_INFO(kTarget,
               "pin journal {}: {} queued, {} pinned, {} failed, {} reports to send; {} pins that "
               "were running when the node stopped are queued again, {} failed",
               where, counts.queued, counts.pinned, counts.failed, counts.reports_pending,
               found.requeued, found.failed);

  // The gauges that the journal counts are read from it at every scrape.
  std::weak_ptr<journal::Journal> weak = journal;
  metrics::node().set_pin_counts_source([weak] {
    auto j = weak.lock();
    if (!j) return metrics::PinCounts{};
    const journal::Counts c = j->counts();
    return metrics::PinCounts{
        static_cast<std::int64_t>(c.queued), static_cast<std::int64_t>(c.pinning),
        static_cast<std::int64_t>(c.pinned), static_cast<std::int64_t>(c.failed)};
  });
  metrics::node().set_reports_pending_source([weak]() -> std::int64_t {
    auto j = weak.lock();
    return j ? static_cast<std::int64_t>(j->counts().reports_pending) : 0;
  });
  return journal;
}

// What --check-config finds besides the nine settings: the [node] table, and the two addresses
// that start-up would otherwise refuse only once it got to them.
cli::CheckExtras check_extras() {
  cli::CheckExtras extras;
  extras.node_table = [](std::string_view text)
      -> common::Result<std::vector<std::string>, std::vector<std::string>> {
    auto node = common::NodeConfig::parse(text);
    if (!node) return common::unexpected(std::move(node).error());
    // The tokens file and the TLS material, as start-up would read them.
    if (auto problems = cli::check_security(*node); !problems.empty())
      return common::unexpected(std::move(problems));
    return cli::node_config_lines(*node);
  };
  extras.checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    if (engine::socket_addr_form(c.bind_address)) return std::nullopt;
    auto url = engine::parse_listener_url(c.bind_address);
    if (url) return std::nullopt;
    return "bind_address \"" + c.bind_address + "\" cannot be used: " + url.error().to_string();
  });
  extras.checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    auto target = prox_client::transfer::channel_target(c.prox_endpoint);
    if (target) return std::nullopt;
    const auto* uri = target.error().get<prox_client::transfer::InvalidUri>();
    return "prox_endpoint \"" + c.prox_endpoint +
           "\" does not form a valid URI: " + (uri ? uri->reason : target.error().debug());
  });
  return extras;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The runtime's options with the development overrides applied.
runtime::ListenerOptions listener_options() {
  runtime::ListenerOptions options;
  if (auto endpoint = env("PIN_NODE_STACK_ENDPOINT")) options.stack.client.endpoint = *endpoint;
  if (auto pause = env("PIN_NODE_STACK_RETRY_MS")) {
    unsigned ms = 0;
    const auto [end, ec] = std::from_chars(pause->data(), pause->data() + pause->size(), ms);
    if (ec != std::errc{} || end != pause->data() + pause->size()) {
      print("error: PIN_NODE_STACK_RETRY_MS must be a number of milliseconds\n");
      quit(1);
    }
    options.stack.retry_pause = std::chrono::milliseconds(ms);
  }
  return options;
}

void load_device(common::Config& config) {
  if (auto dir = env("PIN_NODE_DESC_DIR")) {
    config.load_device_from(*dir + "/device.desc", *dir + "/device.sec");
  } else {
    config.load_device();
  }
}

// The first SIGTERM or SIGINT, from the signals thread to the runtime.
struct StopRequest {
  explicit StopRequest(asio::any_io_executor executor) : signalled(std::move(executor), 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> signalled;
  // Set on the runtime's executor once the stop began; read by main() after the runtime ended.
  Clock::time_point began;
  std::size_t cut_short = 0;  // connections closed before their reply
  // Keep-alives to the service manager, from the runtime's event loop, once the node is ready.
  std::unique_ptr<service::WatchdogTimer> watchdog;
};

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts later, so that
// only the signals thread receives them; gives the set.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Body of the "signals" thread: the first signal starts the graceful stop, the second ends the
// process at once with 128 + its number, as a shell reports a process that a signal ended.
// SIGHUP (in the set only with a tokens file) calls `reload`.
void watch_signals(sigset_t set, std::shared_ptr<StopRequest> stop, std::function<void()> reload) {
  pthread_setname_np(pthread_self(), "signals");
  bool stopping = false;
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    if (signal == SIGHUP) {
      PIN_LOG_INFO(kNodeTarget, "SIGHUP: reading the tokens file again");
      if (reload) reload();
      continue;
    }
    if (stopping) {
      PIN_LOG_WARN(kNodeTarget, "{} during the stop: exiting at once", signal_name(signal));
      quit(128 + signal);
    }
    stopping = true;
    stop->signalled.try_send(boost::system::error_code{}, signal);
  }
}

// The node's part of serving's stop: waits for the signal, then starts the stop of the pin
// workers while the HTTP server drains.
asio::awaitable<void> wait_for_stop(std::shared_ptr<StopRequest> stop,
                                    std::shared_ptr<runtime::ListenerHandle> listener) {
  auto [ec, signal] = co_await stop->signalled.async_receive(asio::as_tuple(asio::use_awaitable));
  stop->began = Clock::now();
  PIN_LOG_INFO(kNodeTarget,
               "stopping on {}: refusing new connections, finishing the requests and pins in "
               "flight",
               signal_name(signal));
  (void)service::notify_stopping();
  listener->pin_task()->request_stop();
}

asio::awaitable<int> start(common::Config config, engine::HttpNodeConf conf,
                           runtime::ListenerOptions options, std::shared_ptr<StopRequest> stop,
                           std::shared_ptr<runtime::ListenerHandle>& started) {
  auto listener = co_await runtime::ListenerHandle::create(config, std::move(options));
  if (!listener) {
    const auto& err = listener.error();
    if (err.kind() == runtime::listener_handle::ErrorKind::InvalidUri) {
      print("error: prox_endpoint \"" + config.prox_endpoint +
            "\" does not form a valid URI: " + err.detail() + "\n");
    } else {
      print("error: cannot start the pin runtime: " + err.to_string() + "\n");
    }
    quit(1);
  }
  started = listener.value();
  engine::HttpNode node =
      co_await engine::HttpNode::create(std::move(conf), listener.value(), std::move(config));
  engine::ServeHooks hooks;
  // The journal is open (main() opened it before the runtime) and every listener is bound.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  hooks.listening = [stop, executor] {
    (void)service::notify_ready();
    stop->watchdog = service::start_watchdog(executor);
  };
  hooks.stop = [stop, handle = listener.value()] { return wait_for_stop(stop, handle); };
  hooks.drain_time = kDrainTime;
  hooks.drained = [stop](std::size_t cut_short) { stop->cut_short = cut_short; };
  auto served = co_await node.handle({}, std::move(hooks));
  if (!served) {
    // Ends the process here, without releasing the runtime first.
    print(served.error().debug_string() + "\n");
    quit(1);
  }
  print("ok\n");
  co_return 0;
}

// The rest of a graceful stop, once serving ended and the runtime's threads are joined (so
// waiting here holds no executor): the pin workers get until kPinGrace after the signal, then
// their context is stopped and the pins they still hold are put back in the queue; the reporting
// thread ends after its call in flight; the journal is closed. Ends the process with 0.
[[noreturn]] void finish_stop(const StopRequest& stop, asio::io_context& worker_ctx,
                              std::thread& worker_thread, runtime::ListenerHandle& listener,
                              journal::Journal& journal) {
  // The event loop that proved the node alive has ended; the manager's stop time-out covers
  // the rest.
  if (stop.watchdog) stop.watchdog->stop();
  runtime::WorkerGroup& workers = listener.pin_task()->group();
  workers.wait_ended(stop.began + kPinGrace);
  // Whatever still runs there (an attempt that did not end, idle stack connections) is left.
  worker_ctx.stop();
  worker_thread.join();
  const std::vector<journal::RequestId> in_hand = workers.in_hand();
  for (const journal::RequestId& id : in_hand) {
    auto released = journal.release(id);
    if (!released) {
      // It stays "pinning": the next start queues it again, counting this run.
      PIN_LOG_ERROR(kNodeTarget, "cannot put pin {} back in the queue: {}", id.to_string(),
                    released.error().message);
    }
  }
  listener.stop_reporting(stop.began + kReportGrace);
  const journal::Counts counts = journal.counts();
  journal.close();
  PIN_LOG_INFO(
      kNodeTarget,
      "stopped: {} requests cut short, {} pins queued for the next start, {} reports left to "
      "send",
      stop.cut_short, counts.queued + counts.pinning, counts.reports_pending);
  quit(0);
}

// Prints what the command line asked for and gives the exit status.
int finish(const cli::Exit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  return exit.code;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output or error that went away (a log shipper restarting, a pipe that
  // ended) must not end the node: the write fails with EPIPE and the line is dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "token") {
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    return finish(cli::token_command(args));
  }
  // Every connection is a descriptor: take all the kernel grants. The HTTP server keeps its
  // connections below the limit, with room for the rest of the node.
  engine::raise_descriptor_limit();
  auto command = cli::parse_options(argc, argv);
  if (!command) return finish(cli::usage_error(command.error()));
  if (command->action != cli::Action::Run) return finish(cli::answer(*command, check_extras()));

  // Before any thread starts: they all inherit the mask.
  sigset_t stop_signals = block_stop_signals();
  Settings settings = load_settings(command->config_path);
  auto security = cli::load_security(settings.node);
  if (!security) {
    print("error: " + security.error() + "\n");
    quit(1);
  }
  std::function<void()> reload_tokens;
  if (security->tokens) {
    // Without a tokens file SIGHUP keeps its default action, as before.
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    security->tokens->start();
    reload_tokens = [watcher = security->tokens.get()] { watcher->reload(); };
  }
  common::Config config = std::move(settings.config);
  engine::HttpNodeConf conf(config.bind_address);
  conf.access = security->tokens ? security->tokens->access() : nullptr;
  conf.socket_mode = settings.node.socket_mode;
  if (config.support_cyfs) load_device(config);
  runtime::ListenerOptions options = listener_options();
  options.pin_workers = settings.node.pin_workers;
  options.stack.client.request_timeout = settings.node.stack_request_timeout;
  options.stack.client.publish_timeout = settings.node.stack_publish_timeout;
  options.stack.app.walk_in_flight = settings.node.walk_in_flight;
  options.stack.app.allowed_roots = settings.node.allowed_roots;
  options.report_security = security->report;
  // Before the runtime: its worker and reporting thread work on the journal from the start.
  options.journal = open_journal(settings.node);
  const std::shared_ptr<journal::Journal> journal = options.journal;

  // The pin worker's own thread (runtime/listener_handle.h says why).
  asio::io_context worker_ctx(1);
  auto worker_work = asio::make_work_guard(worker_ctx);
  std::thread worker_thread([&worker_ctx] {
    pthread_setname_np(pthread_self(), "pin-worker");
    worker_ctx.run();
  });
  options.worker_executor = worker_ctx.get_executor();

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ctx(static_cast<int>(threads));
  auto stop = std::make_shared<StopRequest>(ctx.get_executor());
  std::thread(watch_signals, stop_signals, stop, reload_tokens).detach();
  std::shared_ptr<runtime::ListenerHandle> listener;
  asio::co_spawn(ctx, start(std::move(config), std::move(conf), std::move(options), stop, listener),
                 [&ctx](std::exception_ptr e, int code) {
                   if (e) {
                     print("error: " + common::describe_exception(e) + "\n");
                     quit(1);
                   }
                   if (code != 0) quit(code);
                   // Serving ended after a graceful stop: main() does the rest.
                   ctx.stop();
                 });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  finish_stop(*stop, worker_ctx, worker_thread, *listener, *journal);
}
