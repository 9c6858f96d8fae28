/*
 * Builds systemd state messages, hands them to sd_notify and maps its result: positive is sent,
 * zero means no manager, negative is a failure. The watchdog part halves the interval the manager
 * asked for and re-arms a timer after each keep-alive. Pending handlers hold the timer's state by
 * shared_ptr, so it can outlive its WatchdogTimer, and a mutex makes stop() wait for a send in
 * progress.
 */
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logger/logger.h"

namespace service {
namespace {

namespace asio = boost::asio;

Notified send(const std::string& message) {
  // The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still find the socket.
  const int r = ::sd_notify(0, message.c_str());
  if (r > 0) return Notified::Sent;
  if (r == 0) return Notified::NoManager;
  PIN_LOG_WARN(kNotifyTarget, "cannot notify the service manager ({}): {}",
               message.substr(0, message.find('\n')), std::strerror(-r));
  return Notified::Failed;
}

// Status texts are one line: a line break would start another assignment.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

Notified notify_ready(std::string_view status) {
  std::string message = "READY=1";
  if (!status.empty()) message += "\nSTATUS=" + one_line(status);
  return send(message);
}

Notified notify_stopping() {
  return send("STOPPING=1");
}

Notified notify_status(std::string_view text) {
  return send("STATUS=" + one_line(text));
}

Notified notify_watchdog() {
  // Sent every few seconds: a failure is logged when it starts, not at every tick.
  static std::atomic<bool> failing{false};
  const int r = ::sd_notify(0, "WATCHDOG=1");
  if (r >= 0) {
    failing.store(false, std::memory_order_relaxed);
    return r > 0 ? Notified::Sent : Notified::NoManager;
  }
  // exchange() returns the previous value: of three failures in a row the first is logged, and a
  // non-negative result in between re-enables the warning.
  if (!failing.exchange(true, std::memory_order_relaxed))
    PIN_LOG_WARN(kNotifyTarget, "cannot send watchdog keep-alives to the service manager: {}",
                 std::strerror(-r));
  return Notified::Failed;
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  std::uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, names this process.
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // 30000000 gives 15000000; a value of 1 would halve to 0, so the floor keeps the interval above
  // zero.
  return std::chrono::microseconds(std::max<std::uint64_t>(usec / 2, 1));
}

struct WatchdogTimer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, std::chrono::microseconds every, std::function<void()> fn)
      : strand(asio::make_strand(ex)), timer(strand), interval(every), send(std::move(fn)) {}

  // Runs on the strand only.
  void tick() {
    {
      // Check and send share one lock, so stop() cannot return between them. `send` must not call
      // stop(), which would lock this mutex again.
      std::lock_guard lock(send_mutex);
      if (stopped) return;
      send();
    }
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->tick();
    });
  }

  // Declared before `timer`, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::chrono::microseconds interval;
  std::function<void()> send;
  std::mutex send_mutex;  // held while a keep-alive is sent, so stop() waits for it
  bool stopped = false;   // guarded by send_mutex
};

WatchdogTimer::WatchdogTimer(asio::any_io_executor executor, std::chrono::microseconds interval,
                             std::function<void()> send)
    : state_(std::make_shared<State>(std::move(executor), interval, std::move(send))) {}

WatchdogTimer::~WatchdogTimer() {
  stop();
}

void WatchdogTimer::start() {
  asio::post(state_->strand, [s = state_] { s->tick(); });
}

void WatchdogTimer::stop() {
  {
    std::lock_guard lock(state_->send_mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // The timer is not thread-safe, so the cancel goes through the strand. A tick that re-arms after
  // `stopped` is set finishes before this runs; a wait that had already expired ends at the check
  // in tick().
  asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

std::unique_ptr<WatchdogTimer> start_watchdog(asio::any_io_executor executor) {
  auto interval = watchdog_interval();
  if (!interval) return nullptr;
  auto timer = std::make_unique<WatchdogTimer>(std::move(executor), *interval);
  timer->start();
  return timer;
}

}  // namespace service
