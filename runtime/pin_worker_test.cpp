#include "runtime/pin_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "journal/report_codec.h"
#include "logger/logger.h"
#include "metrics/node_metrics.h"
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
  std::function<void()> on_put;        // called by every attempt
  asio::steady_timer* hold = nullptr;  // when set, every attempt first waits for it

  stack::Task<common::PutObjectResponse> put(std::string path, common::Pubkey) {
    calls.push_back(path);
    if (on_put) on_put();
    if (hold) co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
    if (clock) clock->now += attempt_time;
    if (auto it = failures.find(path); it != failures.end())
      co_return common::unexpected(it->second);
    co_return published(path);
  }
  Publisher publisher() {
    return [this](std::string path, common::Pubkey key, common::PinProgress*) {
      return put(std::move(path), key);
    };
  }
  asio::awaitable<std::optional<Publisher>> open() {
    ++opens;
    co_return open_succeeds ? std::optional<Publisher>(publisher()) : std::nullopt;
  }
  asio::awaitable<std::optional<Publisher>> connect(const common::AsyncSleep&) {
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
    return {[this] { return open(); },
            [this](const common::AsyncSleep& pause) { return connect(pause); }, std::move(hooks)};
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
      EXPECT_EQ(*r, (PinDone{{}, c.failure->to_string()}));
    } else {
      ASSERT_TRUE(r);
      const auto res = published("bucket/dir");
      EXPECT_EQ(
          *r,
          (PinDone{{"7", std::string(common::Pubkey::kDefaultText), res.file_id, res.leafs}, ""}));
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
                              co_return PinDone{{t.id, "k", "f", {}}, ""};
                            },
                            task("9"), clock2.hooks()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info.id, "9");
  EXPECT_EQ(clock2.sleeps, (std::vector<long>{500, 750}));

  FakeStack final_failure;
  final_failure.failures.emplace("dir",
                                 StackError(StackErrorCode::NotFound, "not valid file or dir"));
  FakeClock clock3;
  PinResult dropped =
      testing::run(ctx, pin_with_retry(final_failure.publisher(), task("1"), clock3.hooks()));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->info.pubkey.empty());
  EXPECT_EQ(dropped->final_error, "err: (NotFound, not valid file or dir)");
  EXPECT_EQ(final_failure.calls.size(), 1u);
  EXPECT_TRUE(clock3.sleeps.empty());
}

// The value of one sample of the node's metrics ("pin_node_pin_runs_total{outcome=\"pinned\"}").
double sample(const std::string& series) {
  const std::string text = metrics::node().scrape();
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

double runs(const char* outcome) {
  return sample(std::string("pin_node_pin_runs_total{outcome=\"") + outcome + "\"}");
}

// Runs the worker on `ctx` over an in-memory journal until `done` holds, then stops it and
// waits for it to end.
class WorkerRun {
 public:
  WorkerRun(asio::io_context& ctx, FakeStack& stack, FakeClock& clock, bool support_cyfs = true,
            journal::Options options = {}, std::shared_ptr<WorkerGroup> group = nullptr)
      : WorkerRun(ctx, stack, clock.hooks(), support_cyfs, std::move(options), std::move(group)) {}
  WorkerRun(asio::io_context& ctx, FakeStack& stack, BackoffHooks hooks, bool support_cyfs = true,
            journal::Options options = {}, std::shared_ptr<WorkerGroup> group = nullptr)
      : ctx_(ctx), journal_(journal::Journal::open(std::move(options)).value()) {
    common::Config config;
    config.support_cyfs = support_cyfs;
    asio::co_spawn(ctx_,
                   run_pin_worker(std::make_shared<const common::Config>(config), journal_,
                                  stack.deps(std::move(hooks)), std::move(group)),
                   [this](std::exception_ptr e) {
                     ended_ = true;
                     error_ = e;
                   });
  }
  ~WorkerRun() { stop(); }

  journal::Journal& journal() { return *journal_; }
  bool ended() const { return ended_; }
  // Queues the task's pin and gives its request id.
  journal::RequestId push(const PinTask& t) {
    auto accepted =
        journal_->async_accept({t.id, t.bucket, t.object, t.pubkey.to_string()}, journal::blocking);
    EXPECT_TRUE(accepted);
    return accepted->request_id;
  }
  journal::PinRecord record(const journal::RequestId& id) {
    return journal_->async_get(id, journal::blocking)->value();
  }

  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx_.run_for(2ms);
    return done();
  }
  void idle() { ctx_.run_for(50ms); }
  void stop() {
    if (ended_) return;
    journal_->stop_taking();
    run_until([this] { return ended_; });
    EXPECT_TRUE(ended_);
    EXPECT_FALSE(error_);
  }
  // Pin ids of the reports in the outbox, in outbox order.
  std::vector<std::string> report_ids() {
    std::vector<std::string> ids;
    const auto reports = journal_->async_reports(0, 100, journal::blocking).value();
    for (const auto& r : reports) ids.push_back(journal::decode_report(r.payload).value().id);
    return ids;
  }

 private:
  asio::io_context& ctx_;
  std::shared_ptr<journal::Journal> journal_;
  bool ended_ = false;
  std::exception_ptr error_;
};

