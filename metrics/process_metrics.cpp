/*
 * Turns what the kernel says about the running process into metric families, anew at each scrape.
 * The collector reads /proc/self/stat once and uses that one parsed record for CPU time, memory
 * and start time; descriptors and their limit come from their own sources. Each source may fail
 * alone, and then the families that depend on it are left out, header included, while the rest are
 * still written. The two parsers work on text alone, so they can be tested without /proc.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace metrics {
namespace {

// A small /proc file whole, or nothing.
std::optional<std::string> read_small_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // The loop runs until read returns 0, because files in /proc do not report a usable size
  // beforehand.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; this is not an error, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // A failed read drops the part already collected, so a caller never parses half a file.
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// True only if the whole of `s` is a decimal number that fits. from_chars stops at the first other
// character, so "2x0" reads as 2 and is refused by the end check; an empty string, a sign or an
// overflow is refused as well. Use `out` only after true, as it may already hold the partial
// value.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  // No value rather than 0, so the caller omits the series instead of reporting no open files.
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  ::closedir(dir);
  return n;  // counts the directory's own descriptor, like every process collector does
}

void write_process_metrics(TextWriter& out) {
  // Both values are fixed while the process runs, so they are asked for once, on the first scrape;
  // initialization of a local static is thread-safe if scrapes overlap.
  static const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::optional<ProcStat> stat;
  if (auto text = read_small_file("/proc/self/stat")) {
    if (auto parsed = parse_proc_stat(*text)) stat = *parsed;
  }
  if (stat) {
    out.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               Type::Counter);
    // With 100 ticks per second, 250 user and 75 system ticks give 3.25 seconds.
    out.sample("process_cpu_seconds_total", {},
               static_cast<double>(stat->utime_ticks + stat->stime_ticks) / kTicks);
  }
  if (auto fds = count_open_fds()) {
    out.family("process_open_fds", "Number of open file descriptors.", Type::Gauge);
    out.sample("process_open_fds", {}, *fds);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.family("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge);
    // rlim_cur is the soft limit, the one the kernel enforces now, not the ceiling it may be
    // raised to.
    out.sample("process_max_fds", {}, static_cast<double>(limit.rlim_cur));
  }
  if (stat) {
    out.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge);
    out.sample("process_virtual_memory_bytes", {}, stat->vsize_bytes);
    out.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
    out.sample("process_resident_memory_bytes", {}, static_cast<double>(stat->rss_pages) * kPage);
  }
  std::optional<double> start;
  // The kernel gives the start in ticks since boot, so the boot time is needed as well. With boot
  // at 1700000000, 123456 ticks at 100 per second give 1700001234.56.
  if (auto text = read_small_file("/proc/stat"); stat && text) {
    if (auto boot = parse_boot_time(*text))
      start = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / kTicks;
  }
  if (start) {
    out.family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", Type::Gauge);
    out.sample("process_start_time_seconds", {}, *start);
  }
}

}  // namespace

common::Result<ProcStat, std::string> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return common::unexpected(std::string("no \")\" in stat"));
  std::string_view rest = text.substr(close + 1);
  // Fields from the 3rd (state) on, separated by single spaces.
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    // Only the line's closing newline or trailing blanks were left; without this an empty field
    // would be added.
    if (rest.empty()) break;
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // Field n (1-based, as proc(5) numbers them) is fields[n - 3].
  constexpr std::size_t kUtime = 14, kStime = 15, kStart = 22, kVsize = 23, kRss = 24;
  // Field 24 sits at index 21, so 22 entries are needed. The pid and the command name were cut off
  // before the split, hence the 2 added back in the message: "1 (x) S 1 2 3" counts as 6 fields.
  if (fields.size() < kRss - 2)
    return common::unexpected("stat has " + std::to_string(fields.size() + 2) +
                              " fields, needs at least 24");
  ProcStat s;
  const std::pair<std::size_t, std::uint64_t*> wanted[] = {{kUtime, &s.utime_ticks},
                                                           {kStime, &s.stime_ticks},
                                                           {kStart, &s.start_ticks},
                                                           {kVsize, &s.vsize_bytes},
                                                           {kRss, &s.rss_pages}};
  // Only the wanted fields are parsed, so negative values elsewhere in the line do no harm.
  for (auto [n, out] : wanted) {
    if (!parse_u64(fields[n - 3], *out))
      return common::unexpected("stat field " + std::to_string(n) + " is not a number: \"" +
                                std::string(fields[n - 3]) + "\"");
  }
  return s;
}

common::Result<std::uint64_t, std::string> parse_boot_time(std::string_view proc_stat) {
  std::string_view rest = proc_stat;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The first matching line decides: if its value is not a number, the search ends with an
    // error.
    if (line.starts_with("btime ")) {
      std::uint64_t v = 0;
      if (parse_u64(line.substr(6), v)) return v;
      return common::unexpected("btime is not a number: \"" + std::string(line) + "\"");
    }
  }
  return common::unexpected(std::string("no btime line"));
}

void register_process_metrics(Registry& registry) {
  // This list must match the names write_process_metrics writes, as it is what reserves them in
  // the registry. A second call on the same registry aborts, because the names are already
  // claimed.
  registry.add_collector({"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                          "process_virtual_memory_bytes", "process_resident_memory_bytes",
                          "process_start_time_seconds"},
                         write_process_metrics);
}

}  // namespace metrics
