// Retry with back-off from an Asio coroutine: the waits run on a steady_timer of the calling
// coroutine's executor, so no thread is held while waiting. Users link asio_impl.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/backoff.h"

namespace common {

// Awaits `attempt()` (an awaitable of a Result-like value) until it succeeds or `policy` gives
// up, and returns the last result. A cancelled wait ends the retry with the last failure.
template <class Attempt>
auto async_retry(ExponentialBackoff policy, Attempt attempt) -> decltype(attempt()) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto result = co_await attempt();
    if (result.has_value()) co_return result;
    const auto wait = policy.next();
    if (!wait) co_return result;
    timer.expires_after(*wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return result;
  }
}

}  // namespace common
