/*
 * Checks the two /proc parsers on fixed text, including input they must refuse, and then runs the
 * collector against the live test process. Live values cannot be known beforehand, so that test
 * checks bounds and how the values relate to each other.
 */
#include "metrics/process_metrics.h"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

namespace metrics {
namespace {

// A stat line whose command name holds spaces and parentheses, as a process may name itself.
constexpr std::string_view kStat =
    "4242 (pin) (node x) S 1 4242 4242 0 -1 4194560 1207 0 0 0 250 75 0 0 20 0 9 0 123456 "
    "987654321 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

// Counting from the first ")" would shift everything by two fields, and utime would read 0 instead
// of 250.
TEST(ProcessMetrics, ParsesTheStatLineFromTheLastParenthesis) {
  auto s = parse_proc_stat(kStat);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->utime_ticks, 250u);
  EXPECT_EQ(s->stime_ticks, 75u);
  EXPECT_EQ(s->start_ticks, 123456u);
  EXPECT_EQ(s->vsize_bytes, 987654321u);
  EXPECT_EQ(s->rss_pages, 2048u);
}

TEST(ProcessMetrics, RefusesStatLinesItCannotRead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "no \")\""},
      {"1 (x) S 1 2 3", "needs at least 24"},
      {"1 (x) S 1 4242 4242 0 -1 4194560 1207 0 0 0 2x0 75 0 0 20 0 9 0 1 2 3",
       "field 14 is not a number"},
  };
  for (auto [text, why] : cases) {
    auto s = parse_proc_stat(text);
    ASSERT_FALSE(s) << text;
    EXPECT_NE(s.error().find(why), std::string::npos) << s.error();
  }
}

TEST(ProcessMetrics, ReadsBootTime) {
  auto t = parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 1700000000u);
  EXPECT_FALSE(parse_boot_time("cpu 1\n"));
  EXPECT_FALSE(parse_boot_time("btime soon\n"));
}

// Works for series without labels. A missing series gives -1, which fails the lower bounds checked
// below.
double sample(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\n" + name + " ([^\n]+)\n"))) return -1;
  return std::stod(m[1]);
}

TEST(ProcessMetrics, DescribesThisProcess) {
  Registry r;
  register_process_metrics(r);
  const std::string text = r.scrape();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);
  EXPECT_GE(sample(text, "process_open_fds"), 3);  // at least the standard streams
  // Both values come from the same scrape text, so the comparison is not disturbed by files opened
  // later.
  EXPECT_GE(sample(text, "process_max_fds"), sample(text, "process_open_fds"));
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sample(text, "process_virtual_memory_bytes"),
            sample(text, "process_resident_memory_bytes"));
  const double start = sample(text, "process_start_time_seconds");
  // The boot time is in whole seconds, so the computed start can be slightly off; one second of
  // slack allows for that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test process started moments ago
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
}  // namespace metrics
