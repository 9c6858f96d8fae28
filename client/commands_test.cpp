/*
 * Runs whole commands against a scripted node and checks the requests sent, the text on both
 * outputs and the exit status. Scripted::run parses the arguments with parse_options and gives
 * run_command a Transport and an Io that write into the Scripted's own fields. Each request takes
 * one answer from the front of the script, and the clock is a plain value moved by sleeps and by
 * per_request, so elapsed times are exact and no test really waits.
 */
#include "client/commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "client/exit_status.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using Answer = common::Result<Reply, TransportError>;

constexpr const char* kRid = "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a";

// progress and next_attempt go in as raw JSON, so a string must bring its own quotes; error is
// placed between quotes and must need no escaping. file_id is filled only for pinned.
std::string pin_json(const std::string& status, const std::string& progress = "null",
                     const std::string& next_attempt = "null", const std::string& error = "") {
  return std::string(R"({"request_id":")") + kRid +
         R"(","id":"7","path":"a","pubkey":"Qm","status":")" + status +
         R"(","created":"c","updated":"2026-12-16T14:00:01.250Z","runs":1,"error":")" + error +
         R"(","file_id":")" + (status == "pinned" ? "95RvaS5a" : "") +
         R"(","leafs":2,"report":"none","next_attempt":)" + next_attempt + R"(,"progress":)" +
         progress + R"(,"checked":null})";
}

// The transport delivered a reply; its HTTP status may still be an error.
Answer ok(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// The answer to an accepted POST: run_pin takes the request id from the Location and does not read
// this body.
Answer queued() {
  Reply r;
  r.status = 200;
  r.body =
      R"({"pubkey":"Qm","file":"a","file_id":"","failed":false,"cause":"now add pin into async task queue"})";
  r.location = std::string("/pins/") + kRid;
  return r;
}
Answer busy(std::optional<std::chrono::seconds> retry_after) {
  Reply r;
  r.status = 503;
  r.body = "too many pins are queued; try again later";
  r.retry_after = retry_after;
  return r;
}
// No HTTP reply at all. The message is the same for each kind, so it also shows up in the protocol
// case.
Answer down(TransportError::Kind kind = TransportError::Kind::unreachable) {
  return common::unexpected(TransportError{kind, "Connection refused"});
}

// A node that answers from a script, on a clock that moves only when the client sleeps (and by
// `per_request` for each request).
struct Scripted {
  // Once these run out, requests are answered with down(), so a client that asks too often sees an
  // unreachable node.
  std::deque<Answer> answers;
  std::vector<Request> requests;
  std::vector<std::chrono::milliseconds> read_timeouts;
  std::vector<std::chrono::milliseconds> sleeps;
  // Starts at the clock's epoch, so now - Clock::time_point{} is the time elapsed.
  Clock::time_point now{};
  std::chrono::milliseconds per_request{0};
  std::string out, err;
  bool live = false;

  int run(std::string_view command, std::vector<std::string_view> args) {
    auto options = parse_options(command, args);
    EXPECT_TRUE(options) << options.error();
    Transport transport = [this](const Request& r, std::chrono::milliseconds timeout) -> Answer {
      requests.push_back(r);
      read_timeouts.push_back(timeout);
      // Moved before the answer is handed over, as if the request had taken that long.
      now += per_request;
      if (answers.empty()) return down();
      Answer a = answers.front();
      answers.pop_front();
      return a;
    };
    Io io;
    io.out = [this](std::string_view t) { out += t; };
    io.err = [this](std::string_view t) { err += t; };
    io.live = live;
    // live_line is given this width, and the terminal test compares whole lines.
    io.width = 60;
    io.now = [this] { return now; };
    io.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    return run_command(*options, transport, io);
  }
};

TEST(ClientCommands, PinSendsTheNodesRequestAndPrintsTheRequestId) {
  Scripted node;
  node.answers = {queued()};
  // The leading slash is dropped, the path keeps its other slashes, and the query values encode
  // space, & and / as %20, %26 and %2F.
  EXPECT_EQ(node.run("pin", {"/photos/my 2024/a+b.txt", "--id", "7 & 8", "--bucket", "b/c",
                             "--pubkey", "QmX"}),
            kExitOk);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests[0].method, "POST");
  EXPECT_EQ(node.requests[0].target,
            "/pin/photos/my%202024/a%2Bb.txt?id=7%20%26%208&bucket=b%2Fc&pubkey=QmX");
  EXPECT_EQ(node.out, std::string(kRid) + "\n");
  EXPECT_EQ(node.err, "");

  // With --json, the queued pin as the status route shows it (the id is in it).
  Scripted json;
  json.answers = {queued(), ok(pin_json("queued"))};
  EXPECT_EQ(json.run("pin", {"a", "--id", "7", "--json"}), kExitOk);
  ASSERT_EQ(json.requests.size(), 2u);
  EXPECT_EQ(json.requests[1].target, std::string("/pins/") + kRid);
  EXPECT_EQ(json.out, pin_json("queued") + "\n");
}

