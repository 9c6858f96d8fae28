// An exclusive lock on a state folder, so that two nodes never write one journal. The lock is an
// flock(2) on "<folder>/lock", held as long as the object lives; the kernel drops it when the
// process ends, however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace journal {

// Whether the node may open and write `file` of its state folder: absent (it will create it) or
// a regular file with one name. A symbolic link, a hard link, a folder or a special file is
// refused with a text naming the file and what it is: whatever it leads to stays untouched.
common::Result<void, std::string> check_own_file(const std::filesystem::path& file);

class FolderLock {
 public:
  static constexpr const char* kFileName = "lock";

  // What refused the lock.
  enum class Refusal {
    held,    // another process (or another lock object of this process) holds it
    unsafe,  // "lock" is not a regular file of its own (check_own_file)
    failed,  // the folder or file cannot be created, opened or locked
  };
  struct Error {
    Refusal refusal;
    std::string message;
    int os_error = 0;  // errno of the step that failed, when one did (EWOULDBLOCK: held)
  };

  // Creates `dir` when missing and takes the lock without waiting. A held lock's text names the
  // folder and, when the holder wrote it, the holder's process id.
  static common::Result<FolderLock, Error> acquire(const std::filesystem::path& dir);

  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace journal
