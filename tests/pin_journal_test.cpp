// End-to-end tests of what the pin journal gives, with the real binaries: pins and reports that
// survive kill -9, the pin status routes, idempotent pins, the refusal of pins beyond max_queued
// and on a full disk.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/pipeline_fixture.h"

namespace {

using namespace pipeline;

// What the status API says about one pin.
struct Status {
  std::string state;  // "queued", "pinning", "pinned", "failed"
  std::string error;
  std::string report;  // "none", "pending", "sent"
};

class Journal : public Pipeline {
 protected:
  Status status_of(const std::string& request_id) {
    const json::value v = get_json("/pins/" + request_id);
    if (!v.is_object()) return {};
    return {std::string(v.at("status").as_string()), std::string(v.at("error").as_string()),
            std::string(v.at("report").as_string())};
  }
  // The reports waiting in the outbox, from the metrics.
  long reports_pending() {
    const std::string text = call("GET", "/metrics").body;
    const std::string series = "\npin_node_reports_pending ";
    const auto at = text.find(series);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size()));
  }
  std::uint64_t count(std::string_view query) {
    const json::value v = get_json("/pins?" + std::string(query));
    return v.is_object() ? v.at("count").to_number<std::uint64_t>() : 0;
  }
  // POSTs pin `id` of `object` until the node acknowledges it, restarting a node that was killed
  // meanwhile; the request id.
  std::string pin_through_kills(const std::string& object, const std::string& id) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      std::string request_id = pin_request(object, id);
      if (!request_id.empty()) return request_id;
      // A killed node takes a moment to be gone; until then it only refuses connections.
      if (node_.running()) {
        std::this_thread::sleep_for(10ms);
      } else {
        restart_node();
      }
    }
    ADD_FAILURE() << "pin " << id << " was never acknowledged";
    return {};
  }
  // Kills the node (SIGKILL) after a random pause, from another thread.
  std::thread killer(std::chrono::milliseconds min, std::chrono::milliseconds max) {
    const auto pause = std::chrono::milliseconds(
        std::uniform_int_distribution<long>(min.count(), max.count())(random_));
    return std::thread([pid = node_.pid(), pause] {
      std::this_thread::sleep_for(pause);
      ::kill(pid, SIGKILL);
    });
  }
  // Every acknowledged pin is pinned and its report accepted (and recorded by report-sink), or
  // failed with a reason: nothing is lost.
  void expect_nothing_lost(const std::map<std::string, std::string>& acknowledged) {
    std::multiset<std::string> reported;
    for (const auto& id : report_ids()) reported.insert(id);
    std::size_t pinned = 0;
    for (const auto& [request_id, pin_id] : acknowledged) {
      const Status s = status_of(request_id);
      if (s.state == "failed") {
        EXPECT_FALSE(s.error.empty()) << pin_id;
        continue;
      }
      ++pinned;
      EXPECT_EQ(s.state, "pinned") << pin_id;
      EXPECT_EQ(s.report, "sent") << pin_id;
      EXPECT_GE(reported.count(pin_id), 1u) << pin_id;
    }
    // Failures happen only to a pin interrupted on each of its five runs, which these tests
    // cannot bring about.
    EXPECT_EQ(pinned, acknowledged.size());
  }

  // Failed publishes of the stack, from the metrics.
  long publish_errors() {
    const std::string text = call("GET", "/metrics").body;
    const std::string series =
        "\npin_node_stack_requests_total{operation=\"publish_file\",outcome=\"error\"} ";
    const auto at = text.find(series);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size()));
  }

  // How often `needle` occurs in `text`.
  static std::size_t count_in_log(std::string_view needle, const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::mt19937 random_{std::random_device{}()};
};

