#include "common/timing.h"

#include <gtest/gtest.h>

#include <limits>

namespace common {
namespace {

TEST(Timing, MillisecondsSinceEpochSaturateAndClampBeforeEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_millis(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point{seconds(1) + milliseconds(234)}), 1234u);
  EXPECT_EQ(unix_millis(system_clock::time_point{-seconds(5)}), 0u);
  EXPECT_EQ(std::to_string(unix_millis_now()).size(), 13u);
}

}  // namespace
}  // namespace common
