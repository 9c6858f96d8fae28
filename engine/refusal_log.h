// Refused requests in the log. A refusal comes in floods: while the disk is full or the queue at
// its limit, every pin is refused, at the rate clients send them. So only the first refusal of a
// kind is logged, then at most one line per interval with the number refused since the last
// line; the refused requests themselves get no response line.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/log_throttle.h"

namespace engine {

class RefusalLog {
 public:
  using Clock = LogThrottle::Clock;
  using Now = std::function<Clock::time_point()>;

  explicit RefusalLog(
      Clock::duration interval = std::chrono::seconds(10), Now now = [] { return Clock::now(); })
      : throttle_(interval), now_(std::move(now)) {}

  // The line for one refusal, `what` followed by the count held back since the last line, or
  // nothing when this one is held back. Any thread.
  std::optional<std::string> refused(std::string_view what) {
    std::optional<std::uint64_t> held;
    {
      std::lock_guard lk(mu_);
      held = throttle_.admit(now_());
    }
    if (!held) return std::nullopt;
    return std::string(what) + LogThrottle::held_back(*held);
  }

 private:
  std::mutex mu_;
  LogThrottle throttle_;
  Now now_;
};

// The node's refusals, each kind throttled on its own: pins (a full queue, a journal that cannot
// record) and status reads (too many waiting, a journal that cannot be read). Logged at error
// level, target engine::http_node.
void log_pin_refused(std::string_view why);
void log_read_refused(std::string_view why);

}  // namespace engine
