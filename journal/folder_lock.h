// An exclusive lock on a state folder, so that two nodes never write one journal. The lock is an
// flock(2) on "<folder>/lock", held as long as the object lives; the kernel drops it when the
// process ends, however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace journal {

class FolderLock {
 public:
  static constexpr const char* kFileName = "lock";

  // Why the lock could not be had: a text naming the folder (and, when another process holds
  // the lock and wrote it, the holder's process id) and the errno of the step that failed
  // (EWOULDBLOCK: another process holds it).
  struct Failure {
    std::string message;
    int os_error = 0;
  };

  // Creates `dir` when missing and takes the lock without waiting. Fails when another process
  // (or another lock object of this process) holds it, or the folder or lock file cannot be
  // created or opened.
  static common::Result<FolderLock, Failure> acquire(const std::filesystem::path& dir);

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
