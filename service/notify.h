// Notifications to the service manager over its notify socket (systemd's sd_notify protocol):
// readiness, the start of a stop, status texts and watchdog keep-alives.
//
// Without NOTIFY_SOCKET in the environment there is no manager to tell: nothing is sent and
// each call returns NoManager at once, so the node behaves the same outside systemd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace service {

inline constexpr const char* kNotifyTarget = "service::notify";

enum class Notified { Sent, NoManager, Failed };

// READY=1 (with STATUS=<status> when given): the node listens and its state is open.
Notified notify_ready(std::string_view status = {});
// STOPPING=1: a stop has begun.
Notified notify_stopping();
// STATUS=<text>: a one-line status the manager shows (systemctl status).
Notified notify_status(std::string_view text);
// WATCHDOG=1: the node is alive.
Notified notify_watchdog();

// Half of WATCHDOG_USEC when the manager asked this process for keep-alives (WatchdogSec= in
// the unit), so that one late tick never trips the watchdog; nothing otherwise.
std::optional<std::chrono::microseconds> watchdog_interval();

// Sends keep-alives every `interval` from a timer on `executor`: they come from the event
// loop itself, so they stop when the loop hangs and the manager restarts the node.
class WatchdogTimer {
 public:
  WatchdogTimer(
      boost::asio::any_io_executor executor, std::chrono::microseconds interval,
      std::function<void()> send = [] { (void)notify_watchdog(); });
  ~WatchdogTimer();
  WatchdogTimer(const WatchdogTimer&) = delete;
  WatchdogTimer& operator=(const WatchdogTimer&) = delete;

  // Sends one keep-alive at once, then one per interval.
  void start();
  // No keep-alive is sent after this returns. Safe from any thread; the destructor calls it.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A running keep-alive timer when the manager asked for keep-alives; nothing otherwise.
std::unique_ptr<WatchdogTimer> start_watchdog(boost::asio::any_io_executor executor);

}  // namespace service
