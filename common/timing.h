#pragma once

#include <chrono>
#include <cstdint>

namespace common {

// Milliseconds since the Unix epoch, saturating at the largest 64-bit value; 0 for a clock
// before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);
std::uint64_t unix_millis_now();

}  // namespace common
