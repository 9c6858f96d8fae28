// Exponential back-off shared by the pin worker and the reporting client.
//
// The policy is a small value: next() draws the next wait, reset() starts over. Sleeping is left
// to the caller, because the two users sleep differently: the pin worker on an Asio timer
// (async_retry() in common/backoff_asio.h), the reporting thread on a condition variable that a
// stop can wake (retry() below with an interruptible sleep).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>

namespace common {

struct BackoffParams {
  std::chrono::milliseconds initial_interval{500};
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  std::chrono::milliseconds max_interval{60'000};
  // Counted from creation or the last reset(); no wait may end after it.
  std::chrono::milliseconds max_elapsed{15 * 60'000};
};

class ExponentialBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Returns a number uniformly distributed in [0, 1).
  using Random = std::function<double()>;

  explicit ExponentialBackoff(BackoffParams params = {}, Clock clock = {}, Random random = {})
      : params_(params),
        clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
        random_(random ? std::move(random) : default_random()) {
    reset();
  }

  // The next wait, or nothing when the retry must give up: the elapsed time already exceeds
  // max_elapsed, or the drawn wait would end after it.
  std::optional<std::chrono::milliseconds> next() {
    const auto elapsed = clock_() - start_;
    if (elapsed > params_.max_elapsed) return std::nullopt;
    const auto wait = draw();
    grow();
    if (elapsed + wait > params_.max_elapsed) return std::nullopt;
    return wait;
  }

  // Starts the elapsed time again and goes back to the initial interval.
  void reset() {
    current_ = params_.initial_interval;
    start_ = clock_();
  }

  std::chrono::milliseconds current_interval() const { return current_; }
  const BackoffParams& params() const { return params_; }

 private:
  static Random default_random() {
    // One generator per policy: policies live on different threads.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }

  std::chrono::milliseconds draw() {
    const double cur = static_cast<double>(current_.count());
    const double delta = params_.randomization_factor * cur;
    const double low = cur - delta;
    const double r = std::clamp(random_(), 0.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(low + r * 2 * delta));
  }

  void grow() {
    const double max = static_cast<double>(params_.max_interval.count());
    const double next = static_cast<double>(current_.count()) * params_.multiplier;
    current_ = next >= max
                   ? params_.max_interval
                   : std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(next));
  }

  BackoffParams params_;
  Clock clock_;
  Random random_;
  std::chrono::milliseconds current_{};
  std::chrono::steady_clock::time_point start_{};
};

// Runs `attempt` until it succeeds or the policy gives up, sleeping between attempts through
// `sleep(wait)`. `attempt` returns a Result-like value (has_value()); `sleep` returns false when
// it was interrupted, which ends the retry at once with the last failure. Nothing is logged.
template <class Attempt, class Sleep>
auto retry(ExponentialBackoff& policy, Attempt&& attempt, Sleep&& sleep) -> decltype(attempt()) {
  for (;;) {
    auto result = attempt();
    if (result.has_value()) return result;
    const auto wait = policy.next();
    if (!wait || !sleep(*wait)) return result;
  }
}

}  // namespace common
