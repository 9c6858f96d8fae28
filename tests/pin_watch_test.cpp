// End-to-end tests of what lets a user watch pins and trust them over time, with the real
// binaries: the progress of a running pin, the status of many pins at once, pins whose record
// was removed, and the rechecks that find a record gone from the stack and pin it again.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/pipeline_fixture.h"

namespace {

using namespace pipeline;

class Watch : public Pipeline {
 protected:
  std::string status_of(const std::string& request_id) {
    const json::value v = get_json("/pins/" + request_id);
    return v.is_object() ? std::string(v.at("status").as_string()) : std::string();
  }
};

// One look at a running pin, as GET /pins/<rid> showed it.
struct Seen {
  std::string status;
  std::string phase;  // empty: progress null
  std::uint64_t done = 0, found = 0;
  double seconds = 0;
};

TEST_F(Watch, ProgressMovesThroughThePhasesOfASlowStack) {
  // One large file for the stack to hash, and a few folders of small ones for the walk.
  write_file(mount() / "tree" / "big.bin", std::string(1'500'000, 'x'));
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 5; ++f)
      write_file(mount() / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                 std::to_string(d * 10 + f));
  // One request at a time, so that the walk on a slow stack takes long enough to be seen.
  node_table_ = "[node]\nwalk_in_flight = 1\n";
  start_all();
  // The publish takes about 1.5 s (the stack hashes 1.5 MB at 1 MB/s); every answer 30 ms.
  stack_control(R"({"publish_bytes_per_s": 1000000, "delay_ms": 30})");

  const std::string rid = pin_request("tree", "w1");
  ASSERT_FALSE(rid.empty());
  std::vector<Seen> seen;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    const json::value v = get_json("/pins/" + rid);
    ASSERT_TRUE(v.is_object());
    Seen s;
    s.status = std::string(v.at("status").as_string());
    const json::value& p = v.at("progress");
    if (!p.is_null()) {
      s.phase = std::string(p.at("phase").as_string());
      s.done = p.at("done").to_number<std::uint64_t>();
      s.found = p.at("found").to_number<std::uint64_t>();
      s.seconds = p.at("seconds").to_number<double>();
    }
    seen.push_back(s);
    if (s.status == "pinned" || s.status == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().status, "pinned") << node_.describe();
  EXPECT_TRUE(seen.back().phase.empty()) << "a pinned pin shows no progress";

  // The phases come in order, never back; the counts and the time only grow; done <= found.
  const std::vector<std::string> order{"publishing", "walking", "recording"};
  std::size_t phase_at = 0;
  std::uint64_t last_done = 0;
  double last_seconds = 0;
  std::size_t publishing = 0;
  std::vector<std::uint64_t> walking_done;
  for (const Seen& s : seen) {
    if (s.phase.empty()) {
      // Queued, taken by the worker but not yet started, or ended: a pin whose attempt has
      // shown progress keeps showing it until its outcome is recorded.
      if (phase_at > 0 || publishing > 0) {
        EXPECT_NE(s.status, "pinning") << "a pin whose attempt runs shows its progress";
      }
      continue;
    }
    EXPECT_EQ(s.status, "pinning");
    const auto at = std::find(order.begin(), order.end(), s.phase) - order.begin();
    ASSERT_LT(static_cast<std::size_t>(at), order.size()) << s.phase;
    EXPECT_GE(static_cast<std::size_t>(at), phase_at) << "the phase went back to " << s.phase;
    phase_at = static_cast<std::size_t>(at);
    EXPECT_LE(s.done, s.found);
    EXPECT_GE(s.done, last_done);
    EXPECT_GE(s.seconds, last_seconds);
    last_done = s.done;
    last_seconds = s.seconds;
    if (s.phase == "publishing") {
      ++publishing;
      EXPECT_EQ(s.done, 0u);
      EXPECT_EQ(s.found, 0u);
    }
    if (s.phase == "walking") walking_done.push_back(s.done);
  }
  EXPECT_GE(publishing, 3u) << "the publish took about 1.5 s";
  ASSERT_GE(walking_done.size(), 3u);
  EXPECT_LT(walking_done.front(), walking_done.back()) << "done grows as the walk goes";
  // The tree: its root, big.bin, three folders and their fifteen files.
  EXPECT_LE(last_done, 20u);
  EXPECT_GE(last_seconds, 1.0);
  stack_control(R"({"reset": true})");
}