TEST_F(Journal, AcknowledgedPinsSurviveKillNineWhileTheStackIsSlow) {
  constexpr int kPins = 500;
  for (int i = 0; i < kPins; ++i) write_file(mount() / ("f" + std::to_string(i)), "x");
  start_all();
  stack_control(R"({"delay_ms": 20})");

  // Pins acknowledged, by request id; the node is killed at a random moment while they arrive.
  std::map<std::string, std::string> acknowledged;
  std::thread kill_while_posting = killer(100ms, 500ms);
  for (int i = 0; i < kPins; ++i) {
    const std::string id = "p" + std::to_string(i);
    const std::string request_id = pin_through_kills("f" + std::to_string(i), id);
    acknowledged.emplace(request_id, id);
  }
  kill_while_posting.join();
  // ...and twice more while the pins run.
  for (int k = 0; k < 2; ++k) {
    if (!node_.running()) restart_node();
    std::thread kill_while_pinning = killer(200ms, 800ms);
    kill_while_pinning.join();
    restart_node();
  }
  EXPECT_GE(acknowledged.size(), static_cast<std::size_t>(kPins));

  stack_control(R"({"reset": true})");
  ASSERT_TRUE(eventually([&] { return count("status=queued,pinning") == 0; }, 90s))
      << node_.describe();
  ASSERT_TRUE(eventually([&] { return reports_pending() == 0; }, 30s)) << node_.describe();
  expect_nothing_lost(acknowledged);
}

TEST_F(Journal, PendingReportsSurviveKillNineAtARefusingReportingService) {
  constexpr int kPins = 100;
  for (int i = 0; i < kPins; ++i) write_file(mount() / ("f" + std::to_string(i)), "x");
  write_file(sink_control(), "status=busy\n");
  start_stack();
  start_sink({"--control", sink_control().string()});
  start_node();

  std::map<std::string, std::string> acknowledged;
  for (int i = 0; i < kPins; ++i) {
    const std::string id = "r" + std::to_string(i);
    acknowledged.emplace(pin_through_kills("f" + std::to_string(i), id), id);
  }
  ASSERT_TRUE(eventually([&] { return count("status=pinned") == kPins; }, 60s)) << node_.describe();
  // The service refuses: every report is pending, and the node dies twice meanwhile.
  ASSERT_TRUE(wait_reports(1));
  for (int k = 0; k < 2; ++k) {
    std::thread kill_while_reporting = killer(50ms, 400ms);
    kill_while_reporting.join();
    restart_node();
  }
  EXPECT_EQ(count("status=pinned"), static_cast<std::uint64_t>(kPins));
  for (const auto& [request_id, pin_id] : acknowledged)
    EXPECT_EQ(status_of(request_id).report, "pending") << pin_id;

  write_file(sink_control(), "status=ok\n");
  ASSERT_TRUE(eventually([&] { return reports_pending() == 0; }, 60s)) << node_.describe();
  expect_nothing_lost(acknowledged);
}

// SIGTERM in the middle of a run of pins: the request in flight is answered, the node exits 0
// within 10 s, and after a restart every acknowledged pin is pinned and reported. A pin that was
// running is either finished or put back without counting its run, so every pin ends with one.
TEST_F(Journal, SigtermDuringARunOfPinsExitsCleanlyAndLosesNothing) {
  constexpr int kPins = 60;
  for (int i = 0; i < kPins; ++i) write_file(mount() / ("f" + std::to_string(i)), "x");
  start_all();
  stack_control(R"({"delay_ms": 100})");
  std::map<std::string, std::string> acknowledged;
  for (int i = 0; i < kPins; ++i) {
    const std::string id = "s" + std::to_string(i);
    const std::string request_id = pin_request("f" + std::to_string(i), id);
    ASSERT_FALSE(request_id.empty()) << id;
    acknowledged.emplace(request_id, id);
  }
  ASSERT_TRUE(eventually([&] { return count("status=pinned") >= 2; }, 30s)) << node_.describe();

  // A probe of the slow stack is in flight when the signal comes.
  std::optional<Response> probe;
  std::thread in_flight([&] {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), node_port_));
    probe = Client(std::move(s)).request(request("GET", "/ping"));
  });
  std::this_thread::sleep_for(50ms);
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(node_.pid(), SIGTERM), 0);
  const std::optional<int> status = node_.wait_exit(10s);
  const auto took = Clock::now() - signalled;
  in_flight.join();
  ASSERT_EQ(status, 0) << node_.describe();
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->status, 200) << probe->head;
  EXPECT_NE(probe->body.find("\"pong\":true"), std::string::npos) << probe->body;
  EXPECT_NE(probe->head.find("connection: close"), std::string::npos) << probe->head;
  const std::string log = node_.err();
  const auto stopping = log.find("INFO  pin_node] stopping on SIGTERM: ");
  const auto stopped = log.find("INFO  pin_node] stopped: ");
  EXPECT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped) << log;
  EXPECT_LT(count_in_log("pin_node]", log), 3u) << log;

  stack_control(R"({"reset": true})");
  start_node();
  ASSERT_TRUE(eventually([&] { return count("status=queued,pinning") == 0; }, 60s))
      << node_.describe();
  ASSERT_TRUE(eventually([&] { return reports_pending() == 0; }, 30s)) << node_.describe();
  expect_nothing_lost(acknowledged);
  for (const auto& [request_id, pin_id] : acknowledged)
    EXPECT_EQ(get_json("/pins/" + request_id).at("runs"), 1) << pin_id;
}

