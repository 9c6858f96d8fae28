/*
 * Tests the named locks at two levels: LockerManager directly, with explicit unlocks, and Locker,
 * which releases through its destructor. Coroutines record their grants in a shared order list,
 * while the tests step the contexts by hand and compare the table entry, written as {locked,
 * waiters}, after each stage. Much of the code deals with waiters that give up or are destroyed on
 * either side of the hand-over, where a name could otherwise stay held with no owner. One test
 * runs a context on two threads to check mutual exclusion.
 */
#include "ood-lib/object_locker.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logger/logger.h"

namespace ood_lib {
namespace {

namespace asio = boost::asio;
using Entry = LockerManager::EntryState;

// Runs what is ready; poll() leaves a context that ran dry stopped, so restart it first.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// How one spawned lock request ended.
enum class End { Running, Granted, Aborted };

// A request whose coroutine is destroyed while suspended stays Running, because neither the grant
// nor the catch block is reached.
struct Request {
  End end = End::Running;
};

// Locks `name` on `manager`, records the grant, and keeps holding (the test unlocks).
asio::awaitable<void> request(LockerManager& manager, std::string name, std::string who,
                              std::vector<std::string>& order, Request& out) {
  try {
    co_await manager.lock(name);
    order.push_back(who);
    out.end = End::Granted;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) out.end = End::Aborted;
  }
}

class LockerManagerTest : public ::testing::Test {
 protected:
  void spawn(asio::io_context& io, const std::string& who, Request& out) {
    asio::co_spawn(io, request(manager_, name_, who, order_, out), asio::detached);
  }
  void spawn_cancellable(const std::string& who, Request& out, asio::cancellation_signal& cancel) {
    asio::co_spawn(io_, request(manager_, name_, who, order_, out),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }
  // Needs the name to be held with nobody queued; with a waiter present, unlock() would pass the
  // name on and the entry would stay locked.
  void expect_idle_after_unlock() {
    manager_.unlock(name_);
    EXPECT_EQ(entry(), (Entry{false, 0}));
  }
  std::optional<Entry> entry() const { return manager_.entry(name_); }

  LockerManager manager_;
  const std::string name_ = "vood_x";
  std::vector<std::string> order_;
  // Declared last and so destroyed first: coroutines still suspended here withdraw their requests
  // while manager_ and the name table still exist.
  asio::io_context io_;
};

TEST_F(LockerManagerTest, FirstLockHoldsAtOnceAndUnlockLeavesAnIdleEntry) {
  EXPECT_FALSE(entry());
  Request a;
  spawn(io_, "A", a);
  poll(io_);
  EXPECT_EQ(a.end, End::Granted);
  EXPECT_EQ(entry(), (Entry{true, 0}));
  expect_idle_after_unlock();
}

TEST_F(LockerManagerTest, NoBargingWhileTheNameIsInHandOver) {
  Request a, b, c;
  // Spawn order decides queue order on this single-threaded context: A takes the free name and B
  // becomes its one waiter, giving {true, 1}.
  spawn(io_, "A", a);
  spawn(io_, "B", b);
  poll(io_);
  ASSERT_EQ(entry(), (Entry{true, 1}));

  manager_.unlock(name_);  // A releases: B is granted but has not resumed yet
  // B has left the queue but the name was never marked free, hence {true, 0}. C, arriving in this
  // window, must queue behind B.
  EXPECT_EQ(entry(), (Entry{true, 0}));
  spawn(io_, "C", c);
  poll(io_);
  EXPECT_EQ(b.end, End::Granted);
  EXPECT_EQ(c.end, End::Running);
  EXPECT_EQ(entry(), (Entry{true, 1}));

  // Releases the hold that B now has; the manager does not track who holds a name, so the test may
  // unlock on B's behalf.
  manager_.unlock(name_);
  poll(io_);
  EXPECT_EQ(order_, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(LockerManagerTest, OtherNamesDoNotBlock) {
  Request a, other;
  spawn(io_, "A", a);
  asio::co_spawn(io_, request(manager_, "vood_y", "Y", order_, other), asio::detached);
  poll(io_);
  EXPECT_EQ(a.end, End::Granted);
  EXPECT_EQ(other.end, End::Granted);
}

TEST_F(LockerManagerTest, UnlockOfAnUnknownNameIsFatal) {
  // The threadsafe style runs the test binary afresh for the child process instead of carrying on
  // from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(manager_.unlock("never locked"), "assertion failed: false");
}

// A waiter that gives up must never keep the name held, whether it leaves before or after the
// grant reached it.
TEST_F(LockerManagerTest, AbandonedByTimeoutBeforeTheGrant) {
  using namespace asio::experimental::awaitable_operators;
  Request a;
  spawn(io_, "A", a);
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(0));
        // A keeps the name throughout, so only the timer can win. The || operator then cancels the
        // lock request and waits for it to finish too, so the withdrawal is complete before
        // `winner` is set. Index 0 would mean the lock, 1 the timer.
        auto r = co_await (manager_.lock(name_) || timer.async_wait(asio::use_awaitable));
        winner = r.index();
      },
      asio::detached);
  io_.restart();
  io_.run();
  ASSERT_EQ(winner, 1u) << "the timeout should have won";
  EXPECT_EQ(entry(), (Entry{true, 0}));
  expect_idle_after_unlock();
}

TEST_F(LockerManagerTest, AbandonedByCancellationBeforeTheGrant) {
  Request a, b;
  spawn(io_, "A", a);
  asio::cancellation_signal cancel;
  spawn_cancellable("B", b, cancel);
  poll(io_);
  ASSERT_EQ(entry(), (Entry{true, 1}));
  // Coroutines started by co_spawn accept terminal cancellation by default, so this type reaches
  // the parked wait.
  cancel.emit(asio::cancellation_type::terminal);
  poll(io_);
  EXPECT_EQ(b.end, End::Aborted);
  // B was still queued, so withdrawing it only shortens the queue from 1 to 0; A's hold is
  // untouched.
  EXPECT_EQ(entry(), (Entry{true, 0}));
  expect_idle_after_unlock();
}

TEST_F(LockerManagerTest, CancellationRacingTheGrantPassesTheNameOn) {
  Request a, b, c;
  spawn(io_, "A", a);
  asio::cancellation_signal cancel;
  spawn_cancellable("B", b, cancel);
  spawn(io_, "C", c);
  poll(io_);
  ASSERT_EQ(entry(), (Entry{true, 2}));

  // The cancellation reaches B through its executor and posts B's abort...
  cancel.emit(asio::cancellation_type::terminal);
  io_.restart();
  // Runs exactly one handler, the one that cancels the wait. B's resumption with the error is then
  // queued but has not run.
  ASSERT_EQ(io_.poll_one(), 1u);
  ASSERT_EQ(b.end, End::Running);
  manager_.unlock(name_);  // ...and A hands the name to B before B has resumed
  // B now resumes with operation_aborted, but unlock() has already popped its request. Its
  // withdrawal therefore finds B missing from the queue and hands the name to C, which ends as the
  // holder with nobody waiting.
  poll(io_);
  EXPECT_EQ(b.end, End::Aborted);
  EXPECT_EQ(c.end, End::Granted);
  EXPECT_EQ(order_, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(entry(), (Entry{true, 0}));
}

TEST_F(LockerManagerTest, WaiterDestroyedWithItsContextBeforeTheGrant) {
  Request a, b;
  spawn(io_, "A", a);
  poll(io_);
  {
    // B gets a context of its own, so its coroutine can be destroyed while the manager and A's
    // context live on.
    asio::io_context other;
    asio::co_spawn(other, request(manager_, name_, "B", order_, b), asio::detached);
    poll(other);
    ASSERT_EQ(entry(), (Entry{true, 1}));
  }
  EXPECT_EQ(b.end, End::Running);  // destroyed, never resumed
  EXPECT_EQ(entry(), (Entry{true, 0}));
  expect_idle_after_unlock();
}

TEST_F(LockerManagerTest, WaiterDestroyedWithItsContextAfterTheGrantPassesTheNameOn) {
  Request a, b, c;
  spawn(io_, "A", a);
  poll(io_);
  {
    asio::io_context other;
    asio::co_spawn(other, request(manager_, name_, "B", order_, b), asio::detached);
    poll(other);
    // Spawned only after B has parked, so that B is at the front and receives the name from the
    // unlock below.
    spawn(io_, "C", c);
    poll(io_);
    ASSERT_EQ(entry(), (Entry{true, 2}));
    manager_.unlock(name_);  // granted to B, whose context never runs again
  }
  // Destroying B's frame at the end of the block passed the name on and posted C's resumption to
  // io_; this poll runs it.
  poll(io_);
  EXPECT_EQ(b.end, End::Running);
  EXPECT_EQ(c.end, End::Granted);
  EXPECT_EQ(entry(), (Entry{true, 0}));
}

TEST_F(LockerManagerTest, HoldersAreMutuallyExclusiveAcrossThreads) {
  constexpr int kTasks = 200;
  int counter = 0;  // deliberately unsynchronised: only the lock protects it
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  asio::io_context io(2);
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await manager_.lock(name_);
          // fetch_add returns the previous count, so anything but 0 means another holder is
          // already inside.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          int seen = counter;
          // Suspends between the read and the write so that other tasks get to run in the middle
          // of the section. Without the lock, two tasks could both read 5 and both write 6, and
          // the total would fall short of 200.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
          inside.fetch_sub(1);
          manager_.unlock(name_);
        },
        asio::detached);
  }
  // Two threads run the same context, so a task may resume on a different thread from the one it
  // started on.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(entry(), (Entry{false, 0}));
}

