#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logger {

std::atomic<int> g_max_level{static_cast<int>(Level::Error)};

namespace {

constexpr const char* kFilterVar = "PIN_LOG";
constexpr const char* kStyleVar = "PIN_LOG_STYLE";

bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF  ";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
    case Level::Off:
      break;
  }
  return "";
}

// The one sink all working loggers write through; spdlog's stderr sink writes each line whole.
std::shared_ptr<spdlog::logger> stderr_sink() {
  static std::shared_ptr<spdlog::logger> sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("pin", std::move(s));
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return sink;
}

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<WorkingLogger> logger;
};

Slot& slot() {
  static Slot* s = [] {
    auto* created = new Slot;  // lives until the process ends
    created->logger = WorkingLogger::from_env("error");
    g_max_level.store(static_cast<int>(created->logger->filter().max_level()),
                      std::memory_order_relaxed);
    return created;
  }();
  return *s;
}

std::atomic<int> g_registered{0};

bool register_shim() {
  int expected = 0;
  return g_registered.compare_exchange_strong(expected, 1);
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    Level level;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) {
        f.default_level = level;
      } else {
        // A bare module path enables everything below it.
        f.directives.emplace_back(std::string(part), Level::Trace);
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    if (!parse_level(trim(part.substr(eq + 1)), level)) continue;  // unknown level: ignored
    if (target.empty()) {
      f.default_level = level;
    } else {
      f.directives.emplace_back(std::string(target), level);
    }
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  Level best = default_level;
  size_t best_len = 0;
  bool found = false;
  for (const auto& [t, level] : directives) {
    bool match = target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t &&
                                 target.substr(t.size(), 2) == "::");
    if (match && (!found || t.size() >= best_len)) {
      best = level;
      best_len = t.size();
      found = true;
    }
  }
  return best;
}

Level Filter::max_level() const {
  Level m = default_level;
  for (const auto& d : directives) m = std::max(m, d.second);
  return m;
}

WorkingLogger::WorkingLogger(Filter filter, bool colour)
    : filter_(std::move(filter)), colour_(colour) {}

std::shared_ptr<WorkingLogger> WorkingLogger::from_env(std::string_view default_filter) {
  const char* env = std::getenv(kFilterVar);
  Filter filter = Filter::parse(env != nullptr ? std::string_view(env) : default_filter);
  const char* style = std::getenv(kStyleVar);
  std::string_view s = style != nullptr ? style : "auto";
  bool colour = s == "always" || (s != "never" && ::isatty(STDERR_FILENO) == 1);
  return std::make_shared<WorkingLogger>(std::move(filter), colour);
}

bool WorkingLogger::enabled(Level level, std::string_view target) const {
  return level != Level::Off &&
         static_cast<int>(level) <= static_cast<int>(filter_.level_for(target));
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z {} {}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos,
                     level_name(level), target, message);
}

void WorkingLogger::log(Level level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return;
  std::string line = format_line(level, target, message);
  if (colour_) {
    // Colour only the level, as "[time LEVEL target]" stays readable in any terminal.
    auto pos = line.find(' ') + 1;
    line = line.substr(0, pos) + level_colour(level) + line.substr(pos, 5) + "\x1b[0m" +
           line.substr(pos + 5);
  }
  stderr_sink()->info(line);
}

void setup() {
  setup_with_default("error");
}

void setup_with_default(std::string_view default_filter) {
  replace_logger(WorkingLogger::from_env(default_filter));
}

void replace_logger(std::shared_ptr<WorkingLogger> logger) {
  // Create the slot first: its lazy creation stores the environment's level, which would
  // otherwise overwrite the level stored here on the first call.
  Slot& s = slot();
  g_max_level.store(static_cast<int>(logger->filter().max_level()), std::memory_order_relaxed);
  {
    std::unique_lock lock(s.mutex);
    s.logger = std::move(logger);
  }
  // Only the first registration succeeds; later calls just swapped the working logger above.
  (void)register_shim();
}

bool enabled(Level level, std::string_view target) {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  return s.logger->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message) {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  s.logger->log(level, target, message);
}

void flush() {}

int registered_shims() {
  return g_registered.load();
}

}  // namespace logger
