/*
 * Checks a queue of pin tasks whose copies share one list: order of removal, waiting for a task,
 * and wake-ups across threads. Each test builds its own io_context and store and drives the
 * consumer coroutine through testing::run. Waiting and taking are separate steps, so a consumer
 * waits first, then pops until nothing comes back.
 */
#include "runtime/pin_task.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/test_support.h"

namespace runtime {
namespace {

namespace asio = boost::asio;

PinTask task(std::string id) {
  PinTask t;
  t.id = std::move(id);
  t.pubkey = common::Pubkey::default_key();
  return t;
}

TEST(MemStore, IsFirstInFirstOut) {
  asio::io_context ctx;
  MemStore store("pin task", ctx.get_executor());
  MemStore shared = store;  // copies share the queue
  EXPECT_EQ(store.len(), 0u);
  auto ids = testing::run(ctx, [&]() -> asio::awaitable<std::vector<std::string>> {
    co_await store.insert_pin_task(task("a"));
    co_await shared.insert_pin_task(task("b"));
    co_await store.insert_pin_task(task("c"));
    EXPECT_EQ(shared.len(), 3u);
    std::vector<std::string> out;
    while (auto t = co_await shared.get_pin_task()) out.push_back(t->id);
    co_return out;
  }());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store.len(), 0u);
}

TEST(MemStore, WaitReturnsAtOnceWhenNotEmpty) {
  asio::io_context ctx;
  MemStore store("pin task", ctx.get_executor());
  // Pushed while nobody waits, so no wake-up is left in the channel; the wait can return only
  // because it finds the list non-empty.
  store.push_back(task("a"));
  testing::run(ctx, [&]() -> asio::awaitable<int> {
    co_await store.wait_for_task();
    co_return 0;
  }());
  // Waiting does not take the task.
  EXPECT_EQ(store.len(), 1u);
}

// A worker waiting on the runtime's context is woken by inserts from other threads, however
// the insert and the start of the wait interleave.
TEST(MemStore, InsertFromAnotherThreadWakesTheWaiter) {
  asio::io_context ctx;
  MemStore store("pin task", ctx.get_executor());
  constexpr int kTasks = 200;
  std::thread producer([&] {
    for (int i = 0; i < kTasks; ++i) {
      store.push_back(task(std::to_string(i)));
      // Pauses after tasks 0, 16, 32 and so on, which gives the consumer time to drain the list
      // and wait again.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto ids = testing::run(ctx, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    // Counts tasks, not wake-ups: a wake-up left over from a task already popped can end a wait
    // with the list empty.
    while (got.size() < kTasks) {
      co_await store.wait_for_task();
      while (auto t = store.pop_front()) got.push_back(t->id);
    }
    co_return got;
  }());
  // The producer may still be inside its last push_back when the 200th task is popped, so it must
  // end before the store goes.
  producer.join();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(ids[i], std::to_string(i));
}

TEST(MemStore, NotifyWakesWithoutATask) {
  asio::io_context ctx;
  MemStore store("pin task", ctx.get_executor());
  asio::steady_timer later(ctx, std::chrono::milliseconds(20));
  // Must fire once the wait has begun: without a waiter notify sends nothing, and the wait would
  // not end.
  later.async_wait([&](auto) { store.notify(); });
  testing::run(ctx, [&]() -> asio::awaitable<int> {
    co_await store.wait_for_task();
    co_return 0;
  }());
  EXPECT_EQ(store.len(), 0u);
}

}  // namespace
}  // namespace runtime