// Lockers always use the process-wide table; each test uses a name of its own.
class LockerTest : public ::testing::Test {
 protected:
  static std::optional<Entry> entry(const std::string& name) { return LOCK_MANAGER().entry(name); }

  // Takes `name` into `slot` and records the grant.
  asio::awaitable<void> take(std::string name, std::string who, std::optional<Locker>& slot) {
    // The returned Locker is moved into `slot`; the temporary is left empty and releases nothing
    // when it goes.
    slot = co_await Locker::get_locker(std::move(name));
    order_.push_back(std::move(who));
  }

  std::vector<std::string> order_;
  asio::io_context io_;
};

TEST_F(LockerTest, DroppingLockersHandsTheNameOverInRequestOrderAndLogs) {
  // Lets the locker's debug messages through to stderr, where they are captured. The logger is
  // process-wide, so the end of the test sets it back to errors only.
  logger::replace_logger(std::make_shared<logger::WorkingLogger>(
      logger::Filter::parse("ood_lib::object_locker=debug"), false));
  const std::string name = "vood_handover";
  std::optional<Locker> a, b, c;
  asio::co_spawn(io_, take(name, "A", a), asio::detached);
  poll(io_);
  // Capture starts after A has been granted, so the text holds only the messages of B and C.
  testing::internal::CaptureStderr();
  asio::co_spawn(io_, take(name, "B", b), asio::detached);
  asio::co_spawn(io_, take(name, "C", c), asio::detached);
  poll(io_);
  const std::string waiting = testing::internal::GetCapturedStderr();
  EXPECT_EQ(entry(name), (Entry{true, 2}));

  testing::internal::CaptureStderr();
  // Destroying A's Locker logs the release at once and gives the name to B; B logs its own grant
  // when the poll resumes it. That makes one "free" and one "get" line.
  a.reset();
  poll(io_);
  const std::string handover = testing::internal::GetCapturedStderr();
  EXPECT_EQ(order_, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(entry(name), (Entry{true, 1}));

  b.reset();
  poll(io_);
  EXPECT_EQ(order_, (std::vector<std::string>{"A", "B", "C"}));
  c.reset();
  EXPECT_EQ(entry(name), (Entry{false, 0}));
  logger::replace_logger(
      std::make_shared<logger::WorkingLogger>(logger::Filter::parse("error"), false));

  // Counts occurrences of `line`, continuing the search one character after each hit.
  auto count = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(waiting, "ood_lib::object_locker] LockerManager:waiting locker vood_handover\n"),
            2u)
      << waiting;
  EXPECT_EQ(count(handover, "LockerManager:free locker vood_handover\n"), 1u) << handover;
  EXPECT_EQ(count(handover, "LockerManager:get locker vood_handover\n"), 1u) << handover;
}

