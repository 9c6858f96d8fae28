// The process's file descriptor limit and the share of it that HTTP connections may take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// The soft RLIMIT_NOFILE; UINT64_MAX when unlimited or unreadable.
std::uint64_t descriptor_limit();

// Raises the soft RLIMIT_NOFILE to the hard one (a no-op when it is there already or the kernel
// refuses) and returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// How many connections a server may hold open: at most `configured`, and few enough that the
// descriptors the rest of the process needs stay free (its event loops and listeners, the object
// stack's connections of the requests in flight, the reporting channel, the journal, the log).
// At least 1.
std::size_t connection_cap(std::size_t configured, std::uint64_t descriptor_limit);

}  // namespace engine
