/*
 * Exercises the queue across threads: order and completeness with several producers, the ways a
 * blocked receive wakes up, and what is still delivered after closing or losing the senders. Tests
 * that need a blocked receiver run receive() through a helper on another thread and take a 50 ms
 * timeout as the sign that it is waiting. Senders are dropped by moving them into a short-lived
 * local, since a structured binding cannot be destroyed early.
 */
#include "common/unbounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

// Runs a blocking receive on another thread and reports how long it took to return.
template <class T>
auto receive_async(const UnboundedReceiver<T>& rx, std::stop_token stop = {}) {
  // The receiver is captured by reference, so it must outlive the returned future. That future's
  // destructor waits for the thread, so the receive has to be woken before the future goes out of
  // scope.
  return std::async(std::launch::async, [&rx, stop] {
    const auto start = std::chrono::steady_clock::now();
    auto r = rx.receive(stop);
    return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
  });
}

TEST(UnboundedQueue, KeepsEachProducersOrderAndLosesNothing) {
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kItems = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // The copy is made here, on the main thread, so every producer counts as a sender before the
    // original is dropped. The receiver therefore cannot see zero senders too early.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto dropped = std::move(tx); }  // only the producers' copies are left
  std::map<int, int> next;
  int received = 0;
  for (;;) {
    auto r = rx.receive();
    if (!r) {
      EXPECT_EQ(r.error(), RecvError::Disconnected);
      break;
    }
    auto [p, i] = r.value();
    // Producers may interleave freely, but each one's numbers must come as 0, 1, 2 and so on; a
    // lost, repeated or reordered item breaks the match. A new map entry starts at 0.
    EXPECT_EQ(i, next[p]++) << "producer " << p;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kItems);
}

TEST(UnboundedQueue, BlockedReceiveGetsALaterSend) {
  // A move-only item type shows that sending and receiving never need a copy.
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  auto pending = receive_async(rx);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
  auto [r, took] = pending.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r.value(), 7);
}

// Each way of waking a receiver blocked on an empty queue must work at once, not on the next item.
TEST(UnboundedQueue, BlockedReceiveReturnsAtOnceOnStopCloseOrLastSenderGone) {
  enum class Wake { Stop, Close, DropLastSender };
  struct Case {
    Wake wake;
    RecvError expected;
  };
  for (const Case& c : {Case{Wake::Stop, RecvError::Stopped}, Case{Wake::Close, RecvError::Closed},
                        Case{Wake::DropLastSender, RecvError::Disconnected}}) {
    auto [tx, rx] = unbounded_channel<int>();
    // A second sender, so that dropping tx alone takes the count from 2 to 1 and must not wake the
    // receiver.
    auto extra_sender = std::optional(tx);
    std::stop_source stop;
    auto pending = receive_async(rx, stop.get_token());
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    switch (c.wake) {
      case Wake::Stop:
        stop.request_stop();
        break;
      case Wake::Close:
        rx.close();
        break;
      case Wake::DropLastSender: {
        auto gone = std::move(tx);
      }
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "a copy is still alive";
        // The count reaches 0 here, which is what wakes the receiver.
        extra_sender.reset();
        break;
    }
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto [r, took] = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    // Failing again does not block either (no spinning caller is needed to notice it).
    if (c.wake != Wake::Stop) {
      // Stop is left out because its queue is still open and has live senders: a receive without a
      // token would block.
      EXPECT_EQ(rx.receive().error(), c.expected);
    }
  }
}

TEST(UnboundedQueue, QueuedItemsAreDrainedBeforeClosedOrDisconnectedIsReported) {
  {
    auto [tx, rx] = unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    rx.close();
    // The refused 3 is not queued, so only 1 and 2 come out before the error.
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(rx.receive().value(), 1);
    EXPECT_EQ(rx.receive().value(), 2);
    EXPECT_EQ(rx.receive().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(tx); }
    // The item lives in state shared by both ends, so it outlasts its sender.
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.receive().value(), 1);
    EXPECT_EQ(rx.receive().error(), RecvError::Disconnected);
  }
  {
    // A triggered stop does not consume queued items.
    auto [tx, rx] = unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    std::stop_source stop;
    stop.request_stop();
    // The wait reports whether its condition holds, even when stop was already requested: with an
    // item queued it does, and 1 is delivered.
    EXPECT_EQ(rx.receive(stop.get_token()).value(), 1);
    // Now the queue is empty but open with a live sender, so the condition fails and the stop is
    // reported.
    EXPECT_EQ(rx.receive(stop.get_token()).error(), RecvError::Stopped);
  }
}

TEST(UnboundedQueue, SendFailsOnceTheReceiverIsDropped) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  // The moved-to receiver closed the queue when it was destroyed; tx still holds the shared state
  // and finds it closed.
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace common