TEST(ClientCommands, BusyNodeIsRetriedAfterItsRetryAfterAndThenGivenUp) {
  Scripted node;
  // Without --retries the client retries three times: the pauses are 5 s as told, 1 s for want of
  // a header and 30 s in place of 3600; the fourth 503 ends the call.
  node.answers = {busy(5s), busy(std::nullopt), busy(3600s), busy(5s)};
  EXPECT_EQ(node.run("pin", {"a", "--id", "1"}), kExitBusy);
  EXPECT_EQ(node.requests.size(), 4u);  // the first try and three retries
  EXPECT_EQ(node.sleeps, (std::vector<std::chrono::milliseconds>{5s, 1s, kMaxRetryPause}));
  EXPECT_TRUE(node.err.ends_with(
      "pin-node: the node is busy: too many pins are queued; try again later (refused 4 times)\n"))
      << node.err;

  Scripted room;
  room.answers = {busy(5s), queued()};
  EXPECT_EQ(room.run("pin", {"a", "--id", "1"}), kExitOk);
  EXPECT_EQ(room.out, std::string(kRid) + "\n");

  Scripted no_retries;
  no_retries.answers = {busy(5s)};
  EXPECT_EQ(no_retries.run("ls", {"--retries", "0"}), kExitBusy);
  EXPECT_TRUE(no_retries.sleeps.empty());
}

TEST(ClientCommands, ExitStatusOfEachRefusal) {
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string err;
  };
  // The bodies are JSON or plain text, and an empty one reads HTTP 500. The cyfs off case is a 200
  // without a Location, which counts as a refusal.
  const std::vector<Case> cases = {
      {"no token", ok(R"({"error":"a bearer token is required"})", 401), kExitNoPermission,
       "pin-node: the node wants a valid token: a bearer token is required\n"},
      {"scope", ok(R"({"error":"the token may not pin"})", 403), kExitNoPermission,
       "pin-node: the token may not do this: the token may not pin\n"},
      {"bad request", ok("The request parameter requires an ID", 400), kExitUsage,
       "pin-node: the node refused the pin: The request parameter requires an ID\n"},
      {"cyfs off", ok("not support! please enable cyfs service"), kExitFailed,
       "pin-node: the node did not queue the pin: not support! please enable cyfs service\n"},
      {"server error", ok("", 500), kExitFailed,
       "pin-node: the node answered 500 to the pin: HTTP 500\n"},
      {"unreachable", down(), kExitUnavailable,
       "pin-node: cannot reach the node: Connection refused\n"},
      {"not http", down(TransportError::Kind::protocol), kExitProtocol,
       "pin-node: the answer is not the node's: Connection refused\n"},
  };
  for (const Case& c : cases) {
    Scripted node;
    node.answers = {c.answer};
    // The failure comes on the POST, so --wait must not start polling; the grace for an
    // unreachable node applies to polls alone.
    EXPECT_EQ(node.run("pin", {"a", "--id", "1", "--wait"}), c.status) << c.name;
    EXPECT_EQ(node.err, c.err) << c.name;
    EXPECT_EQ(node.out, "") << c.name;
  }
}

// The clock moves 500 ms per poll, from 0 to 3 s for the seven polls. The second queued (0.5 s)
// and walking 2/2 (2.5 s) print nothing, as their phase was already shown, and 1.5 s is shown as
// 0:01.
TEST(ClientCommands, WaitPrintsALinePerPhaseAndEndsWithThePinsOutcome) {
  Scripted node;
  const std::string next = "\"2026-12-16T14:00:02.000Z\"";
  node.answers = {
      queued(),
      ok(pin_json("queued")),
      ok(pin_json("queued")),
      ok(pin_json("pinning", "null", next, "stack timed out")),
      ok(pin_json("pinning", R"({"phase":"publishing","done":0,"found":0,"seconds":0})")),
      ok(pin_json("pinning", R"({"phase":"walking","done":1,"found":2,"seconds":1})")),
      ok(pin_json("pinning", R"({"phase":"walking","done":2,"found":2,"seconds":1})")),
      ok(pin_json("pinned"))};
  EXPECT_EQ(node.run("pin", {"a", "--id", "1", "--wait"}), kExitOk);
  EXPECT_EQ(node.out, std::string(kRid) + "\n");
  EXPECT_EQ(node.err,
            "0:00 queued\n"
            "0:01 waiting to retry: stack timed out\n"
            "0:01 publishing\n"
            "0:02 walking 1/2 objects\n"
            "0:03 pinned 95RvaS5a\n");
  // About twice a second.
  for (auto pause : node.sleeps) EXPECT_EQ(pause, kPollInterval);
  // Request 0 is the POST.
  for (std::size_t i = 1; i < node.requests.size(); ++i)
    EXPECT_EQ(node.requests[i].target, std::string("/pins/") + kRid);
}

