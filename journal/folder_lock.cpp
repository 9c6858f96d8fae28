#include "journal/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/debug_text.h"

namespace journal {

namespace {

std::string folder_text(const std::filesystem::path& dir) {
  return common::quoted_debug(dir.string());
}

// The holder's process id as it wrote it, or nothing.
std::string holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

common::Result<FolderLock, FolderLock::Failure> FolderLock::acquire(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return common::unexpected(Failure{
        "cannot create the state folder " + folder_text(dir) + ": " + ec.message(), ec.value()});
  }
  const std::filesystem::path file = dir / kFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return common::unexpected(
        Failure{"cannot open " + folder_text(file.string()) + ": " + std::strerror(err), err});
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    std::string message;
    if (err == EWOULDBLOCK) {
      const std::string pid = holder_pid(fd);
      message = "the state folder " + folder_text(dir) + " is in use by another pin-node" +
                (pid.empty() ? std::string() : " (process " + pid + ")");
    } else {
      message = "cannot lock " + folder_text(file.string()) + ": " + std::strerror(err);
    }
    ::close(fd);
    return common::unexpected(Failure{std::move(message), err});
  }
  // For the error of the next node that tries; the lock itself does not depend on it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace journal
