#include "common/timing.h"

#include <limits>

namespace common {

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto sub_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since - std::chrono::seconds(secs))
          .count();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t s = static_cast<std::uint64_t>(secs);
  if (s > kMax / 1000) return kMax;
  std::uint64_t ms = s * 1000;
  if (ms > kMax - static_cast<std::uint64_t>(sub_ms)) return kMax;
  return ms + static_cast<std::uint64_t>(sub_ms);
}

std::uint64_t unix_millis_now() {
  return unix_millis(std::chrono::system_clock::now());
}

}  // namespace common
