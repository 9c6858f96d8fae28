// Lets one line of a kind through per interval and counts the ones it holds back, so that a
// fault repeating fast (the accepts of a process out of descriptors) cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace engine {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // Nothing when the line is to be held back; otherwise the number of lines held back since the
  // last one let through, for this one to mention. Not thread-safe.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
  }

  // " (N more not logged)" to end a line with, empty for 0.
  static std::string held_back(std::uint64_t held) {
    return held == 0 ? std::string() : " (" + std::to_string(held) + " more not logged)";
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace engine
