/*
 * Filters log messages by target and level, formats them as text or JSON and writes them to a file
 * descriptor. The free log() takes a shared lock on one process-wide slot and hands the message to
 * the WorkingLogger there, which checks its filter, builds the line and passes it through an
 * spdlog sink to write_or_drop(). replace_logger() swaps that logger under the exclusive lock and
 * publishes its filter's most verbose level in g_max_level. No setup call is required: the first
 * use of the slot builds a logger from the environment, with "error" as the default filter.
 */
#include "logger/logger.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/meta.h"

namespace logger {

// The most verbose level that the default or a directive of the installed filter allows; a single
// target may be limited to less. It stays at Error until slot() first runs.
std::atomic<int> g_max_level{static_cast<int>(Level::Error)};

namespace {

constexpr const char* kFilterVar = "PIN_LOG";
constexpr const char* kStyleVar = "PIN_LOG_STYLE";
constexpr const char* kFormatVar = "PIN_LOG_FORMAT";

// How long a line already partly written may wait for the rest to be taken.
constexpr std::chrono::milliseconds kFinishLineLimit{100};

std::atomic<std::uint64_t> g_dropped{0};

// Ignores case. On failure `out` is left untouched, so a caller may read it only after true.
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

// Each name is padded to five characters: the columns line up, and log() relies on that width when
// it colours the level.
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

// Writes each formatted line with write_or_drop: spdlog's own stream sinks go through stdio,
// which can leave half a line behind on a full non-blocking output.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 private:
  // base_sink calls this with its mutex held, so lines from several threads do not mix. The result
  // can be ignored because write_or_drop() has already counted a dropped line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)write_or_drop(fd_, std::string_view(line.data(), line.size()));
  }
  // Nothing is buffered here, so there is nothing to flush.
  void flush_() override {}

  int fd_;
};

std::shared_ptr<spdlog::logger> make_sink(int fd) {
  auto l = std::make_shared<spdlog::logger>("pin", std::make_shared<FdSink>(fd));
  // The text arrives fully formatted, so the pattern adds only the line end. Filtering has
  // happened by then too, hence the lowest threshold on the next line.
  l->set_pattern("%v");
  l->set_level(spdlog::level::trace);
  return l;
}

// The sink of `fd`; standard error has one for the whole process, so that loggers swapped
// while threads log still write one line at a time.
std::shared_ptr<spdlog::logger> sink_for(int fd) {
  static const std::shared_ptr<spdlog::logger> stderr_sink = make_sink(STDERR_FILENO);
  return fd == STDERR_FILENO ? stderr_sink : make_sink(fd);
}

// The level's name without the padding of the line format.
std::string_view json_level_name(Level level) {
  const std::string_view name = level_name(level);
  // "WARN " becomes "WARN"; "ERROR" has no space, so find() gives npos and substr() keeps the
  // whole name.
  return name.substr(0, name.find(' '));
}

// "2026-12-16T14:00:00.123456789Z" for now.
std::string timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fills the caller's own buffer, so threads that log at once do not share a result as
  // they would with gmtime.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<WorkingLogger> logger;
};

Slot& slot() {
  // The language runs this initialiser once even when several threads arrive together. The slot is
  // not deleted, so code that logs while the process exits still finds it.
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

// True for the first caller only: the exchange succeeds just while the count is 0, so the count
// does not go beyond 1.
bool register_shim() {
  int expected = 0;
  return g_registered.compare_exchange_strong(expected, 1);
}

}  // namespace

// Reads a comma-separated list. "warn, journal=debug,logger" sets the default to Warn, journal to
// Debug and logger to Trace; "=info" sets the default as well. When the default is given more than
// once, the last one wins.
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
      // Level names are tried first, so a module called "debug" can only be named in the form
      // "debug=trace".
      if (parse_level(part, level)) {
        f.default_level = level;
      } else {
        // A bare module path enables everything below it.
        f.directives.emplace_back(std::string(part), Level::Trace);
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    // The split is at the first '=', so "a=b=info" has the unknown level "b=info" and is skipped
    // whole.
    if (!parse_level(trim(part.substr(eq + 1)), level)) continue;  // unknown level: ignored
    if (target.empty()) {
      f.default_level = level;
    } else {
      f.directives.emplace_back(std::string(target), level);
    }
  }
  return f;
}

