#include "engine/refusal_log.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, TheFirstRefusalThenOneLinePerTenSecondsWithTheCountSince) {
  RefusalLog::Clock::time_point now{};
  RefusalLog log(10s, [&] { return now; });
  EXPECT_EQ(log.refused("pin refused with 503: disk full"), "pin refused with 503: disk full");
  for (int i = 0; i < 500; ++i) {
    now += 10ms;  // a flood, well inside the 10 s
    EXPECT_EQ(log.refused("pin refused with 503: disk full"), std::nullopt);
  }
  now += 5s;
  EXPECT_EQ(log.refused("pin refused with 503: disk full"),
            "pin refused with 503: disk full (500 more not logged)");
  now += 9s;
  EXPECT_EQ(log.refused("x"), std::nullopt);
  now += 1s;
  EXPECT_EQ(log.refused("x"), "x (1 more not logged)");
  now += 1h;  // after a quiet spell the next refusal is logged at once, with nothing held back
  EXPECT_EQ(log.refused("x"), "x");
}

TEST(RefusalLog, RefusalsFromManyThreadsGiveOneLinePerInterval) {
  RefusalLog log(1h);  // the real clock: the whole test lies inside one interval
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (log.refused("x")) ++lines;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace engine
