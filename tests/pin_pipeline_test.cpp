// End-to-end tests of the whole pin pipeline with the real binaries: pin-node talking to
// stack-sim (the stand-in object stack) and report-sink (the stand-in reporting service), each a
// process of its own on free loopback ports.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/pipeline_fixture.h"

namespace {

using namespace pipeline;

TEST_F(Pipeline, PinOfADirectoryIsReportedAndCanBeDeleted) {
  write_file(mount() / "photos" / "a.jpg", "a");
  write_file(mount() / "photos" / "b.jpg", "bb");
  write_file(mount() / "photos" / "trip" / "c.jpg", "ccc");
  start_all();
  pin("photos", "p1", std::string("&pubkey=") + kPubkey);
  ASSERT_TRUE(wait_reports(1)) << node_.describe();

  // The node took its identity from the stack's device description.
  const std::string out = node_.out();
  const std::string loaded = "load anonymous device success! desc=";
  ASSERT_NE(out.find(loaded), std::string::npos) << out;
  const auto id_at = out.find(", id=") + 5;
  const std::string device_id = out.substr(id_at, out.find('\n', id_at) - id_at);

  const Report r = reports().front();
  EXPECT_EQ(r.id, "p1");
  EXPECT_EQ(r.pubkey, kPubkey);
  EXPECT_EQ(r.owner_id, kPeopleId);
  EXPECT_EQ(r.device_id, device_id);
  EXPECT_GE(r.file_id.size(), 40u);
  EXPECT_EQ(r.leaf_paths, (std::set<std::string>{"photos/a.jpg", "photos/b.jpg", "photos/trip",
                                                 "photos/trip/c.jpg"}));
  const std::string err = node_.err();
  EXPECT_NE(err.find("INFO  runtime::listener_handle] Execute pin cyfs task info:dir name: "
                     "photos,at "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(std::string("operation pin cyfs dir sucessful, res :\"") + kPubkey + "\""),
            std::string::npos);
  // The sink records the report before it answers.
  EXPECT_TRUE(eventually(
      [&] {
        return node_.err().find("INFO  runtime::prox_handle] update cyfs pin info successful") !=
               std::string::npos;
      },
      5s));

  const std::string never_pinned = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4";
  for (const std::string& id : {r.file_id, never_pinned, std::string("abc")}) {
    Response del = call("DELETE", "/pin?file_id=" + id);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"([{"cause":"","pub_key":")" + id + R"(","key":"","failed":false}])");
  }
  const std::string after = node_.err();
  EXPECT_NE(after.find("object serialize failed with file id\"abc\""), std::string::npos);
  // Both removals went through: neither id is logged as not found.
  EXPECT_EQ(after.find("not found object with file id"), std::string::npos) << after;
}

TEST_F(Pipeline, PingFollowsTheStack) {
  start_all();
  Response up = call("GET", "/ping");
  EXPECT_EQ(up.status, 200);
  const json::object state = json::parse(up.body).as_object();
  EXPECT_EQ(state.at("pong"), true);
  EXPECT_EQ(state.at("cyfs"), true);
  EXPECT_EQ(state.at("cause"), "");
  EXPECT_TRUE(state.at("ood_status").as_object().at("count").is_number());

  stack_control(R"({"fail":{"path_prefix":"/util/noc_info","code":11,"msg":"disk gone"}})");
  const json::object failed = json::parse(call("GET", "/ping").body).as_object();
  EXPECT_EQ(failed.at("pong"), false);
  EXPECT_EQ(failed.at("cyfs"), true);
  EXPECT_NE(std::string(failed.at("cause").as_string()).find("disk gone"), std::string::npos);

  // Stack gone: the probe gives it 2 s (the configured wait is 15 s), and other requests are
  // served meanwhile.
  stack_.kill();
  Client slow = client();
  const auto start = Clock::now();
  slow.send(request("GET", "/ping"));
  std::this_thread::sleep_for(200ms);
  const auto quick_start = Clock::now();
  Response quick = call("DELETE", "/pin");
  EXPECT_EQ(quick.body, "nothing todo");
  EXPECT_LT(Clock::now() - quick_start, 500ms);
  Response down = slow.read();
  const auto took = Clock::now() - start;
  const json::object gone = json::parse(down.body).as_object();
  EXPECT_EQ(gone.at("pong"), true);
  EXPECT_EQ(gone.at("cyfs"), false);
  EXPECT_EQ(gone.at("cause"), "cyfs not connected");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(Pipeline, PinWhileTheStackIsDownCompletesOnceItIsUp) {
  write_file(mount() / "late" / "x.txt", "x");
  start_sink();
  start_node(/*timeout=*/1);
  pin("late", "l1");
  // The worker keeps trying to open the stack; each failed open prints one line.
  ASSERT_TRUE(
      eventually([&] { return node_.out().find("connect error ") != std::string::npos; }, 10s))
      << node_.describe();
  EXPECT_TRUE(reports().empty());
  start_stack();
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  EXPECT_EQ(reports().front().id, "l1");
  EXPECT_EQ(reports().front().leaf_paths, std::set<std::string>{"late/x.txt"});
}

TEST_F(Pipeline, RefusedReportsAreRetriedUntilAccepted) {
  write_file(mount() / "doc.txt", "text");
  start_all({"--status", "busy", "--times", "3"});
  pin("doc.txt", "r1");
  ASSERT_TRUE(wait_reports(4)) << node_.describe() << sink_.describe();
  // Every call is recorded: three refused, then the accepted one, all of the same report.
  EXPECT_EQ(report_ids(), (std::vector<std::string>(4, "r1")));
  EXPECT_TRUE(reports().back().leaf_paths.empty());  // a plain file has no leaves
  ASSERT_TRUE(eventually(
      [&] { return node_.err().find("update cyfs pin info successful") != std::string::npos; },
      5s));
  EXPECT_EQ(node_.err().find("update cyfs pin info failed"), std::string::npos);
}

TEST_F(Pipeline, MissingPathIsDroppedAndPinsFinishInOrder) {
  write_file(mount() / "one" / "1.txt", "1");
  write_file(mount() / "two.txt", "2");
  start_all();
  const std::string gone = pin_request("does/not/exist", "gone");
  ASSERT_FALSE(gone.empty());
  pin("one", "first");
  pin("two.txt", "second");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  std::this_thread::sleep_for(300ms);  // nothing else arrives
  EXPECT_EQ(report_ids(), (std::vector<std::string>{"first", "second"}));
  const std::string err = node_.err();
  EXPECT_EQ(err.find("error when operation dir"), std::string::npos) << err;
  EXPECT_EQ(err.find("dir name: does/not/exist"), std::string::npos) << err;
  // The failed pin keeps its reason, which names the code that made it by its place in the
  // source tree, not on the machine that built the node.
  const json::value failed = get_json("/pins/" + gone);
  EXPECT_EQ(failed.at("status"), "failed");
  const std::string error(failed.at("error").as_string());
  EXPECT_NE(error.find("(InvalidParam, ood_storage/ood_cli.cpp:"), std::string::npos) << error;
  EXPECT_NE(error.find(" msg:not valid file or dir "), std::string::npos) << error;
  // The step lines of the uploads say where they were made the same way.
  EXPECT_NE(err.find("ood_storage::log_helper] [ood_storage/ood_cli.cpp:"), std::string::npos)
      << err;
  EXPECT_EQ(err.find(PIN_SOURCE_DIR), std::string::npos) << err;
  EXPECT_EQ(node_.out().find(PIN_SOURCE_DIR), std::string::npos) << node_.out();
}

TEST_F(Pipeline, ReportingEndpointThatIsNoUriStopsStartUp) {
  sink_address_ = "bad host:9090";
  launch_node();
  EXPECT_EQ(node_.wait_exit(20s), 1) << node_.describe();
  // Stopped before the server came up: no listen address line.
  EXPECT_EQ(node_.out().find("127.0.0.1:" + std::to_string(node_port_)), std::string::npos);
  EXPECT_NE(node_.out().find("error: prox_endpoint \"bad host:9090\" does not form a valid URI"),
            std::string::npos)
      << node_.out();
}

// Every operation environment the node opens on the stack is committed or aborted: status
// probes (each opens the stack and loads the settings), a pin of a tree with folders (one
// environment per folder walked), a pin of it again (the record exists: nothing is written), a
// delete of the recorded id and one of an id with nothing recorded.
TEST_F(Pipeline, NoOperationEnvironmentIsLeftOpen) {
  write_file(mount() / "tree" / "a.txt", "a");
  write_file(mount() / "tree" / "one" / "b.txt", "b");
  write_file(mount() / "tree" / "one" / "two" / "c.txt", "c");
  write_file(mount() / "tree" / "three" / "d.txt", "d");
  start_all();
  Client probe = client();
  for (int i = 0; i < 200; ++i) {
    Response r = probe.request(request("GET", "/ping"));
    ASSERT_EQ(r.status, 200);
    const json::object state = json::parse(r.body).as_object();
    ASSERT_EQ(state.at("cyfs"), true) << r.body;
    ASSERT_EQ(state.at("pong"), true) << r.body;
  }
  pin("tree", "t1");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  pin("tree", "t2");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  const std::string file_id = reports().front().file_id;
  EXPECT_EQ(reports().back().file_id, file_id);
  EXPECT_EQ(reports().front().leaf_paths.size(), 7u);

  const std::string never_pinned = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DrTZJPLYLT7gj4";
  for (const std::string& id : {file_id, never_pinned}) {
    Response del = call("DELETE", "/pin?file_id=" + id);
    EXPECT_EQ(del.body, R"([{"cause":"","pub_key":")" + id + R"(","key":"","failed":false}])");
  }
  EXPECT_FALSE(recorded(file_id));
  // The aborts of dropped environments go out in the background.
  std::uint64_t left = 0;
  EXPECT_TRUE(eventually([&] { return (left = open_envs()) == 0; }, 10s)) << left << " open";
}

// A delete answers done only when the record is gone from the stack, and failed whenever the
// stack fails a step that the record depends on.
TEST_F(Pipeline, ADeleteAnswersDoneOnlyOnceTheRecordIsGone) {
  write_file(mount() / "doc.txt", "text");
  start_all();
  pin("doc.txt", "d1");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  const std::string id = reports().front().file_id;
  ASSERT_TRUE(recorded(id));
  const auto del = [&] { return call("DELETE", "/pin?file_id=" + id).body; };
  const std::string done = R"([{"cause":"","pub_key":")" + id + R"(","key":"","failed":false}])";
  const auto failed = [&](const std::string& msg) {
    return R"([{"cause":"unkown error )" + msg + R"(","pub_key":")" + id +
           R"(","key":"","failed":true}])";
  };

  // The look-up of the record fails (a session the stack no longer knows answers NotFound): that
  // is no "nothing recorded". The first look-up of a delete is the settings' one, at the open.
  stack_control(R"({"reset":true,"fail":{"path_prefix":"/root-state/op-env/map","method":"GET",)"
                R"("code":4,"msg":"session unknown","skip":1}})");
  EXPECT_EQ(del(), failed("session unknown"));
  EXPECT_TRUE(recorded(id));

  // The commit fails: the record stays whole, and the next delete removes it.
  stack_control(
      R"({"reset":true,"fail":{"path_prefix":"/root-state/op-env/transaction","method":"POST",)"
      R"("code":11,"msg":"disk full"}})");
  EXPECT_EQ(del(), failed("disk full"));
  EXPECT_TRUE(recorded(id));
  EXPECT_EQ(del(), done);
  EXPECT_FALSE(recorded(id));

  // Once the removal is committed, a failed delete of the info object only leaves that object
  // behind: the record is gone, and the delete is done.
  pin("doc.txt", "d2");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  ASSERT_TRUE(recorded(id));
  stack_control(R"({"reset":true,"fail":{"path_prefix":"/non/","method":"DELETE","code":11,)"
                R"("msg":"disk gone"}})");
  EXPECT_EQ(del(), done);
  EXPECT_FALSE(recorded(id));
  EXPECT_EQ(del(), done);
}

