/*
 * Reads a file through a POSIX descriptor in chunks until end of file, then validates the text as
 * a whole, since a multi-byte sequence may straddle two chunks. Each return after a successful
 * open closes the descriptor first.
 */
#include "common/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace common {

Result<std::string, std::string> read_text_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory can be opened read-only and fstat() succeeds on it, so errno says nothing and
    // EISDIR is supplied. The code is saved before close(), which may change errno.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return unexpected(std::string(std::strerror(err)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace common
