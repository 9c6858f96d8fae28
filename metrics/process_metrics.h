// The standard process metrics (process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes, process_start_time_seconds),
// read from /proc at every scrape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "metrics/registry.h"

namespace metrics {

// The fields of /proc/<pid>/stat that the process metrics use (clock ticks and pages as the
// kernel gives them).
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};

// Parses the one line of /proc/<pid>/stat. The command name (in parentheses) may hold spaces
// and parentheses itself, so the fields are counted from its last ")".
common::Result<ProcStat, std::string> parse_proc_stat(std::string_view text);
// The "btime" line of /proc/stat: boot time in seconds since the epoch.
common::Result<std::uint64_t, std::string> parse_boot_time(std::string_view proc_stat);

// Adds a collector that writes the process metrics of this process. A /proc file that cannot
// be read leaves its series out of that scrape.
void register_process_metrics(Registry& registry);

}  // namespace metrics
