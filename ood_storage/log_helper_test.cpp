/*
 * Captures stderr around a step and searches the text for the step logger's lines. Each test sets
 * the log filter before its step runs, and the fixture puts it back to errors afterwards, because
 * the logger being replaced is shared by the tests. The cases are an early return, a coroutine
 * destroyed while suspended, and a filter that drops info lines.
 */
#include "ood_storage/log_helper.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"

namespace ood_storage {
namespace {

namespace asio = boost::asio;

class LogObjectTest : public ::testing::Test {
 protected:
  void TearDown() override { set_filter("error"); }
  static void set_filter(const char* filter) {
    logger::replace_logger(
        std::make_shared<logger::WorkingLogger>(logger::Filter::parse(filter), false));
  }
};

// Fails early, the way a step ends with an error.
std::optional<int> step_that_fails(int& line) {
  // The macro records the line it expands on, so this statement must stay directly above it for
  // the + 1 to hold.
  line = __LINE__ + 1;
  OOD_LOG_OBJECT(step, "upload_file a b c");
  return std::nullopt;
}

TEST_F(LogObjectTest, LogsStartAtOnceAndCompleteWhenAnEarlyReturnEndsTheScope) {
  set_filter("ood_storage::log_helper=info");
  int line = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(step_that_fails(line));
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string text =
      "[" + std::string(__FILE__) + ":" + std::to_string(line) + "] upload_file a b c";
  const auto start = out.find("INFO  ood_storage::log_helper] " + text + " start\n");
  const auto complete = out.find("INFO  ood_storage::log_helper] " + text + " complete\n");
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(complete, std::string::npos) << out;
  EXPECT_LT(start, complete);
}

TEST_F(LogObjectTest, ACoroutineDestroyedWhileSuspendedStillLogsComplete) {
  set_filter("ood_storage::log_helper=info");
  ::testing::internal::CaptureStderr();
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        []() -> asio::awaitable<void> {
          OOD_LOG_OBJECT(step, "waiting step");
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    // Long enough for the coroutine to log its start and suspend; the one-hour timer cannot
    // expire, so the complete line can come only from destroying the coroutine's frame.
    io.run_for(std::chrono::milliseconds(20));
  }  // the context goes with the coroutine still waiting
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("] waiting step start\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] waiting step complete\n"), std::string::npos) << out;
}

TEST_F(LogObjectTest, WritesNothingBelowInfoButTheStepStillRuns) {
  set_filter("warn");
  int line = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(step_that_fails(line));
  // Set before the logger is built, so a nonzero value proves the step's body ran.
  EXPECT_NE(line, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace ood_storage
