#include "runtime/prox_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

#include "logger/logger.h"
#include "metrics/node_metrics.h"
#include "report-sink/sink.h"
#include "runtime/threads.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace transfer = prox_client::transfer;

// An in-process report sink recording into a file of its own.
struct Sink {
  fs::path out = fs::temp_directory_path() /
                 ("prox_handle_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
  std::unique_ptr<report_sink::ReportSink> sink;

  explicit Sink(report_sink::Behaviour b = {}, int port = 0) {
    fs::remove(out);
    report_sink::Options o;
    o.listen = "127.0.0.1:" + std::to_string(port);
    o.out_path = out.string();
    o.behaviour = std::move(b);
    auto s = report_sink::ReportSink::start(o);
    EXPECT_TRUE(s.has_value()) << s.error();
    sink = std::move(s).value();
  }
  ~Sink() {
    sink.reset();
    fs::remove(out);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(sink->port()); }
  std::vector<std::string> ids() const {
    std::vector<std::string> ids;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(R"("id":")") + 6;
      ids.push_back(line.substr(at, line.find('"', at) - at));
    }
    return ids;
  }
  bool wait_for_calls(std::uint64_t n, std::chrono::milliseconds limit = 5s) const {
    const auto until = Clock::now() + limit;
    while (sink->calls() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return sink->calls() >= n;
  }
};

// An in-memory journal with a pending report for each pin id, in that order.
std::shared_ptr<journal::Journal> journal_with_reports(std::initializer_list<const char*> ids) {
  std::shared_ptr<journal::Journal> j = journal::Journal::open({}).value();
  for (const char* id : ids) {
    const auto accepted = j->async_accept({id, "", "dir", "QmKey"}, journal::blocking).value();
    EXPECT_TRUE(j->async_mark_pinning(accepted.request_id, journal::blocking));
    EXPECT_TRUE(
        j->async_mark_pinned(accepted.request_id, {id, "QmKey", "file", {}}, journal::blocking));
  }
  return j;
}

// A holder on `endpoint` whose retries give up after `max_elapsed`.
std::shared_ptr<ProxHolder> holder_for(const std::string& endpoint,
                                       std::shared_ptr<journal::Journal> journal,
                                       common::BackoffParams backoff,
                                       std::chrono::milliseconds retry_given_up_after = 1h) {
  auto conn = transfer::TransferConnection::create("dev", "own", endpoint, 5s);
  EXPECT_TRUE(conn.has_value());
  auto shared = std::make_shared<transfer::TransferConnection>(std::move(conn).value());
  shared->set_backoff(backoff);
  return std::make_shared<ProxHolder>(std::move(journal), std::move(shared), retry_given_up_after);
}

const common::BackoffParams kFast{
    .initial_interval = 5ms, .max_interval = 20ms, .max_elapsed = 300ms};

// Log lines of the reporting thread, at info level.
struct CaptureLog {
  CaptureLog() {
    logger::replace_logger(std::make_shared<logger::WorkingLogger>(
        logger::Filter::parse("runtime::prox_handle=info"), false));
    testing::internal::CaptureStderr();
  }
  std::string take() { return testing::internal::GetCapturedStderr(); }
  ~CaptureLog() {
    logger::replace_logger(
        std::make_shared<logger::WorkingLogger>(logger::Filter::parse("error"), false));
  }
};

double sends(const char* outcome) {
  const std::string series =
      std::string("pin_node_report_sends_total{outcome=\"") + outcome + "\"}";
  const std::string text = metrics::node().scrape();
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

double rejected_reports() {
  const std::string series = "pin_node_reports_rejected_total";
  const std::string text = metrics::node().scrape();
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(ProxHolder, InvalidEndpointStopsCreation) {
  auto j = journal_with_reports({});
  auto h = ProxHolder::create("d", "o", "bad host:9090", j);
  ASSERT_FALSE(h.has_value());
  const auto* e = h.error().get<transfer::InvalidUri>();
  ASSERT_NE(e, nullptr) << h.error().debug();
  EXPECT_EQ(e->endpoint, "bad host:9090");
  EXPECT_TRUE(ProxHolder::create("d", "o", "127.0.0.1:9090", j).has_value());
}

// A report the service refuses to the end of its retries (an answer other than "ok") is
// marked rejected with a warning and not sent again; the others go on in order.
TEST(ProxHolder, AReportRefusedToTheEndIsRejectedAndNotSentAgain) {
  Sink sink({"busy", 1, 0, ""});  // "a" is refused once, and its retry gives up at once
  auto j = journal_with_reports({"a", "b", "c"});
  const double accepted_before = sends("accepted");
  const double rejected_before = sends("rejected");
  const double given_up_before = rejected_reports();
  CaptureLog log;
  {
    auto holder = holder_for(sink.endpoint(), j, {.initial_interval = 5ms, .max_elapsed = 1ms},
                             /*retry_given_up_after=*/50ms);
    std::stop_source stop;
    auto thread =
        std::async(std::launch::async, [&] { holder->update_pin_info(stop.get_token()); });
    EXPECT_TRUE(eventually([&] { return j->counts().reports_pending == 0; }));
    // With the outbox empty the thread waits: it does not keep reading the journal, and the
    // rejected report is not tried again.
    std::this_thread::sleep_for(50ms);
    const std::uint64_t reads = j->stats().operations;
    std::this_thread::sleep_for(150ms);
    EXPECT_LE(j->stats().operations, reads + 1);
    stop.request_stop();
    thread.get();
  }
  const std::string out = log.take();
  EXPECT_EQ(sink.ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(j->async_reports(0, 10, journal::blocking)->empty());
  journal::PinFilter all;
  const journal::PinPage page = j->async_list(all, journal::blocking).value();
  for (const auto& r : page.results) {
    EXPECT_EQ(r.report,
              r.pin.pin_id == "a" ? journal::ReportState::rejected : journal::ReportState::sent)
        << r.pin.pin_id;
  }
  EXPECT_EQ(sends("accepted") - accepted_before, 2);
  EXPECT_EQ(sends("rejected") - rejected_before, 1);
  EXPECT_EQ(rejected_reports() - given_up_before, 1);
  // The failure is logged as it always was, and then why it is not sent again.
  const auto failed =
      out.find("ERROR runtime::prox_handle] update cyfs pin info failed: SendFailed");
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out.find("WARN  runtime::prox_handle] the reporting service refused the report of "
                     "pin a (",
                     failed),
            std::string::npos)
      << out;
}

// A report given up because the service could not be reached stays pending and gets its turn
// again once retry_given_up_after has passed, also while new reports keep arriving.
TEST(ProxHolder, AGivenUpReportGetsItsTurnWhateverTheTraffic) {
  const int port = [] {
    Sink probe;  // a port that was free a moment ago
    return probe.sink->port();
  }();
  auto j = journal_with_reports({"old"});
  const double unavailable_before = sends("unavailable");
  CaptureLog log;
  auto holder = holder_for("127.0.0.1:" + std::to_string(port), j,
                           {.initial_interval = 5ms, .max_interval = 20ms, .max_elapsed = 200ms},
                           /*retry_given_up_after=*/300ms);
  std::stop_source stop;
  auto thread = std::async(std::launch::async, [&] { holder->update_pin_info(stop.get_token()); });
  // Nothing listens yet: "old" is given up (after its 200 ms of retries) and stays pending.
  ASSERT_TRUE(eventually([&] { return sends("unavailable") > unavailable_before; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(j->counts().reports_pending, 1u);
  Sink sink({}, port);
  // A new report every 50 ms: never a pause long enough for the old rule.
  bool old_sent = false;
  for (int i = 0; i < 80 && !old_sent; ++i) {
    const auto accepted =
        j->async_accept({"new" + std::to_string(i), "", "d", "QmKey"}, journal::blocking).value();
    ASSERT_TRUE(j->async_mark_pinning(accepted.request_id, journal::blocking));
    ASSERT_TRUE(j->async_mark_pinned(
        accepted.request_id, {"new" + std::to_string(i), "QmKey", "f", {}}, journal::blocking));
    std::this_thread::sleep_for(50ms);
    const auto ids = sink.ids();
    old_sent = std::find(ids.begin(), ids.end(), "old") != ids.end();
  }
  EXPECT_TRUE(old_sent) << "the given-up report never got its turn";
  EXPECT_TRUE(eventually([&] { return j->counts().reports_pending == 0; }));
  stop.request_stop();
  thread.get();
  (void)log.take();
}

TEST(BgThreads, ThreadIsNamedProxAndSendsNewReports) {
  Sink sink;
  auto j = journal_with_reports({"x"});
  auto bg = BgThreads::create(holder_for(sink.endpoint(), j, kFast));
  ASSERT_TRUE(bg.has_value()) << bg.error();
  ASSERT_TRUE(sink.wait_for_calls(1));
  // A report committed while the thread waits is sent at once.
  const auto accepted = j->async_accept({"y", "", "dir", "QmKey"}, journal::blocking).value();
  ASSERT_TRUE(j->async_mark_pinning(accepted.request_id, journal::blocking));
  ASSERT_TRUE(
      j->async_mark_pinned(accepted.request_id, {"y", "QmKey", "file", {}}, journal::blocking));
  ASSERT_TRUE(sink.wait_for_calls(2));
  EXPECT_EQ(sink.ids(), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(eventually([&] { return j->counts().reports_pending == 0; }));

  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "prox";
  }
  EXPECT_TRUE(named);
}

// Dropping BgThreads must not wait for the next report, wherever the thread is; a report that
// was not accepted stays pending.
TEST(BgThreads, StopIsPromptWhetherIdleOrRetryingAndKeepsTheReport) {
  struct Case {
    const char* name;
    bool pending_report;
    report_sink::Behaviour behaviour;
    common::BackoffParams backoff;
  };
  for (const Case& c : {
           Case{"waiting for a report", false, {}, kFast},
           Case{"in a back-off wait",
                true,
                {"busy", std::nullopt, 0, ""},
                {.initial_interval = 60s, .max_interval = 60s}},
           Case{"in a slow call", true, {"ok", std::nullopt, 30'000, ""}, kFast},
       }) {
    Sink sink(c.behaviour);
    auto j = c.pending_report ? journal_with_reports({"r"}) : journal_with_reports({});
    CaptureLog log;
    std::optional<BgThreads> bg;
    {
      auto started = BgThreads::create(holder_for(sink.endpoint(), j, c.backoff));
      ASSERT_TRUE(started.has_value()) << started.error();
      bg.emplace(std::move(started).value());
    }
    if (c.pending_report) {
      ASSERT_TRUE(sink.wait_for_calls(1)) << c.name;
    }
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    bg.reset();
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
    EXPECT_EQ(j->counts().reports_pending, c.pending_report ? 1u : 0u) << c.name;
    // Not given up, only stopped: nothing is logged as failed.
    EXPECT_EQ(log.take().find("failed"), std::string::npos) << c.name;
  }
}

// A graceful stop lets the report call in flight finish (and records it as sent), starts no
// further call, and cancels a call that runs past the deadline; a back-off wait ends at once.
TEST(BgThreads, GracefulStopFinishesTheCallInFlightUntilTheDeadline) {
  struct Case {
    const char* name;
    report_sink::Behaviour behaviour;
    common::BackoffParams backoff;
    std::chrono::milliseconds grace;
    bool ends_in_time;                            // stop() ends without cancelling
    std::size_t pending_after;                    // of the two reports
    std::chrono::milliseconds at_least, at_most;  // how long stop() takes
  };
  const common::BackoffParams slow_retry{.initial_interval = 60s, .max_interval = 60s};
  for (const Case& c : {
           Case{"a call that ends in time",
                {"ok", std::nullopt, 300, ""},
                kFast,
                5s,
                true,
                1,
                250ms,
                3s},
           Case{"a call slower than the deadline",
                {"ok", std::nullopt, 30'000, ""},
                kFast,
                300ms,
                false,
                2,
                250ms,
                2s},
           Case{"in a back-off wait",
                {"busy", std::nullopt, 0, ""},
                slow_retry,
                5s,
                true,
                2,
                0ms,
                1s},
       }) {
    Sink sink(c.behaviour);
    auto j = journal_with_reports({"r1", "r2"});
    CaptureLog log;
    auto bg = BgThreads::create(holder_for(sink.endpoint(), j, c.backoff));
    ASSERT_TRUE(bg.has_value()) << bg.error();
    ASSERT_TRUE(sink.wait_for_calls(1)) << c.name;
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    EXPECT_EQ(bg->stop(start + c.grace), c.ends_in_time) << c.name;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
    EXPECT_EQ(sink.sink->calls(), 1u) << c.name;  // no call after the stop
    EXPECT_EQ(j->counts().reports_pending, c.pending_after) << c.name;
    EXPECT_TRUE(bg->stop(Clock::now())) << c.name;  // stopped already
    // Not given up, only stopped: nothing is logged as failed.
    EXPECT_EQ(log.take().find("failed"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace runtime
