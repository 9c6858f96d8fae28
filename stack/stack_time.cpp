/*
 * Converts system clock readings to the stack's time base, taking those before 1970 on a branch of
 * their own.
 */
#include "stack/stack_time.h"

namespace stack {

std::uint64_t stack_time(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  if (us < 0) {
    // Adding 1 before negating keeps the most negative count from overflowing.
    auto before = static_cast<std::uint64_t>(-(us + 1)) + 1;
    return before > kUnixEpochInStackMicros ? 0 : kUnixEpochInStackMicros - before;
  }
  return stack_time_from_unix_micros(static_cast<std::uint64_t>(us));
}

std::uint64_t stack_time_now() {
  return stack_time(std::chrono::system_clock::now());
}

}  // namespace stack
