// The object stack's time base: microseconds since 1601-01-01 00:00 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace stack {

// Microseconds from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kUnixEpochInStackMicros = 11644473600000000ULL;

// Unix time in microseconds to the stack's time base.
constexpr std::uint64_t stack_time_from_unix_micros(std::uint64_t unix_micros) {
  return unix_micros + kUnixEpochInStackMicros;
}
// A clock reading in the stack's time base; times before 1601 become 0.
std::uint64_t stack_time(std::chrono::system_clock::time_point t);
std::uint64_t stack_time_now();

}  // namespace stack
