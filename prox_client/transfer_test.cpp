/*
 * Checks the reporting client in two ways: on data alone (request and reply bytes, error text,
 * channel targets) and through real gRPC calls over loopback to a sink running in the same
 * process. A live test starts a sink with a scripted behaviour, connects to the port it was given,
 * and compares the client's result with what the sink counted. The retry tests shorten or stretch
 * the back-off through set_backoff before sending, so their outcome depends on the chosen
 * intervals. The logger is process-wide, so the test that switches info lines on sets an error
 * filter again at its end.
 */
#include "prox_client/transfer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "logger/logger.h"
#include "report-sink/sink.h"
#include "test_support/files.h"

namespace prox_client::transfer {

// Readable failures in gtest.
void PrintTo(const Error& e, std::ostream* os) {
  *os << e.debug();
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Appends byte by byte, so zero bytes stay in the string; building it from a C string would stop
// at the first one. Taking ints lets values above 0x7F be listed without a narrowing error.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Nothing is dialled here, so this also succeeds for a port where no service listens yet. The
// streamed error() is evaluated only when the expectation fails.
TransferConnection connect(const std::string& endpoint, std::optional<Duration> timeout = 60s) {
  auto c = TransferConnection::create("dev", "own", endpoint, timeout);
  EXPECT_TRUE(c.has_value()) << c.error().debug();
  return std::move(c).value();
}

using test_support::free_port;

// An in-process report sink on a free port, recording into a discarded file.
struct Sink {
  std::unique_ptr<report_sink::ReportSink> sink;
  explicit Sink(report_sink::Behaviour b = {}) {
    report_sink::Options o;
    // Port 0 makes the system pick an unused port; endpoint() reads the real one back from the
    // running sink.
    o.listen = "127.0.0.1:0";
    o.out_path = "/dev/null";
    o.behaviour = std::move(b);
    auto s = report_sink::ReportSink::start(o);
    EXPECT_TRUE(s.has_value()) << s.error();
    sink = std::move(s).value();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(sink->port()); }
};

const common::CyfsPinInfo kInfo{"pin-1", "QmKey", "fileA", {{"d/a", "fa"}}};

TEST(TransferMessages, RequestCarriesEveryFieldInNumberOrderAndOmitsEmptyStrings) {
  auto conn = TransferConnection::create("1234", "1234", "127.0.0.1:9090", 60s).value();
  auto t = conn.client();
  const common::CyfsPinInfo p{"i", "p", "", {{"a", "b"}, {"", ""}}};
  // A tag byte is field number * 8 + wire type, 2 for strings and messages: field 4 gives 4 * 8 +
  // 2 = 0x22. The first leaf is 6 bytes long: two tags, two lengths, two characters. The second
  // has only empty strings, yet still appears with length 0, because a repeated element is written
  // even when it is empty.
  EXPECT_EQ(
      t.build_cyfs_info(p).SerializeAsString(),
      bytes({0x0A, 1, 'i',  0x12, 1,   'p',                       // id, pubkey; no file_id
             0x22, 6, 0x0A, 1,    'a', 0x12, 1,    'b', 0x22, 0,  // two leafs, one empty
             0x2A, 4, '1',  '2',  '3', '4',  0x32, 4,   '1',  '2', '3', '4'}));  // owner, device
  // A plain file: no leafs, so no field 4; owner and device as configured, in that order.
  auto t2 = TransferConnection::create("D", "O", "127.0.0.1:9090", 60s).value().client();
  // Owner and device differ here, so swapping them would show; the request above uses "1234" for
  // both and could not reveal it.
  EXPECT_EQ(t2.build_cyfs_info({"i", "", "f", {}}).SerializeAsString(),
            bytes({0x0A, 1, 'i', 0x1A, 1, 'f', 0x2A, 1, 'O', 0x32, 1, 'D'}));
}

TEST(TransferMessages, ReplyDecoding) {
  struct Case {
    const char* name;
    std::string wire;
    bool decodes;
    std::string status;
  };
  // Field 7 is not read by the client, so it stands for a field added later, once per wire type: 7
  // * 8 + 0, 1, 2 and 5 give 0x38, 0x39, 0x3A and 0x3D. Each must be skipped without losing the
  // status. The malformed varint has ten bytes that all announce another one, while a varint ends
  // by its tenth.
  const std::vector<Case> cases = {
      {"status and cause", bytes({0x0A, 2, 'o', 'k', 0x12, 1, 'x'}), true, "ok"},
      {"only cause", bytes({0x12, 3, 'w', 'h', 'y'}), true, ""},
      {"empty", "", true, ""},
      {"repeated status, last wins", bytes({0x0A, 1, 'a', 0x0A, 2, 'o', 'k'}), true, "ok"},
      {"field 7 varint", bytes({0x0A, 2, 'o', 'k', 0x38, 0x96, 0x01}), true, "ok"},
      {"field 7 bytes", bytes({0x3A, 2, 1, 2, 0x0A, 2, 'o', 'k'}), true, "ok"},
      {"field 7 fixed32", bytes({0x3D, 1, 2, 3, 4, 0x0A, 2, 'o', 'k'}), true, "ok"},
      {"field 7 fixed64", bytes({0x39, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 2, 'o', 'k'}), true, "ok"},
      {"invalid utf-8 status", bytes({0x0A, 2, 0xC3, 0x28}), false, ""},
      {"field number 0", bytes({0x02, 0}), false, ""},
      {"wire type 7", bytes({0x0F, 0}), false, ""},
      {"truncated length", bytes({0x0A, 5, 'o'}), false, ""},
      {"malformed varint",
       bytes({0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false, ""},
  };
  for (const auto& c : cases) {
    proto::CyfsInfoResp r;
    EXPECT_EQ(r.ParseFromString(c.wire), c.decodes) << c.name;
    // A failed parse may leave fields partly filled, so the status is compared only after a
    // successful one.
    if (c.decodes) {
      EXPECT_EQ(r.status(), c.status) << c.name;
    }
  }
}

TEST(TransferErrors, DebugForms) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Error{Rpc{Code::Unavailable, "failed to connect"}}).debug(),
            R"(Rpc(Status { code: Unavailable, message: "failed to connect" }))");
  EXPECT_EQ((Error{Rpc{Code::Unknown, "say \"hi\"\n\\\x01"}}).debug(),
            R"(Rpc(Status { code: Unknown, message: "say \"hi\"\n\\\x01" }))");
  EXPECT_EQ(Error{SendFailed{}}.debug(), "SendFailed");
  EXPECT_EQ(Error{Timeout{}}.debug(), "Timeout");
  EXPECT_EQ((Error{InvalidUri{"a b", "syntax"}}).debug(), R"(InvalidUri("a b", "syntax"))");
  EXPECT_EQ(Error{Certificate{"c"}}.debug(), R"(Certificate("c"))");
  EXPECT_EQ(Error{Io{"i"}}.debug(), R"(Io("i"))");
  EXPECT_EQ(Error{Transport{"t"}}.debug(), R"(Transport("t"))");
}

