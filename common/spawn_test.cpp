/*
 * Checks how a task's result or escaped exception reaches whoever started it, both when the
 * starter waits and when the task is detached. One coroutine, steered by a number, returns, throws
 * a standard exception or throws an int, so both tests walk the same three endings. The first test
 * puts task and caller on contexts with a thread each and compares thread ids; the second needs a
 * single context.
 */
#include "common/spawn.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace common {
namespace {

namespace asio = boost::asio;

// Answers 7, throws a std::exception, or throws something else.
asio::awaitable<int> task(int kind, std::thread::id* ran_on) {
  if (ran_on) *ran_on = std::this_thread::get_id();
  if (kind == 1) throw std::logic_error("boom");
  if (kind == 2) throw 42;
  co_return 7;
}

TEST(SpawnAndWait, RunsOnTheGivenExecutorAndHandsBackTheResultOrTheFailureText) {
  // The task's context runs on a thread of its own; the caller's context on this one.
  asio::io_context other;
  // Without this guard run() could find no work on the other thread and return before the first
  // task arrives, and that task would never run.
  auto guard = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  const std::thread::id other_id = other_thread.get_id();

  asio::io_context ctx;
  std::vector<Result<int, std::string>> results;
  std::thread::id task_thread, resumed_on;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int kind : {0, 1, 2}) {
          results.push_back(
              co_await spawn_and_wait(other.get_executor(), task(kind, &task_thread)));
          resumed_on = std::this_thread::get_id();
        }
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ctx.run();
  // With the guard still held, run() would not return and join() would block.
  guard.reset();
  other_thread.join();

  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], 7);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(), "boom");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error(), "unknown exception");
  EXPECT_EQ(task_thread, other_id);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(LogFailure, LogsOnlyATaskThatThrew) {
  asio::io_context ctx;
  std::vector<std::string> logged;
  auto log = [&](const std::string& text) { logged.push_back(text); };
  // One thread runs the tasks in the order they were spawned, so the two texts have a fixed order;
  // the 7 from kind 0 is dropped.
  for (int kind : {0, 1, 2}) asio::co_spawn(ctx, task(kind, nullptr), log_failure(log));
  ctx.run();
  EXPECT_EQ(logged, (std::vector<std::string>{"boom", "unknown exception"}));
}

}  // namespace
}  // namespace common
