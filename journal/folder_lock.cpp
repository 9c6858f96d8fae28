#include "journal/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// What a file of the state folder is when it is not one the node may use; empty when it may.
std::string unsafe_kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (!S_ISREG(st.st_mode)) return "a special file";
  if (st.st_nlink > 1) return "a hard link (a file with " + std::to_string(st.st_nlink) + " names)";
  return {};
}

std::string unsafe_text(const std::filesystem::path& file, const std::string& kind) {
  return folder_text(file) + " is " + kind +
         ", not a regular file of its own: the node leaves it untouched and does not start";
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

common::Result<void, std::string> check_own_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return common::unexpected("cannot look at " + folder_text(file) + ": " + std::strerror(errno));
  }
  const std::string kind = unsafe_kind(st);
  if (!kind.empty()) return common::unexpected(unsafe_text(file, kind));
  return {};
}

common::Result<FolderLock, FolderLock::Error> FolderLock::acquire(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return common::unexpected(Error{Refusal::failed,
                                    "cannot create the state folder " + folder_text(dir) + ": " +
                                        ec.message(),
                                    ec.value()});
  }
  const std::filesystem::path file = dir / kFileName;
  // Looked at before it is opened, so that a device node is never even opened; O_NOFOLLOW and
  // the fstat below close the gap to the open.
  if (auto own = check_own_file(file); !own)
    return common::unexpected(Error{Refusal::unsafe, std::move(own).error()});
  const int fd =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return common::unexpected(Error{Refusal::unsafe, unsafe_text(file, "a symbolic link")});
    return common::unexpected(Error{
        Refusal::failed, "cannot open " + folder_text(file) + ": " + std::strerror(err), err});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !unsafe_kind(st).empty()) {
    const std::string kind = unsafe_kind(st);
    ::close(fd);
    return common::unexpected(
        Error{Refusal::unsafe, unsafe_text(file, kind.empty() ? "unreadable" : kind)});
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    Error error{Refusal::failed, {}, err};
    if (err == EWOULDBLOCK) {
      const std::string pid = holder_pid(fd);
      error = Error{Refusal::held,
                    "the state folder " + folder_text(dir) + " is in use by another pin-node" +
                        (pid.empty() ? std::string() : " (process " + pid + ")"),
                    err};
    } else {
      error.message = "cannot lock " + folder_text(file.string()) + ": " + std::strerror(err);
    }
    ::close(fd);
    return common::unexpected(std::move(error));
  }
  // For the error of the next node that tries; the lock itself does not depend on it. Only a
  // file of this user is rewritten: one another user left there is locked as it is.
  if (st.st_uid == ::geteuid()) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace journal