// A second signal during the stop ends the node at once; the pin it was running is not lost.
TEST_F(Journal, ASecondSignalExitsAtOnce) {
  write_file(mount() / "slow", "x");
  write_file(mount() / "first", "x");
  start_all();
  // Once the worker holds its stack handle (it pinned a first path), the stack slows down: the
  // pin's attempt is in flight at the signal, and a stop lets such an attempt end.
  pin("first", "0");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  stack_control(R"({"delay_ms": 3000})");
  const std::string request_id = pin_request("slow", "1");
  ASSERT_FALSE(request_id.empty());
  ASSERT_TRUE(eventually([&] { return node_.err().find("POST") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(200ms);  // the worker is now waiting for the stack
  ASSERT_EQ(::kill(node_.pid(), SIGINT), 0);
  ASSERT_TRUE(
      eventually([&] { return node_.err().find("stopping on SIGINT") != std::string::npos; }, 5s))
      << node_.describe();
  const auto second = Clock::now();
  ASSERT_EQ(::kill(node_.pid(), SIGINT), 0);
  EXPECT_EQ(node_.wait_exit(5s), 128 + SIGINT) << node_.describe();
  EXPECT_LT(Clock::now() - second, 2s);
  EXPECT_NE(node_.err().find("SIGINT during the stop: exiting at once"), std::string::npos)
      << node_.err();

  stack_control(R"({"reset": true})");
  start_node();
  ASSERT_TRUE(eventually([&] { return status_of(request_id).report == "sent"; }, 30s))
      << node_.describe();
}

// With four workers, a pin whose every attempt fails (a fault on the publish of its path only)
// keeps retrying in one of them while the pins queued behind it run in the others.
TEST_F(Journal, WithFourWorkersAFailingPinHoldsUpNoOther) {
  constexpr int kGood = 8;
  write_file(mount() / "bad-dir" / "x.txt", "x");
  for (int i = 0; i < kGood; ++i) write_file(mount() / ("good" + std::to_string(i)), "g");
  node_table_ = "[node]\npin_workers = 4\n";
  start_all();
  stack_control(R"({"fail": {"path_prefix": "/trans/file", "body_contains": "bad-dir",
                             "code": 11, "msg": "injected", "times": -1}})");
  const std::string bad = pin_request("bad-dir", "bad");
  ASSERT_FALSE(bad.empty());
  // Its first attempt failed: it now retries under back-off, in the middle of its first run.
  const std::string failed_publishes =
      "\npin_node_stack_requests_total{operation=\"publish_file\",outcome=\"error\"} 1\n";
  ASSERT_TRUE(eventually(
      [&] { return call("GET", "/metrics").body.find(failed_publishes) != std::string::npos; },
      10s))
      << node_.describe();
  const auto start = Clock::now();
  for (int i = 0; i < kGood; ++i) pin("good" + std::to_string(i), "g" + std::to_string(i));

  ASSERT_TRUE(wait_reports(kGood, 10s)) << node_.describe();
  EXPECT_LT(Clock::now() - start, 10s);
  std::set<std::string> reported;
  for (const auto& id : report_ids()) reported.insert(id);
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kGood));
  EXPECT_EQ(reported.count("bad"), 0u);
  // Still in its first run, retrying under back-off.
  const json::value still = get_json("/pins/" + bad);
  EXPECT_EQ(still.at("status"), "pinning");
  EXPECT_EQ(still.at("runs"), 1);
}

