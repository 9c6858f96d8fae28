// Retry with back-off from an Asio coroutine: by default the waits run on a steady_timer of the
// calling coroutine's executor, so no thread is held while waiting. Users link asio_impl.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/backoff.h"

namespace common {

// A wait of a retry: true when it ran its course, false when it was interrupted.
using AsyncSleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;

// Waits on a steady_timer of the calling coroutine's executor; false when the wait is cancelled.
inline boost::asio::awaitable<bool> timer_sleep(std::chrono::milliseconds wait) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The coroutine form of retry(): awaits `attempt()` (an awaitable of a Result-like value) until
// it succeeds or `policy` gives up, and returns the last result. Between attempts it awaits
// `sleep(wait)`; a sleep that returns false ends the retry with the last failure. Nothing is
// logged. The three arguments must outlive the awaited call (name them; g++ 12 destroys lambda
// temporaries inside a co_await expression twice).
template <class Attempt, class Sleep>
auto async_retry(ExponentialBackoff& policy, const Attempt& attempt, const Sleep& sleep)
    -> decltype(attempt()) {
  for (;;) {
    auto result = co_await attempt();
    if (result.has_value()) co_return result;
    const auto wait = policy.next();
    if (!wait) co_return result;
    const bool slept = co_await sleep(*wait);
    if (!slept) co_return result;
  }
}

// async_retry() sleeping on the executor's timer.
template <class Attempt>
auto async_retry(ExponentialBackoff& policy, const Attempt& attempt) -> decltype(attempt()) {
  const auto sleep = &timer_sleep;
  co_return co_await async_retry(policy, attempt, sleep);
}

}  // namespace common
