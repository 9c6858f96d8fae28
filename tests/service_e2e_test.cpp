// The node as a service manager sees it: readiness, watchdog keep-alives and the stop, over a
// notify socket of the test's own (NOTIFY_SOCKET), with the real binaries.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tests/pipeline_fixture.h"

namespace {

using namespace pipeline;

// A datagram socket posing as the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind the notify socket");
  }
  ~NotifySocket() { ::close(fd_); }
  const fs::path& path() const { return path_; }

  // The next message, or "" when none came within `limit`.
  std::string receive(std::chrono::milliseconds limit = 10s) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // The next message other than a keep-alive.
  std::string receive_state(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return {};
      std::string m = receive(left);
      if (m != "WATCHDOG=1") return m;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

using Service = Pipeline;

TEST_F(Service, TellsTheManagerWhenReadyAliveAndStopping) {
  NotifySocket manager(root_ / "notify");
  // Keep-alives every 200 ms.
  node_env_ = {"NOTIFY_SOCKET=" + manager.path().string(), "WATCHDOG_USEC=400000"};
  start_stack();
  start_sink();
  launch_node();

  // Ready means listening with the journal open: the status API answers at once.
  ASSERT_EQ(manager.receive(), "READY=1") << node_.describe();
  EXPECT_EQ(get_json("/pins").at("count"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.receive(2s), "WATCHDOG=1") << i;

  ASSERT_EQ(::kill(node_.pid(), SIGTERM), 0);
  EXPECT_EQ(manager.receive_state(), "STOPPING=1");
  EXPECT_EQ(node_.wait_exit(10s), 0) << node_.describe();
  // Nothing after the stop: no readiness again, and keep-alives ended with the event loop.
  std::string after;
  while (!(after = manager.receive(300ms)).empty()) EXPECT_EQ(after, "WATCHDOG=1");
}

}  // namespace
