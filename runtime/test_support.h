// Runs a coroutine to completion on an io_context (tests only).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace runtime::testing {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs until `task` is done, not until the context runs out of work: idle stack connections and
// background tasks may keep it busy for ever.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, store_result(std::move(task), out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ctx.restart();
  while (!done && ctx.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::logic_error("the task never completed");
  return std::move(*out);
}

}  // namespace runtime::testing