TEST(PinWorker, RunsPinsInQueueOrderAndRecordsEachWithItsReport) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  const double pinned_before = runs("pinned");
  WorkerRun worker(ctx, stack, clock);
  const journal::RequestId one = worker.push(task("1", "one"));
  worker.push(task("2", "two", "b"));
  worker.push(task("3", "three"));
  ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().pinned == 3; }));
  // A pin queued while the worker waits is picked up at once.
  worker.idle();  // nothing to do for a while
  worker.push(task("4", "four"));
  ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().pinned == 4; }));
  worker.stop();
  EXPECT_EQ(stack.calls, (std::vector<std::string>{"one", "b/two", "three", "four"}));
  EXPECT_EQ(worker.report_ids(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(stack.opens, 1);
  EXPECT_EQ(stack.connects, 0);

  const journal::PinRecord r = worker.record(one);
  EXPECT_EQ(r.state, journal::PinState::pinned);
  EXPECT_EQ(r.runs, 1u);
  EXPECT_EQ(r.file_id, "file-of-one");
  EXPECT_EQ(r.leafs, 2u);
  EXPECT_EQ(r.report, journal::ReportState::pending);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(runs("pinned") - pinned_before, 4);
}

TEST(PinWorker, AFailingPinGetsFiveRunsWithOthersRunningInBetweenThenFails) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  // Each attempt takes longer than the back-off allows, so every run is one attempt.
  stack.fail_slowly("bad", clock, 16min, StackError(StackErrorCode::Timeout, "stack said \"no\""));
  const double requeued_before = runs("requeued");
  const double failed_before = runs("failed");
  CaptureLog log;
  {
    WorkerRun worker(ctx, stack, clock);
    const journal::RequestId bad = worker.push(task("b", "bad"));
    worker.push(task("g1", "good1"));
    worker.push(task("g2", "good2"));
    ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().failed == 1; }));
    worker.idle();  // no sixth run comes
    worker.stop();
    EXPECT_EQ(stack.calls,
              (std::vector<std::string>{"bad", "good1", "good2", "bad", "bad", "bad", "bad"}));
    EXPECT_EQ(worker.journal().counts().queued, 0u);
    EXPECT_EQ(worker.report_ids(), (std::vector<std::string>{"g1", "g2"}));
    const journal::PinRecord r = worker.record(bad);
    EXPECT_EQ(r.state, journal::PinState::failed);
    EXPECT_EQ(r.runs, 5u);
    EXPECT_EQ(r.retry_count, 4u);
    EXPECT_EQ(r.error, "unkown error stack said \"no\"");
    EXPECT_EQ(r.report, journal::ReportState::none);
  }
  EXPECT_EQ(runs("requeued") - requeued_before, 4);
  EXPECT_EQ(runs("failed") - failed_before, 1);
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
  // The creation time is the journal's, in milliseconds.
  EXPECT_NE(lines.find("Execute pin cyfs task info:dir name: good1,at 20"), std::string::npos)
      << lines;
}