// The longest matching directive wins, and a match must end at a "::" boundary. With journal=warn
// and journal::store=debug, "journal::store::x" gets Debug, "journal::types" gets Warn and
// "journals" gets the default.
Level Filter::level_for(std::string_view target) const {
  Level best = default_level;
  size_t best_len = 0;
  bool found = false;
  for (const auto& [t, level] : directives) {
    bool match = target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t &&
                                 target.substr(t.size(), 2) == "::");
    // With >=, the later of two directives for the same target wins.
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

// Colour is dropped for JSON, where the escape codes would break the syntax of the line.
WorkingLogger::WorkingLogger(Filter filter, bool colour, Format format, int fd)
    : filter_(std::move(filter)),
      colour_(colour && format == Format::Line),
      format_(format),
      sink_(sink_for(fd)) {}

std::shared_ptr<WorkingLogger> WorkingLogger::from_env(std::string_view default_filter) {
  const char* env = std::getenv(kFilterVar);
  // A variable that is set but empty still replaces default_filter; parsing it yields a Filter
  // with its built-in default level.
  Filter filter = Filter::parse(env != nullptr ? std::string_view(env) : default_filter);
  const char* style = std::getenv(kStyleVar);
  std::string_view s = style != nullptr ? style : "auto";
  // Values other than "always" and "never" act like "auto": colour only when standard error is a
  // terminal.
  bool colour = s == "always" || (s != "never" && ::isatty(STDERR_FILENO) == 1);
  const char* format = std::getenv(kFormatVar);
  const bool json = format != nullptr && std::string_view(format) == "json";
  return std::make_shared<WorkingLogger>(std::move(filter), colour,
                                         json ? Format::Json : Format::Line);
}

// Off is a filter setting and not a level to log at, so a message carrying it is refused whatever
// the filter says.
bool WorkingLogger::enabled(Level level, std::string_view target) const {
  return level != Level::Off &&
         static_cast<int>(level) <= static_cast<int>(filter_.level_for(target));
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{} {} {}] {}", timestamp(), level_name(level), target, message);
}

std::string format_json(Level level, std::string_view target, std::string_view message) {
  std::string out;
  // The fixed text, the 30-character timestamp, the level and the quotes take at most 76 bytes;
  // only escaped characters can make the string grow further.
  out.reserve(80 + target.size() + message.size());
  out += "{\"ts\":\"";
  out += timestamp();
  out += "\",\"level\":\"";
  out += json_level_name(level);
  out += "\",\"target\":";
  common::append_json_string(out, target);
  out += ",\"msg\":";
  common::append_json_string(out, message);
  out += '}';
  return out;
}

// When a non-blocking output is full before the first byte is out, the line is dropped at once, so
// logging does not stall the caller. On a blocking descriptor write() simply waits.
bool write_or_drop(int fd, std::string_view data) {
  std::size_t done = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done > 0) {
      // Part of the line is out: give the reader a moment to take the rest.
      const auto now = std::chrono::steady_clock::now();
      // Set once per line, so repeated partial writes share the same 100 ms instead of each
      // starting a new wait.
      if (!deadline) deadline = now + kFinishLineLimit;
      // Rounded up, because a remainder below 1 ms would otherwise become 0 and end the wait
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
    }
    // Reached when the output is full, the wait ran out or failed, or write() failed for another
    // reason. It counts one per line, however many bytes were left.
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

std::uint64_t dropped_lines() {
  return g_dropped.load(std::memory_order_relaxed);
}

void WorkingLogger::log(Level level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return;
  if (format_ == Format::Json) {
    // Called with a single argument, info() takes the text as it is, so braces in a message are
    // not read as format fields.
    sink_->info(format_json(level, target, message));
    return;
  }
  std::string line = format_line(level, target, message);
  if (colour_) {
    // Colour only the level, as "[time LEVEL target]" stays readable in any terminal.
    auto pos = line.find(' ') + 1;
    // The timestamp contains no space, so the first space ends it and the next five characters are
    // the padded level.
    line = line.substr(0, pos) + level_colour(level) + line.substr(pos, 5) + "\x1b[0m" +
           line.substr(pos + 5);
  }
  sink_->info(line);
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
  // `logger` must not be null. Its level is read here because the pointer is moved away below.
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
  // Held for the whole write: threads can log side by side, while replace_logger() waits until the
  // lines under way are done.
  std::shared_lock lock(s.mutex);
  s.logger->log(level, target, message);
}

void flush() {}

int registered_shims() {
  return g_registered.load();
}

}  // namespace logger