TEST(TransferConnection, EndpointBecomesAHostPortTargetOrInvalidUri) {
  struct Case {
    std::string endpoint;
    std::string target;  // empty: InvalidUri expected
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9090", "127.0.0.1:9090"},
           {"localhost", "localhost:80"},
           {"[::1]:9090", "[::1]:9090"},
           {"example.org:9090/ignored/path", "example.org:9090"},
           {"127.0.0.1 :9090", ""},
           {"bad host:1", ""},
           {"", ""},
           {":9090", ""},
           {"host:99999", ""},
           {"host:90x", ""},
           {"ho%20st:1", ""},
           {"h\nst:1", ""},
       }) {
    // Creating the connection only parses the endpoint, so no name is looked up and example.org is
    // never contacted.
    auto conn = TransferConnection::create("d", "o", c.endpoint, 60s);
    if (c.target.empty()) {
      ASSERT_FALSE(conn.has_value()) << c.endpoint;
      const auto* e = conn.error().get<InvalidUri>();
      ASSERT_NE(e, nullptr) << conn.error().debug();
      EXPECT_EQ(e->endpoint, c.endpoint);
      EXPECT_FALSE(e->reason.empty());
    } else {
      ASSERT_TRUE(conn.has_value()) << c.endpoint << ": " << conn.error().debug();
      EXPECT_EQ(conn->target(), c.target);
    }
  }
}

TEST(TransferSend, OnlyTheExactStatusOkIsAccepted) {
  // "send metrics error" is an info line: switch info on and watch standard error.
  logger::replace_logger(
      std::make_shared<logger::WorkingLogger>(logger::Filter::parse("prox_client=info"), false));
  struct Case {
    std::string status;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"ok", true}, {"OK", false}, {"ok ", false}, {"", false}, {"fail", false}}) {
    Sink sink({c.status, std::nullopt, 0, "any cause"});
    auto conn = connect(sink.endpoint());
    testing::internal::CaptureStderr();
    auto r = conn.client().send_cyfs_info(kInfo);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(log, "");
    } else {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error(), Error{SendFailed{}});
      // The status is logged quoted, which keeps "ok " apart from "ok" and makes the empty status
      // visible as "".
      EXPECT_NE(log.find("prox_client::transfer] send metrics error :res \"" + c.status + "\""),
                std::string::npos)
          << "log: [" << log << "]";
    }
  }
  logger::replace_logger(
      std::make_shared<logger::WorkingLogger>(logger::Filter::parse("error"), false));
}

