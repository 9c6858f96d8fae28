#include "runtime/pin_worker.h"

#include <chrono>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "logger/logger.h"
#include "runtime/test_support.h"

namespace runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stack::StackError;
using stack::StackErrorCode;
using std::chrono::milliseconds;

PinTask task(std::string id, std::string object = "dir", std::string bucket = "") {
  PinTask t;
  t.id = std::move(id);
  t.object = std::move(object);
  t.bucket = std::move(bucket);
  t.created_at = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;
  t.pubkey = common::Pubkey::default_key();
  return t;
}

common::PutObjectResponse published(const std::string& path) {
  return {"file-of-" + path, {{path + "/a", "leaf-a"}, {path + "/b", "leaf-b"}}, {}};
}

// A clock that moves only when a sleep or an attempt moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<long> sleeps;

  BackoffHooks hooks(double random = 0.5) {
    return {[this] { return now; }, [random] { return random; },
            [this](milliseconds wait) { return sleep(wait); }};
  }
  asio::awaitable<bool> sleep(milliseconds wait) {
    sleeps.push_back(static_cast<long>(wait.count()));
    now += wait;
    co_return true;
  }
};

// The object stack as the worker sees it: answers per path, every call recorded.
struct FakeStack {
  std::vector<std::string> calls;
  // Paths that fail with this error; the rest are published.
  std::map<std::string, StackError> failures;
  FakeClock* clock = nullptr;
  milliseconds attempt_time{0};  // how far each attempt moves the clock
  bool open_succeeds = false;
  int opens = 0;
  int connects = 0;

  stack::Task<common::PutObjectResponse> put(std::string path, common::Pubkey) {
    calls.push_back(path);
    if (clock) clock->now += attempt_time;
    if (auto it = failures.find(path); it != failures.end())
      co_return common::unexpected(it->second);
    co_return published(path);
  }
  Publisher publisher() {
    return [this](std::string path, common::Pubkey key) { return put(std::move(path), key); };
  }
  asio::awaitable<std::optional<Publisher>> open() {
    ++opens;
    co_return open_succeeds ? std::optional<Publisher>(publisher()) : std::nullopt;
  }
  asio::awaitable<Publisher> connect() {
    ++connects;
    co_return publisher();
  }
  // Every attempt on `path` fails after taking `time` on `on`.
  void fail_slowly(const std::string& path, FakeClock& on, milliseconds time, StackError error) {
    clock = &on;
    attempt_time = time;
    failures.emplace(path, std::move(error));
  }
  WorkerDeps deps(BackoffHooks hooks) {
    return {[this] { return open(); }, [this] { return connect(); }, std::move(hooks)};
  }
};

// Log lines of the worker at info level, from standard error.
struct CaptureLog {
  CaptureLog() {
    logger::replace_logger(std::make_shared<logger::WorkingLogger>(
        logger::Filter::parse("runtime::listener_handle=info"), false));
    ::testing::internal::CaptureStderr();
  }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
  ~CaptureLog() {
    logger::replace_logger(
        std::make_shared<logger::WorkingLogger>(logger::Filter::parse("error"), false));
  }
};

TEST(PinPath, JoinsBucketAndObjectAsPathComponents) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "photos/2024", "photos/2024"},
      {"bucket", "a b", "bucket/a b"},
      {"bucket/", "x", "bucket/x"},
      {"bucket", "/abs/x", "/abs/x"},
  };
  for (const auto& [bucket, object, path] : cases)
    EXPECT_EQ(pin_path(task("1", object, bucket)), path) << bucket << " + " << object;
}

TEST(PinCyfsTask, OutcomeOfOneAttempt) {
  struct Case {
    std::optional<StackError> failure;
    bool transient;
    std::string error_text;  // display text of a transient failure
  };
  const Case cases[] = {
      {std::nullopt, false, ""},
      {StackError(StackErrorCode::InvalidParam, "/mnt/x is not valid file or dir"), false, ""},
      {StackError(StackErrorCode::Failed, "attempt to write a readonly database"), false, ""},
      {StackError(StackErrorCode::ConnectFailed, "connection refused"), true,
       "unkown error connection refused"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    FakeStack stack;
    if (c.failure) stack.failures.emplace("bucket/dir", *c.failure);
    PinResult r = testing::run(ctx, pin_cyfs_task(stack.publisher(), task("7", "dir", "bucket")));
    ASSERT_EQ(stack.calls, std::vector<std::string>{"bucket/dir"});
    if (c.transient) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), listener_handle::ErrorKind::Unknown);
      EXPECT_EQ(r.error().to_string(), c.error_text);
    } else if (c.failure) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, common::CyfsPinInfo{}) << c.failure->to_string();
    } else {
      ASSERT_TRUE(r);
      const auto res = published("bucket/dir");
      EXPECT_EQ(*r, (common::CyfsPinInfo{"7", std::string(common::Pubkey::kDefaultText),
                                         res.file_id, res.leafs}));
    }
  }
}

