/*
 * Keeps an AccessControl in step with a tokens file. open reads the file once and fails if it
 * cannot; start then runs a thread that wakes at each interval, or early for reload and stop. At
 * each turn check compares the file's stamp with the last one and, on a change or a forced reload,
 * swaps in a whole new set. A file that fails to read or parse leaves the previous set in force.
 * The flags that wake the thread are shared under mutex_.
 */
#include "auth/token_watcher.h"

#include <pthread.h>

#include "common/debug_text.h"
#include "common/text_file.h"
#include "logger/logger.h"

namespace auth {
namespace {

constexpr const char* kTarget = "auth";

// The cast comes before the multiplication so that it is done in 64 bits.
std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

// Any failure of stat gives the default stamp, so a file that disappears counts as a change, and
// so does its return.
FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  // Size and modification time alone can miss an edit: a file renamed into place brings another
  // inode, and the change time moves even when the modification time is set back.
  return FileStamp{
      true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

common::Result<std::vector<TokenEntry>, std::string> read_token_file(const std::string& path) {
  const std::string where = "tokens file " + common::quoted_debug(path);
  auto text = common::read_text_file(path.c_str());
  if (!text) return common::unexpected(where + ": cannot be read: " + text.error());
  auto parsed = parse_token_file(*text);
  if (!parsed) return common::unexpected(where + ": " + parsed.error());
  return std::move(parsed).value();
}

common::Result<std::unique_ptr<TokenWatcher>, std::string> TokenWatcher::open(
    std::string path, bool protect_probes, std::chrono::milliseconds interval) {
  // The stamp first: a change while the file is read is seen at the next look.
  const FileStamp stamp = stamp_of(path);
  auto entries = read_token_file(path);
  if (!entries) return common::unexpected(std::move(entries).error());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
    PIN_LOG_WARN(kTarget,
                 "tokens file {} can be written by every user, who could add a token of their "
                 "own: make it writable by its owner only (chmod o-w)",
                 common::quoted_debug(path));
  }
  auto access = std::make_shared<AccessControl>(
      std::make_shared<const TokenSet>(std::move(entries).value()), protect_probes);
  PIN_LOG_INFO(kTarget, "access control on: {} tokens from {}", access->tokens()->size(),
               common::quoted_debug(path));
  return std::unique_ptr<TokenWatcher>(
      new TokenWatcher(std::move(path), std::move(access), stamp, interval));
}

TokenWatcher::TokenWatcher(std::string path, std::shared_ptr<AccessControl> access, FileStamp stamp,
                           std::chrono::milliseconds interval)
    : path_(std::move(path)), access_(std::move(access)), interval_(interval), stamp_(stamp) {}

// The thread uses this object, so it must be joined before the members go; destroying a joinable
// std::thread would also end the process.
TokenWatcher::~TokenWatcher() {
  stop();
}

// A second call while the thread runs does nothing. stopping_ is not cleared here, so a watcher
// once stopped does not watch again.
void TokenWatcher::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tokens");
    run();
  });
}

void TokenWatcher::reload() {
  {
    // Set under the mutex, so that the wake-up cannot fall between the thread's test of the flags
    // and its sleep. Being a flag and not a count, several requests before the thread wakes lead
    // to one read.
    std::lock_guard lock(mutex_);
    reload_ = true;
  }
  wake_.notify_one();
}

void TokenWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Waits for a read in progress to finish. Calling stop again, or without start, finds nothing to
  // join.
  if (thread_.joinable()) thread_.join();
}

void TokenWatcher::run() {
  for (;;) {
    bool force = false;
    {
      std::unique_lock lock(mutex_);
      // A flag already set returns at once without sleeping. A timeout leaves force false, so the
      // file is read only if its stamp changed.
      wake_.wait_for(lock, interval_, [this] { return stopping_ || reload_; });
      if (stopping_) return;
      force = reload_;
      reload_ = false;
    }
    // The file is read without the lock: a reload asked for meanwhile waits for the next turn.
    check(force);
  }
}

// True only when a new set was put in place; false both for an unchanged file and for one that
// failed.
bool TokenWatcher::check(bool force) {
  const FileStamp stamp = stamp_of(path_);
  if (!force && stamp == stamp_) return false;
  // Kept even if the read below fails, so a broken file is reported once and not at every
  // interval. It is tried again when it changes or a reload is asked for.
  stamp_ = stamp;
  auto entries = read_token_file(path_);
  if (!entries) {
    const std::size_t kept = access_->tokens()->size();
    PIN_LOG_ERROR(kTarget, "{}; the {} {} read before stay in force", entries.error(), kept,
                  kept == 1 ? "token" : "tokens");
    return false;
  }
  auto tokens = std::make_shared<const TokenSet>(std::move(entries).value());
  // Counted now, because the pointer is moved away on the next line.
  const std::size_t count = tokens->size();
  access_->replace(std::move(tokens));
  PIN_LOG_INFO(kTarget, "tokens file {} read again: {} tokens", common::quoted_debug(path_), count);
  return true;
}

}  // namespace auth
