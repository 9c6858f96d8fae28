/*
 * These tests drive the registry the way a program would: register families, add series, count
 * through the returned references, then compare either a snapshot or the exact text of a scrape.
 * Each test builds its own Registry, so names claimed in one never collide with another. The last
 * test covers misuse, which ends the process, and so runs its statements in death tests.
 */
#include "metrics/registry.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(Registry, LabelledSeriesAreFixedCellsWrittenInRegistrationOrder) {
  Registry r;
  auto& requests = r.counter("app_requests_total", "Requests.", {"route", "outcome"});
  Counter& ok = requests.add({"/a", "ok"});
  Counter& failed = requests.add({"/a", "failed"});
  EXPECT_EQ(&requests.add({"/a", "ok"}), &ok);  // the same values give the same cell
  ok.inc();
  ok.inc(4);
  failed.inc();
  auto& up = r.gauge("app_up", "Up.");
  // Both add() calls pass no label values and so reach the same cell: 1 from set, then -1 from
  // dec, is written as 0.
  up.add().set(1);
  up.add().dec();
  r.gauge("app_unused", "No series: left out.");
  EXPECT_EQ(r.scrape(),
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",outcome=\"ok\"} 5\n"
            "app_requests_total{route=\"/a\",outcome=\"failed\"} 1\n"
            "# HELP app_up Up.\n"
            "# TYPE app_up gauge\n"
            "app_up 0\n");
}

TEST(Registry, StripedCountersAddUpAcrossThreads) {
  Registry r;
  // The references stay usable in the threads because the registry owns the families through
  // pointers, and each family owns its cells the same way.
  Counter& c = r.counter("app_events_total", "Events.").add();
  Histogram& h = r.histogram("app_latency_seconds", "Latency.", {}, {1}).add();
  constexpr int kThreads = 4, kPerThread = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        c.inc();
        h.observe(0.5);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), std::uint64_t{kThreads * kPerThread});
  const auto snap = h.snapshot();
  EXPECT_EQ(snap.cumulative,
            (std::vector<std::uint64_t>{kThreads * kPerThread, kThreads * kPerThread}));
  // Every partial sum is a multiple of 0.5 and exactly representable, so the total is 100000
  // whatever order the threads add in or however the stripes are combined.
  EXPECT_DOUBLE_EQ(snap.sum, 0.5 * kThreads * kPerThread);
}

TEST(Registry, HistogramBucketsCountValuesUpToTheirBound) {
  Registry r;
  Histogram& h = r.histogram("app_size_bytes", "Sizes.", {"kind"}, {1, 10, 100}).add({"a"});
  // A value equal to a bound belongs to that bound's bucket; above the last one and NaN go to
  // +Inf only.
  for (double v : {0.0, 1.0, 1.5, 10.0, 100.0, 100.5, -5.0, std::nan("")}) h.observe(v);
  const auto snap = h.snapshot();
  // Counts are cumulative: 0, 1 and -5 are within 1 (3), 1.5 and 10 bring it to 5, 100 to 6, and
  // 100.5 and NaN reach only +Inf (8).
  EXPECT_EQ(snap.cumulative, (std::vector<std::uint64_t>{3, 5, 6, 8}));
  EXPECT_TRUE(std::isnan(snap.sum));
  EXPECT_EQ(r.scrape(),
            "# HELP app_size_bytes Sizes.\n"
            "# TYPE app_size_bytes histogram\n"
            "app_size_bytes_bucket{kind=\"a\",le=\"1\"} 3\n"
            "app_size_bytes_bucket{kind=\"a\",le=\"10\"} 5\n"
            "app_size_bytes_bucket{kind=\"a\",le=\"100\"} 6\n"
            "app_size_bytes_bucket{kind=\"a\",le=\"+Inf\"} 8\n"
            "app_size_bytes_sum{kind=\"a\"} NaN\n"
            "app_size_bytes_count{kind=\"a\"} 8\n");
}

TEST(Registry, HooksAndCollectorsRunAtEachScrape) {
  Registry r;
  int source = 3;
  auto& pending = r.gauge("app_pending", "Pending.");
  Gauge& g = pending.add();
  // The hook runs before the family is written, so a scrape shows the value that source has at
  // that moment, not the one it had at registration.
  pending.on_collect([&] { g.set(source); });
  r.add_collector({"app_extra"}, [](TextWriter& out) {
    out.family("app_extra", "Extra.", Type::Gauge);
    out.sample("app_extra", {}, 2.0);
  });
  EXPECT_EQ(r.scrape(),
            "# HELP app_pending Pending.\n# TYPE app_pending gauge\napp_pending 3\n"
            "# HELP app_extra Extra.\n# TYPE app_extra gauge\napp_extra 2\n");
  source = 4;
  EXPECT_NE(r.scrape().find("app_pending 4\n"), std::string::npos);
}

using RegistryDeathTest = ::testing::Test;

TEST_F(RegistryDeathTest, MisuseEndsTheProcessWithAMessage) {
  // The threadsafe style starts the test binary afresh for each death statement instead of
  // continuing in a forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Registry().counter("app_requests", "x"), "must end in _total");
  EXPECT_DEATH(Registry().gauge("app_pending_total", "x"), "only counters end in _total");
  EXPECT_DEATH(Registry().gauge("app-x", "x"), "invalid metric name");
  EXPECT_DEATH(Registry().gauge("app_x", "x", {"__reserved"}), "invalid label name");
  EXPECT_DEATH(Registry().gauge("app_x", "x", {"a", "a"}), "given twice");
  // A histogram writes "le" itself on each bucket line, so a label of that name would appear
  // twice.
  EXPECT_DEATH(Registry().histogram("app_x", "x", {"le"}, {1}), "cannot have a label");
  EXPECT_DEATH(Registry().histogram("app_x", "x", {}, {1, 1}), "finite and increasing");
  EXPECT_DEATH(Registry().gauge("app_x", "x", {"a"}).add({"1", "2"}), "takes 1 label values");
  // Collector names share one namespace with the registered families. The collector body can be
  // empty because the clash is found when it is added, before any scrape.
  EXPECT_DEATH(
      {
        Registry r;
        r.gauge("app_x", "x");
        r.counter("app_y_total", "y");
        r.add_collector({"app_x"}, [](TextWriter&) {});
      },
      "registered twice");
}

}  // namespace
}  // namespace metrics
