#include "runtime/prox_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "logger/logger.h"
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

  explicit Sink(report_sink::Behaviour b = {}) {
    fs::remove(out);
    report_sink::Options o;
    o.listen = "127.0.0.1:0";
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

// A holder on `endpoint` whose retries give up after `max_elapsed`.
std::shared_ptr<ProxHolder> holder_for(const std::string& endpoint, CyfsPinInfoReceiver rx,
                                       common::BackoffParams backoff) {
  auto conn = transfer::TransferConnection::create("dev", "own", endpoint, 5s);
  EXPECT_TRUE(conn.has_value());
  auto shared = std::make_shared<transfer::TransferConnection>(std::move(conn).value());
  shared->set_backoff(backoff);
  return std::make_shared<ProxHolder>(std::move(rx), std::move(shared));
}

const common::BackoffParams kFast{
    .initial_interval = 5ms, .max_interval = 20ms, .max_elapsed = 300ms};

common::CyfsPinInfo record(std::string id) {
  return {std::move(id), "QmKey", "file", {}};
}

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

TEST(ProxHolder, InvalidEndpointStopsCreation) {
  auto [tx, rx] = common::unbounded_channel<common::CyfsPinInfo>();
  auto h = ProxHolder::create("d", "o", "bad host:9090", std::move(rx));
  ASSERT_FALSE(h.has_value());
  const auto* e = h.error().get<transfer::InvalidUri>();
  ASSERT_NE(e, nullptr) << h.error().debug();
  EXPECT_EQ(e->endpoint, "bad host:9090");
  EXPECT_TRUE(ProxHolder::create("d", "o", "127.0.0.1:9090",
                                 common::unbounded_channel<common::CyfsPinInfo>().second)
                  .has_value());
}

TEST(ProxHolder, ReportsRecordsInOrderAndLogsEachOutcome) {
  // Record "a" is refused once and its retry gives up at once (no wait fits in 1 ms); "b" and
  // "c" are accepted.
  Sink sink({"busy", 1, 0, ""});
  CaptureLog log;
  {
    auto [tx, rx] = common::unbounded_channel<common::CyfsPinInfo>();
    auto holder =
        holder_for(sink.endpoint(), std::move(rx), {.initial_interval = 5ms, .max_elapsed = 1ms});
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(tx.send(record(id)));
    // With the only sender gone, the loop ends once the queue is drained, instead of spinning.
    { auto gone = std::move(tx); }
    holder->update_pin_info({});
  }
  const std::string out = log.take();
  EXPECT_EQ(sink.ids(), (std::vector<std::string>{"a", "b", "c"}));
  const auto failed =
      out.find("ERROR runtime::prox_handle] update cyfs pin info failed: SendFailed");
  EXPECT_NE(failed, std::string::npos) << out;
  const auto ok = out.find("INFO  runtime::prox_handle] update cyfs pin info successful", failed);
  ASSERT_NE(ok, std::string::npos) << out;
  EXPECT_NE(out.find("update cyfs pin info successful", ok + 1), std::string::npos) << out;
}

TEST(BgThreads, ThreadIsNamedProxAndReportsQueuedRecords) {
  Sink sink;
  auto [tx, rx] = common::unbounded_channel<common::CyfsPinInfo>();
  auto bg = BgThreads::create(holder_for(sink.endpoint(), std::move(rx), kFast));
  ASSERT_TRUE(bg.has_value()) << bg.error();
  ASSERT_TRUE(tx.send(record("x")));
  ASSERT_TRUE(tx.send(record("y")));
  ASSERT_TRUE(sink.wait_for_calls(2));
  EXPECT_EQ(sink.ids(), (std::vector<std::string>{"x", "y"}));

  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "prox";
  }
  EXPECT_TRUE(named);
}

// Dropping BgThreads must not wait for the next record, wherever the thread is.
TEST(BgThreads, StopIsPromptWhetherIdleOrRetrying) {
  struct Case {
    const char* name;
    bool queue_a_record;
    report_sink::Behaviour behaviour;
    common::BackoffParams backoff;
  };
  for (const Case& c : {
           Case{"blocked on an empty queue", false, {}, kFast},
           Case{"in a back-off wait",
                true,
                {"busy", std::nullopt, 0, ""},
                {.initial_interval = 60s, .max_interval = 60s}},
           Case{"in a slow call", true, {"ok", std::nullopt, 30'000, ""}, kFast},
       }) {
    Sink sink(c.behaviour);
    auto [tx, rx] = common::unbounded_channel<common::CyfsPinInfo>();
    std::optional<BgThreads> bg;
    {
      auto started = BgThreads::create(holder_for(sink.endpoint(), std::move(rx), c.backoff));
      ASSERT_TRUE(started.has_value()) << started.error();
      bg.emplace(std::move(started).value());
    }
    if (c.queue_a_record) {
      ASSERT_TRUE(tx.send(record("r")));
      ASSERT_TRUE(sink.wait_for_calls(1)) << c.name;
    }
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    bg.reset();  // the sender stays alive: only the stop can wake the thread
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
  }
}

}  // namespace
}  // namespace runtime