TEST_F(Journal, StatusFollowsEachPinThroughTheWorker) {
  write_file(mount() / "one" / "a.txt", "a");
  write_file(mount() / "one" / "b.txt", "b");
  write_file(mount() / "two.txt", "2");
  write_file(mount() / "three.txt", "3");
  start_all();
  // A slow stack keeps the first pin running while the second waits.
  stack_control(R"({"delay_ms": 300})");

  Response first = call("POST", "/pin/one?id=p1");
  ASSERT_EQ(first.status, 200);
  // The reply is the one it always was, with the request's place beside it.
  EXPECT_EQ(first.body,
            R"({"pubkey":"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn","file":"one",)"
            R"("file_id":"","failed":false,"cause":"now add pin into async task queue"})");
  const std::string one = header(first, "location");
  ASSERT_EQ(one.size(), 6u + 36u) << first.head;
  const std::string two = header(call("POST", "/pin/two.txt?id=p2"), "location");

  ASSERT_TRUE(eventually([&] { return status_of(one.substr(6)).state == "pinning"; }, 10s));
  const json::value waiting = get_json(two);
  EXPECT_EQ(waiting.at("status"), "queued");
  EXPECT_EQ(waiting.at("id"), "p2");
  EXPECT_EQ(waiting.at("path"), "two.txt");
  EXPECT_EQ(waiting.at("runs"), 0);
  EXPECT_EQ(waiting.at("error"), "");
  EXPECT_EQ(waiting.at("file_id"), "");
  EXPECT_EQ(waiting.at("report"), "none");

  // The same pin again while it waits: the same reply and the same request.
  Response again = call("POST", "/pin/two.txt?id=p2");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(header(again, "location"), two);

  stack_control(R"({"reset": true})");
  ASSERT_TRUE(eventually([&] { return status_of(two.substr(6)).report == "sent"; }, 20s))
      << node_.describe();
  const json::value done = get_json(one);
  EXPECT_EQ(done.at("status"), "pinned");
  EXPECT_EQ(done.at("runs"), 1);
  EXPECT_EQ(done.at("leafs"), 2);
  EXPECT_GE(done.at("file_id").as_string().size(), 40u);
  EXPECT_LE(std::string(done.at("created").as_string()),
            std::string(done.at("updated").as_string()));
  EXPECT_TRUE(eventually([&] { return status_of(one.substr(6)).report == "sent"; }, 10s));

  // A stack that cannot write fails the pin for good: kept with the reason, not reported, and
  // silent in the log as a final failure always was.
  stack_control(R"({"fail": {"path_prefix": "/trans/file", "code": 37,
                             "msg": "attempt to write a readonly database"}})");
  const std::string three = header(call("POST", "/pin/three.txt?id=p3"), "location");
  ASSERT_TRUE(eventually([&] { return status_of(three.substr(6)).state == "failed"; }, 10s));
  const Status failed = status_of(three.substr(6));
  EXPECT_NE(failed.error.find("attempt to write a readonly database"), std::string::npos)
      << failed.error;
  EXPECT_EQ(failed.report, "none");
  EXPECT_EQ(node_.err().find("error when operation dir"), std::string::npos);

  // Lists: newest first, filtered, in pages.
  const json::value all = get_json("/pins");
  EXPECT_EQ(all.at("count"), 3);
  std::vector<std::string> ids;
  for (const auto& p : all.at("results").as_array()) ids.emplace_back(p.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"p3", "p2", "p1"}));
  EXPECT_EQ(get_json("/pins?status=pinned").at("count"), 2);
  EXPECT_EQ(get_json("/pins?status=failed,queued").at("count"), 1);
  EXPECT_EQ(get_json("/pins?id=p2").at("count"), 1);
  const json::value page = get_json("/pins?limit=1");
  EXPECT_EQ(page.at("count"), 3);
  ASSERT_EQ(page.at("results").as_array().size(), 1u);
  const std::string newest(page.at("results").at(0).at("created").as_string());
  const json::value next = get_json("/pins?limit=1&before=" + newest);
  EXPECT_EQ(next.at("results").at(0).at("id"), "p2");

  // Errors: JSON naming what is wrong; HEAD as GET; other methods 405.
  Response bad = call("GET", "/pins?limit=0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.has_header("content-type: application/json\r\n"));
  EXPECT_NE(bad.body.find("`limit`"), std::string::npos) << bad.body;
  EXPECT_EQ(call("GET", "/pins?sort=asc").status, 400);
  for (const char* missing : {"/pins/0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a", "/pins/nonsense"}) {
    Response r = call("GET", missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(json::parse(r.body).as_object().count("error"), 1u) << r.body;
  }
  Response head = client().request(request("HEAD", one), /*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has_header("content-type: application/json\r\n"));
  EXPECT_EQ(call("POST", "/pins").status, 405);
  EXPECT_EQ(call("DELETE", one).status, 405);
}

TEST_F(Journal, PinsBeyondMaxQueuedAreRefusedUntilThereIsRoom) {
  write_file(mount() / "a", "a");
  write_file(mount() / "b", "b");
  write_file(mount() / "c", "c");
  node_table_ = "[node]\nmax_queued = 2\n";
  // No stack yet: the pins stay queued.
  start_sink();
  start_node(/*timeout=*/0);
  const std::string a = pin_request("a", "1");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(pin_request("b", "2").empty());

  Response full = call("POST", "/pin/c?id=3");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(header(full, "retry-after"), "5");
  EXPECT_TRUE(full.has_header("content-type: text/plain; charset=utf-8\r\n")) << full.head;
  EXPECT_EQ(full.body, "too many pins are queued; try again later");
  EXPECT_EQ(header(full, "location"), "");
  // A client that keeps trying is refused each time; the log says so once (per 10 s), not once
  // per refused pin.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("POST", "/pin/c?id=3").status, 503);
  const std::string log = node_.err();
  EXPECT_EQ(
      count_in_log("ERROR engine::http_node] pin refused with 503: too many pins are queued", log),
      1u)
      << log;
  EXPECT_EQ(count_in_log("status=503", log), 0u) << log;
  // A pin that is already queued is answered as before.
  EXPECT_EQ(pin_request("a", "1"), a);

  start_stack();
  ASSERT_TRUE(eventually([&] { return count("status=pinned") == 2; }, 20s)) << node_.describe();
  EXPECT_FALSE(pin_request("c", "3").empty());
}

// A pin whose publish keeps failing waits for its next attempt without holding the one default
// worker: 50 good pins behind it are all pinned within seconds, while it keeps retrying on its
// schedule and shows when its next attempt is due and the error of its last one.
TEST_F(Journal, AFailingPinHoldsUpNoOtherWithOneWorker) {
  constexpr int kGood = 50;
  write_file(mount() / "bad-dir" / "x.txt", "x");
  for (int i = 0; i < kGood; ++i) write_file(mount() / ("good" + std::to_string(i)), "g");
  start_all();
  stack_control(R"({"fail": {"path_prefix": "/trans/file", "body_contains": "bad-dir",
                             "code": 11, "msg": "injected", "times": -1}})");
  const std::string bad = pin_request("bad-dir", "bad");
  ASSERT_FALSE(bad.empty());
  // Its first attempt failed: it waits for its next one, and says so.
  ASSERT_TRUE(
      eventually([&] { return get_json("/pins/" + bad).at("next_attempt").is_string(); }, 10s))
      << node_.describe();
  const json::value waiting = get_json("/pins/" + bad);
  EXPECT_EQ(waiting.at("status"), "pinning");
  EXPECT_EQ(waiting.at("runs"), 1);
  EXPECT_NE(std::string(waiting.at("error").as_string()).find("injected"), std::string::npos);
  EXPECT_GT(std::string(waiting.at("next_attempt").as_string()),
            std::string(waiting.at("updated").as_string()));

  const auto start = Clock::now();
  for (int i = 0; i < kGood; ++i) pin("good" + std::to_string(i), "g" + std::to_string(i));
  ASSERT_TRUE(wait_reports(kGood, 30s)) << node_.describe();
  EXPECT_LT(Clock::now() - start, 30s);
  std::set<std::string> reported;
  for (const auto& id : report_ids()) reported.insert(id);
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kGood));
  EXPECT_EQ(reported.count("bad"), 0u);

  // Meanwhile it kept its schedule: attempts 0.25-0.75 s, then 0.375-1.125 s apart, and so on,
  // all in its first run.
  ASSERT_TRUE(eventually([&] { return publish_errors() >= 4; }, 15s)) << node_.describe();
  const json::value still = get_json("/pins/" + bad);
  EXPECT_EQ(still.at("status"), "pinning");
  EXPECT_EQ(still.at("runs"), 1);
  EXPECT_EQ(node_.err().find("error when operation dir"), std::string::npos);
}