TEST(PinWorker, FinalFailureIsKeptWithItsReasonWithoutReportOrLogLine) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  stack.failures.emplace("gone",
                         StackError(StackErrorCode::NotFound, "gone not valid file or dir"));
  CaptureLog log;
  {
    WorkerRun worker(ctx, stack, clock);
    const journal::RequestId gone = worker.push(task("1", "gone"));
    worker.push(task("2", "there"));
    ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 2; }));
    ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().pinned == 1; }));
    worker.stop();
    EXPECT_EQ(worker.report_ids(), std::vector<std::string>{"2"});
    const journal::PinRecord r = worker.record(gone);
    EXPECT_EQ(r.state, journal::PinState::failed);
    EXPECT_EQ(r.runs, 1u);
    EXPECT_EQ(r.error, "err: (NotFound, gone not valid file or dir)");
  }
  const std::string lines = log.take();
  EXPECT_EQ(lines.find("gone"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
}

TEST(PinWorker, ConnectsOnlyWhenAPinWaitsAndKeepsTheHandle) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;  // the open at the start fails
  stack.fail_slowly("bad", clock, 16min, StackError(StackErrorCode::ConnectFailed, "down"));
  WorkerRun worker(ctx, stack, clock);
  worker.idle();
  EXPECT_EQ(stack.opens, 1);
  EXPECT_EQ(stack.connects, 0);  // nothing queued: no reconnection
  worker.push(task("1", "bad"));
  const journal::RequestId ok = worker.push(task("2", "ok"));
  ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 6; }));
  ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().failed == 1; }));
  worker.stop();
  EXPECT_EQ(stack.connects, 1);  // failed attempts do not drop the handle
  EXPECT_EQ(worker.report_ids(), std::vector<std::string>{"2"});
  // The pin taken while there was no handle waited as queued: its one run is the real one.
  EXPECT_EQ(worker.record(ok).runs, 1u);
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

TEST(PinWorker, AStateChangeTheDiskRefusedIsWrittenOnceItCanBe) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  // The disk fails the next two commits once the stack has published the path.
  std::atomic<int> failing = 0;
  stack.on_put = [&] { failing = 2; };
  journal::Options options;
  options.before_commit = [&]() -> journal::Result<void> {
    if (failing > 0) {
      --failing;
      return common::unexpected(journal::Error(journal::ErrorCode::storage, "disk full"));
    }
    return {};
  };
  CaptureLog log;
  {
    WorkerRun worker(ctx, stack, clock, true, std::move(options));
    const journal::RequestId id = worker.push(task("1", "dir"));
    ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().pinned == 1; }));
    worker.stop();
    EXPECT_EQ(stack.calls.size(), 1u);
    EXPECT_EQ(worker.record(id).state, journal::PinState::pinned);
    EXPECT_EQ(worker.report_ids(), std::vector<std::string>{"1"});
    EXPECT_EQ(clock.sleeps, (std::vector<long>{100, 200}));
  }
  const std::string lines = log.take();
  EXPECT_NE(lines.find("cannot record that pin "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" is pinned: disk full; trying again in 100 ms"), std::string::npos)
      << lines;
}

