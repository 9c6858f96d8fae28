#include "cli/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace cli {

common::Result<std::string, std::string> read_config_text(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return common::unexpected(std::string(std::strerror(err)));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return common::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!common::is_valid_utf8(text))
    return common::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

common::Result<RunConfig, Exit> load_run_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return common::unexpected(Exit{1, "error: cannot find config file.\n", ""});
  auto text = read_config_text(path.c_str());
  if (!text)
    return common::unexpected(
        Exit{1, "error: cannot read config file: " + text.error() + "\n", ""});
  RunConfig run;
  auto parsed = common::Config::parse(*text);
  if (!parsed) {
    run.notice = "eeee" + parsed.error() + "\n";
  } else {
    run.settings.config = std::move(parsed).value();
  }
  auto node = common::NodeConfig::parse(*text);
  if (!node) {
    std::string lines = run.notice;
    for (const std::string& problem : node.error()) lines += "error: " + problem + "\n";
    return common::unexpected(Exit{1, std::move(lines), ""});
  }
  run.settings.node = std::move(node).value();
  return run;
}

}  // namespace cli
