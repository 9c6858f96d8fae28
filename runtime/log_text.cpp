/*
 * Formats a system clock time as UTC text by splitting it into days, time of day and a fraction of
 * a second.
 */
#include "runtime/log_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace runtime {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down keeps the fraction non-negative before 1970 too: -1 ns becomes second -1 and
  // fraction 999'999'999.
  auto secs = floor<seconds>(ns);
  const auto frac = static_cast<std::int64_t>((ns - secs).count());  // 0 .. 999'999'999
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss hms{secs - days};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The shortest form that loses nothing is used: 7'000'000 ns gives ".007", 123'450'000 ns gives
  // ".123450".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace runtime