// A stop ends the retries of the running pin and puts it back at its place with its run not
// counted, whether it comes while an attempt runs or while the pin waits out its back-off (during
// which the worker ran the pin behind it); no other pin is taken.
TEST(PinWorker, AStopPutsTheRunningPinBackUncountedAndTakesNoOther) {
  for (const bool during_attempt : {true, false}) {
    SCOPED_TRACE(during_attempt ? "stop during an attempt" : "stop during a back-off wait");
    asio::io_context ctx;
    FakeStack stack;
    stack.open_succeeds = true;
    stack.failures.emplace("flaky", StackError(StackErrorCode::Timeout, "slow"));
    auto group = std::make_shared<WorkerGroup>(ctx.get_executor());
    std::function<void()> request = [&] { group->request(); };
    const double requeued_before = runs("requeued");
    // Real timers: the first back-off wait is at least a quarter of a second.
    WorkerRun worker(ctx, stack, BackoffHooks{}, true, {}, group);
    std::vector<journal::RequestId> in_hand_while_running;
    stack.on_put = [&] {
      if (stack.calls.size() == 1) in_hand_while_running = group->in_hand();
      if (during_attempt) request();
    };
    const journal::RequestId flaky = worker.push(task("1", "flaky"));
    const journal::RequestId next = worker.push(task("2", "next"));
    const journal::RequestId last = worker.push(task("3", "last", "other"));
    ASSERT_TRUE(worker.run_until([&] { return !stack.calls.empty(); }));
    EXPECT_EQ(in_hand_while_running, std::vector<journal::RequestId>{flaky});
    const auto start = std::chrono::steady_clock::now();
    if (!during_attempt) {
      // While flaky waits for its next attempt, the worker runs the pins behind it.
      ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().pinned == 2; }));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
      EXPECT_TRUE(worker.record(flaky).next_attempt.has_value());
      EXPECT_EQ(worker.record(flaky).state, journal::PinState::pinning);
      request();
    }
    worker.journal().stop_taking();
    ASSERT_TRUE(worker.run_until([&] { return worker.ended(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(group->wait_ended(std::chrono::steady_clock::now()));
    EXPECT_TRUE(group->in_hand().empty());
    const std::vector<std::string> calls =
        during_attempt ? std::vector<std::string>{"flaky"}
                       : std::vector<std::string>{"flaky", "next", "other/last"};
    EXPECT_EQ(stack.calls, calls);

    const journal::PinRecord r = worker.record(flaky);
    EXPECT_EQ(r.state, journal::PinState::queued);
    EXPECT_EQ(r.runs, 0u);
    EXPECT_EQ(r.retry_count, 0u);
    EXPECT_EQ(r.next_attempt, std::nullopt);
    const auto behind = during_attempt ? journal::PinState::queued : journal::PinState::pinned;
    EXPECT_EQ(worker.record(next).state, behind);
    EXPECT_EQ(worker.record(last).state, behind);
    EXPECT_EQ(worker.journal().async_unfinished(journal::blocking)->front().request_id, flaky);
    EXPECT_EQ(runs("requeued") - requeued_before, 0);
  }
}

// A clock that moves only when the test moves it. Its sleeps wait on a real timer until the
// test moves the clock past their end, so the worker runs other pins meanwhile.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<long> sleeps;  // every wait asked for
  std::multimap<std::chrono::steady_clock::time_point, asio::steady_timer*> pending;

  BackoffHooks hooks() {
    return {[this] { return now; }, [] { return 0.5; },
            [this](milliseconds wait) { return sleep(wait); }};
  }
  asio::awaitable<bool> sleep(milliseconds wait) {
    sleeps.push_back(static_cast<long>(wait.count()));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    pending.emplace(now + wait, &timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  // Moves the clock to the end of the earliest sleep and ends every sleep due by then.
  bool fire_next() {
    if (pending.empty()) return false;
    now = std::max(now, pending.begin()->first);
    while (!pending.empty() && pending.begin()->first <= now) {
      pending.begin()->second->cancel();
      pending.erase(pending.begin());
    }
    return true;
  }
};

// One path whose publish always fails and 50 good pins behind it, one worker: the good pins all
// run while the failing one waits out its back-off, and the failing one keeps the schedule it
// always had: the same waits between its attempts (those of pin_with_retry), 25 attempts in its
// 15 minutes, five runs, then failed. Meanwhile the journal shows its next attempt and the
// error of the last one.
TEST(PinWorker, APinInBackOffHoldsNoWorkerAndKeepsItsSchedule) {
  // The waits of one run as pin_with_retry makes them.
  std::vector<long> one_run;
  {
    asio::io_context ctx;
    FakeClock reference;
    FakeStack failing;
    failing.failures.emplace("bad", StackError(StackErrorCode::Failed, "injected"));
    (void)testing::run(ctx,
                       pin_with_retry(failing.publisher(), task("b", "bad"), reference.hooks()));
    one_run = reference.sleeps;
  }
  ASSERT_EQ(one_run.size(), 24u);

  asio::io_context ctx;
  ManualClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  stack.failures.emplace("bad", StackError(StackErrorCode::Failed, "injected"));
  std::vector<std::chrono::steady_clock::time_point> bad_attempts;
  stack.on_put = [&] {
    if (stack.calls.back() == "bad") bad_attempts.push_back(clock.now);
  };
  CaptureLog log;
  WorkerRun worker(ctx, stack, clock.hooks());
  const journal::RequestId bad = worker.push(task("b", "bad"));
  for (int i = 0; i < 50; ++i)
    worker.push(task("g" + std::to_string(i), "good" + std::to_string(i)));
  ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().pinned == 50; }));
  EXPECT_EQ(bad_attempts.size(), 1u) << "the clock has not moved: no second attempt yet";
  journal::PinRecord r = worker.record(bad);
  EXPECT_EQ(r.state, journal::PinState::pinning);
  EXPECT_EQ(r.runs, 1u);
  EXPECT_EQ(r.error, "unkown error injected");
  ASSERT_TRUE(r.next_attempt.has_value());
  const auto due_in = *r.next_attempt - std::chrono::system_clock::now();
  EXPECT_GT(due_in, 0ms);
  EXPECT_LE(due_in, 500ms);

  // Pins that arrive while it waits run at once too.
  const journal::RequestId late = worker.push(task("l", "late"));
  ASSERT_TRUE(
      worker.run_until([&] { return worker.record(late).state == journal::PinState::pinned; }));

  // Five runs of 25 attempts, each run's waits those of pin_with_retry.
  for (std::size_t run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const std::size_t first = run * 25;
    // A run's last attempt is followed at once by the next run's first: no wait between them.
    ASSERT_TRUE(worker.run_until([&] { return bad_attempts.size() >= first + 1; }));
    for (std::size_t k = 0; k < one_run.size(); ++k) {
      // Once the failed attempt is recorded, its pin waits.
      ASSERT_TRUE(worker.run_until([&] { return !clock.pending.empty(); }));
      ASSERT_TRUE(clock.fire_next());
      ASSERT_TRUE(worker.run_until([&] { return bad_attempts.size() >= first + k + 2; }));
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bad_attempts[first + k + 1] -
                                                         bad_attempts[first + k])
                    .count(),
                one_run[k]);
    }
  }
  ASSERT_TRUE(worker.run_until([&] { return worker.journal().counts().failed == 1; }));
  worker.idle();
  EXPECT_EQ(bad_attempts.size(), 125u);
  r = worker.record(bad);
  EXPECT_EQ(r.state, journal::PinState::failed);
  EXPECT_EQ(r.runs, 5u);
  EXPECT_EQ(r.retry_count, 4u);
  EXPECT_EQ(r.next_attempt, std::nullopt);
  worker.stop();
  // One error line per failed run, as always; nothing between attempts.
  const std::string lines = log.take();
  std::size_t errors = 0;
  for (auto at = lines.find("error when operation dir"); at != std::string::npos;
       at = lines.find("error when operation dir", at + 1))
    ++errors;
  EXPECT_EQ(errors, 5u) << lines;
}