// The policy's own waits are tested with it (common/backoff_test.cpp); here only that the
// worker uses the default parameters: 500 ms growing by half, 15 minutes in all.
TEST(PinWithRetry, RetriesUnderTheDefaultPolicy) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.failures.emplace("dir", StackError(StackErrorCode::Timeout, "busy"));
  PinResult r = testing::run(ctx, pin_with_retry(stack.publisher(), task("1"), clock.hooks()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unkown error busy");
  ASSERT_EQ(clock.sleeps.size(), 24u);
  EXPECT_EQ(clock.sleeps[0], 500);
  EXPECT_EQ(clock.sleeps[1], 750);
  EXPECT_EQ(clock.sleeps.back(), 60'000);
  EXPECT_EQ(stack.calls.size(), clock.sleeps.size() + 1);
  EXPECT_LE(clock.now - std::chrono::steady_clock::time_point(std::chrono::hours(1)), 15min);
}

TEST(PinWithRetry, StopsAtTheFirstValueAndCountsTheAttemptsOwnTime) {
  // Slow attempts use up the 15 minutes sooner: the elapsed time runs from the first attempt.
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.fail_slowly("dir", clock, 5min, StackError(StackErrorCode::Timeout, "slow"));
  (void)testing::run(ctx, pin_with_retry(stack.publisher(), task("1"), clock.hooks()));
  EXPECT_EQ(stack.calls.size(), 3u);
  EXPECT_EQ(clock.sleeps, (std::vector<long>{500, 750}));

  // Succeeds on the third attempt; a final failure is a value and is not retried.
  int attempts = 0;
  FakeClock clock2;
  PinResult r =
      testing::run(ctx, pin_with_retry(
                            [&](const PinTask& t) -> asio::awaitable<PinResult> {
                              if (++attempts < 3)
                                co_return common::unexpected(listener_handle::Error::unknown("x"));
                              co_return common::CyfsPinInfo{t.id, "k", "f", {}};
                            },
                            task("9"), clock2.hooks()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "9");
  EXPECT_EQ(clock2.sleeps, (std::vector<long>{500, 750}));

  FakeStack final_failure;
  final_failure.failures.emplace("dir",
                                 StackError(StackErrorCode::NotFound, "not valid file or dir"));
  FakeClock clock3;
  PinResult dropped =
      testing::run(ctx, pin_with_retry(final_failure.publisher(), task("1"), clock3.hooks()));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->pubkey.empty());
  EXPECT_EQ(final_failure.calls.size(), 1u);
  EXPECT_TRUE(clock3.sleeps.empty());
}

// Runs the worker on `ctx` until `done` holds, then stops it and waits for it to end.
class WorkerRun {
 public:
  WorkerRun(asio::io_context& ctx, FakeStack& stack, FakeClock& clock, bool support_cyfs = true)
      : ctx_(ctx), store_("pin task", ctx.get_executor()) {
    common::Config config;
    config.support_cyfs = support_cyfs;
    auto [tx, rx] = common::unbounded_channel<common::CyfsPinInfo>();
    reports_.emplace(std::move(rx));
    asio::co_spawn(ctx_,
                   run_pin_worker(std::make_shared<const common::Config>(config), store_, stop_,
                                  std::move(tx), stack.deps(clock.hooks())),
                   [this](std::exception_ptr e) {
                     ended_ = true;
                     error_ = e;
                   });
  }
  ~WorkerRun() { stop(); }

  MemStore& store() { return store_; }
  void push(PinTask t) { store_.push_back(std::move(t)); }

  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx_.run_for(2ms);
    return done();
  }
  void idle() { ctx_.run_for(50ms); }
  void stop() {
    stop_->store(true);
    store_.notify();
    run_until([this] { return ended_; });
    EXPECT_TRUE(ended_);
    EXPECT_FALSE(error_);
  }
  // Ids of the reports sent so far.
  std::vector<std::string> report_ids() {
    std::vector<std::string> ids;
    while (reports_->size() > 0) ids.push_back(reports_->receive().value().id);
    return ids;
  }

 private:
  asio::io_context& ctx_;
  MemStore store_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<common::UnboundedReceiver<common::CyfsPinInfo>> reports_;
  bool ended_ = false;
  std::exception_ptr error_;
};

TEST(PinWorker, RunsTasksInQueueOrderAndReportsEach) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  WorkerRun worker(ctx, stack, clock);
  worker.push(task("1", "one"));
  worker.push(task("2", "two", "b"));
  worker.push(task("3", "three"));
  ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 3; }));
  // A task queued while the worker waits is picked up at once.
  worker.idle();  // nothing to do for a while
  worker.push(task("4", "four"));
  ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 4; }));
  worker.stop();
  EXPECT_EQ(stack.calls, (std::vector<std::string>{"one", "b/two", "three", "four"}));
  EXPECT_EQ(worker.report_ids(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(stack.opens, 1);
  EXPECT_EQ(stack.connects, 0);
}

TEST(PinWorker, AFailingTaskGetsFiveRunsWithOthersRunningInBetween) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  // Each attempt takes longer than the back-off allows, so every run is one attempt.
  stack.fail_slowly("bad", clock, 16min, StackError(StackErrorCode::Timeout, "stack said \"no\""));
  CaptureLog log;
  {
    WorkerRun worker(ctx, stack, clock);
    worker.push(task("b", "bad"));
    worker.push(task("g1", "good1"));
    worker.push(task("g2", "good2"));
    ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 7; }));
    worker.idle();  // no sixth run comes
    worker.stop();
    EXPECT_EQ(stack.calls,
              (std::vector<std::string>{"bad", "good1", "good2", "bad", "bad", "bad", "bad"}));
    EXPECT_EQ(worker.store().len(), 0u);
    EXPECT_EQ(worker.report_ids(), (std::vector<std::string>{"g1", "g2"}));
  }
  const std::string lines = log.take();
  const std::string error_line =
      "ERROR runtime::listener_handle] error when operation dir\"unkown error stack said "
      "\\\"no\\\"\"";
  std::size_t errors = 0;
  for (auto pos = lines.find(error_line); pos != std::string::npos;
       pos = lines.find(error_line, pos + 1))
    ++errors;
  EXPECT_EQ(errors, 5u) << lines;
  EXPECT_NE(lines.find("INFO  runtime::listener_handle] operation pin cyfs dir sucessful, res :\"" +
                       std::string(common::Pubkey::kDefaultText) + "\""),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Execute pin cyfs task info:dir name: good1,at 2024-05-01T12:00:00+00:00"),
            std::string::npos)
      << lines;
}

