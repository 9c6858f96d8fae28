// Shared by the journal's tests: a temporary state folder, a settable clock and a gate that
// holds the writer inside its next commit.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "journal/types.h"

namespace journal::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::temp_directory_path() /
        ("journal-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Wall-clock time under the test's control, in milliseconds since the epoch.
class FakeClock {
 public:
  Clock clock() {
    return [this] { return Time(std::chrono::milliseconds(now_.load())); };
  }
  void set(std::int64_t ms) { now_ = ms; }
  void advance(std::chrono::milliseconds d) { now_ += d.count(); }
  Time now() const { return Time(std::chrono::milliseconds(now_.load())); }

 private:
  std::atomic<std::int64_t> now_{1'700'000'000'000};
};

// Installed as Options::before_commit. While closed, the writer blocks inside the hook (its
// transaction open, nothing delivered); fail_next() makes the next commit to arrive fail.
class CommitGate {
 public:
  std::function<Result<void>()> hook() {
    return [this]() -> Result<void> {
      std::unique_lock lk(mu_);
      ++arrived_;
      std::optional<Error> fail = std::move(fail_);
      fail_.reset();
      cv_.notify_all();
      // Bounded, so that a test that fails with the gate closed ends instead of hanging.
      if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return open_; }))
        ADD_FAILURE() << "a commit was held at the gate for 30 s";
      if (fail) return common::unexpected(std::move(*fail));
      return {};
    };
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void fail_next(Error e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  // Waits until `n` commits in all have reached the gate.
  bool wait_arrived(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
  std::optional<Error> fail_;
};

// The bytes of a file ("" when it cannot be read).
inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites `count` pages of a database file from page `first` on (numbered from 1, as SQLite
// does) with bytes no B-tree page holds. By default every page but the first (the header and the
// schema): the file still opens, and every table and index is damaged.
inline void damage_pages(const std::filesystem::path& file, off_t first = 2,
                         off_t count = 1'000'000'000) {
  constexpr off_t kPage = 4096;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_GT(st.st_size, 2 * kPage) << "too small to damage: " << file;
  const std::string junk(kPage, '\xa5');
  ASSERT_LE(first * kPage, st.st_size) << "no page " << first << " in " << file;
  for (off_t at = (first - 1) * kPage; at + kPage <= st.st_size && at < (first - 1 + count) * kPage;
       at += kPage)
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), at), kPage);
  ::close(fd);
}

}  // namespace journal::testing
