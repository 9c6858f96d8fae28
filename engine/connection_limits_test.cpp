#include "engine/descriptor_limit.h"
#include "engine/log_throttle.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerIntervalWithTheCountHeldBack) {
  LogThrottle throttle(10s);
  const LogThrottle::Clock::time_point t0{};
  EXPECT_EQ(throttle.admit(t0), 0u);  // the first line goes at once
  EXPECT_EQ(throttle.admit(t0 + 1s), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 9s), std::nullopt);
  EXPECT_EQ(throttle.admit(t0 + 10s), 2u);
  EXPECT_EQ(throttle.admit(t0 + 30s), 0u);  // after a quiet spell, nothing was held back
  EXPECT_EQ(LogThrottle::held_back(0), "");
  EXPECT_EQ(LogThrottle::held_back(2), " (2 more not logged)");
}

TEST(ConnectionCap, StaysBelowTheDescriptorLimit) {
  struct Case {
    std::size_t configured;
    std::uint64_t limit;
    std::size_t cap;
  };
  const Case cases[] = {
      {10000, 1024, 832},  // 64 + 1024 / 8 kept for the rest of the process
      {10000, 65536, 10000}, {500, 1024, 500},
      {10000, 128, 64},  // too small for the reserve: half of it
      {10000, 1, 1},         {10000, UINT64_MAX, 10000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection_cap(c.configured, c.limit), c.cap) << c.configured << " " << c.limit;
}

}  // namespace
}  // namespace engine
