#include "service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace service {
namespace {

using namespace std::chrono_literals;

// A datagram socket posing as the service manager's notify socket; NOTIFY_SOCKET names it
// while the fixture lives.
class ManagerSocket {
 public:
  ManagerSocket() {
    char tmpl[] = "/tmp/notify_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

  // The next message, or "" when none came within 5 s.
  std::string receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  bool nothing_pending() {
    char buf[16];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(Notify, SendsEachStateToTheManagerSocket) {
  ManagerSocket manager;
  EXPECT_EQ(notify_ready(), Notified::Sent);
  EXPECT_EQ(manager.receive(), "READY=1");
  EXPECT_EQ(notify_ready("listening on 127.0.0.1:9091\nsecond line"), Notified::Sent);
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=listening on 127.0.0.1:9091 second line");
  EXPECT_EQ(notify_status("3 pins queued"), Notified::Sent);
  EXPECT_EQ(manager.receive(), "STATUS=3 pins queued");
  EXPECT_EQ(notify_watchdog(), Notified::Sent);
  EXPECT_EQ(manager.receive(), "WATCHDOG=1");
  EXPECT_EQ(notify_stopping(), Notified::Sent);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
}

TEST(Notify, SendsNothingWithoutAManager) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notify_ready(), Notified::NoManager);
  EXPECT_EQ(notify_stopping(), Notified::NoManager);
  EXPECT_EQ(notify_watchdog(), Notified::NoManager);
  // A socket that is named but not there is a failure, not a crash or a hang.
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  EXPECT_EQ(notify_ready(), Notified::Failed);
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, WatchdogIntervalIsHalfOfWhatTheManagerAskedFor) {
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(watchdog_interval(), std::nullopt);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  EXPECT_EQ(watchdog_interval(), std::chrono::microseconds(15000000));
  // Meant for another process (a parent that kept its environment): not ours to answer.
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
  EXPECT_EQ(watchdog_interval(), std::nullopt);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(watchdog_interval(), std::chrono::microseconds(15000000));
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

TEST(Notify, WatchdogTimerSendsKeepAlivesFromTheEventLoopUntilStopped) {
  ManagerSocket manager;
  ::setenv("WATCHDOG_USEC", "40000", 1);  // keep-alives every 20 ms
  boost::asio::io_context ctx;
  auto timer = start_watchdog(ctx.get_executor());
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_NE(timer, nullptr);
  // Nothing is sent while the loop does not run: the keep-alives prove the loop is alive.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(manager.nothing_pending());
  std::thread loop([&ctx] {
    auto work = boost::asio::make_work_guard(ctx);
    ctx.run_for(10s);
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.receive(), "WATCHDOG=1") << i;
  timer->stop();
  // A datagram is queued at the socket when its send returns: drain what came before stop(),
  // then five intervals bring nothing more.
  while (!manager.nothing_pending()) {
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(manager.nothing_pending());
  ctx.stop();
  loop.join();
}

TEST(Notify, NoWatchdogTimerUnlessAskedFor) {
  ::unsetenv("WATCHDOG_USEC");
  boost::asio::io_context ctx;
  EXPECT_EQ(start_watchdog(ctx.get_executor()), nullptr);
}

}  // namespace
}  // namespace service
