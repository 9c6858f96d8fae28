// Keeps the node's token set in step with its tokens file: a thread of its own ("tokens")
// looks at the file's status every second and reads it again when it changed, or at once when
// asked (SIGHUP). A file that cannot be read or does not parse leaves the set as it was, with
// one error line naming the file and the problem.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_set.h"
#include "common/result.h"

namespace auth {

// What tells one version of a file from the next: its identity, size and times (to the
// nanosecond), or that it is not there.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::string& path);

// Reads and parses the tokens file. The error names the file and the problem.
common::Result<std::vector<TokenEntry>, std::string> read_token_file(const std::string& path);

class TokenWatcher {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};

  // Loads the file once (the error names the file and the problem: start-up stops on it) and
  // makes the access control that the watcher keeps up to date. Does not start the thread.
  static common::Result<std::unique_ptr<TokenWatcher>, std::string> open(
      std::string path, bool protect_probes, std::chrono::milliseconds interval = kInterval);
  ~TokenWatcher();
  TokenWatcher(const TokenWatcher&) = delete;
  TokenWatcher& operator=(const TokenWatcher&) = delete;

  const std::shared_ptr<AccessControl>& access() const { return access_; }
  const std::string& path() const { return path_; }

  // Starts the "tokens" thread.
  void start();
  // Reads the file again now, changed or not (from any thread; the thread does the work).
  void reload();
  // Ends the thread. Also done by the destructor.
  void stop();

  // One look at the file: reads it again when its stamp changed since the last look, or when
  // `force`d. Gives whether a new set is in force. The thread's body; tests call it directly.
  bool check(bool force);

 private:
  TokenWatcher(std::string path, std::shared_ptr<AccessControl> access, FileStamp stamp,
               std::chrono::milliseconds interval);
  void run();

  const std::string path_;
  const std::shared_ptr<AccessControl> access_;
  const std::chrono::milliseconds interval_;
  FileStamp stamp_;  // of the version last read (or found unreadable); the thread's own

  std::mutex mutex_;
  std::condition_variable wake_;
  bool reload_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace auth