// A stack hashes everything below a path before it answers the publish: a tree that takes it
// longer than the short requests' time-out is still pinned, its publish waiting as long as its
// connection lives.
TEST_F(Pipeline, APublishSlowerThanTheRequestTimeOutStillPins) {
  write_file(mount() / "large" / "a.bin", std::string(200'000, 'a'));
  write_file(mount() / "large" / "sub" / "b.bin", std::string(100'000, 'b'));
  node_table_ = "[node]\nstack_request_timeout = \"1s\"\n";
  start_all();
  stack_control(R"({"publish_bytes_per_s": 100000})");  // 3 s to hash the tree
  const auto start = Clock::now();
  pin("large", "big");
  ASSERT_TRUE(wait_reports(1, 30s)) << node_.describe();
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_EQ(reports().front().leaf_paths,
            (std::set<std::string>{"large/a.bin", "large/sub", "large/sub/b.bin"}));
  // One publish, which neither timed out nor failed.
  const std::string metrics = call("GET", "/metrics").body;
  EXPECT_NE(metrics.find("\npin_node_stack_requests_total{operation=\"publish_file\","
                         "outcome=\"ok\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(node_.err().find("error when operation dir"), std::string::npos);
}

// A link inside the mount point to another disk: refused, with a warning that says where it
// leads, unless that disk's folder is one of the allowed roots.
TEST_F(Pipeline, ALinkToAnotherDiskPinsOnlyIntoAnAllowedRoot) {
  const fs::path disk = root_ / "disk2";
  write_file(disk / "photos" / "p.jpg", "p");
  fs::create_directories(mount());
  fs::create_directory_symlink(disk / "photos", mount() / "photos");
  start_all();
  Response refused = call("POST", "/pin/photos?id=1");
  ASSERT_EQ(refused.status, 200);
  const std::string first = header(refused, "location");
  ASSERT_TRUE(eventually([&] { return get_json(first).at("status") == "failed"; }, 10s))
      << node_.describe();
  const std::string log = node_.err();
  EXPECT_NE(log.find("WARN  ood_storage::ood_cli] not pinning \"photos\": it leads to \"" +
                     fs::canonical(disk / "photos").string() + "\", outside of the mount point \"" +
                     mount().string() + "\"; add that folder to [node] allowed_roots to allow it"),
            std::string::npos)
      << log;
  EXPECT_TRUE(reports().empty());

  node_.kill();
  node_table_ = "[node]\nallowed_roots = [\"" + disk.string() + "\"]\n";
  start_node();
  pin("photos", "2");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  EXPECT_EQ(reports().front().id, "2");
  EXPECT_EQ(reports().front().leaf_paths, std::set<std::string>{"photos/p.jpg"});
}

// walk_in_flight = 1: the walk of a published tree sends one request at a time, for a stack that
// cannot take parallel requests.
TEST_F(Pipeline, TheWalkKeepsAsManyRequestsInFlightAsAllowed) {
  for (int i = 0; i < 12; ++i)
    write_file(mount() / "tree" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x");
  write_file(mount() / "first", "x");
  node_table_ = "[node]\nwalk_in_flight = 1\n";
  start_all();
  // The stack counts again once the node has pinned a first path: its handle is open, and
  // nothing of that open is still in flight.
  pin("first", "f");
  ASSERT_TRUE(wait_reports(1)) << node_.describe();
  stack_control(R"({"reset": true, "delay_ms": 5})");
  pin("tree", "t");
  ASSERT_TRUE(wait_reports(2)) << node_.describe();
  EXPECT_EQ(reports().back().leaf_paths.size(), 15u);
  EXPECT_EQ(sim_stats().at("max_in_flight").to_number<std::uint64_t>(), 1u);
}

// With the stack out of reach the worker is still trying to open it when SIGTERM comes: the stop
// does not wait for that attempt.
TEST_F(Pipeline, SigtermWhileTheStackIsOutOfReachEndsAtOnce) {
  start_sink();
  start_node(/*timeout=*/15);  // nothing listens where the stack should be
  ASSERT_TRUE(
      eventually([&] { return node_.err().find("Server listening") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(300ms);  // the worker's open of the stack is under way
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(node_.pid(), SIGTERM), 0);
  EXPECT_EQ(node_.wait_exit(5s), 0) << node_.describe();
  EXPECT_LT(Clock::now() - signalled, 3s);
  EXPECT_NE(node_.err().find("INFO  pin_node] stopped: "), std::string::npos) << node_.err();
}

}  // namespace
