/*
 * Checks the back-off policy and both retry loops without real minutes passing. Apart from one
 * coroutine test that runs on the real clock with waits of a few milliseconds, the policies read a
 * clock that stands still until a test, or the sleep it passes, adds to it. With a fixed random
 * number the waits become exact values that can be compared. The retry tests count attempts and
 * look at the last result, which must be the success or the latest failure.
 */
#include "common/backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <vector>

#include "common/backoff_asio.h"
#include "common/result.h"

namespace common {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A clock that only moves when the test moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The returned function holds a pointer to this object, so the clock must stay in place and
  // outlive the policy reading it; the tests declare it first.
  ExponentialBackoff::Clock fn() {
    return [this] { return now; };
  }
};

// Gives r for every draw. With 0.5 the wait equals the current interval, because draw() returns
// low + r * 2 * delta: for 500 ms that is 250 + 0.5 * 500 = 500.
ExponentialBackoff::Random fixed(double r) {
  return [r] { return r; };
}

using Attempt = Result<int, std::string>;

// Counts the calls of an attempt that always fails at once; sleeping moves the fake clock.
int attempts_until_given_up(ExponentialBackoff& policy, FakeClock& clock) {
  int calls = 0;
  // This sleep never reports an interruption, so only the policy can end the loop. The attempts
  // take no time on the clock; the waits alone use up the limit.
  auto result = retry(
      policy,
      [&]() -> Attempt {
        ++calls;
        return unexpected(std::string("refused"));
      },
      [&](milliseconds wait) {
        clock.now += wait;
        return true;
      });
  EXPECT_FALSE(result.has_value());
  return calls;
}

TEST(Backoff, WaitsGrowByHalfAgainUpToTheMaximumInterval) {
  FakeClock clock;
  ExponentialBackoff policy({}, clock.fn(), fixed(0.5));
  std::vector<long> waits;
  // The clock stands still, so the elapsed time stays 0 and next() has a value each time.
  // Intervals are cut to whole milliseconds before they grow again: 1125 * 1.5 = 1687.5 becomes
  // 1687, which then gives 2530. After 43222 the product 64833 is over the maximum, hence 60000.
  for (int i = 0; i < 16; ++i) waits.push_back(policy.next()->count());
  const std::vector<long> expected = {500,   750,   1125,  1687,  2530,  3795,  5692,  8538,
                                      12807, 19210, 28815, 43222, 60000, 60000, 60000, 60000};
  EXPECT_EQ(waits, expected);
}

TEST(Backoff, EachWaitIsDrawnWithinHalfTheIntervalEitherSide) {
  struct Case {
    double random;
    long first, second;
  };
  // For 0.25 the first wait is 250 + 0.25 * 500 = 375. The interval grows to 750 whatever was
  // drawn, so the second is 375 + 0.25 * 750 = 562.5, cut to 562.
  for (const Case& c : {Case{0.0, 250, 375}, Case{0.999999, 749, 1124}, Case{0.25, 375, 562}}) {
    FakeClock clock;
    ExponentialBackoff policy({}, clock.fn(), fixed(c.random));
    EXPECT_EQ(policy.next()->count(), c.first) << c.random;
    EXPECT_EQ(policy.next()->count(), c.second) << c.random;
  }
}

TEST(Backoff, GivesUpWhenTheWaitWouldEndAfterTheElapsedLimit) {
  // No randomisation and no growth: every wait is 400 ms.
  struct Case {
    long max_elapsed_ms;
    long already_elapsed_ms;
    int waits_allowed;
  };
  // A wait may end exactly on the limit: with 800 the second ends at 800 and is allowed, with 799
  // it is refused. At 1001 of 1000 the policy gives up before drawing; at 600 one wait of 400
  // still fits.
  for (const Case& c : {Case{1000, 0, 2}, Case{800, 0, 2}, Case{799, 0, 1}, Case{1000, 1001, 0},
                        Case{1000, 600, 1}}) {
    FakeClock clock;
    ExponentialBackoff policy({.initial_interval = 400ms,
                               .randomization_factor = 0,
                               .multiplier = 1,
                               .max_interval = 60s,
                               .max_elapsed = milliseconds(c.max_elapsed_ms)},
                              clock.fn());
    clock.now += milliseconds(c.already_elapsed_ms);
    int waits = 0;
    while (auto w = policy.next()) {
      clock.now += *w;
      ++waits;
    }
    EXPECT_EQ(waits, c.waits_allowed) << c.max_elapsed_ms << " " << c.already_elapsed_ms;
  }
}

TEST(Backoff, RefusedCallsAreGivenUpJustBeforeFifteenMinutes) {
  {
    FakeClock clock;
    ExponentialBackoff policy({}, clock.fn(), fixed(0.5));
    const auto start = clock.now;
    // The first 12 waits add up to 128671 ms, and 12 more of 60000 bring the clock to 848671.
    // Another would end at 908671, past 900000, so 24 waits separate 25 attempts.
    EXPECT_EQ(attempts_until_given_up(policy, clock), 25);
    EXPECT_LE(clock.now - start, 15min);
    EXPECT_GT(clock.now - start, 14min);
  }
  // Random draws make the number of attempts vary, so only a range is checked. Each seed gets a
  // fresh policy and clock, and is printed on failure.
  for (unsigned seed = 1; seed <= 50; ++seed) {
    FakeClock clock;
    std::mt19937 gen(seed);
    ExponentialBackoff policy({}, clock.fn(),
                              [&] { return std::uniform_real_distribution<double>(0, 1)(gen); });
    const int calls = attempts_until_given_up(policy, clock);
    EXPECT_GE(calls, 22) << seed;
    EXPECT_LE(calls, 30) << seed;
  }
}

