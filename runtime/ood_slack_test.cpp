/*
 * Tests the opening of stack handles against a simulated stack process and against a port where
 * nothing listens. Most tests run the awaitable on a thread pool and wait for it from the test
 * thread; one uses a single-threaded io_context to show that the open suspends. Failed opens leave
 * their lines in Printed, which the tests also use to count the attempts.
 */
#include "runtime/ood_slack.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ood-lib/sim_fixture.h"
#include "test_support/files.h"

namespace runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ood_lib::sim_test::SimProcess;
using ood_lib::sim_test::start;
using ood_lib::sim_test::TempDir;
using ood_lib::sim_test::test_config;
using ood_lib::sim_test::wait_for;

// Collects the operator lines a failed open prints.
struct Printed {
  // Guards `lines`, which pool threads append to while the test thread takes snapshots.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so the object must outlive each open
  // that may still print.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Returns a copy, so the caller can go through it while further opens add lines.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class OodSlackTest : public ::testing::Test {
 protected:
  StackConnectOptions options_for(const stack::StackClient::Options& client) {
    StackConnectOptions options;
    options.client = client;
    // Replaces the default of 10 s, so that several retries fit into a short test.
    options.retry_pause = 100ms;
    options.print = printed_.sink();
    return options;
  }

  TempDir dir_;
  // As a fixture member it outlives the pools, which are local to the test bodies and whose
  // threads write to it.
  Printed printed_;
};

TEST_F(OodSlackTest, ASuccessfulOpenPrintsNothing) {
  SimProcess sim;
  asio::thread_pool pool(2);
  auto app =
      wait_for(pool, CyfsStack::create(test_config(dir_.path()), options_for(sim.options())));
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->app());
  EXPECT_TRUE(printed_.snapshot().empty());
}

TEST_F(OodSlackTest, AStackThatIsDownPrintsOneConnectErrorLine) {
  stack::StackClient::Options client;
  client.endpoint = "http://127.0.0.1:" + std::to_string(test_support::free_port());
  client.not_online_pause = 100ms;
  asio::thread_pool pool(2);
  // CyfsStack::create opens once and leaves retrying to connect_cyfs, hence exactly one line
  // below.
  auto app = wait_for(pool, CyfsStack::create(test_config(dir_.path(), 1), options_for(client)));
  EXPECT_FALSE(app);
  const auto lines = printed_.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("connect error err: (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(")\n")) << lines[0];
}

TEST_F(OodSlackTest, AStackNeverOnlineFailsAfterTheTimeOutWithoutHoldingTheThread) {
  SimProcess sim;
  ASSERT_EQ(sim.control(R"({"online":false})"), 200);
  // One thread: the ticks below run only if the open really suspends.
  asio::io_context io;
  std::atomic<int> ticks = 0;
  // The outer optional tells whether the open has ended, the inner one whether it gave an app. A
  // failed open is therefore a filled outer with an empty inner.
  std::optional<std::optional<ood_storage::VOODApp>> outcome;
  const auto begin = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto options = options_for(sim.options());
        auto app = co_await CyfsStack::create(test_config(dir_.path(), 1), std::move(options));
        outcome.emplace(std::move(app));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Ends once the other coroutine has set `outcome`; with both done the context runs out of
        // work and run_for returns before its 30 s are over.
        while (!outcome) {
          timer.expires_after(50ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  io.run_for(30s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
  // One second of waiting has room for about 20 ticks of 50 ms. Asking for 10 tolerates a slow
  // machine, while an open that blocked the only thread would leave hardly any.
  EXPECT_GE(ticks.load(), 10);
  const auto lines = printed_.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("connect error err: (Timeout,")) << lines[0];
}

TEST_F(OodSlackTest, ConnectRetriesAfterAPauseUntilTheStackComesOnline) {
  SimProcess sim;
  ASSERT_EQ(sim.control(R"({"online":false})"), 200);
  asio::thread_pool pool(2);
  auto connecting = start(pool, connect_cyfs(test_config(dir_.path(), 0),
                                             options_for(sim.options()), common::timer_sleep));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Three lines mean three failed opens with at least two pauses between them. The deadline ends
  // the loop if the lines never come.
  while (printed_.snapshot().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(printed_.snapshot().size(), 3u);
  // Still running after those failures: only a successful open or a pause that returns false ends
  // connect_cyfs.
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(sim.control(R"({"online":true})"), 200);
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  auto app = connecting.get();
  ASSERT_TRUE(app && *app);
  EXPECT_TRUE((*app)->app());
  // The successful open adds no line, so the failures are all there is to find here.
  for (const auto& line : printed_.snapshot()) EXPECT_TRUE(line.starts_with("connect error "));
}

}  // namespace
}  // namespace runtime