// The polls fall at 0, 0.5 and 1 s. One object of two fills 10 of the bar's 20 cells, and the
// newline before the message comes from ProgressOutput::end.
TEST(ClientCommands, WaitOnATerminalRedrawsOneLine) {
  Scripted node;
  node.live = true;
  node.answers = {queued(), ok(pin_json("queued")),
                  ok(pin_json("pinning", R"({"phase":"walking","done":1,"found":2,"seconds":1})")),
                  ok(pin_json("failed", "null", "null", "the path is no file or directory"))};
  EXPECT_EQ(node.run("pin", {"a", "--id", "1", "--wait"}), kExitFailed);
  EXPECT_EQ(node.err,
            "\r\x1b[2Kqueued            0:00"
            "\r\x1b[2Kwalking           [##########..........]  1/2 objects  0:00"
            "\r\x1b[2Kfailed            0:01\n"
            "pin-node: the pin failed: the path is no file or directory\n");
}

TEST(ClientCommands, WaitEndsOnARemovedPinAndOnTheTimeout) {
  Scripted removed;
  removed.answers = {queued(), ok(pin_json("removed"))};
  EXPECT_EQ(removed.run("pin", {"a", "--id", "1", "--wait", "--json"}), kExitFailed);
  EXPECT_EQ(removed.out, pin_json("removed") + "\n");  // the node's JSON, not the request id
  EXPECT_TRUE(
      removed.err.ends_with("pin-node: the pin's record was removed from the node at "
                            "2026-12-16T14:00:01.250Z (a delete of its file id)\n"))
      << removed.err;

  Scripted slow;
  // The POST ends at 0.1 s and the polls at 0.2, 0.8, 1.4 and 2.0 s. The third pause ends at 1.9
  // s, so the last poll gets a read timeout of 100 ms, and the wait ends at exactly 2 s.
  slow.per_request = 100ms;
  // Far more answers than the four polls use, so that the script cannot run out and pass for an
  // outage.
  for (int i = 0; i < 100; ++i) slow.answers.push_back(ok(pin_json("queued")));
  slow.answers.push_front(queued());
  EXPECT_EQ(slow.run("pin", {"a", "--id", "1", "--wait", "--timeout", "2s"}), kExitTimedOut);
  EXPECT_LE(slow.now - Clock::time_point{}, 2s);
  EXPECT_TRUE(
      slow.err.ends_with("pin-node: gave up waiting after 2s; the pin is queued on the "
                         "node (pin-node status " +
                         std::string(kRid) + ")\n"))
      << slow.err;
  // No request is given more time than is left.
  for (auto t : slow.read_timeouts) EXPECT_LE(t, 2s);
}

TEST(ClientCommands, WaitOutlastsANodeRestartButNotALongAbsence) {
  Scripted restart;
  // Two failed polls half a second apart stay within the grace of 30 s.
  restart.answers = {queued(), ok(pin_json("queued")), down(), down(), ok(pin_json("pinned"))};
  EXPECT_EQ(restart.run("pin", {"a", "--id", "1", "--wait"}), kExitOk);

  Scripted gone;
  gone.answers = {queued(), ok(pin_json("queued"))};  // then nothing answers
  EXPECT_EQ(gone.run("pin", {"a", "--id", "1", "--wait"}), kExitUnavailable);
  // The first failed poll is at 0.5 s, so the wait ends at 30.5 s, inside both bounds.
  EXPECT_GE(gone.now - Clock::time_point{}, kUnreachableGrace);
  EXPECT_LE(gone.now - Clock::time_point{}, kUnreachableGrace + 1s);
}

TEST(ClientCommands, StatusAndListPrintTablesOrTheNodesJson) {
  Scripted status;
  status.answers = {ok(pin_json("queued"))};
  EXPECT_EQ(status.run("status", {kRid}), kExitOk);
  EXPECT_EQ(status.requests[0].target, std::string("/pins/") + kRid);
  EXPECT_TRUE(status.out.starts_with(std::string("request id    ") + kRid + "\n")) << status.out;

  Scripted unknown;
  unknown.answers = {ok(R"({"error":"no pin with this request id"})", 404)};
  // The slash in the id must not split the path; the message shows the id as typed.
  EXPECT_EQ(unknown.run("status", {"nope/.."}), kExitFailed);
  EXPECT_EQ(unknown.requests[0].target, "/pins/nope%2F..");
  EXPECT_EQ(unknown.err,
            "pin-node: no pin with the request id nope/..: no pin with this request id\n");

  Scripted list;
  const std::string page = R"({"count":1,"results":[)" + pin_json("pinned") + "]}";
  list.answers = {ok(page)};
  // run_list fixes the order of the parameters; the commas of --status stay, while the space in
  // the id is encoded.
  EXPECT_EQ(list.run("ls", {"--status", "queued,pinning", "--id", "a b", "--limit", "5", "--json"}),
            kExitOk);
  EXPECT_EQ(list.requests[0].target, "/pins?status=queued,pinning&id=a%20b&limit=5");
  EXPECT_EQ(list.out, page + "\n");

  Scripted bad;
  // reply_error yields the decoded JSON string, so the message has plain quotes without
  // backslashes.
  bad.answers = {ok(R"({"error":"status: unknown state \"done\""})", 400)};
  EXPECT_EQ(bad.run("ls", {"--status", "done"}), kExitUsage);
  EXPECT_EQ(bad.err,
            "pin-node: the node refused the list request: status: unknown state \"done\"\n");
}

}  // namespace
}  // namespace client
