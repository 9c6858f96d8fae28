// The journal across processes: acknowledged changes survive a SIGKILL, and the folder lock
// holds between processes (and is gone with a killed holder).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/report_codec.h"
#include "journal/test_support.h"
#include "test_support/child_process.h"

namespace journal {
namespace {

using testing::TempDir;

Options options_at(const std::filesystem::path& dir) {
  Options o;
  o.state_dir = dir;
  return o;
}

// A journal_child process with its standard output on a pipe.
class Child {
 public:
  Child(const std::string& mode, const std::string& dir) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test_support::Launch launch;
    launch.out_fd = fds[1];
    process_.start(JOURNAL_CHILD_BINARY, {mode, dir}, launch);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    process_.kill();
    if (out_ >= 0) ::close(out_);
  }

  // The next complete line, or nothing at the end of the output or after 60 s of silence.
  std::optional<std::string> line() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;  // a torn last line stays in the buffer, unused
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void kill9() { ::kill(process_.pid(), SIGKILL); }

  // The exit status (128 + the signal's number for one a signal ended), or -1 when the child
  // still runs after a minute.
  int wait() { return process_.wait_exit(std::chrono::minutes(1)).value_or(-1); }

  pid_t pid() const { return process_.pid(); }

 private:
  test_support::ChildProcess process_;
  int out_ = -1;
  std::string buffer_;
};

TEST(JournalProcess, EveryAcknowledgedChangeSurvivesASigkill) {
  TempDir dir("crash");
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> accepted, pinned;
  for (int round = 0; round < 5; ++round) {
    // Killed at a random moment in a stream of commits.
    const std::size_t kill_after = 100 + rng() % 900;
    Child child("stream", dir.path().string());
    std::size_t acks = 0;
    bool killed = false;
    while (auto l = child.line()) {
      ASSERT_NE(l->rfind("E ", 0), 0u) << *l;
      if (l->rfind("A ", 0) == 0) accepted.insert(l->substr(2));
      if (l->rfind("P ", 0) == 0) pinned.insert(l->substr(2));
      if (!killed && ++acks == kill_after) {
        child.kill9();
        killed = true;  // read on: what was printed before the kill counts too
      }
    }
    ASSERT_TRUE(killed) << "the child ended on its own after " << acks << " lines";
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    OpenReport report;
    auto j = Journal::open(options_at(dir.path()), &report);
    ASSERT_TRUE(j) << j.error().message;
    for (const auto& text : accepted) {
      auto rec = (*j)->async_get(*RequestId::parse(text), blocking);
      ASSERT_TRUE(rec && rec->has_value()) << "acknowledged pin " << text << " lost";
    }
    std::set<std::string> reported;
    auto reports = (*j)->async_reports(0, 1'000'000, blocking);
    ASSERT_TRUE(reports);
    for (const auto& r : *reports) {
      reported.insert(r.request_id.to_string());
      EXPECT_TRUE(decode_report(r.payload));
    }
    for (const auto& text : pinned) {
      auto rec = (*j)->async_get(*RequestId::parse(text), blocking);
      ASSERT_TRUE(rec && rec->has_value());
      EXPECT_EQ((*rec)->state, PinState::pinned) << text;
      EXPECT_EQ((*rec)->report, ReportState::pending) << text;
      EXPECT_TRUE(reported.count(text)) << "the report of " << text << " is lost";
    }
    const Counts c = (*j)->counts();
    EXPECT_EQ(c.pinning, 0u);
    EXPECT_GE(c.queued + c.pinned + c.failed, accepted.size());
    EXPECT_LE(report.failed, 0u);
  }
  EXPECT_GT(pinned.size(), 0u);
}

TEST(JournalProcess, TheFolderLockHoldsBetweenProcesses) {
  TempDir dir("lock");
  const std::string folder = dir.path().string();
  {
    auto j = Journal::open(options_at(dir.path()));
    ASSERT_TRUE(j);
    Child second("open", folder);
    EXPECT_EQ(second.line(), "the state folder \"" + folder +
                                 "\" is in use by another pin-node (process " +
                                 std::to_string(::getpid()) + ")");
    EXPECT_EQ(second.wait(), 3);
  }
  Child holder("hold", folder);
  ASSERT_EQ(holder.line(), "ready");
  auto refused = Journal::open(options_at(dir.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::locked);
  EXPECT_NE(refused.error().message.find("(process " + std::to_string(holder.pid()) + ")"),
            std::string::npos)
      << refused.error().message;
  // A holder that dies leaves no stale lock behind.
  holder.kill9();
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  auto j = Journal::open(options_at(dir.path()));
  EXPECT_TRUE(j) << j.error().message;
}

}  // namespace
}  // namespace journal
