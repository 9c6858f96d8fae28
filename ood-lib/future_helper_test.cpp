/*
 * Exercises a one-shot future: one side completes a shared state, and a coroutine on an io_context
 * awaits it. The tests drive the context by hand, so they can look at the state between the moment
 * a wait parks, the moment it is completed and the moment the waiter resumes. The result of a wait
 * lands in an optional Outcome; while that is empty, the waiter has not got past its co_await.
 * has_waiter() on the shared state tells whether a wait is parked at that point.
 */
#include "ood-lib/future_helper.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ood_lib {
namespace {

namespace asio = boost::asio;
using State = SimpleFutureState<int>;

// Runs what is ready; poll() leaves a context that ran dry stopped, so restart it first.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

struct Outcome {
  boost::system::error_code ec;
  int value = -1;
  // Thread on which the waiter resumed, which need not be the one that completed the state.
  std::thread::id thread;
};

// Awaits the future once and records how the wait ended.
asio::awaitable<void> wait_once(std::shared_ptr<State> state, std::optional<Outcome>& out) {
  // as_tuple returns the error code as a value instead of throwing, so a failed wait also reaches
  // the assignment below and is recorded.
  auto [ec, value] =
      co_await SimpleFuture<int>(state).async_wait(asio::as_tuple(asio::use_awaitable));
  out = Outcome{ec, value, std::this_thread::get_id()};
}

TEST(SimpleFuture, CompletionBeforeWaitIsDeliveredWithoutParking) {
  asio::io_context io;
  auto state = State::create();
  // No waiter exists yet, so the state has to keep the 42 until the wait starts.
  State::set_complete(state, 42);
  std::optional<Outcome> out;
  asio::co_spawn(io, wait_once(state, out), asio::detached);
  io.run();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->ec);
  EXPECT_EQ(out->value, 42);
  EXPECT_FALSE(state->has_waiter());
}

TEST(SimpleFuture, WakeIsPostedToTheWaiterNotRunInline) {
  asio::io_context io;
  auto state = State::create();
  std::optional<Outcome> out;
  asio::co_spawn(io, wait_once(state, out), asio::detached);
  poll(io);
  ASSERT_TRUE(state->has_waiter());
  // The parked wait is outstanding work: the context does not run dry while it waits.
  EXPECT_FALSE(io.stopped());

  // Completion takes the waiter out of the state at once but only queues its resumption, so `out`
  // stays empty until the context runs again.
  State::set_complete(state, 7);
  EXPECT_FALSE(out) << "the waiter ran on the completing call";
  EXPECT_FALSE(state->has_waiter());
  // No restart is needed here: the parked wait kept the context from stopping.
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->value, 7);
}

TEST(SimpleFuture, CompletionFromAnotherThreadResumesOnTheWaitersThread) {
  asio::io_context io;
  auto state = State::create();
  std::optional<Outcome> out;
  asio::co_spawn(io, wait_once(state, out), asio::detached);
  // Written by the runner thread and read only after join(), which orders the two accesses.
  std::thread::id io_thread;
  std::thread runner([&] {
    io_thread = std::this_thread::get_id();
    io.run();  // returns once the waiter has finished
  });
  // Bounds the polling loop, so a wait that never parks fails the assertion after ten seconds
  // instead of spinning forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state->has_waiter() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(state->has_waiter());
  State::set_complete(state, 5);
  runner.join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->ec);
  EXPECT_EQ(out->value, 5);
  EXPECT_EQ(out->thread, io_thread);
}

TEST(SimpleFuture, OneShot_SecondConcurrentWaitAndWaitAfterDeliveryFail) {
  asio::io_context io;
  auto state = State::create();
  std::optional<Outcome> first, second, late;
  asio::co_spawn(io, wait_once(state, first), asio::detached);
  // Parks the first wait before the second is spawned, which fixes which of the two gets refused.
  poll(io);
  asio::co_spawn(io, wait_once(state, second), asio::detached);
  poll(io);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ec, asio::error::already_started);
  EXPECT_TRUE(state->has_waiter()) << "the first waiter must stay parked";

  State::set_complete(state, 1);
  State::set_complete(state, 2);  // ignored: the value was already handed over
  poll(io);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 1);

  // The value went to the first waiter, so this wait must end with eof rather than park for a
  // completion that will not come.
  asio::co_spawn(io, wait_once(state, late), asio::detached);
  poll(io);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ec, asio::error::eof);
}

TEST(SimpleFuture, CancelledWaitEndsWithOperationAbortedAndLaterCompletionIsHarmless) {
  asio::io_context io;
  auto state = State::create();
  std::optional<Outcome> out;
  asio::cancellation_signal cancel;
  // The slot is attached to the completion token; co_spawn forwards what the signal emits to the
  // operation the coroutine is suspended in.
  asio::co_spawn(io, wait_once(state, out),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  poll(io);
  ASSERT_TRUE(state->has_waiter());
  cancel.emit(asio::cancellation_type::terminal);  // delivered through the waiter's executor
  poll(io);
  EXPECT_FALSE(state->has_waiter());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ec, asio::error::operation_aborted);
  State::set_complete(state, 3);
  cancel.emit(asio::cancellation_type::terminal);  // stale slot handler: nothing to cancel
  poll(io);
  EXPECT_FALSE(state->has_waiter());
}

TEST(SimpleFuture, ShutdownOfTheWaitersContextDestroysTheWaiterWithoutResumingIt) {
  // Declared outside the inner block so that the state outlives the context and can still be
  // completed afterwards.
  auto state = State::create();
  bool frame_destroyed = false;
  std::optional<Outcome> out;
  // Sits in the coroutine frame, so its destructor reveals that the frame was destroyed even
  // though the code after the co_await never ran.
  struct Sentinel {
    bool& flag;
    ~Sentinel() { flag = true; }
  };
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Sentinel sentinel{frame_destroyed};
          co_await wait_once(state, out);
        },
        asio::detached);
    poll(io);
    ASSERT_TRUE(state->has_waiter());
  }
  EXPECT_TRUE(frame_destroyed);
  EXPECT_FALSE(out);
  EXPECT_FALSE(state->has_waiter());
  State::set_complete(state, 9);  // nobody left to wake; must not touch the dead context
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace ood_lib