// A stop while a pin waits for its next attempt puts it back at its place, its run not counted,
// also when several pins wait and the worker is busy with another pin's attempt.
TEST(PinWorker, AStopPutsEveryWaitingPinBack) {
  asio::io_context ctx;
  ManualClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  for (const char* p : {"bad1", "bad2", "bad3"})
    stack.failures.emplace(p, StackError(StackErrorCode::Failed, "injected"));
  auto group = std::make_shared<WorkerGroup>(ctx.get_executor());
  WorkerRun worker(ctx, stack, clock.hooks(), true, {}, group);
  std::vector<journal::RequestId> ids;
  for (const char* p : {"bad1", "bad2", "bad3"}) ids.push_back(worker.push(task(p, p)));
  ASSERT_TRUE(worker.run_until([&] { return group->waiting() == 3; }));
  EXPECT_EQ(worker.journal().counts().pinning, 3u);
  EXPECT_EQ(group->in_hand().size(), 3u);
  group->request();
  worker.journal().stop_taking();
  ASSERT_TRUE(worker.run_until([&] { return worker.ended(); }));
  EXPECT_TRUE(group->in_hand().empty());
  EXPECT_EQ(worker.journal().counts().queued, 3u);
  std::vector<journal::RequestId> order;
  const std::vector<journal::QueuedPin> queued =
      worker.journal().async_unfinished(journal::blocking).value();
  for (const auto& p : queued) order.push_back(p.request_id);
  EXPECT_EQ(order, ids);
  for (const auto& id : ids) {
    const journal::PinRecord r = worker.record(id);
    EXPECT_EQ(r.runs, 0u);
    EXPECT_EQ(r.retry_count, 0u);
    EXPECT_EQ(r.error, "unkown error injected");
    EXPECT_EQ(r.next_attempt, std::nullopt);
  }
}