TEST(PinWorker, FinalFailureIsDroppedWithoutReportOrLogLine) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  stack.failures.emplace("gone",
                         StackError(StackErrorCode::NotFound, "gone not valid file or dir"));
  CaptureLog log;
  {
    WorkerRun worker(ctx, stack, clock);
    worker.push(task("1", "gone"));
    worker.push(task("2", "there"));
    ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 2; }));
    worker.stop();
    EXPECT_EQ(worker.report_ids(), std::vector<std::string>{"2"});
    EXPECT_EQ(worker.store().len(), 0u);
  }
  const std::string lines = log.take();
  EXPECT_EQ(lines.find("gone"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
}

TEST(PinWorker, ConnectsOnlyWhenATaskWaitsAndKeepsTheHandle) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;  // the open at the start fails
  stack.fail_slowly("bad", clock, 16min, StackError(StackErrorCode::ConnectFailed, "down"));
  WorkerRun worker(ctx, stack, clock);
  worker.idle();
  EXPECT_EQ(stack.opens, 1);
  EXPECT_EQ(stack.connects, 0);  // nothing queued: no reconnection
  worker.push(task("1", "bad"));
  worker.push(task("2", "ok"));
  ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 6; }));
  worker.stop();
  EXPECT_EQ(stack.connects, 1);  // failed attempts do not drop the handle
  EXPECT_EQ(worker.report_ids(), std::vector<std::string>{"2"});
}

TEST(PinWorker, WithoutStackSupportDoesNotOpenTheStackAtStart) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  WorkerRun worker(ctx, stack, clock, /*support_cyfs=*/false);
  worker.idle();
  worker.stop();
  EXPECT_EQ(stack.opens, 0);
  EXPECT_EQ(stack.connects, 0);
}

TEST(PinCyfsTask, StartsEmptyAndRunning) {
  asio::io_context ctx;
  auto config = std::make_shared<const common::Config>();
  PinCyfsTask pin(config, ctx.get_executor());
  EXPECT_EQ(pin.store().name(), "pin task");
  EXPECT_EQ(pin.store().len(), 0u);
  EXPECT_FALSE(pin.stop()->load());
  EXPECT_EQ(pin.config(), config);
}

}  // namespace
}  // namespace runtime
