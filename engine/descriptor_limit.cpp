#include "engine/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace engine {

namespace {

// Descriptors kept for everything but the connections: a fixed part for what the process opens
// once (about 20 when idle, more with the reporting channel and the journal), and a share of the
// limit for what grows with the load, mostly the object stack's connections of the status probes
// and deletes in flight.
constexpr std::uint64_t kReservedDescriptors = 64;
constexpr std::uint64_t kReservedShare = 8;  // one eighth of the limit

std::uint64_t soft_limit(const rlimit& l) {
  return l.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : l.rlim_cur;
}

}  // namespace

std::uint64_t descriptor_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::numeric_limits<std::uint64_t>::max();
  return soft_limit(l);
}

std::uint64_t raise_descriptor_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::numeric_limits<std::uint64_t>::max();
  if (l.rlim_cur != l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    // An unlimited hard limit is more than the kernel hands out (fs.nr_open): then the soft
    // limit stays where it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return soft_limit(l);
}

std::size_t connection_cap(std::size_t configured, std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = kReservedDescriptors + descriptor_limit / kReservedShare;
  // A limit too small for the reserve still leaves half of it to the connections.
  const std::uint64_t room =
      descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(configured, room)));
}

}  // namespace engine
