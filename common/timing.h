#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Milliseconds since the Unix epoch, saturating at the largest 64-bit value; 0 for a clock
// before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);
std::uint64_t unix_millis_now();

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:34:56.789Z" (always three fraction digits,
// so that the texts sort as the times do). Years outside 0000..9999 are clamped to them.
std::string rfc3339_utc_ms(std::chrono::system_clock::time_point t);

// Reads an RFC 3339 date-time: "2024-05-01T12:34:56Z", "2024-05-01t12:34:56.5+02:00". The
// fraction may have any number of digits (nanoseconds are kept); the offset is "Z" or
// "+hh:mm"/"-hh:mm". Nothing for any other text or a date that does not exist. A time beyond
// what the clock holds (before 1677 or after 2262) reads as its first or last instant.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace common