TEST_F(Watch, StatusOfManyPinsAtOnce) {
  write_file(mount() / "a.txt", "a");
  write_file(mount() / "b.txt", "b");
  start_all();
  const std::string a = pin_request("a.txt", "m1");
  const std::string b = pin_request("b.txt", "m2");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string unknown = "0190a6f1-8f4c-7b2e-9a1d-3c5e7f9b1d2a";
  const json::value page = get_json("/pins?request_id=" + a + "," + unknown + "," + b);
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("count"), 2);
  const auto& results = page.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  // Newest first, as every list.
  EXPECT_EQ(results[0].at("request_id").as_string(), b);
  EXPECT_EQ(results[1].at("request_id").as_string(), a);
  EXPECT_TRUE(results[0].as_object().contains("progress"));
  EXPECT_TRUE(results[0].as_object().contains("checked"));

  // At most a hundred ids; a bad one is refused like any bad parameter.
  std::string many = a;
  for (int i = 0; i < 100; ++i) many += "," + a;
  const Response too_many = call("GET", "/pins?request_id=" + many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_NE(too_many.body.find("at most 100"), std::string::npos) << too_many.body;
  const Response bad = call("GET", "/pins?request_id=" + a + ",nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("`request_id`"), std::string::npos) << bad.body;
}

// A record removed behind the node's back, or whose info object went, is found by the recheck
// and pinned again; one removed by DELETE /pin is marked removed and left alone.
TEST_F(Watch, RechecksPinAgainWhatTheStackLostAndNotWhatWasDeleted) {
  for (const char* name : {"lost-record", "lost-info", "deleted", "kept"})
    write_file(mount() / name / "f.txt", name);
  node_table_ = "[node]\nrecheck_interval = \"1s\"\n";
  start_all();
  std::map<std::string, std::string> rid, file_id;
  for (const char* name : {"lost-record", "lost-info", "deleted", "kept"}) {
    rid[name] = pin_request(name, name);
    ASSERT_FALSE(rid[name].empty());
  }
  for (const auto& [name, r] : rid) {
    ASSERT_TRUE(eventually([&] { return status_of(r) == "pinned"; }, 30s)) << node_.describe();
    file_id[name] = std::string(get_json("/pins/" + r).at("file_id").as_string());
    ASSERT_TRUE(recorded(file_id[name])) << name;
  }
  // The first checks find everything whole.
  ASSERT_TRUE(
      eventually([&] { return get_json("/pins/" + rid["kept"]).at("checked").is_string(); }, 20s))
      << node_.describe();

  // The delete's reply is the one it always was; its pin is removed, at the time of the delete.
  const Response deleted = call("DELETE", "/pin?file_id=" + file_id["deleted"]);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body,
            R"([{"cause":"","pub_key":")" + file_id["deleted"] + R"(","key":"","failed":false}])");
  const json::value removed = get_json("/pins/" + rid["deleted"]);
  EXPECT_EQ(removed.at("status"), "removed");
  EXPECT_EQ(get_json("/pins?status=removed").at("count"), 1);

  // Behind the node's back: one record goes, and the info object of another.
  const std::optional<std::string> info = record_of(file_id["lost-info"]);
  ASSERT_TRUE(info.has_value());
  sim_post("/sim/remove", R"({"path": "/vood/)" + file_id["lost-record"] + R"("})");
  sim_post("/sim/remove", R"({"object": ")" + *info + R"("})");
  ASSERT_FALSE(recorded(file_id["lost-record"]));

  // Both are found and pinned again, which records them anew.
  const std::string log_lost_record = "is lost from the stack: the record /vood/" +
                                      file_id["lost-record"] + " is gone; it is pinned again";
  const std::string log_lost_info =
      "is lost from the stack: the info object " + *info + " is gone; it is pinned again";
  ASSERT_TRUE(eventually(
      [&] {
        const std::string err = node_.err();
        return err.find(log_lost_record) != std::string::npos &&
               err.find(log_lost_info) != std::string::npos;
      },
      30s))
      << node_.describe();
  for (const char* name : {"lost-record", "lost-info"}) {
    ASSERT_TRUE(eventually(
        [&] {
          const json::value v = get_json("/pins/" + rid[name]);
          return v.at("status") == "pinned" && v.at("runs") == 1;
        },
        30s))
        << name << node_.describe();
    EXPECT_TRUE(recorded(file_id[name])) << name;
  }
  EXPECT_NE(record_of(file_id["lost-info"]), std::nullopt);
  // The deleted one stays removed and unrecorded, checked again never.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(status_of(rid["deleted"]), "removed");
  EXPECT_FALSE(recorded(file_id["deleted"]));
  const std::string err = node_.err();
  EXPECT_EQ(err.find(file_id["deleted"] + " is lost"), std::string::npos);
  const std::string metrics = call("GET", "/metrics").body;
  EXPECT_NE(metrics.find("pin_node_rechecks_total{outcome=\"lost\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("pin_node_pins{state=\"removed\"} 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("pin_node_rechecks_total{outcome=\"ok\"} 0\n"), std::string::npos)
      << metrics;
}

}  // namespace
