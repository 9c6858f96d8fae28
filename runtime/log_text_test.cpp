/*
 * Compares rfc3339_utc with fixed texts for each length the fraction can have: none, three, six
 * and nine digits.
 */
#include "runtime/log_text.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

using namespace std::chrono;

TEST(LogText, Rfc3339HasAZeroOffsetAndOnlyTheFractionNeeded) {
  // A leap day with a one-digit minute and second tests the calendar and the zero padding
  // together.
  const auto base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9};
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {base, "2024-02-29T23:05:09+00:00"},
      {base + milliseconds{7}, "2024-02-29T23:05:09.007+00:00"},
      {base + microseconds{123450}, "2024-02-29T23:05:09.123450+00:00"},
      {base + nanoseconds{1}, "2024-02-29T23:05:09.000000001+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(rfc3339_utc(t), text);
}

}  // namespace
}  // namespace runtime
