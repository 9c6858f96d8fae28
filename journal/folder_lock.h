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

  // Creates `dir` when missing and takes the lock without waiting. Fails when another process
  // (or another lock object of this process) holds it; the text names the folder and, when the
  // holder wrote it, the holder's process id.
  static common::Result<FolderLock, std::string> acquire(const std::filesystem::path& dir);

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