// An attempt in flight is left to end: until it does, its pin is in hand (what the node puts
// back itself when the attempt outlasts the stop's deadline); once it ends, it is recorded and
// no other pin is taken.
TEST(PinWorker, AStopLetsTheAttemptInFlightEnd) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  asio::steady_timer hold(ctx, std::chrono::hours(1));
  stack.hold = &hold;
  auto group = std::make_shared<WorkerGroup>(ctx.get_executor());
  WorkerRun worker(ctx, stack, clock, true, {}, group);
  const journal::RequestId running = worker.push(task("1", "running"));
  const journal::RequestId behind = worker.push(task("2", "behind"));
  ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 1; }));
  group->request();
  worker.journal().stop_taking();
  worker.idle();
  EXPECT_FALSE(worker.ended());
  EXPECT_FALSE(group->wait_ended(std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(group->in_hand(), std::vector<journal::RequestId>{running});

  hold.cancel();  // the attempt ends
  ASSERT_TRUE(worker.run_until([&] { return worker.ended(); }));
  EXPECT_TRUE(group->wait_ended(std::chrono::steady_clock::now()));
  EXPECT_TRUE(group->in_hand().empty());
  EXPECT_EQ(worker.record(running).state, journal::PinState::pinned);
  EXPECT_EQ(worker.record(behind).state, journal::PinState::queued);
  EXPECT_EQ(stack.calls, std::vector<std::string>{"running"});
}

// A running attempt shows its progress from the moment it starts until its outcome is recorded;
// a pin waiting between two attempts shows none (its next attempt's time instead).
TEST(PinWorker, TheProgressOfAnAttemptIsShownWhileItRuns) {
  asio::io_context ctx;
  ManualClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  stack.failures.emplace("bad", StackError(StackErrorCode::Failed, "injected"));
  asio::steady_timer hold(ctx, std::chrono::hours(1));
  stack.hold = &hold;
  auto group = std::make_shared<WorkerGroup>(ctx.get_executor());
  WorkerRun worker(ctx, stack, clock.hooks(), true, {}, group);
  const auto shown = [&](const journal::RequestId& id) {
    journal::PinRecord r = worker.record(id);
    group->running().fill(std::span(&r, 1));
    return r.progress;
  };
  const journal::RequestId slow = worker.push(task("1", "slow"));
  ASSERT_TRUE(worker.run_until([&] { return stack.calls.size() == 1; }));
  const auto running = shown(slow);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->phase, common::PinPhase::publishing);
  EXPECT_EQ(running->done, 0u);
  EXPECT_GE(running->seconds, 0.0);

  hold.expires_after(0s);  // this attempt and every later one go on at once
  ASSERT_TRUE(
      worker.run_until([&] { return worker.record(slow).state == journal::PinState::pinned; }));
  EXPECT_TRUE(group->running().empty());

  const journal::RequestId bad = worker.push(task("2", "bad"));
  ASSERT_TRUE(worker.run_until([&] { return worker.record(bad).next_attempt.has_value(); }));
  EXPECT_EQ(worker.record(bad).state, journal::PinState::pinning);
  EXPECT_EQ(shown(bad), std::nullopt);
  EXPECT_TRUE(group->running().empty());
}

// Workers of one group run pins at once, started in queue order, but a pin whose path another
// worker is pinning waits for it; each pin is still recorded with its own report.
TEST(PinWorker, SeveralWorkersRunPinsAtOnceButNeverTwoOfOnePath) {
  asio::io_context ctx;
  FakeClock clock;
  FakeStack stack;
  stack.open_succeeds = true;
  asio::steady_timer hold(ctx, std::chrono::hours(1));
  stack.hold = &hold;
  std::shared_ptr<journal::Journal> journal = journal::Journal::open({}).value();
  auto group = std::make_shared<WorkerGroup>(ctx.get_executor());
  common::Config config;
  config.support_cyfs = true;
  const auto shared_config = std::make_shared<const common::Config>(config);
  int ended = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(ctx, run_pin_worker(shared_config, journal, stack.deps(clock.hooks()), group),
                   [&ended](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     ++ended;
                   });
  }
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"1", "a"}, {"2", "a"}, {"3", "b"}, {"4", "c"}, {"5", "d"}}) {
    ASSERT_TRUE(journal->async_accept({id, "", path, common::Pubkey::default_key().to_string()},
                                      journal::blocking));
  }
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(2ms);
    return done();
  };
  // Four pins taken in queue order; the second "a" waits for the first, so three run.
  ASSERT_TRUE(run_until([&] { return group->in_hand().size() == 4; }));
  ctx.run_for(50ms);
  EXPECT_EQ(stack.calls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(journal->counts().queued, 1u);

  hold.expires_after(0s);  // every attempt, waiting or to come, goes on at once
  // Each worker puts its pin down once the journal's answer reached it.
  ASSERT_TRUE(run_until([&] { return journal->counts().pinned == 5 && group->in_hand().empty(); }));
  ASSERT_EQ(stack.calls.size(), 5u);
  // The second "a" ran only once the first was done.
  EXPECT_EQ(std::count(stack.calls.begin() + 3, stack.calls.end(), "a"), 1);
  EXPECT_EQ(journal->async_reports(0, 10, journal::blocking)->size(), 5u);

  group->request();
  journal->stop_taking();
  ASSERT_TRUE(run_until([&] { return ended == 4; }));
  EXPECT_TRUE(group->wait_ended(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace runtime