// A pin already running may have read the files before they changed: the same request again is
// queued anew and publishes the new content; while that one waits, it stands for the request.
TEST_F(Journal, ARepinWhileThePinRunsPublishesTheNewContent) {
  write_file(mount() / "album" / "one.jpg", "1");
  start_all();
  stack_control(R"({"delay_ms": 300})");
  const std::string first = pin_request("album", "a");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(eventually([&] { return status_of(first).state == "pinning"; }, 10s));
  write_file(mount() / "album" / "two.jpg", "2");
  const std::string second = pin_request("album", "a");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(pin_request("album", "a"), second);
  stack_control(R"({"reset": true})");
  ASSERT_TRUE(wait_reports(2, 30s)) << node_.describe();
  EXPECT_EQ(report_ids(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(reports().back().leaf_paths, (std::set<std::string>{"album/one.jpg", "album/two.jpg"}));
  EXPECT_EQ(status_of(second).state, "pinned");
}

// On a full disk pins are refused (503) with one log line per 10 s, not per pin, and every read
// of the status routes still answers.
TEST_F(Journal, OnAFullDiskPinsAreRefusedQuietlyAndEveryReadAnswers) {
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a mount namespace of its own (run as root)";
  const fs::path state = root_ / "node" / "pin-node-state";
  fs::create_directories(state);
  // The node in a mount namespace of its own, its state folder a small file system there.
  node_command_ = {"/usr/bin/unshare",
                   "-m",
                   "--propagation",
                   "private",
                   "sh",
                   "-c",
                   "mount -t tmpfs -o size=4m tmpfs pin-node-state && exec \"$0\""};
  start_sink();
  start_node(/*timeout=*/0);  // no stack: the pins stay queued
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(pin_request("p" + std::to_string(i), "id" + std::to_string(i)));
    ASSERT_FALSE(ids.back().empty()) << node_.describe();
  }
  // The file system as the node sees it, from its namespace: filled up.
  const fs::path filler =
      fs::path("/proc") / std::to_string(node_.pid()) / "root" / state.relative_path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    ASSERT_TRUE(out) << filler;
    const std::string chunk(1 << 16, 'x');
    while (out.write(chunk.data(), chunk.size())) {
    }
  }
  const auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return try_call("POST", "/pin/full?id=full").status == 503; }, 10s))
      << node_.describe();

  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread poster([&] {
    for (int n = 0; !done; ++n) {
      if (try_call("POST", "/pin/x" + std::to_string(n) + "?id=x").status == 503) ++refused;
    }
  });
  int failed_reads = 0;
  for (int i = 0; i < 100; ++i) {
    if (call("GET", "/pins/" + ids[std::size_t(i) % ids.size()]).status != 200) ++failed_reads;
    if (call("GET", "/pins?limit=100").status != 200) ++failed_reads;
  }
  done = true;
  poster.join();
  EXPECT_EQ(failed_reads, 0);
  EXPECT_GT(refused, 0);

  const std::string log = node_.err();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  const std::size_t lines =
      count_in_log("pin refused with 503: the journal cannot record it: ", log);
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds.count() / 10)) << log;
  EXPECT_EQ(count_in_log("status=503", log), 0u);
  EXPECT_EQ(count_in_log("status read refused", log), 0u);

  // Room again: pins are taken again.
  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return try_call("POST", "/pin/again?id=a").status == 200; }, 10s))
      << node_.describe();
}

}  // namespace