TEST(Backoff, ResetRestartsTheIntervalAndTheElapsedTime) {
  FakeClock clock;
  ExponentialBackoff policy({}, clock.fn(), fixed(0.5));
  while (auto w = policy.next()) clock.now += *w;
  // Giving up is not a one-time answer: while the clock stands still, each further call is refused
  // too, until reset() moves the start to the present.
  EXPECT_EQ(policy.next(), std::nullopt);
  policy.reset();
  EXPECT_EQ(policy.next(), milliseconds(500));
  EXPECT_EQ(policy.next(), milliseconds(750));
}

TEST(Backoff, RetryStopsOnSuccessOrInterruptedSleep) {
  FakeClock clock;
  struct Case {
    int fail_first;      // attempts that fail before one succeeds
    int sleeps_allowed;  // sleeps before the sleep reports an interruption
    int expected_calls;
    bool expected_ok;
  };
  for (const Case& c :
       {Case{0, 9, 1, true}, Case{3, 9, 4, true}, Case{3, 1, 2, false}, Case{3, 0, 1, false}}) {
    ExponentialBackoff policy({}, clock.fn(), fixed(0.5));
    int calls = 0, sleeps = 0;
    auto result = retry(
        policy,
        [&]() -> Attempt {
          // The count goes up before the message is built, so the first failure reads "fail 1". In
          // the case {3, 1, 2, false} the second sleep is interrupted and the result is "fail 2".
          if (calls++ < c.fail_first) return unexpected("fail " + std::to_string(calls));
          return calls;
        },
        [&](milliseconds) { return sleeps++ < c.sleeps_allowed; });
    EXPECT_EQ(calls, c.expected_calls);
    ASSERT_EQ(result.has_value(), c.expected_ok);
    if (!c.expected_ok) {
      EXPECT_EQ(result.error(), "fail " + std::to_string(calls));
    }
  }
}

// Runs the retry to completion on `io` and stores its result.
template <class Attempt>
void spawn_retry(boost::asio::io_context& io, BackoffParams params, Attempt attempt,
                 std::optional<common::Result<int, std::string>>& out) {
  // The coroutine keeps its own copies of `params` and `attempt`, which gives async_retry() named
  // arguments that outlive the call. `out` is a reference and must live until `io` has run. The
  // template parameter hides the alias Attempt, so the result type is spelled out above.
  boost::asio::co_spawn(
      io,
      [params, attempt, &out]() -> boost::asio::awaitable<void> {
        ExponentialBackoff policy(params);
        out = co_await async_retry(policy, attempt);
      },
      boost::asio::detached);
}

TEST(Backoff, AsyncRetrySleepsOnTheExecutorTimer) {
  boost::asio::io_context io;
  int calls = 0;
  auto attempt = [&]() -> boost::asio::awaitable<Attempt> {
    if (++calls < 3) co_return unexpected(std::string("busy"));
    co_return calls;
  };
  std::optional<Attempt> ok, given_up;
  spawn_retry(io, {.initial_interval = 2ms, .max_interval = 10ms, .max_elapsed = 5s}, attempt, ok);
  // Gives up: the limit leaves no room for a single wait.
  int tight_calls = 0;
  auto failing = [&]() -> boost::asio::awaitable<Attempt> {
    ++tight_calls;
    co_return unexpected(std::string("down"));
  };
  // Even the smallest draw, 25 ms, is longer than the 10 ms limit, so the outcome does not depend
  // on the random source.
  spawn_retry(io, {.initial_interval = 50ms, .max_elapsed = 10ms}, failing, given_up);
  io.run();
  // `detached` drops an exception from the coroutine, which would leave the optional empty; it is
  // therefore tested before its content.
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ(ok->value(), 3);
  ASSERT_TRUE(given_up && !given_up->has_value());
  EXPECT_EQ(given_up->error(), "down");
  EXPECT_EQ(tight_calls, 1);
}

TEST(Backoff, AsyncRetrySleepsThroughTheHookUntilItIsInterrupted) {
  boost::asio::io_context io;
  FakeClock clock;
  ExponentialBackoff policy({}, clock.fn(), fixed(0.5));
  int calls = 0;
  std::vector<long> sleeps;
  auto attempt = [&]() -> boost::asio::awaitable<Attempt> {
    co_return unexpected("fail " + std::to_string(++calls));
  };
  // The third sleep is interrupted: the retry ends with the failure before it.
  auto sleep = [&](milliseconds wait) -> boost::asio::awaitable<bool> {
    sleeps.push_back(static_cast<long>(wait.count()));
    clock.now += wait;
    // The wait is recorded first, so the third call sees a size of 3 and returns false.
    co_return sleeps.size() < 3;
  };
  std::optional<Attempt> out;
  // The lambdas capture locals by reference; io.run() below finishes the coroutine while they are
  // still alive.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out = co_await async_retry(policy, attempt, sleep); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error(), "fail 3");
  EXPECT_EQ(sleeps, (std::vector<long>{500, 750, 1125}));
}

}  // namespace
}  // namespace common