TEST(TransferSend, SlowServiceIsATimeoutAndAbsentServiceAnRpcError) {
  Sink slow({"ok", std::nullopt, 2000, ""});
  auto conn = connect(slow.endpoint(), 200ms);
  const auto start = Clock::now();
  auto r = conn.client().send_cyfs_info(kInfo);
  // The sink answers after 2000 ms and the deadline is 200 ms; ending before 1500 ms proves that
  // the client did not wait for the reply.
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error{Timeout{}});

  // With no listener the connection is refused, and the call fails at once instead of using up its
  // 60 s.
  auto down = connect("127.0.0.1:" + std::to_string(free_port()));
  auto d = down.client().send_cyfs_info(kInfo);
  ASSERT_FALSE(d.has_value());
  const auto* rpc = d.error().get<Rpc>();
  ASSERT_NE(rpc, nullptr) << d.error().debug();
  EXPECT_EQ(rpc->code, Code::Unavailable);
}

TEST(TransferRetry, RetriesUntilAcceptedOrGivenUp) {
  const common::BackoffParams fast{
      .initial_interval = 5ms, .max_interval = 20ms, .max_elapsed = 2s};
  {
    Sink busy({"busy", 2, 0, ""});
    auto conn = connect(busy.endpoint());
    conn.set_backoff(fast);
    // The observer sees every call: two refusals, then the acceptance.
    std::vector<bool> calls;
    EXPECT_TRUE(conn.put_cyfs_info_with_retry(
                        kInfo, {}, [&](const auto& r) { calls.push_back(r.has_value()); })
                    .has_value());
    EXPECT_EQ(busy.sink->calls(), 3u);
    EXPECT_EQ(calls, (std::vector<bool>{false, false, true}));
  }
  {
    Sink refusing({"no", std::nullopt, 0, ""});
    auto conn = connect(refusing.endpoint());
    conn.set_backoff({.initial_interval = 5ms, .max_interval = 20ms, .max_elapsed = 300ms});
    auto r = conn.put_cyfs_info_with_retry(kInfo);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error{SendFailed{}});
    // A 300 ms budget with intervals capped at 20 ms has room for about 15 waits; asking for 5
    // calls leaves slack for a slow machine.
    EXPECT_GE(refusing.sink->calls(), 5u);
  }
  {
    // The service comes up while the client retries: the refused connection is tried again.
    const int port = free_port();
    auto conn = connect("127.0.0.1:" + std::to_string(port));
    conn.set_backoff({.initial_interval = 100ms, .max_interval = 200ms, .max_elapsed = 10s});
    // The lambda borrows conn, which is declared earlier and so outlives the future; the future's
    // destructor waits for the task.
    auto pending =
        std::async(std::launch::async, [&] { return conn.put_cyfs_info_with_retry(kInfo); });
    // Long enough for the first attempts to be refused before the sink starts listening on that
    // port.
    std::this_thread::sleep_for(400ms);
    report_sink::Options o;
    o.listen = "127.0.0.1:" + std::to_string(port);
    o.out_path = "/dev/null";
    auto late = report_sink::ReportSink::start(o);
    ASSERT_TRUE(late.has_value()) << late.error();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_TRUE(r.has_value()) << r.error().debug();
  }
}

TEST(TransferRetry, StopEndsABackoffWaitOrACallInFlightAtOnce) {
  struct Case {
    const char* name;
    report_sink::Behaviour behaviour;
  };
  for (const Case& c : {Case{"waiting between refusals", {"no", std::nullopt, 0, ""}},
                        Case{"call in flight", {"ok", std::nullopt, 30'000, ""}}}) {
    Sink sink(c.behaviour);
    auto conn = connect(sink.endpoint());
    // With a first interval of 30 s, a prompt return can only come from the stop, and no second
    // call can slip in.
    conn.set_backoff({.initial_interval = 30s, .max_interval = 60s});
    std::stop_source stop;
    auto pending = std::async(
        std::launch::async, [&] { return conn.put_cyfs_info_with_retry(kInfo, stop.get_token()); });
    while (sink.sink->calls() == 0) std::this_thread::sleep_for(5ms);
    // The sink has counted the call, but its answer may still be under way; the pause lets the
    // refused client reach its back-off wait.
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
    // Even the sink that would have answered "ok" gives an error here, since the stop token also
    // cancels the call when no cancel_call is given.
    EXPECT_FALSE(pending.get().has_value()) << c.name;
    EXPECT_EQ(sink.sink->calls(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace prox_client::transfer
