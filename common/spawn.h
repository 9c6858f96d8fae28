// Tasks of their own, and what becomes of an exception that escapes one.
//
// Errors are values here, but a programming error can still throw inside a coroutine. A spawned
// task never takes its caller or its thread down with it: spawn_and_wait hands the failure back
// as text, and the completion handler of a detached task passes the text to a log function.
// Users link asio_impl.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace common {

// what() of a std::exception, "unknown exception" for anything else thrown.
inline std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

// co_spawn's completion needs a default-constructible result, which a Result is not.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

// Runs `task` as a task of its own on `executor` and waits for it; the caller resumes on its own
// executor. An exception that escapes the task comes back as its text.
//
// No lambda, braced temporary or structured binding inside a co_await expression here: g++ 12
// destroys such temporaries twice.
template <class T, class Executor>
boost::asio::awaitable<Result<T, std::string>> spawn_and_wait(Executor executor,
                                                              boost::asio::awaitable<T> task) {
  auto spawned = boost::asio::co_spawn(std::move(executor), detail::as_optional(std::move(task)),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  auto outcome = co_await std::move(spawned);
  if (std::get<0>(outcome)) co_return unexpected(describe_exception(std::get<0>(outcome)));
  auto& result = std::get<1>(outcome);
  if (!result) co_return unexpected(std::string("task ended without a result"));
  co_return std::move(*result);
}

// The completion handler of a detached co_spawn: when an exception escaped the task, `log` gets
// its text (whatever the task returned is dropped). `log` takes a std::string.
template <class Log>
auto log_failure(Log log) {
  return [log = std::move(log)](std::exception_ptr error, auto&&...) {
    if (error) log(describe_exception(error));
  };
}

}  // namespace common