TEST_F(LockerTest, MoveAssignmentReleasesTheOverwrittenName) {
  std::optional<Locker> first, second;
  asio::co_spawn(io_, take("vood_move_1", "1", first), asio::detached);
  asio::co_spawn(io_, take("vood_move_2", "2", second), asio::detached);
  poll(io_);
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  // The assignment released the first name before taking over the second, so one entry is idle and
  // the other stays held.
  EXPECT_EQ(entry("vood_move_1"), (Entry{false, 0}));
  EXPECT_EQ(entry("vood_move_2"), (Entry{true, 0}));
  // `second` still contains a Locker, but one without a name.
  EXPECT_FALSE(second->name());
  second.reset();  // a moved-from Locker releases nothing
  EXPECT_EQ(entry("vood_move_2"), (Entry{true, 0}));
  first.reset();
  EXPECT_EQ(entry("vood_move_2"), (Entry{false, 0}));
}

TEST_F(LockerTest, GuardObjectReleasesTheNameBeforeTheValue) {
  const std::string name = "vood_guard";
  // Records whether the name was still held when the protected value was destroyed.
  struct Probe {
    std::string name;
    // Null in a moved-from Probe, so the temporaries destroyed while the guard is being built
    // record nothing.
    std::optional<bool>* held_at_destruction;
    Probe(std::string n, std::optional<bool>* out) : name(std::move(n)), held_at_destruction(out) {}
    Probe(Probe&& o) noexcept
        : name(std::move(o.name)),
          held_at_destruction(std::exchange(o.held_at_destruction, nullptr)) {}
    ~Probe() {
      if (held_at_destruction) *held_at_destruction = LOCK_MANAGER().entry(name)->locked;
    }
  };
  std::optional<bool> held;
  std::optional<GuardObject<Probe>> guard;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto locker = co_await Locker::get_locker(name);
        // Moving the local Locker into the guard leaves it empty, so the name stays held when this
        // coroutine ends.
        guard.emplace(GuardObject<Probe>{Probe(name, &held), std::move(locker)});
      },
      asio::detached);
  poll(io_);
  ASSERT_TRUE(guard);
  EXPECT_EQ(entry(name), (Entry{true, 0}));
  // The locker member goes first and frees the name, so the Probe then sees `locked` as false.
  // With the two members declared the other way round, `held` would be true.
  guard.reset();
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

}  // namespace
}  // namespace ood_lib
