// Process-wide logging. Code logs through the PIN_LOG_* macros; a record above the current
// maximum level costs one relaxed atomic comparison and is never formatted.
//
// The installed logger is a permanent forwarder (the shim); the logger that filters and writes
// sits in a replaceable slot, so the filter and the format can be swapped while threads log.
//
// Environment:
//   PIN_LOG        filter: comma-separated directives, each a bare level ("info") or
//                  target=level ("engine::http_node=debug"). A target matches its own module path
//                  and every path below it ("engine" matches "engine::http_node"); the longest
//                  matching target wins. Levels: off, error, warn, info, debug, trace.
//   PIN_LOG_STYLE  colour: "auto" (default: colour only when standard error is a terminal),
//                  "always" or "never".
//   PIN_LOG_FORMAT "line" (default) or "json"; anything else counts as "line".
// Line format on standard error:
//   [2026-12-16T14:00:00.123456789Z INFO  engine::http_node] message
// JSON format, one object per line, for log shippers (never coloured; always valid UTF-8:
// a byte that is not part of valid UTF-8 becomes U+FFFD):
//   {"ts":"2026-12-16T14:00:00.123456789Z","level":"INFO","target":"engine::http_node","msg":"message"}
//
// A line that cannot be written is dropped, never fatal and never waited for: a reader that
// went away (EPIPE; SIGPIPE is ignored by the node), a non-blocking output that is full
// (EAGAIN), any other write error. Only a line already partly written is given up to 100 ms to
// be finished, so the stream keeps whole lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace logger {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The facade's global maximum level: records above it are skipped before the shim.
extern std::atomic<int> g_max_level;

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Parsed filter directives.
struct Filter {
  Level default_level = Level::Error;
  std::vector<std::pair<std::string, Level>> directives;  // target -> level

  static Filter parse(std::string_view text);
  Level level_for(std::string_view target) const;
  Level max_level() const;
};

enum class Format { Line, Json };

// The working logger: filters records and writes formatted lines to standard error (or `fd`).
class WorkingLogger {
 public:
  WorkingLogger(Filter filter, bool colour, Format format = Format::Line, int fd = 2);
  // Builds one from PIN_LOG / PIN_LOG_STYLE / PIN_LOG_FORMAT, with `default_filter` when
  // PIN_LOG is unset.
  static std::shared_ptr<WorkingLogger> from_env(std::string_view default_filter);

  bool enabled(Level level, std::string_view target) const;
  void log(Level level, std::string_view target, std::string_view message) const;
  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  bool colour_;
  Format format_;
  std::shared_ptr<spdlog::logger> sink_;  // writes whole lines to the output, or drops them
};

// Formats one line as written to standard error (without colour and without the newline).
std::string format_line(Level level, std::string_view target, std::string_view message);
// The same record as one JSON object (without the newline).
std::string format_json(Level level, std::string_view target, std::string_view message);

// Writes all of `data` to `fd`, or drops it (see above); false when dropped.
bool write_or_drop(int fd, std::string_view data);
// Lines dropped since the process started.
std::uint64_t dropped_lines();

void setup();
void setup_with_default(std::string_view default_filter);
void replace_logger(std::shared_ptr<WorkingLogger> logger);

// The shim's operations, as the facade calls them.
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);
void flush();

// How many shims were registered with the facade (always at most one).
int registered_shims();

}  // namespace logger

#define PIN_LOG(level, target, ...)                                         \
  do {                                                                      \
    if (::logger::level_enabled(level) && ::logger::enabled(level, target)) \
      ::logger::log(level, target, ::fmt::format(__VA_ARGS__));             \
  } while (0)

#define PIN_LOG_ERROR(target, ...) PIN_LOG(::logger::Level::Error, target, __VA_ARGS__)
#define PIN_LOG_WARN(target, ...) PIN_LOG(::logger::Level::Warn, target, __VA_ARGS__)
#define PIN_LOG_INFO(target, ...) PIN_LOG(::logger::Level::Info, target, __VA_ARGS__)
#define PIN_LOG_DEBUG(target, ...) PIN_LOG(::logger::Level::Debug, target, __VA_ARGS__)
#define PIN_LOG_TRACE(target, ...) PIN_LOG(::logger::Level::Trace, target, __VA_ARGS__)
